/*
 * Builds and checks data payloads: a flag byte, an optional SHA-256 of the uncompressed bytes,
 * then a transport frame whose body is raw, gzip, zstd or LZ4. Encoding checks the input length,
 * produces the body, and then writes the head around it, in a new vector or in place in the
 * caller's ByteBuffer. Large compressed input is hashed on a second thread while the calling
 * thread encodes. Compression contexts and the scratch buffer belong to one thread, so concurrent
 * calls do not share them. verify_data_response goes the other way and returns a block only after
 * envelope, codec, length and any digest match.
 */
#include "protocol/data_payload.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include "core/thread_name.hpp"
#include "protocol/helper_frame.hpp"

namespace korvu::protocol {

namespace {

// The vector-returning encoders build compressed bodies in a per-thread scratch buffer that only grows, then
// copy them once into the exact-size result, so steady work does not allocate a bound-sized buffer each time.
ByteBuffer& scratch() {
    thread_local ByteBuffer area;
    return area;
}

// Lowest byte first, as the gzip trailer requires: 0x12345678 is stored as 78 56 34 12. The frame
// header below uses the opposite order.
void put_le32(std::uint32_t v, std::uint8_t* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each body encoder writes its body into `out` at `at` (growing `out` to the codec's bound) and returns its length.
Result<std::size_t> gzip_body(std::int32_t level, std::span<const std::uint8_t> in, ByteBuffer& out, std::size_t at) {
    // An out-of-range level is pulled to the nearest end, so 12 becomes 9; this also keeps the xfl
    // choice below in step with the level in use.
    level = std::clamp(level, 0, 9);
    z_stream z{};
    // Negative window bits select raw deflate without zlib's own wrapper, which is why the gzip
    // header and trailer are written by hand here.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(ErrorKind::other, "gzip encoder could not start");
    // 10 bytes of header, the worst-case deflate output and 8 bytes of trailer. Giving deflate its
    // full bound lets one Z_FINISH call complete the stream, so any result but Z_STREAM_END is an
    // error.
    const std::size_t bound = 10 + deflateBound(&z, static_cast<uLong>(in.size())) + 8;
    out.resize(at + bound);
    // Taken after the resize, which may move the storage.
    std::uint8_t* body = out.data() + at;
    // The gzip hint for the compressor's effort: 4 for fastest (levels 0 and 1), 2 for strongest
    // (9), otherwise 0. The header's time field stays zero, so it adds no variation between runs.
    const std::uint8_t xfl = level <= 1 ? 4 : level == 9 ? 2 : 0;
    const std::uint8_t header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, xfl, 255};
    std::memcpy(body, header, sizeof header);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = body + 10;
    z.avail_out = static_cast<uInt>(bound - 18);
    const int rc = deflate(&z, Z_FINISH);
    const std::size_t produced = z.total_out;
    // Ends the stream before rc is tested, so the deflate state is released on success and failure
    // alike.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return fail(ErrorKind::other, "gzip encoder failed");
    std::uint8_t* tail = body + 10 + produced;
    // The trailer is the CRC-32 and then the length, both of the uncompressed input.
    put_le32(static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), in.data(), static_cast<uInt>(in.size()))), tail);
    put_le32(static_cast<std::uint32_t>(in.size()), tail + 4);
    return 10 + produced + 8;
}

// Kept per thread by zstd_body and freed when the thread ends. Creation can fail, leaving a null
// pointer that zstd_body tests on use.
struct ZstdContext {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ~ZstdContext() { ZSTD_freeCCtx(cctx); }
};

Result<std::size_t> zstd_body(std::int32_t level, std::span<const std::uint8_t> in, ByteBuffer& out, std::size_t at) {
    thread_local ZstdContext context;
    ZSTD_CCtx* c = context.cctx;
    if (!c) return fail(ErrorKind::other, "zstd encoder could not start");
    // The context is reused between calls; the reset drops the previous call's parameters and any
    // frame that an error left half done.
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, std::clamp(level, -7, 22));
    // Allows a window of up to 2^24 bytes, 16 MiB. The frame carries its content size but no zstd
    // checksum; integrity checking is left to the payload's optional SHA-256.
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 24);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setPledgedSrcSize(c, in.size());
    const std::size_t bound = ZSTD_compressBound(in.size());
    out.resize(at + bound);
    const std::size_t n = ZSTD_compress2(c, out.data() + at, bound, in.data(), in.size());
    // zstd returns lengths and error codes in the same size_t, so n is a length only after this
    // test.
    if (ZSTD_isError(n)) return failf(ErrorKind::other, "zstd encoder failed: {}", ZSTD_getErrorName(n));
    return n;
}

