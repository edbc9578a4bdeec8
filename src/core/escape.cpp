#include "core/escape.hpp"

#include <iterator>

#include <fmt/format.h>

namespace korvu {

void append_escaped_literal(std::string& out, std::string_view text, NulSpelling nul) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == 0 && nul == NulSpelling::backslash_zero) {
                    out += "\\0";
                } else if (c < 0x20 || c == 0x7F) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
}

}  // namespace korvu
