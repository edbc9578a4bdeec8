#pragma once

#include <optional>

#include "core/error.hpp"
#include "engine/cancel.hpp"

namespace korvu::console {

using engine::CancelFlag;

// Registers the process-wide Ctrl+C handling on first use and returns the shared flag; later calls return the
// same flag. A first press sets the flag; a second press before the flag was taken up, or any press while a
// marked question waits, ends the process with status 130.
Result<CancelFlag> install_ctrl_c_handler();

// The flag as stored for the remote-transfer console; empty until the handler is installed.
std::optional<CancelFlag> remote_transfer_cancel_flag();

// The flag when the handler is installed (read by the preparation checks without clearing it).
std::optional<CancelFlag> installed_cancel_flag();

// Set while a command-line confirmation waits for its answer.
class ConfirmationMark {
public:
    ConfirmationMark();
    ~ConfirmationMark();
    ConfirmationMark(const ConfirmationMark&) = delete;
    ConfirmationMark& operator=(const ConfirmationMark&) = delete;
};

// Raised while a marked menu question ("Proceed?") waits for its answer.
class ProceedPromptMark {
public:
    ProceedPromptMark();
    ~ProceedPromptMark();
    ProceedPromptMark(const ProceedPromptMark&) = delete;
    ProceedPromptMark& operator=(const ProceedPromptMark&) = delete;
};

// What the watcher runs for one console control event. Exposed so tests can drive it without a signal.
void handle_ctrl_c_event(const CancelFlag& flag);

// Restores a terminal state saved by the echo guard and ends the process with status 130, running no clean-up.
[[noreturn]] void exit_interrupted();

// Makes the watcher behave as if its wait for events failed (tests only).
void simulate_ctrl_c_watcher_failure();

}  // namespace korvu::console