struct Lz4Context {
    LZ4F_cctx* cctx = nullptr;
    Lz4Context() {
        if (LZ4F_isError(LZ4F_createCompressionContext(&cctx, LZ4F_VERSION))) cctx = nullptr;
    }
    ~Lz4Context() { LZ4F_freeCompressionContext(cctx); }
};

Result<std::size_t> lz4_body(std::span<const std::uint8_t> in, ByteBuffer& buffer, std::size_t at) {
    thread_local Lz4Context context;
    if (!context.cctx) return fail(ErrorKind::other, "LZ4 encoder could not start");
    LZ4F_preferences_t prefs{};
    // Uses the smallest listed block size that holds the whole input, up to 4 MB: 65536 bytes take
    // 64 KB blocks, 100000 take 256 KB, 300000 take 4 MB.
    prefs.frameInfo.blockSizeID = in.size() <= 65536 ? LZ4F_max64KB : in.size() <= 262144 ? LZ4F_max256KB : LZ4F_max4MB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
    prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    // Zero means the size is unknown to LZ4, so the LZ4 header omits it; the transport header
    // carries the raw length instead.
    prefs.frameInfo.contentSize = 0;
    prefs.compressionLevel = 0;
    const std::size_t bound = LZ4F_compressFrameBound(in.size(), &prefs);
    buffer.resize(at + bound);
    const std::span<std::uint8_t> out(buffer.data() + at, bound);
    std::size_t n = LZ4F_compressBegin(context.cctx, out.data(), bound, &prefs);
    if (LZ4F_isError(n)) return failf(ErrorKind::other, "LZ4 encoder failed: {}", LZ4F_getErrorName(n));
    // Begin, update and end each append at total, with the remaining room passed as capacity.
    // Empty input skips the update and still gives a complete frame.
    std::size_t total = n;
    if (!in.empty()) {
        n = LZ4F_compressUpdate(context.cctx, out.data() + total, bound - total, in.data(), in.size(), nullptr);
        if (LZ4F_isError(n)) return failf(ErrorKind::other, "LZ4 encoder failed: {}", LZ4F_getErrorName(n));
        total += n;
    }
    n = LZ4F_compressEnd(context.cctx, out.data() + total, bound - total, nullptr);
    if (LZ4F_isError(n)) return failf(ErrorKind::other, "LZ4 encoder failed: {}", LZ4F_getErrorName(n));
    return total + n;
}

Result<void> check_decoded_length(std::span<const std::uint8_t> in) {
    if (in.size() > kTransportDecodedLimit)
        return fail(ErrorKind::invalid_data, "transport frame exceeds decoded bound");
    return {};
}

// Runs after encoding because the length is not known earlier, and data that does not compress can
// come out longer than it went in.
Result<std::size_t> check_body_length(std::size_t n) {
    if (n > kTransportBodyLimit) return fail(ErrorKind::invalid_data, "transport encoded frame exceeds bound");
    return n;
}

// The body written into `out` at `at`; its length. Raw bytes already at that place stay where they are.
Result<std::size_t> encode_body_into(std::uint8_t codec, std::int32_t level, std::span<const std::uint8_t> in,
                                     ByteBuffer& out, std::size_t at) {
    TRY_V(check_decoded_length(in));
    switch (codec) {
        case 0:
            // Input already at its final place is not copied. Otherwise it must not lie inside
            // out, since resize may free the old storage and memcpy forbids overlap; the
            // compressing codecs need separate input too.
            if (in.data() != out.data() + at) {
                out.resize(at + in.size());
                if (!in.empty()) std::memcpy(out.data() + at, in.data(), in.size());
            } else if (out.size() < at + in.size()) {
                out.resize(at + in.size());  // within the capacity: the bytes are already there
            }
            return check_body_length(in.size());
        case 1: return check_body_length(TRY(gzip_body(level, in, out, at)));
        case 2: return check_body_length(TRY(zstd_body(level, in, out, at)));
        // LZ4 takes no level: lz4_body uses its fixed setting whatever the caller passes.
        case 3: return check_body_length(TRY(lz4_body(in, out, at)));
        default: return fail(ErrorKind::invalid_data, "unknown transport codec");
    }
}

// The body where it can be read: the input itself when raw, else this thread's scratch buffer.
Result<std::span<const std::uint8_t>> encode_body(std::uint8_t codec, std::int32_t level,
                                                  std::span<const std::uint8_t> in) {
    if (codec == 0) {
        // Raw input bypasses encode_body_into, so both length limits are applied here. The result
        // is a view of the caller's bytes, which must outlive it.
        TRY_V(check_decoded_length(in));
        TRY_V(check_body_length(in.size()));
        return in;
    }
    ByteBuffer& area = scratch();
    const std::size_t n = TRY(encode_body_into(codec, level, in, area, 0));
    // The view is valid only until the next compressed encode_body on this thread, which
    // overwrites or moves the scratch buffer.
    return std::span<const std::uint8_t>(area.data(), n);
}

