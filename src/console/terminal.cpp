#include "console/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <termios.h>
#include <unistd.h>

namespace korvu::console {
namespace {

// The mode before echo was turned off, kept process-wide so that exiting on Ctrl+C can put it back.
std::mutex g_mode_mutex;
termios g_saved_mode{};
bool g_mode_saved = false;

}  // namespace

bool is_terminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

ConsoleEchoGuard::ConsoleEchoGuard(ConsoleEchoGuard&& other) noexcept
    : state_(other.state_), error_(std::move(other.error_)) {
    other.state_ = State::not_console;
}

ConsoleEchoGuard::~ConsoleEchoGuard() {
    if (state_ == State::echo_disabled) restore_saved_terminal_mode();
}

ConsoleEchoGuard disable_console_echo() {
    if (!is_terminal(STDIN_FILENO)) return ConsoleEchoGuard(ConsoleEchoGuard::State::not_console, std::nullopt);
    termios mode{};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0)
        return ConsoleEchoGuard(ConsoleEchoGuard::State::failure, Error::from_os(errno));
    {
        std::lock_guard lock(g_mode_mutex);
        g_saved_mode = mode;
        g_mode_saved = true;
    }
    termios quiet = mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
        int code = errno;
        std::lock_guard lock(g_mode_mutex);
        g_mode_saved = false;
        return ConsoleEchoGuard(ConsoleEchoGuard::State::failure, Error::from_os(code));
    }
    return ConsoleEchoGuard(ConsoleEchoGuard::State::echo_disabled, std::nullopt);
}

void restore_saved_terminal_mode() {
    std::lock_guard lock(g_mode_mutex);
    if (!g_mode_saved) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
    g_mode_saved = false;
}

}  // namespace korvu::console
