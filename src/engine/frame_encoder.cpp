#include "engine/frame_encoder.hpp"

#include <algorithm>
#include <cstring>

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

namespace korvu::engine {
namespace {

constexpr std::uint8_t kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};

void put_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

LZ4F_blockSizeID_t lz4_block_size_for(std::size_t length) {
    if (length <= 65536) return LZ4F_max64KB;
    if (length <= 262144) return LZ4F_max256KB;
    return LZ4F_max4MB;
}

}  // namespace

struct FrameEncoder::Codec {
    z_stream deflate{};
    bool deflate_ready = false;
    ZSTD_CCtx* zstd = nullptr;
    LZ4F_cctx* lz4 = nullptr;

    ~Codec() {
        if (deflate_ready) deflateEnd(&deflate);
        ZSTD_freeCCtx(zstd);
        LZ4F_freeCompressionContext(lz4);
    }

    // A fresh deflate stream: level 6, raw (the member's header and trailer are ours).
    Result<void> start_deflate() {
        if (!deflate_ready) {
            if (deflateInit2(&deflate, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                return fail(ErrorKind::other, "gzip encoder could not be initialised");
            deflate_ready = true;
        } else if (deflateReset(&deflate) != Z_OK) {
            return fail(ErrorKind::other, "gzip encoder could not be reset");
        }
        return {};
    }
};

namespace {

// deflateBound() for our stream settings, without a stream: the member's header and trailer included.
std::size_t gzip_member_bound(std::size_t length) {
    return sizeof kGzipHeader + length + (length >> 12) + (length >> 14) + (length >> 25) + 13 + 8;
}

}  // namespace

FrameEncoder::FrameEncoder(image::ImageFormat format) : format_(format), codec_(std::make_unique<Codec>()) {}
FrameEncoder::~FrameEncoder() = default;
FrameEncoder::FrameEncoder(FrameEncoder&&) noexcept = default;
FrameEncoder& FrameEncoder::operator=(FrameEncoder&&) noexcept = default;

std::size_t FrameEncoder::in_place_capacity(std::size_t length) { return kInPlaceOffset + gzip_member_bound(length); }

Result<std::size_t> FrameEncoder::encode_in_place(ByteBuffer& buffer, std::size_t length, std::size_t offset) {
    if (format_ != image::ImageFormat::gzip) return fail(ErrorKind::invalid_input, "only gzip frames are encoded in place");
    if (buffer.capacity() < offset + length) return fail(ErrorKind::invalid_input, "chunk lies outside its buffer");
    Codec& c = *codec_;
    TRY_V(c.start_deflate());
    const std::size_t bound = sizeof kGzipHeader + deflateBound(&c.deflate, static_cast<uLong>(length)) + 8;
    const std::uint8_t* const input = buffer.data() + offset;
    // The trailer's checksum is taken before deflate starts writing over the chunk.
    const auto crc = static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), input, length));
    ByteBuffer spill;  // takes the frame should it ever reach the input deflate has not taken yet
    std::uint8_t* out = buffer.data();
    std::size_t room_end = buffer.capacity() >= 8 ? buffer.capacity() - 8 : 0;  // the trailer goes after
    auto to_spill = [&](std::size_t written) {
        spill.reset(bound);
        std::memcpy(spill.data(), out, written);
        out = spill.data();
        room_end = spill.capacity() - 8;
    };
    std::size_t written = 0;
    if (offset < sizeof kGzipHeader) to_spill(0);
    std::memcpy(out, kGzipHeader, sizeof kGzipHeader);
    written = sizeof kGzipHeader;
    c.deflate.next_in = const_cast<Bytef*>(input);
    c.deflate.avail_in = static_cast<uInt>(length);
    while (true) {
        // Input deflate has taken may be overwritten, the rest may not.
        std::size_t limit = room_end;
        if (!spill.data() && c.deflate.avail_in > 0) limit = std::min(limit, offset + (length - c.deflate.avail_in));
        if (limit <= written) {
            if (spill.data()) return fail(ErrorKind::other, "gzip encoding failed");
            to_spill(written);
            continue;
        }
        c.deflate.next_out = out + written;
        c.deflate.avail_out = static_cast<uInt>(limit - written);
        const int rc = ::deflate(&c.deflate, Z_FINISH);
        written = static_cast<std::size_t>(c.deflate.next_out - out);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(ErrorKind::other, "gzip encoding failed");
    }
    put_le32(out + written, crc);
    put_le32(out + written + 4, static_cast<std::uint32_t>(length));
    written += 8;
    if (spill.data()) buffer = std::move(spill);
    buffer.set_size(written);
    return written;
}

Result<void> FrameEncoder::encode(std::span<const std::uint8_t> chunk, ByteBuffer& frame) {
    Codec& c = *codec_;
    switch (format_) {
        case image::ImageFormat::gzip: {
            TRY_V(c.start_deflate());
            uLong bound = deflateBound(&c.deflate, static_cast<uLong>(chunk.size()));
            frame.reset(sizeof kGzipHeader + bound + 8);
            std::memcpy(frame.data(), kGzipHeader, sizeof kGzipHeader);
            c.deflate.next_in = const_cast<Bytef*>(chunk.data());
            c.deflate.avail_in = static_cast<uInt>(chunk.size());
            c.deflate.next_out = frame.data() + sizeof kGzipHeader;
            c.deflate.avail_out = static_cast<uInt>(bound);
            if (deflate(&c.deflate, Z_FINISH) != Z_STREAM_END) return fail(ErrorKind::other, "gzip encoding failed");
            std::size_t end = sizeof kGzipHeader + c.deflate.total_out;
            std::uint32_t crc = static_cast<std::uint32_t>(
                crc32_z(crc32_z(0, nullptr, 0), chunk.data(), chunk.size()));
            put_le32(frame.data() + end, crc);
            put_le32(frame.data() + end + 4, static_cast<std::uint32_t>(chunk.size()));
            frame.set_size(end + 8);
            return {};
        }
        case image::ImageFormat::zstandard: {
            if (!c.zstd) {
                c.zstd = ZSTD_createCCtx();
                if (!c.zstd) return fail(ErrorKind::other, "Zstandard encoder could not be created");
                std::size_t r = ZSTD_CCtx_setParameter(c.zstd, ZSTD_c_compressionLevel, 0);
                if (ZSTD_isError(r)) return failf(ErrorKind::other, "Zstandard encoder: {}", ZSTD_getErrorName(r));
            } else {
                ZSTD_CCtx_reset(c.zstd, ZSTD_reset_session_only);
            }
            frame.reset(ZSTD_compressBound(chunk.size()));
            ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
            ZSTD_outBuffer out{frame.data(), frame.size(), 0};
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
            frame.reset(LZ4F_compressFrameBound(chunk.size(), &prefs));
            std::size_t n = LZ4F_compressBegin(c.lz4, frame.data(), frame.size(), &prefs);
            if (LZ4F_isError(n)) return failf(ErrorKind::other, "LZ4 encoding failed: {}", LZ4F_getErrorName(n));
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
        case image::ImageFormat::raw: break;
    }
    return fail(ErrorKind::invalid_input, "raw images are not framed");
}

}  // namespace korvu::engine