void write_frame_header(std::uint8_t codec, std::size_t raw_length, std::uint8_t* out) {
    std::memcpy(out, "KTC1", 4);
    out[4] = codec;
    // Stored highest byte first in 32 bits: a raw length of 1'000'000 (0x000F4240) becomes 00 0F
    // 42 40. This is the uncompressed length, not the body's.
    const auto n = static_cast<std::uint32_t>(raw_length);
    out[5] = static_cast<std::uint8_t>(n >> 24);
    out[6] = static_cast<std::uint8_t>(n >> 16);
    out[7] = static_cast<std::uint8_t>(n >> 8);
    out[8] = static_cast<std::uint8_t>(n);
}

void write_frame(std::uint8_t codec, std::size_t raw_length, std::span<const std::uint8_t> body, std::uint8_t* out) {
    write_frame_header(codec, raw_length, out);
    if (!body.empty()) std::memcpy(out + kTransportHeaderBytes, body.data(), body.size());
}

// The payload around an encoded body, in one allocation of its final size.
std::vector<std::uint8_t> assemble(std::uint8_t codec, std::size_t raw_length, std::span<const std::uint8_t> body,
                                   const std::optional<Sha256Digest>& digest) {
    // The frame starts at index 33 after a flag and digest, or at index 1 after the flag alone.
    const std::size_t head = 1 + (digest ? 32 : 0);
    std::vector<std::uint8_t> out(head + kTransportHeaderBytes + body.size());
    out[0] = digest ? 1 : 0;
    if (digest) std::memcpy(out.data() + 1, digest->data(), 32);
    write_frame(codec, raw_length, body, out.data() + head);
    return out;
}

// Runs `work` on this thread while a thread "stream-source-sha256" hashes `bytes`; when that thread
// cannot start, hashes first on this thread. The hashing thread is joined on every path.
template <class Work>
auto beside_digest(std::span<const std::uint8_t> bytes, Work&& work)
    -> Result<std::pair<Sha256Digest, typename std::invoke_result_t<Work&>::value_type>> {
    // Both variables are written by the worker and read here only after join, which makes its
    // writes visible. An exception leaving the thread function would end the process, so it is
    // turned into the flag instead.
    std::optional<Sha256Digest> digest;
    bool panicked = false;
    std::thread worker;
    try {
        worker = std::thread([&] {
            set_current_thread_name("stream-source-sha256");
            try {
                digest = sha256(bytes);
            } catch (...) {
                panicked = true;
            }
        });
    } catch (const std::exception&) {
        const Sha256Digest d = sha256(bytes);
        auto done = TRY(work());
        return std::pair(d, std::move(done));
    }
    // The result is held, not unwrapped, so that a failure in work cannot return before the join;
    // destroying a joinable std::thread terminates the process.
    auto done = work();
    worker.join();
    // A failed hash is reported ahead of a failed work, whose own error is returned only when the
    // digest exists.
    if (panicked || !digest) return fail(ErrorKind::other, "source hash worker panicked");
    if (!done) return Unexpected(std::move(done).error());
    return std::pair(*digest, std::move(*done));
}

}  // namespace

void ByteBuffer::resize(std::size_t n) {
    // Grows to exactly n and copies only the first size_ bytes; new bytes are uninitialised and
    // old pointers become invalid. Shrinking changes just the size: with capacity 150, going to 20
    // and back to 150 keeps storage and contents, which in-place raw encoding relies on.
    if (n > capacity_) {
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(n);
        if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = n;
    }
    size_ = n;
}

Result<std::vector<std::uint8_t>> encode_transport_frame(std::uint8_t codec, std::int32_t level,
                                                         std::span<const std::uint8_t> bytes) {
    const auto body = TRY(encode_body(codec, level, bytes));
    std::vector<std::uint8_t> frame(kTransportHeaderBytes + body.size());
    write_frame(codec, bytes.size(), body, frame.data());
    return frame;
}

Result<HashedFrame> hash_payload_in_parallel(std::span<const std::uint8_t> bytes, std::uint8_t codec,
                                             std::int32_t level) {
    // Attempts the second thread whatever the input size or codec, unlike the payload encoders
    // below. The digest covers the input, not the frame.
    auto [digest, frame] = TRY(beside_digest(bytes, [&] { return encode_transport_frame(codec, level, bytes); }));
    return HashedFrame{digest, std::move(frame)};
}

