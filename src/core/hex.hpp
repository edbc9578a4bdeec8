#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvu {

// Appends each byte as two lower-case hexadecimal digits.
void append_hex_lower(std::span<const std::uint8_t> bytes, std::string& text);
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);

// Strict digest text: exactly 64 lower-case hexadecimal digits; upper case is refused.
bool is_sha256_hex(std::string_view text);
std::optional<std::array<std::uint8_t, 32>> parse_sha256_hex(std::string_view text);

}  // namespace korvu
