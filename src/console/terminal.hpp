#pragma once

#include <optional>

#include "core/error.hpp"
#include "platform/console.hpp"

namespace korvu::console {

// Whether a standard stream is an interactive console (a closed one is not).
bool is_terminal(platform::StandardStream stream);

// Turns off the echo of typed characters on standard input while it lives, so a secret can be read unseen.
class ConsoleEchoGuard {
public:
    enum class State { not_console, echo_disabled, failure };

    ConsoleEchoGuard(ConsoleEchoGuard&& other) noexcept;
    ConsoleEchoGuard& operator=(ConsoleEchoGuard&&) = delete;
    ~ConsoleEchoGuard();

    State state() const { return state_; }
    // The operating-system error of a failure.
    const std::optional<Error>& error() const { return error_; }

private:
    friend ConsoleEchoGuard disable_console_echo();
    ConsoleEchoGuard(State state, std::optional<Error> error) : state_(state), error_(std::move(error)) {}
    State state_;
    std::optional<Error> error_;
};

ConsoleEchoGuard disable_console_echo();

// Sets the terminal mode saved by an active echo guard again; safe to call on the way out of the process.
void restore_saved_terminal_mode();

}  // namespace korvu::console
