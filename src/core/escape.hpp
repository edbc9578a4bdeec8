#pragma once

#include <string>
#include <string_view>

namespace korvu {

enum class NulSpelling : bool { backslash_zero, code_point };

// Appends `text` escaped for a quoted literal: double quote and backslash behind a backslash, \n \r \t
// spelled out, NUL as \0 (or \u{0}), every other control byte and DEL as \u{x} in lower-case hex; all other
// bytes unchanged.
void append_escaped_literal(std::string& out, std::string_view text,
                            NulSpelling nul = NulSpelling::backslash_zero);

}  // namespace korvu
