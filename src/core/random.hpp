#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace korvu {

// Fills `out` from the system's random source (getrandom, ProcessPrng); the platform back end defines it.
Result<void> random_bytes(std::span<std::uint8_t> out);

}  // namespace korvu
