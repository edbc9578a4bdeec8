#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvu::disk {

// Little-endian fields of on-disk structures, read and written byte by byte so that neither the host's byte
// order nor its alignment rules matter. Callers check `offset + width <= bytes.size()` first.

inline std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    assert(offset + 2 <= bytes.size());
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    assert(offset + 4 <= bytes.size());
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return v;
}

inline std::uint64_t le64(std::span<const std::uint8_t> bytes, std::size_t offset) {
    assert(offset + 8 <= bytes.size());
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
    return v;
}

inline void put_le32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t v) {
    assert(offset + 4 <= bytes.size());
    for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void put_le64(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t v) {
    assert(offset + 8 <= bytes.size());
    for (std::size_t i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace korvu::disk
