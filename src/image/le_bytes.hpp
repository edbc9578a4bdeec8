#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvu::image {

// Little-endian field helpers for the on-disk formats.
inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline std::uint64_t get_le(std::span<const std::uint8_t> in, std::size_t offset, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t(in[offset + static_cast<std::size_t>(i)]) << (8 * i);
    return v;
}

}  // namespace korvu::image
