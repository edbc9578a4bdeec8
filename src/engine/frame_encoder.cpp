/*
 * Turns one chunk into one complete gzip, Zstandard or LZ4 frame, with codec state that is kept
 * from call to call. encode() chooses the codec by the format given at construction, sizes the
 * caller's buffer for the worst case, compresses, then trims the buffer to the bytes produced.
 * encode_in_place() serves gzip alone and goes through a buffer held beside the codecs. The
 * Zstandard and LZ4 contexts are created at the first frame that needs them, so an encoder of one
 * format never creates the other's.
 */
#include "engine/frame_encoder.hpp"

#include <algorithm>
#include <cstring>

#include <lz4frame.h>
#include <zstd.h>

#include "image/codec.hpp"

namespace korvu::engine {
namespace {

// Both limits are inclusive: 65536 bytes give 64 KiB blocks, 65537 give 256 KiB and 262145 give 4
// MiB. A chunk longer than 4 MiB is simply cut into several blocks.
LZ4F_blockSizeID_t lz4_block_size_for(std::size_t length) {
    if (length <= 65536) return LZ4F_max64KB;
    if (length <= 262144) return LZ4F_max256KB;
    return LZ4F_max4MB;
}

}  // namespace

struct FrameEncoder::Codec {
    image::GzipMemberEncoder gzip;
    ByteBuffer member;  // the in-place form's frame before it goes over its chunk
    ZSTD_CCtx* zstd = nullptr;
    LZ4F_cctx* lz4 = nullptr;

