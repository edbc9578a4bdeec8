#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvu {

bool is_valid_utf8(std::string_view text);
// Each invalid sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
// Invalid UTF-8 sequences become U+FFFD.
std::string sanitize_utf8(std::string_view text);
// For on-disk names, where a broken name is an error: nullopt on an unpaired surrogate.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text);
// Decodes the code point at text[i] (i < text.size()) and moves `i` past it; an invalid sequence gives U+FFFD
// and moves past its maximal invalid prefix (at least one byte).
char32_t decode_utf8_at(std::string_view text, std::size_t& i);
// Appends `cp` (a scalar value, at most U+10FFFF) encoded as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// Trims Unicode white space at both ends (an invalid UTF-8 sequence at an end stops the trim).
std::string_view trim_white_space(std::string_view text);

// Paths from and to the program's UTF-8 text. std::filesystem's narrow conversions go through the C
// locale where the native form is UTF-16, which mangles every name outside ASCII; these never do. On POSIX
// both are the native bytes unchanged.
std::filesystem::path path_from_utf8(std::string_view text);
// Unpaired surrogates of a UTF-16 name become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);
// nullopt when the name is no valid Unicode text (invalid UTF-8 bytes, an unpaired surrogate).
std::optional<std::string> path_to_utf8_strict(const std::filesystem::path& path);

}  // namespace korvu