Result<std::vector<std::uint8_t>> encode_data_payload(std::span<const std::uint8_t> bytes, std::uint8_t codec,
                                                      std::int32_t level, bool checksum, unsigned available_cpus) {
    TRY_V(check_codec_level(codec, level));
    // A second thread is used only when there is a digest to compute, enough input, a real
    // compression step to overlap with, and at least two CPUs. Raw bodies need no encoding, so
    // codec 0 stays sequential.
    if (checksum && bytes.size() >= kParallelHashMinBytes && codec != 0 && available_cpus >= 2) {
        // The body stays in this thread's scratch area until it is copied into the payload.
        auto [digest, body] = TRY(beside_digest(bytes, [&] { return encode_body(codec, level, bytes); }));
        return assemble(codec, bytes.size(), body, digest);
    }
    std::optional<Sha256Digest> digest;
    if (checksum) digest = sha256(bytes);
    const auto body = TRY(encode_body(codec, level, bytes));
    return assemble(codec, bytes.size(), body, digest);
}

Result<void> encode_data_payload_into(std::span<const std::uint8_t> bytes, std::uint8_t codec, std::int32_t level,
                                      bool checksum, unsigned available_cpus, ByteBuffer& out, std::size_t at) {
    TRY_V(check_codec_level(codec, level));
    // The body is written first, leaving room for the head. A caller with codec 0 can place its
    // bytes at this offset beforehand and avoid the copy.
    const std::size_t body_at = at + data_payload_head_bytes(checksum);
    std::optional<Sha256Digest> digest;
    std::size_t body_length = 0;
    if (checksum && bytes.size() >= kParallelHashMinBytes && codec != 0 && available_cpus >= 2) {
        auto [d, n] = TRY(beside_digest(bytes, [&] { return encode_body_into(codec, level, bytes, out, body_at); }));
        digest = d;
        body_length = n;
    } else {
        if (checksum) digest = sha256(bytes);
        body_length = TRY(encode_body_into(codec, level, bytes, out, body_at));
    }
    // Cuts the codec's worst-case size down to the real length. If encoding failed earlier, out
    // keeps whatever size it had reached and has no valid head.
    out.resize(body_at + body_length);
    std::uint8_t* head = out.data() + at;
    head[0] = checksum ? 1 : 0;
    if (digest) std::memcpy(head + 1, digest->data(), 32);
    // The frame header ends exactly where the body begins, so data_payload_head_bytes has to count
    // the flag, any digest and this header.
    write_frame_header(codec, bytes.size(), out.data() + body_at - kTransportHeaderBytes);
    return {};
}

Result<VerifiedDataBlock> verify_data_response(std::span<const std::uint8_t> payload, const DataExpectation& expect,
                                               const TransportFrameDecoder& decode) {
    if (payload.empty()) return fail(ErrorKind::invalid_data, "empty remote data response");
    const std::uint8_t flag = payload[0];
    if (flag > 1) return fail(ErrorKind::invalid_data, "invalid response checksum flag");
    const std::size_t head = flag == 1 ? 33 : 1;
    // The flag must agree with the request both ways: a missing digest is refused, and so is one
    // not asked for. The size test must precede subspan, which is undefined past the end.
    if ((flag == 1) != expect.checksum || payload.size() < head + kTransportHeaderBytes)
        return fail(ErrorKind::invalid_data, "remote checksum envelope mismatch");
    const auto frame = payload.subspan(head);
    auto decoded = TRY(decode(frame));
    // max_length is an upper limit, so a shorter block passes, but an empty one does not.
    if (decoded.codec != expect.codec || decoded.bytes.empty() || decoded.bytes.size() > expect.max_length)
        return fail(ErrorKind::invalid_data, "remote decoded block length or codec mismatch");
    std::optional<Sha256Digest> digest;
    if (flag == 1) {
        // Hashes the decoded bytes because the sender's digest is taken before compression.
        // Without a checksum, decoded_sha256 stays empty.
        digest = sha256(decoded.bytes);
        if (std::memcmp(digest->data(), payload.data() + 1, 32) != 0)
            return fail(ErrorKind::invalid_data, "remote block SHA-256 mismatch");
    }
    VerifiedDataBlock block;
    block.decoded_sha256 = digest;
    block.offset = expect.offset;
    block.codec = expect.codec;
    // The frame header has no level field, so this is the requested level, not one read from the
    // response.
    block.level = expect.level;
    // A raw frame's body is the decoded bytes themselves: not kept twice.
    const auto body = frame.subspan(kTransportHeaderBytes);
    if (expect.codec != 0) block.encoded_body.assign(body.begin(), body.end());
    // Only a compressed block of exactly kReusableBlockBytes gets these facts; the hash covers the
    // encoded body without its frame header.
    if (decoded.bytes.size() == kReusableBlockBytes && expect.codec != 0)
        block.reusable = ReusableFrameFacts{sha256(block.encoded_body), expect.codec, expect.level};
    // Moved last, since the size test above still needs decoded.bytes.
    block.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(decoded.bytes));
    return block;
}

}  // namespace korvu::protocol
