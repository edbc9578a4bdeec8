#include "image/codec.hpp"

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>

namespace korvu::image {

namespace {

constexpr std::size_t step = 1 << 20;

Unexpected corrupt(std::string_view what, std::string_view detail) {
    return failf(ErrorKind::invalid_data, "{} stream is corrupt: {}", what, detail);
}

Unexpected truncated(std::string_view what) { return failf(ErrorKind::unexpected_eof, "{} stream is truncated", what); }

// Grows `out` for the next decoder call without passing `cap`.
std::span<std::uint8_t> room(std::vector<std::uint8_t>& out, std::size_t& used, std::size_t cap) {
    const std::size_t want = std::min(cap, used + step);
    if (out.size() < want) out.resize(want);
    return std::span(out).subspan(used, want - used);
}

}  // namespace

Result<std::vector<std::uint8_t>> gzip_decode(std::span<const std::uint8_t> in, std::size_t cap, bool all_members) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail(ErrorKind::other, "cannot start the gzip decoder");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    std::vector<std::uint8_t> out;
    std::size_t used = 0;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    bool ended = false;
    while (used < cap) {
        auto space = room(out, used, cap);
        zs.next_out = space.data();
        zs.avail_out = static_cast<uInt>(space.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        used += space.size() - zs.avail_out;
        if (rc == Z_STREAM_END) {
            ended = true;
            if (!all_members || zs.avail_in == 0) break;
            if (inflateReset(&zs) != Z_OK) return corrupt("gzip", "cannot restart");
            ended = false;
            continue;
        }
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) return truncated("gzip");
        if (rc != Z_OK && rc != Z_BUF_ERROR) return corrupt("gzip", zs.msg ? zs.msg : "invalid data");
    }
    (void)ended;
    out.resize(used);
    return out;
}

Result<std::vector<std::uint8_t>> zstd_decode(std::span<const std::uint8_t> in, std::size_t cap, int window_log_max) {
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx) return fail(ErrorKind::other, "cannot start the Zstandard decoder");
    if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, window_log_max)))
        return fail(ErrorKind::other, "cannot limit the Zstandard window");
    std::vector<std::uint8_t> out;
    std::size_t used = 0;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::size_t last = 1;
    while (used < cap) {
        auto space = room(out, used, cap);
        ZSTD_outBuffer output{space.data(), space.size(), 0};
        last = ZSTD_decompressStream(ctx.get(), &output, &input);
        if (ZSTD_isError(last)) return corrupt("Zstandard", ZSTD_getErrorName(last));
        used += output.pos;
        // A finished frame with no input left is the end; asking again would start a new frame.
        if (last == 0 && input.pos == input.size) break;
        if (input.pos == input.size && output.pos < output.size) break;  // starved: truncated below
    }
    if (used < cap && last != 0) return truncated("Zstandard");
    out.resize(used);
    return out;
}

Result<std::vector<std::uint8_t>> lz4_frame_decode(std::span<const std::uint8_t> in, std::size_t cap) {
    if (in.size() >= 5 && (in[4] & 0x01) != 0)
        return fail(ErrorKind::unsupported, "LZ4 frames that need a dictionary are not supported");
    LZ4F_dctx* raw = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)))
        return fail(ErrorKind::other, "cannot start the LZ4 decoder");
    std::unique_ptr<LZ4F_dctx, LZ4F_errorCode_t (*)(LZ4F_dctx*)> ctx(raw, LZ4F_freeDecompressionContext);
    std::vector<std::uint8_t> out;
    std::size_t used = 0, consumed = 0;
    std::size_t hint = 1;
    while (used < cap && hint != 0) {
        auto space = room(out, used, cap);
        std::size_t out_size = space.size();
        std::size_t in_size = in.size() - consumed;
        hint = LZ4F_decompress(ctx.get(), space.data(), &out_size, in.data() + consumed, &in_size, nullptr);
        if (LZ4F_isError(hint)) return corrupt("LZ4", LZ4F_getErrorName(hint));
        used += out_size;
        consumed += in_size;
        if (hint != 0 && consumed == in.size() && out_size == 0 && in_size == 0) return truncated("LZ4");
    }
    out.resize(used);
    return out;
}

}  // namespace korvu::image
