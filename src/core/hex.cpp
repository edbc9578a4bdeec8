#include "core/hex.hpp"

namespace korvu {
namespace {
constexpr char kDigits[] = "0123456789abcdef";

int lower_hex_value(char c) { return c >= 'A' && c <= 'F' ? -1 : hex_digit_value(c); }
}  // namespace

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_hex_lower(std::span<const std::uint8_t> bytes, std::string& text) {
    text.reserve(text.size() + bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0f]);
    }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_hex_lower(bytes, out);
    return out;
}

bool is_sha256_hex(std::string_view text) { return parse_sha256_hex(text).has_value(); }

std::optional<std::array<std::uint8_t, 32>> parse_sha256_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = lower_hex_value(text[2 * i]);
        int lo = lower_hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace korvu
