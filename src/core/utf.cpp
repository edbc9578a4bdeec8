/*
 * Converts text between UTF-8 and UTF-16, checks and repairs it, trims white space and maps file
 * paths to and from UTF-8. Validation, repair and the conversion to UTF-16 share one decoder,
 * decode_one, which reports a bad sequence through a flag and still moves forward, so their loops
 * end on any input. The other direction runs through convert_utf16, in a replacing or a refusing
 * mode. The path functions choose a helper overload by the platform's native path string type.
 */
#include "core/utf.hpp"

#include <cstdint>
#include <utility>

namespace korvu {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i]; on an invalid sequence returns U+FFFD and consumes the maximal
// invalid prefix (at least one byte), as the Unicode "substitution of maximal subparts" practice says.
char32_t decode_one(std::string_view text, std::size_t& i, bool& valid) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    std::uint8_t b0 = byte(i);
    valid = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need = 0;
    char32_t cp = 0;
    // Bounds for the next continuation byte. Only the first one after the lead can have a narrower
    // range, so the loop widens them again after each accepted byte.
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // A smaller second byte would be an overlong form: E0 80 80 would spell U+0000 in three
        // bytes.
        if (b0 == 0xE0) lo = 0xA0;
        // ED A0 80 would decode to U+D800, a surrogate, which UTF-8 may not carry.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        // F4 90 80 80 would be U+110000, just past the last code point.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        valid = false;
        return kReplacement;
    }
    std::size_t k = i + 1;
    for (int n = 0; n < need; ++n, ++k) {
        if (k >= text.size() || byte(k) < lo || byte(k) > hi) {
            // The byte that did not fit is left for the next call, as it may start a character: E2
            // 82 41 gives one U+FFFD for two bytes, then the letter A.
            i = k;
            valid = false;
            return kReplacement;
        }
        cp = (cp << 6) | (byte(k) & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    i = k;
    return cp;
}

// What an unpaired surrogate (or, for native byte paths, invalid UTF-8) does to a conversion.
enum class Unpaired { replaced, refused };

// Converts into `out`; an unpaired surrogate becomes U+FFFD, or when refused ends the conversion with false.
bool convert_utf16(std::u16string_view text, Unpaired unpaired, std::string& out) {
    const bool strict = unpaired == Unpaired::refused;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
                // U+1F600.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
                ++i;
                continue;
            }
            if (strict) return false;
            // Only this unit is replaced; the one after it is looked at on its own in the next
            // round.
            u = kReplacement;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            if (strict) return false;
            u = kReplacement;
        }
        append_utf8(out, u);
    }
    return true;
}

}  // namespace

char32_t decode_utf8_at(std::string_view text, std::size_t& i) {
    bool valid = true;
    return decode_one(text, i, valid);
}

// The value is not checked: a surrogate would come out as three bytes that is_valid_utf8 refuses.
// For example, U+20AC is split into 2, 02 and 2C and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        bool valid = true;
        decode_one(text, i, valid);
        if (!valid) return false;
    }
    return true;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, since no sequence gives more units than it has bytes; four bytes give
    // two units.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool valid = true;
        char32_t cp = decode_one(text, i, valid);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    convert_utf16(text, Unpaired::replaced, out);
    return out;
}

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text) {
    std::string out;
    if (!convert_utf16(text, Unpaired::refused, out)) return std::nullopt;
    return out;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        bool valid = true;
        char32_t cp = decode_one(text, i, valid);
        // The flag decides, not the code point, because a U+FFFD properly encoded in the input is
        // valid and decodes to the same value.
        if (valid) {
            out.append(text.substr(start, i - start));
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

namespace {

// The native form of a path is bytes on POSIX and UTF-16 on Windows.
[[maybe_unused]] std::filesystem::path native_path(std::string text, const std::string&) { return std::filesystem::path(std::move(text)); }
[[maybe_unused]] std::filesystem::path native_path(std::string_view text, const std::wstring&) {
    const std::u16string wide = utf8_to_utf16(text);
    return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
}
// Byte names are checked only when refusing; in the replacing mode even invalid UTF-8 is returned
// unchanged.
[[maybe_unused]] std::optional<std::string> native_text(const std::string& native, Unpaired unpaired) {
    if (unpaired == Unpaired::refused && !is_valid_utf8(native)) return std::nullopt;
    return native;
}
[[maybe_unused]] std::optional<std::string> native_text(const std::wstring& native, Unpaired unpaired) {
    const std::u16string wide(native.begin(), native.end());
    if (unpaired == Unpaired::refused) return utf16_to_utf8_strict(wide);
    return utf16_to_utf8(wide);
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
    // The second argument serves only by its type: std::string selects the byte overload,
    // std::wstring the UTF-16 one.
    return native_path(std::string(text), std::filesystem::path::string_type());
}

// The dereference needs no check, as both overloads return nullopt only in the refusing mode.
std::string path_to_utf8(const std::filesystem::path& path) { return *native_text(path.native(), Unpaired::replaced); }

std::optional<std::string> path_to_utf8_strict(const std::filesystem::path& path) {
    return native_text(path.native(), Unpaired::refused);
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i`, with its length; nothing for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_valid_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // Takes the length from the lead's high bits alone, so C0 or F5 still pass here and are turned
    // down by the validity check below.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    if (!is_valid_utf8(s.substr(i, len))) return std::nullopt;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return std::pair{c, len};
}

bool is_continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto cp = decode_valid_at(text, begin);
        if (!cp || !is_white_space(cp->first)) break;
        begin += cp->second;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Walks back from the last byte to a possible lead, over at most three continuation bytes.
        // For a final U+3000, E3 80 80, it moves two steps to E3.
        std::size_t start = end - 1;
        while (start > begin && is_continuation(text[start]) && end - start < 4) --start;
        auto cp = decode_valid_at(text, start);
        // The decoded character must reach exactly to the end. In 20 80 the walk stops at the
        // space, whose length of one leaves the stray 80 uncovered, so nothing is trimmed.
        if (!cp || start + cp->second != end || !is_white_space(cp->first)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace korvu
