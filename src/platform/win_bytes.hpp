#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

// Little-endian field access for the byte buffers that Windows calls hand over.
namespace korvu::platform {

inline std::uint16_t get_u16le(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t get_u32le(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint64_t get_u64le(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(get_u32le(b, at)) | (static_cast<std::uint64_t>(get_u32le(b, at + 4)) << 32);
}
inline void put_u16le(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32le(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64le(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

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
