#pragma once

#include <string>
#include <string_view>

namespace korvu {

// Appends `text` escaped for a quoted literal: double quote and backslash behind a backslash, \n \r \t \0
// spelled out, every other control byte and DEL as \u{x} in lower-case hex; all other bytes unchanged.
void append_escaped_literal(std::string& out, std::string_view text);

}  // namespace korvu
