#include "console/terminal.hpp"

namespace korvu::console {

bool is_terminal(platform::StandardStream stream) { return platform::is_console(stream); }

ConsoleEchoGuard::ConsoleEchoGuard(ConsoleEchoGuard&& other) noexcept
    : state_(other.state_), error_(std::move(other.error_)) {
    other.state_ = State::not_console;
}

ConsoleEchoGuard::~ConsoleEchoGuard() {
    if (state_ == State::echo_disabled) restore_saved_terminal_mode();
}

ConsoleEchoGuard disable_console_echo() {
    auto disabled = platform::disable_input_echo();
    if (!disabled) return ConsoleEchoGuard(ConsoleEchoGuard::State::failure, std::move(disabled).error());
    if (!*disabled) return ConsoleEchoGuard(ConsoleEchoGuard::State::not_console, std::nullopt);
    return ConsoleEchoGuard(ConsoleEchoGuard::State::echo_disabled, std::nullopt);
}

void restore_saved_terminal_mode() { platform::restore_input_echo(); }

}  // namespace korvu::console
