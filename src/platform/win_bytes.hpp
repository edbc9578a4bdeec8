#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/le_bytes.hpp"

// Little-endian field access for the byte buffers that Windows calls hand over, under the names of the
// Windows structure code; the one implementation is core's.
namespace korvu::platform {

inline std::uint16_t get_u16le(std::span<const std::uint8_t> b, std::size_t at) { return le16(b, at); }
inline std::uint32_t get_u32le(std::span<const std::uint8_t> b, std::size_t at) { return le32(b, at); }
inline std::uint64_t get_u64le(std::span<const std::uint8_t> b, std::size_t at) { return le64(b, at); }
inline void put_u16le(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) { set_le(b, at, v, 2); }
inline void put_u32le(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) { put_le32(b, at, v); }
inline void put_u64le(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) { put_le64(b, at, v); }

// UTF-16 text stored as little-endian code units, as Windows buffers hold it.
inline void put_utf16le(std::span<std::uint8_t> b, std::size_t at, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) put_u16le(b, at + 2 * i, static_cast<std::uint16_t>(text[i]));
}
// Reads at most `max_units` units from `at`, stopping at the first NUL.
inline std::u16string get_utf16le_until_nul(std::span<const std::uint8_t> b, std::size_t at, std::size_t max_units) {
    std::u16string out;
    for (std::size_t i = 0; i < max_units && at + 2 * i + 1 < b.size(); ++i) {
        char16_t c = static_cast<char16_t>(get_u16le(b, at + 2 * i));
        if (c == 0) break;
        out.push_back(c);
    }
    return out;
}

}  // namespace korvu::platform
