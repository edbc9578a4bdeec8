#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvu::console {

// Texts that come from disks, images or the user are printed in one of these forms; both replace invalid
// UTF-8 with U+FFFD and never let a control character reach the terminal.

// The text unchanged except that control characters (C0, DEL, C1) and invisible format characters that
// reorder or hide text become U+FFFD, so a crafted name cannot send escape sequences to the terminal.
std::string plain_text(std::string_view text);

// In double quotes; backslash and double quote escaped by a backslash; \t \r \n \0 spelled out; every other
// non-printable character as \u{hex}.
std::string quoted_text(std::string_view text);

// Some("...") with the quoted form, or None.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace korvu::console
