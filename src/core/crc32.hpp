#pragma once

#include <cstdint>
#include <span>

namespace korvu {

// CRC-32 of IEEE 802.3 as zlib computes it; `crc` continues a previous value.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace korvu
