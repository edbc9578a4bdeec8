#pragma once

#include <string_view>

#include "console/streams.hpp"
#include "core/error.hpp"

namespace korvu::console {

// Asks question + " [y/N]: " and reads one answer; yes only for "y", "Y", "yes" or "YES" after trimming.
// While it waits a Ctrl+C ends the process with status 130. An over-long answer is consumed to its line end
// and refused with "confirmation line exceeds 4096 bytes".
Result<bool> read_confirmation_line(std::string_view question);
Result<bool> read_confirmation_line(LineReader& input, OutputStream& output, std::string_view question);

// Unicode white space at both ends removed.
std::string_view trim_text(std::string_view text);

}  // namespace korvu::console
