#include "console/text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/utf.hpp"

namespace korvu::console {
namespace {

// Decodes one code point of text already known to be valid UTF-8.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = b(i);
    if (b0 < 0x80) {
        i += 1;
        return b0;
    }
    if (b0 < 0xE0) {
        char32_t cp = ((b0 & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        i += 2;
        return cp;
    }
    if (b0 < 0xF0) {
        char32_t cp = ((b0 & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        i += 3;
        return cp;
    }
    char32_t cp = ((b0 & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    i += 4;
    return cp;
}

bool is_unprintable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return true;
    // Format characters that hide text or reverse its direction on a terminal.
    if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF)
        return true;
    return false;
}

}  // namespace

std::string plain_text(std::string_view text) {
    std::string valid = sanitize_utf8(text);
    std::string out;
    out.reserve(valid.size());
    std::size_t i = 0;
    while (i < valid.size()) {
        std::size_t start = i;
        char32_t cp = next_code_point(valid, i);
        if (is_unprintable(cp))
            out += "\xEF\xBF\xBD";
        else
            out.append(valid, start, i - start);
    }
    return out;
}

std::string quoted_text(std::string_view text) {
    std::string valid = sanitize_utf8(text);
    std::string out = "\"";
    out.reserve(valid.size() + 2);
    std::size_t i = 0;
    while (i < valid.size()) {
        std::size_t start = i;
        char32_t cp = next_code_point(valid, i);
        switch (cp) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_unprintable(cp))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
            out.append(valid, start, i - start);
    }
    out += '"';
    return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
    if (!text) return "None";
    return fmt::format("Some({})", quoted_text(*text));
}

}  // namespace korvu::console
