/*
 * Turns whole in-memory buffers into gzip, Zstandard or LZ4 frames and back. The decoders share
 * one pattern: a loop asks for output room in steps, runs the library once, and stops at the end
 * of the data or at the caller's cap. Reaching the cap is not an error, so a result of exactly
 * `cap` bytes may be only the front of the data, with its end unchecked. Below the cap, cut-off
 * input, damaged input and bytes after the end are reported as separate faults. Gzip first tries a
 * one-call path and falls back to the loop.
 */
#include "image/codec.hpp"

#include <libdeflate.h>
#include <lz4frame.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader and the frame header record
#include <zstd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/le_bytes.hpp"

namespace korvu::image {

namespace {

// Output grows by at most this much per decoder call, so memory follows the data really decoded
// rather than the cap.
constexpr std::size_t step = 1 << 20;

Unexpected corrupt(std::string_view what, std::string_view detail) {
    return failf(ErrorKind::invalid_data, "{} stream is corrupt: {}", what, detail);
}

Unexpected truncated(std::string_view what) { return failf(ErrorKind::unexpected_eof, "{} stream is truncated", what); }

Unexpected trailing(std::string_view what) { return failf(ErrorKind::invalid_data, "{} stream has trailing data", what); }

// Picks a block size that holds a chunk of up to 4 MiB in one block. 65536 bytes get 64 KB blocks,
// 65537 get 256 KB, and 262145 already get 4 MB, as the 1 MB size is not used.
LZ4F_blockSizeID_t lz4_block_size_for(std::size_t length) {
    if (length <= 65536) return LZ4F_max64KB;
    if (length <= 262144) return LZ4F_max256KB;
    return LZ4F_max4MB;
}

// Grows `out` for the next decoder call without passing `cap`.
std::span<std::uint8_t> room(std::vector<std::uint8_t>& out, std::size_t& used, std::size_t cap) {
    // Callers ask only while `used < cap`, so the span is never empty and each decoder call can
    // make progress. With 1.5 MiB used and a cap of 2 MiB, `want` is 2 MiB and the span is 0.5
    // MiB. The buffer can be longer than the data, which is why the decoders cut it to `used` at
    // the end.
    const std::size_t want = std::min(cap, used + step);
    if (out.size() < want) out.resize(want);
    return std::span(out).subspan(used, want - used);
}

}  // namespace

GzipMemberEncoder::~GzipMemberEncoder() {
    if (compressor_) libdeflate_free_compressor(compressor_);
}

GzipMemberEncoder::GzipMemberEncoder(GzipMemberEncoder&& o) noexcept : compressor_(std::exchange(o.compressor_, nullptr)) {}

// Swapping hands the old compressor to `o`, whose destructor frees it; nothing is leaked or freed
// twice, even on self-assignment.
GzipMemberEncoder& GzipMemberEncoder::operator=(GzipMemberEncoder&& o) noexcept {
    std::swap(compressor_, o.compressor_);
    return *this;
}

std::size_t GzipMemberEncoder::bound(std::size_t length) {
    // Without a compressor the bound holds for every level.
    return sizeof header + libdeflate_deflate_compress_bound(nullptr, length) + trailer_bytes;
}

// Writes header, deflate body and trailer into `out` and returns the member's length, which is
// usually below the bound. The compressor is made on first use and kept, so encoding many chunks
// with one object saves the allocation.
Result<std::size_t> GzipMemberEncoder::encode(std::span<const std::uint8_t> chunk, std::span<std::uint8_t> out) {
    if (out.size() < bound(chunk.size())) return fail(ErrorKind::invalid_input, "gzip member buffer is too small");
    if (!compressor_) {
        compressor_ = libdeflate_alloc_compressor(6);
        if (!compressor_) return fail(ErrorKind::other, "gzip encoder could not be initialised");
    }
    std::memcpy(out.data(), header, sizeof header);
    const std::size_t body = libdeflate_deflate_compress(compressor_, chunk.data(), chunk.size(), out.data() + sizeof header,
                                                         out.size() - sizeof header - trailer_bytes);
    // libdeflate reports a body that does not fit as 0, not as a negative or an error code.
    if (body == 0) return fail(ErrorKind::other, "gzip encoding failed");
    const std::size_t end = sizeof header + body;
    // The trailer is the CRC-32 of the uncompressed chunk followed by its length modulo 2^32, both
    // little-endian; the one-call decoder reads that length back to size its buffer.
    put_le32(out, end, static_cast<std::uint32_t>(libdeflate_crc32(0, chunk.data(), chunk.size())));
    put_le32(out, end + 4, static_cast<std::uint32_t>(chunk.size()));
    return end + trailer_bytes;
}

namespace {

// The input as one member with the plain header (no optional fields, as every member we write), whose
// trailer's length fits the cap, decoded in one call into exactly that length. Anything else, and any failure,
// is left to the streaming decoder, which names the fault as it always has.
std::optional<std::vector<std::uint8_t>> gzip_decode_whole_member(std::span<const std::uint8_t> in, std::size_t cap) {
    if (in.size() < sizeof GzipMemberEncoder::header + GzipMemberEncoder::trailer_bytes || in[3] != 0) return std::nullopt;
    const std::uint32_t length = le32(in, in.size() - 4);
    // A length equal to the cap is also left to the loop, so that results of exactly `cap` bytes
    // come from one place. This test also comes before the allocation, so a false length in the
    // trailer cannot ask for more than the cap.
    if (length >= cap) return std::nullopt;
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(libdeflate_alloc_decompressor(),
                                                                                  libdeflate_free_decompressor);
    if (!d) return std::nullopt;
    std::vector<std::uint8_t> out(length);
    std::size_t in_used = 0, out_used = 0;
    // Both counts must match. With two members the last trailer gives only the second length, and
    // decoding stops after the first member, so `in_used` falls short and the loop takes over.
    if (libdeflate_gzip_decompress_ex(d.get(), in.data(), in.size(), out.data(), out.size(), &in_used, &out_used) !=
            LIBDEFLATE_SUCCESS ||
        in_used != in.size() || out_used != out.size())
        return std::nullopt;
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> gzip_decode(std::span<const std::uint8_t> in, std::size_t cap,
                                              StreamMembers members) {
    if (auto whole = gzip_decode_whole_member(in, cap)) return std::move(*whole);
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept only the gzip wrapper and check its trailer.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail(ErrorKind::other, "cannot start the gzip decoder");
    // Created only after a successful start, so every return below releases the decoder state.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    std::vector<std::uint8_t> out;
    std::size_t used = 0;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    while (used < cap) {
        auto space = room(out, used, cap);
        zs.next_out = space.data();
        zs.avail_out = static_cast<uInt>(space.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        used += space.size() - zs.avail_out;
        if (rc == Z_STREAM_END) {
            // More input after a finished member is either another member or a fault; even zero
            // padding counts as trailing data.
            if (zs.avail_in == 0) break;
            // Only another member may follow, and only where several are allowed.
            if (members == StreamMembers::one || zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b)
                return trailing("gzip");
            // The reset keeps the input position, so the next pass starts at the following member
            // and appends to the same output.
            if (inflateReset(&zs) != Z_OK) return corrupt("gzip", "cannot restart");
            continue;
        }
        // Z_BUF_ERROR only says that no progress was possible. With the input used up it means the
        // member is cut off; empty input ends here too.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) return truncated("gzip");
        if (rc != Z_OK && rc != Z_BUF_ERROR) return corrupt("gzip", zs.msg ? zs.msg : "invalid data");
    }
    out.resize(used);
    return out;
}

Result<std::vector<std::uint8_t>> zstd_decode(std::span<const std::uint8_t> in, std::size_t cap, int window_log_max,
                                              StreamMembers frames) {
    // The library skips skippable frames silently; here they count as bytes after the last frame.
    for (std::size_t pos = 0, count = 0; pos < in.size(); ++count) {
        const auto rest = in.subspan(pos);
        // Skippable frames have sixteen magic numbers that differ in the low four bits, hence the
        // mask.
        if (rest.size() >= 4 && (le32(rest, 0) & 0xFFFFFFF0u) == ZSTD_MAGIC_SKIPPABLE_START) return trailing("Zstandard");
        // With frames of 100 and 50 bytes, the second pass has `pos` 100 and `count` 1, so a
        // caller that allows one frame is refused before anything is decoded.
        if (count == 1 && frames == StreamMembers::one) return trailing("Zstandard");
        const std::size_t n = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
        if (ZSTD_isError(n)) break;  // the decoder below names the fault
        pos += n;
    }
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx) return fail(ErrorKind::other, "cannot start the Zstandard decoder");
    // Bounds the memory a frame header can demand. A frame with a larger window fails in the
    // decoding loop and is reported as corrupt.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, window_log_max)))
        return fail(ErrorKind::other, "cannot limit the Zstandard window");
    std::vector<std::uint8_t> out;
    std::size_t used = 0;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    // Zero means a frame is complete and flushed. Starting at 1 makes input that never finishes a
    // frame, including empty input, count as truncated.
    std::size_t last = 1;
    while (used < cap) {
        auto space = room(out, used, cap);
        ZSTD_outBuffer output{space.data(), space.size(), 0};
        last = ZSTD_decompressStream(ctx.get(), &output, &input);
        if (ZSTD_isError(last)) return corrupt("Zstandard", ZSTD_getErrorName(last));
        used += output.pos;
        // A finished frame with no input left is the end; asking again would start a new frame.
        if (last == 0 && input.pos == input.size) break;
        if (last == 0 && frames == StreamMembers::one) return trailing("Zstandard");
        if (input.pos == input.size && output.pos < output.size) break;  // starved: truncated below
    }
    // At the cap a non-zero `last` is normal, since the frame may have more to give, so only a
    // shorter result is called truncated.
    if (used < cap && last != 0) return truncated("Zstandard");
    out.resize(used);
    return out;
}

// Looks only at the frame and block headers; nothing is decompressed, so true does not mean that
// the content will decode.
bool is_single_zstd_frame(std::span<const std::uint8_t> in, int window_log_max) {
    ZSTD_frameHeader header{};
    // Any non-zero result is refused, covering both an error and a header that needs more bytes.
    if (ZSTD_getFrameHeader(&header, in.data(), in.size()) != 0 || header.frameType != ZSTD_frame) return false;
    if (header.windowSize > (std::uint64_t{1} << window_log_max)) return false;
    // An error code from the library is a huge value that cannot equal the input size, so damaged
    // or cut-off frames give false, as do bytes after the frame.
    return ZSTD_findFrameCompressedSize(in.data(), in.size()) == in.size();
}

Result<std::vector<std::uint8_t>> lz4_frame_decode(std::span<const std::uint8_t> in, std::size_t cap) {
    // The byte after the four-byte magic holds the frame flags, and its lowest bit announces a
    // dictionary ID. Shorter input goes on to the decoder and ends as truncated or corrupt.
    if (in.size() >= 5 && (in[4] & 0x01) != 0)
        return fail(ErrorKind::unsupported, "LZ4 frames that need a dictionary are not supported");
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)))
        return fail(ErrorKind::other, "cannot start the LZ4 decoder");
    std::unique_ptr<LZ4F_dctx, LZ4F_errorCode_t (*)(LZ4F_dctx*)> ctx(raw, LZ4F_freeDecompressionContext);
    std::vector<std::uint8_t> out;
    std::size_t used = 0, consumed = 0;
    // The library returns 0 once the frame is complete and otherwise a hint for the next input
    // size; 1 only gets the loop started.
    std::size_t hint = 1;
    while (used < cap && hint != 0) {
        auto space = room(out, used, cap);
        std::size_t out_size = space.size();
        std::size_t in_size = in.size() - consumed;
        // Both sizes go in as room available and come back as bytes produced and consumed.
        hint = LZ4F_decompress(ctx.get(), space.data(), &out_size, in.data() + consumed, &in_size, nullptr);
        if (LZ4F_isError(hint)) return corrupt("LZ4", LZ4F_getErrorName(hint));
        used += out_size;
        consumed += in_size;
        // Used-up input alone is not proof of truncation, because the decoder may still hold
        // output that did not fit. Only a call that moves nothing either way is.
        if (hint != 0 && consumed == in.size() && out_size == 0 && in_size == 0) return truncated("LZ4");
    }
    // Decoding stops after the first frame, so a second frame is refused as trailing data too.
    if (hint == 0 && consumed != in.size()) return trailing("LZ4");
    out.resize(used);
    return out;
}

