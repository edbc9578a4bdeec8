#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvu {

// Little-endian fields of on-disk structures, read and written byte by byte so that neither the host's byte
// order nor its alignment rules matter. Callers check `offset + width <= bytes.size()` first.

// The `width` bytes (at most 8) at `offset` as an unsigned value.
inline std::uint64_t get_le(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t width) {
    assert(width <= 8 && offset <= bytes.size() && width <= bytes.size() - offset);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
    return v;
}

inline std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(get_le(bytes, offset, 2));
}

inline std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(get_le(bytes, offset, 4));
}

inline std::uint64_t le64(std::span<const std::uint8_t> bytes, std::size_t offset) { return get_le(bytes, offset, 8); }

// Stores the low `width` bytes (at most 8) of `value` at `offset`.
inline void set_le(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value, std::size_t width) {
    assert(width <= 8 && offset <= bytes.size() && width <= bytes.size() - offset);
    for (std::size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void put_le32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t v) { set_le(bytes, offset, v, 4); }

inline void put_le64(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t v) { set_le(bytes, offset, v, 8); }

// Appends the low `width` bytes (at most 8) of `value`.
inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    assert(width <= 8);
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace korvu
