#include "image/transport_frame.hpp"

#include <cstring>

#include "core/le_bytes.hpp"
#include "image/codec.hpp"

namespace korvu::image {

namespace {

constexpr std::uint64_t lz4_block_max(std::uint8_t code) { return std::uint64_t{1} << (8 + 2 * code); }

Unexpected bad_lz4() { return fail(ErrorKind::invalid_data, "invalid or truncated LZ4 transport frame"); }

}  // namespace

Result<TransportCodec> transport_codec_from_u8(std::uint8_t value) {
    if (value > 3) return fail(ErrorKind::invalid_data, "unknown transport codec");
    return static_cast<TransportCodec>(value);
}

Result<void> check_lz4_transport_frame(std::span<const std::uint8_t> p, std::uint32_t declared_length) {
    const std::uint64_t n = p.size();
    if (n < 7 || get_le(p, 0, 4) != 0x184D2204u) return bad_lz4();
    const std::uint8_t flg = p[4], bd = p[5];
    if ((flg & 0xC2) != 0x40 || (bd & 0x8F) != 0) return bad_lz4();
    const std::uint8_t code = static_cast<std::uint8_t>((bd >> 4) & 0x07);
    if (code < 4) return bad_lz4();
    const std::uint64_t block_max = lz4_block_max(code);
    const bool has_size = flg & 0x08, has_dict = flg & 0x01, content_checksum = flg & 0x04,
               block_checksum = flg & 0x10;
    if (has_size) {
        if (n < 14 || get_le(p, 6, 8) != declared_length) return bad_lz4();
    }
    std::uint64_t pos = 6 + (has_size ? 8 : 0) + (has_dict ? 4 : 0) + 1;
    if (pos >= n) return bad_lz4();
    for (;;) {
        if (pos + 4 > n) return bad_lz4();
        const std::uint32_t word = static_cast<std::uint32_t>(get_le(p, static_cast<std::size_t>(pos), 4));
        pos += 4;
        if (word == 0) {
            if (content_checksum) pos += 4;
            if (pos != n) return bad_lz4();
            return {};
        }
        const std::uint64_t size = word & 0x7FFFFFFFu;
        if (size == 0 || size > block_max) return bad_lz4();
        pos += size + (block_checksum ? 4 : 0);
        if (pos > n) return bad_lz4();
    }
}

Result<DecodedTransportFrame> decode_transport_frame(std::span<const std::uint8_t> frame) {
    if (frame.size() <= 8 || std::memcmp(frame.data(), "KTC1", 4) != 0)
        return fail(ErrorKind::invalid_data, "malformed transport frame header");
    const auto codec = TRY(transport_codec_from_u8(frame[4]));
    const std::uint32_t declared = std::uint32_t(frame[5]) << 24 | std::uint32_t(frame[6]) << 16 |
                                   std::uint32_t(frame[7]) << 8 | std::uint32_t(frame[8]);
    if (declared > transport_decoded_limit) return fail(ErrorKind::invalid_data, "transport decoded size exceeds bound");
    if (frame.size() > transport_frame_limit) return fail(ErrorKind::invalid_data, "transport encoded frame exceeds bound");

    const auto payload = frame.subspan(transport_header_bytes);
    const std::size_t cap = std::size_t{declared} + 1;
    DecodedTransportFrame out;
    out.codec = codec;
    switch (codec) {
        case TransportCodec::raw:
            if (payload.size() != declared) return fail(ErrorKind::invalid_data, "raw transport frame length mismatch");
            out.bytes.assign(payload.begin(), payload.end());
            break;
        case TransportCodec::gzip: out.bytes = TRY(gzip_decode(payload, cap, StreamMembers::many)); break;
        case TransportCodec::zstd: out.bytes = TRY(zstd_decode(payload, cap, 24, StreamMembers::many)); break;
        case TransportCodec::lz4:
            TRY_V(check_lz4_transport_frame(payload, declared));
            out.bytes = TRY(lz4_frame_decode(payload, cap));
            break;
    }
    if (out.bytes.size() != declared)
        return fail(ErrorKind::unexpected_eof, "transport frame decoded length mismatch");
    return out;
}

}  // namespace korvu::image