// Makes one complete, independent frame per chunk. Each case sizes the buffer for the worst case,
// encodes into it and then shrinks it to the bytes written.
Result<std::vector<std::uint8_t>> encode_chunk_frame(TransportCodec codec, std::span<const std::uint8_t> chunk) {
    std::vector<std::uint8_t> frame;
    switch (codec) {
        case TransportCodec::gzip: {
            frame.resize(GzipMemberEncoder::bound(chunk.size()));
            GzipMemberEncoder encoder;
            frame.resize(TRY(encoder.encode(chunk, frame)));
            return frame;
        }
        case TransportCodec::zstd: {
            std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
            if (!ctx) return fail(ErrorKind::other, "Zstandard encoder could not be created");
            // Level 0 selects the library's default level.
            std::size_t r = ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, 0);
            if (ZSTD_isError(r)) return failf(ErrorKind::other, "Zstandard encoder: {}", ZSTD_getErrorName(r));
            frame.resize(ZSTD_compressBound(chunk.size()));
            ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
            ZSTD_outBuffer out{frame.data(), frame.size(), 0};
            r = ZSTD_compressStream2(ctx.get(), &out, &in, ZSTD_e_end);
            if (ZSTD_isError(r)) return failf(ErrorKind::other, "Zstandard encoding failed: {}", ZSTD_getErrorName(r));
            // The result is the number of bytes still to be flushed, so anything but 0 means the
            // frame in the buffer is incomplete.
            if (r != 0) return fail(ErrorKind::other, "Zstandard encoding failed: output buffer too small");
            frame.resize(out.pos);
            return frame;
        }
        case TransportCodec::lz4: {
            LZ4F_cctx* raw = nullptr;
            if (LZ4F_isError(LZ4F_createCompressionContext(&raw, LZ4F_VERSION)))
                return fail(ErrorKind::other, "LZ4 encoder could not be created");
            std::unique_ptr<LZ4F_cctx, LZ4F_errorCode_t (*)(LZ4F_cctx*)> ctx(raw, LZ4F_freeCompressionContext);
            LZ4F_preferences_t prefs{};
            prefs.frameInfo.blockSizeID = lz4_block_size_for(chunk.size());
            prefs.frameInfo.blockMode = LZ4F_blockIndependent;
            prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
            prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
            prefs.frameInfo.frameType = LZ4F_frame;
            // Each update then writes its data out at once instead of holding part of it back for
            // a later call.
            prefs.autoFlush = 1;
            frame.resize(LZ4F_compressFrameBound(chunk.size(), &prefs));
            std::size_t n = LZ4F_compressBegin(ctx.get(), frame.data(), frame.size(), &prefs);
            if (LZ4F_isError(n)) return failf(ErrorKind::other, "LZ4 encoding failed: {}", LZ4F_getErrorName(n));
            // An empty chunk skips the update and still becomes a valid frame made of the header
            // and the end part.
            if (!chunk.empty()) {
                const std::size_t r = LZ4F_compressUpdate(ctx.get(), frame.data() + n, frame.size() - n, chunk.data(),
                                                          chunk.size(), nullptr);
                if (LZ4F_isError(r)) return failf(ErrorKind::other, "LZ4 encoding failed: {}", LZ4F_getErrorName(r));
                n += r;
            }
            // Writes the end mark and the content checksum; without it a decoder would see a
            // truncated frame.
            const std::size_t r = LZ4F_compressEnd(ctx.get(), frame.data() + n, frame.size() - n, nullptr);
            if (LZ4F_isError(r)) return failf(ErrorKind::other, "LZ4 encoding failed: {}", LZ4F_getErrorName(r));
            frame.resize(n + r);
            return frame;
        }
        case TransportCodec::raw: break;
    }
    // Raw chunks have no framing, so the result is a plain copy and carries no checksum of its
    // own.
    return std::vector<std::uint8_t>(chunk.begin(), chunk.end());
}

}  // namespace korvu::image
