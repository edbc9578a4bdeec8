#include "core/crc32.hpp"

#include <zlib.h>

namespace korvu {

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    uLong value = crc;
    while (n > 0) {
        uInt step = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
        value = ::crc32(value, p, step);
        p += step;
        n -= step;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace korvu
