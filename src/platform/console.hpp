#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace korvu::platform {

// The process's standard streams as the console layer sees them.
enum class StandardStream { input, output, error };

// Whether the stream is an interactive console (a terminal); a closed or redirected stream is not.
bool is_console(StandardStream stream);

// One write of UTF-8 text to standard output or error; returns how many bytes were taken (at least one when
// `text` is not empty). A console gets the text as UTF-16, a file or pipe the bytes as they are. A reader that
// went away is pipe_broken; an interrupted write is retried here.
Result<std::size_t> write_standard(StandardStream stream, std::string_view text);

// One read of standard input into `out`: UTF-8 bytes (a console's UTF-16 input is converted), 0 at the end.
// A closed or invalid standard input counts as the end.
Result<std::size_t> read_standard_input(std::span<char> out);

// Turns off the echo of typed characters on a console standard input; false when it is no console.
Result<bool> disable_input_echo();
// Puts back the mode saved by disable_input_echo; harmless when nothing is saved (also on the way out).
void restore_input_echo();

// Calls `on_event` for every Ctrl+C or break from the console, on a thread of the platform's (never in a
// signal handler). When waiting for events fails the default handling is restored and `failure_text` is
// written to standard error. Installed once per process.
Result<void> install_console_control_handler(std::function<void()> on_event, std::string_view failure_text);
// Makes the event wait fail as if the system had failed it (tests only).
void simulate_console_control_failure();

}  // namespace korvu::platform
