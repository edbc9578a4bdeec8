#include "console/ctrl_c.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "console/terminal.hpp"
#include "core/thread_name.hpp"

namespace korvu::console {
namespace {

std::atomic<bool> g_confirmation_mark{false};
std::atomic<unsigned> g_proceed_prompts{0};

std::mutex g_install_mutex;
std::optional<CancelFlag> g_flag;
std::optional<CancelFlag> g_remote_flag;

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

void watch_console_events(CancelFlag flag) {
    set_current_thread_name("korvu-ctrl-c-watcher");
    for (;;) {
        char byte = 0;
        ssize_t n = ::read(g_event_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || byte == kFailureByte) {
            // Presses could no longer be acted upon; give the terminal's own Ctrl+C back rather than swallow it.
            restore_default_handling();
            static const char kText[] = "Critical system error while waiting for Ctrl-C\n";
            [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, kText, sizeof kText - 1);
            return;
        }
        handle_ctrl_c_event(flag);
    }
}

Result<void> register_console_control(const CancelFlag& flag) {
    if (::pipe2(g_event_pipe, O_CLOEXEC) != 0) return fail_os(errno, "Ctrl+C handler setup failed");
    // A full pipe already holds enough pending presses; never block in the handler.
    ::fcntl(g_event_pipe[1], F_SETFL, O_NONBLOCK);
    try {
        // The watcher lives as long as the process; it is never joined.
        std::thread(watch_console_events, flag).detach();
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

}  // namespace

Result<CancelFlag> install_ctrl_c_handler() {
    std::lock_guard lock(g_install_mutex);
    if (g_flag) {
        if (!g_remote_flag) g_remote_flag = g_flag;
        return *g_flag;
    }
    CancelFlag flag;
    TRY_V(register_console_control(flag));
    g_flag = flag;
    if (!g_remote_flag) g_remote_flag = flag;
    return flag;
}

std::optional<CancelFlag> remote_transfer_cancel_flag() {
    std::lock_guard lock(g_install_mutex);
    return g_remote_flag;
}

std::optional<CancelFlag> installed_cancel_flag() {
    std::lock_guard lock(g_install_mutex);
    return g_flag;
}

ConfirmationMark::ConfirmationMark() { g_confirmation_mark.store(true); }
ConfirmationMark::~ConfirmationMark() { g_confirmation_mark.store(false); }
ProceedPromptMark::ProceedPromptMark() { g_proceed_prompts.fetch_add(1); }
ProceedPromptMark::~ProceedPromptMark() { g_proceed_prompts.fetch_sub(1); }

void handle_ctrl_c_event(const CancelFlag& flag) {
    if (g_confirmation_mark.load() || g_proceed_prompts.load() > 0) exit_interrupted();
    // Only this watcher sets the flag, so reading before setting cannot lose a press.
    const bool pending = flag.is_set();
    flag.set();
    if (pending) exit_interrupted();
}

void exit_interrupted() {
    restore_saved_terminal_mode();
    ::_exit(130);
}

void simulate_ctrl_c_watcher_failure() {
    char byte = kFailureByte;
    [[maybe_unused]] ssize_t n = ::write(g_event_pipe[1], &byte, 1);
}

}  // namespace korvu::console
