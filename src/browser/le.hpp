/*
 * Assembles 16-, 32- and 64-bit integers byte by byte, lowest first, so results depend on neither
 * the host's byte order nor alignment.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvu::browser {

// Little-endian fields of on-disk structures; callers check bounds first.
inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened before shifting, so a high top byte never reaches a signed int's sign
    // bit.
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

}  // namespace korvu::browser
