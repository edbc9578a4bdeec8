#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace korvu {

// "vvvvvvvv:iiiiiiiiiiiiiiii": volume serial (8 digits) and file index (16 digits, high half first).
// A file index of 0 means the filesystem gave no usable identity.
Result<std::string> file_identity_text(std::uint32_t volume_serial, std::uint64_t file_index);

}  // namespace korvu
