#pragma once

#include <string>
#include <string_view>

#include "core/ascii.hpp"

namespace korvu::image {

// Internal helpers for path text as Windows sees it: both separators count.
inline std::string_view last_path_component(std::string_view text) {
    const auto cut = text.find_last_of("\\/");
    return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// False for a root, a bare drive ("C:"), or a path whose last component is empty, "." or "..".
inline bool names_a_file(std::string_view text) {
    const std::string_view last = last_path_component(text);
    if (last.empty() || last == "." || last == "..") return false;
    if (last.size() == 2 && last[1] == ':' && last.size() == text.size()) return false;
    return true;
}

}  // namespace korvu::image
