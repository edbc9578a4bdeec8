#include "platform/console.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "core/thread_name.hpp"

namespace korvu::platform {
namespace {

int descriptor_of(StandardStream stream) {
    switch (stream) {
        case StandardStream::input: return STDIN_FILENO;
        case StandardStream::output: return STDOUT_FILENO;
        case StandardStream::error: return STDERR_FILENO;
    }
    return -1;
}

// The mode before echo was turned off, kept process-wide so that exiting on Ctrl+C can put it back.
std::mutex g_mode_mutex;
termios g_saved_mode{};
bool g_mode_saved = false;

// The signal handler only writes one byte to this pipe; the watcher thread does the rest.
int g_event_pipe[2] = {-1, -1};
constexpr char kEventByte = 'c';
constexpr char kFailureByte = 'F';

extern "C" void on_console_signal(int) {
    int saved = errno;
    char byte = kEventByte;
    [[maybe_unused]] ssize_t n = ::write(g_event_pipe[1], &byte, 1);
    errno = saved;
}

void restore_default_handling() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGQUIT, &action, nullptr);
}

void watch_console_events(std::function<void()> on_event, std::string failure_text) {
    set_current_thread_name("korvu-ctrl-c-watcher");
    for (;;) {
        char byte = 0;
        ssize_t n = ::read(g_event_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || byte == kFailureByte) {
            // Presses could no longer be acted upon; give the terminal's own Ctrl+C back rather than swallow it.
            restore_default_handling();
            [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, failure_text.data(), failure_text.size());
            return;
        }
        on_event();
    }
}

}  // namespace

bool is_console(StandardStream stream) { return ::isatty(descriptor_of(stream)) == 1; }

Result<std::size_t> write_standard(StandardStream stream, std::string_view text) {
    for (;;) {
        ssize_t n = ::write(descriptor_of(stream), text.data(), text.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail_os(errno);
    }
}

Result<std::size_t> read_standard_input(std::span<char> out) {
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EBADF) return std::size_t{0};
        return fail_os(errno);
    }
}

Result<bool> disable_input_echo() {
    if (!is_console(StandardStream::input)) return false;
    termios mode{};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0) return fail_os(errno);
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
        return fail_os(code);
    }
    return true;
}

void restore_input_echo() {
    std::lock_guard lock(g_mode_mutex);
    if (!g_mode_saved) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
    g_mode_saved = false;
}

Result<void> install_console_control_handler(std::function<void()> on_event, std::string_view failure_text) {
    if (::pipe2(g_event_pipe, O_CLOEXEC) != 0) return fail_os(errno, "Ctrl+C handler setup failed");
    // A full pipe already holds enough pending presses; never block in the handler.
    ::fcntl(g_event_pipe[1], F_SETFL, O_NONBLOCK);
    try {
        // The watcher lives as long as the process; it is never joined.
        std::thread(watch_console_events, std::move(on_event), std::string(failure_text)).detach();
    } catch (const std::system_error& e) {
        return fail(ErrorKind::other, fmt::format("Ctrl+C watcher could not start: {}", e.what()));
    }
    struct sigaction action {};
    action.sa_handler = on_console_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // SIGQUIT is the terminal's break key, handled like Ctrl+C.
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGQUIT, &action, nullptr) != 0) {
        int code = errno;
        restore_default_handling();
        return fail(ErrorKind::other, fmt::format("Ctrl+C handler setup failed: {}", std::strerror(code)));
    }
    return {};
}

void simulate_console_control_failure() {
    char byte = kFailureByte;
    [[maybe_unused]] ssize_t n = ::write(g_event_pipe[1], &byte, 1);
}

}  // namespace korvu::platform