    // Both free functions accept null, so a context that was never created needs no check.
    ~Codec() {
        ZSTD_freeCCtx(zstd);
        LZ4F_freeCompressionContext(lz4);
    }
};

FrameEncoder::FrameEncoder(image::ImageFormat format) : format_(format), codec_(std::make_unique<Codec>()) {}
// Defined here because unique_ptr needs the complete Codec to destroy it. A moved-from encoder has
// no codec and must not encode again.
FrameEncoder::~FrameEncoder() = default;
FrameEncoder::FrameEncoder(FrameEncoder&&) noexcept = default;
FrameEncoder& FrameEncoder::operator=(FrameEncoder&&) noexcept = default;

// A 4 MiB chunk needs 65536 + 4194304 = 4259840 bytes.
std::size_t FrameEncoder::in_place_capacity(std::size_t length) { return kInPlaceOffset + length; }

std::size_t FrameEncoder::in_place_encoder_bytes(std::size_t length) { return image::GzipMemberEncoder::bound(length); }

Result<std::size_t> FrameEncoder::encode_in_place(ByteBuffer& buffer, std::size_t length, std::size_t offset) {
    if (format_ != image::ImageFormat::gzip) return fail(ErrorKind::invalid_input, "only gzip frames are encoded in place");
    if (buffer.capacity() < offset + length) return fail(ErrorKind::invalid_input, "chunk lies outside its buffer");
    Codec& c = *codec_;
    // The frame is made apart from the chunk, so an encoding error returns before anything is
    // copied over the chunk.
    c.member.reset(image::GzipMemberEncoder::bound(length));
    const std::size_t written = TRY(c.gzip.encode({buffer.data() + offset, length}, c.member.span()));
    // With the default offset and a 4 MiB chunk, a frame of up to 4259840 bytes is copied back;
    // one byte more takes the swap below. The capacity check above makes the copy fit.
    if (written <= offset + length) {
        std::memcpy(buffer.data(), c.member.data(), written);
        buffer.set_size(written);
    } else {
        // Longer than the room its chunk took: the frame's own buffer takes the chunk's place, and the chunk's
        // buffer is the next frame's.
        c.member.set_size(written);
        std::swap(buffer, c.member);
    }
    return written;
}

Result<void> FrameEncoder::encode(std::span<const std::uint8_t> chunk, ByteBuffer& frame) {
    Codec& c = *codec_;
    switch (format_) {
        case image::ImageFormat::gzip: {
            // The buffer has its worst-case size until the encoder reports the real length. An
            // error returns before the trim, so `frame` is meaningful only on success.
            frame.reset(image::GzipMemberEncoder::bound(chunk.size()));
            frame.set_size(TRY(c.gzip.encode(chunk, frame.span())));
            return {};
        }
        case image::ImageFormat::zstandard: {
            if (!c.zstd) {
                c.zstd = ZSTD_createCCtx();
                if (!c.zstd) return fail(ErrorKind::other, "Zstandard encoder could not be created");
                std::size_t r = ZSTD_CCtx_setParameter(c.zstd, ZSTD_c_compressionLevel, 0);
                if (ZSTD_isError(r)) return failf(ErrorKind::other, "Zstandard encoder: {}", ZSTD_getErrorName(r));
            } else {
                // Drops the state of the previous frame but keeps the parameters, which is why the
                // level is set just once, at creation.
                ZSTD_CCtx_reset(c.zstd, ZSTD_reset_session_only);
            }
            frame.reset(ZSTD_compressBound(chunk.size()));
            ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
            ZSTD_outBuffer out{frame.data(), frame.size(), 0};
            // The return value is what is still to be flushed. With the whole input given,
            // ZSTD_e_end and a buffer of the compress bound, one call should finish the frame, so
            // anything but 0 is an error and not a reason to loop.
            std::size_t left = ZSTD_compressStream2(c.zstd, &out, &in, ZSTD_e_end);
            if (ZSTD_isError(left)) return failf(ErrorKind::other, "Zstandard encoding failed: {}", ZSTD_getErrorName(left));
            if (left != 0) return fail(ErrorKind::other, "Zstandard encoding failed: output buffer too small");
            frame.set_size(out.pos);
            return {};
        }
        case image::ImageFormat::lz4: {
            if (!c.lz4) {
                if (LZ4F_isError(LZ4F_createCompressionContext(&c.lz4, LZ4F_VERSION)))
                    return fail(ErrorKind::other, "LZ4 encoder could not be created");
            }
            LZ4F_preferences_t prefs{};
            prefs.frameInfo.blockSizeID = lz4_block_size_for(chunk.size());
            prefs.frameInfo.blockMode = LZ4F_blockIndependent;
            prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
            prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
            prefs.frameInfo.frameType = LZ4F_frame;
            prefs.frameInfo.contentSize = 0;
            prefs.frameInfo.dictID = 0;
            // Blocks are compressed straight from the chunk: no staging buffer per context, same bytes.
            prefs.autoFlush = 1;
            // The bound depends on the preferences, so they must be filled in first. It covers
            // header, blocks, end mark and checksums; `n` then tracks how much of it is used.
            frame.reset(LZ4F_compressFrameBound(chunk.size(), &prefs));
            std::size_t n = LZ4F_compressBegin(c.lz4, frame.data(), frame.size(), &prefs);
            if (LZ4F_isError(n)) return failf(ErrorKind::other, "LZ4 encoding failed: {}", LZ4F_getErrorName(n));
            // An empty chunk skips the update and gets a frame of header, end mark and content
            // checksum without a block.
            if (!chunk.empty()) {
                std::size_t r = LZ4F_compressUpdate(c.lz4, frame.data() + n, frame.size() - n, chunk.data(),
                                                    chunk.size(), nullptr);
                if (LZ4F_isError(r)) return failf(ErrorKind::other, "LZ4 encoding failed: {}", LZ4F_getErrorName(r));
                n += r;
            }
            std::size_t r = LZ4F_compressEnd(c.lz4, frame.data() + n, frame.size() - n, nullptr);
            if (LZ4F_isError(r)) return failf(ErrorKind::other, "LZ4 encoding failed: {}", LZ4F_getErrorName(r));
            n += r;
            frame.set_size(n);
            return {};
        }
        // Leaves the switch to reach the shared error below.
        case image::ImageFormat::raw: break;
    }
    return fail(ErrorKind::invalid_input, "raw images are not framed");
}

}  // namespace korvu::engine
