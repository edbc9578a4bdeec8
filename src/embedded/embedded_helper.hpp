#pragma once

// The exact bytes of the korvu-ssh-helper built with this program, and their SHA-256.

#include <cstddef>
#include <span>
#include <string_view>

namespace korvu::embedded {

std::span<const std::byte> helper_bytes();
// 64 lower-case hexadecimal digits.
std::string_view helper_sha256_hex();

}  // namespace korvu::embedded
