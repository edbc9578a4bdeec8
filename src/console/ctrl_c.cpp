/*
 * Turns a Ctrl+C into either a cancel request or an immediate exit. Installation hands the
 * platform a callback that holds a copy of the flag; on an event the prompt marks are looked at
 * first and win over the flag. The marks are atomics that the callback reads without a lock, while
 * one mutex guards the stored flags.
 */
#include "console/ctrl_c.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "console/terminal.hpp"
#include "platform/console.hpp"

namespace korvu::console {
namespace {

// A plain switch, not a count like the one below: the first mark destroyed clears it, so two of
// these marks must not overlap.
std::atomic<bool> g_confirmation_mark{false};
std::atomic<unsigned> g_proceed_prompts{0};

std::mutex g_install_mutex;
std::optional<CancelFlag> g_flag;
std::optional<CancelFlag> g_remote_flag;

Result<void> register_console_control(const CancelFlag& flag) {
    return platform::install_console_control_handler([flag] { handle_ctrl_c_event(flag); },
                                                     "Critical system error while waiting for Ctrl-C\n");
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
    // Stored only once registration has succeeded, so a failed attempt leaves it empty and the
    // next call registers again.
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
    // Must come first: _Exit runs no destructors or atexit handlers, so nothing later would put
    // the terminal back.
    restore_saved_terminal_mode();
    std::_Exit(130);
}

void simulate_ctrl_c_watcher_failure() { platform::simulate_console_control_failure(); }

}  // namespace korvu::console
