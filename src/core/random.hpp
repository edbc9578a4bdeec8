#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace korvu {

// Fills `out` from the kernel's random source.
Result<void> random_bytes(std::span<std::uint8_t> out);

}  // namespace korvu
