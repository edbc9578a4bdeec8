#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace korvu::image {

// One byte on the wire; the same numbers as ImageFormat.
enum class TransportCodec : std::uint8_t { raw = 0, gzip = 1, zstd = 2, lz4 = 3 };

// The codec of a byte, else invalid data "unknown transport codec".
Result<TransportCodec> transport_codec_from_u8(std::uint8_t value);

inline constexpr std::size_t transport_header_bytes = 9;                 // "KTC1", codec, u32 big-endian
inline constexpr std::uint32_t transport_decoded_limit = 16777216;       // 16 MiB
inline constexpr std::size_t transport_frame_limit = 16842752;           // 16 MiB + 64 KiB, header included

struct DecodedTransportFrame {
    TransportCodec codec = TransportCodec::raw;
    std::vector<std::uint8_t> bytes;
};

// Decodes one whole "KTC1" frame; all or nothing.
Result<DecodedTransportFrame> decode_transport_frame(std::span<const std::uint8_t> frame);

// Framing check of an LZ4 payload (exactly one frame, filling it); nothing is decompressed.
Result<void> check_lz4_transport_frame(std::span<const std::uint8_t> payload, std::uint32_t declared_length);

}  // namespace korvu::image
