#include "console/text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "core/utf.hpp"

namespace korvu::console {
namespace {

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
        char32_t cp = decode_utf8_at(valid, i);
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
        char32_t cp = decode_utf8_at(valid, i);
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
