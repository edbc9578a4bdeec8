#pragma once

// The console loop of a remote transfer or inventory running on its worker thread: it answers the worker's
// questions, prints the progress lines and turns the outcome into the console text and result.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "console/remote_prompts.hpp"
#include "core/clock.hpp"
#include "engine/cancel.hpp"
#include "protocol/helper_records.hpp"
#include "transfer/job_events.hpp"

namespace korvu::console {

// The body of a worker thread: it sends its events through the sender and watches the stop flag. An
// exception leaving it counts as the worker's panic.
using RemoteWorker = std::function<void(transfer::JobEventSender events, engine::CancelFlag stop)>;

// The console's display state of one job run.
struct JobProgressDisplay {
    JobProgressDisplay(OutputStream& out, const Clock& clock, std::chrono::milliseconds saved_active);
    OutputStream& out;
    const Clock& clock;
    std::chrono::nanoseconds run_start;
    std::chrono::nanoseconds saved_active;
    std::optional<std::chrono::nanoseconds> last_print;
    std::uint8_t last_stage = 255;
    std::chrono::nanoseconds stage_start;
    std::optional<std::uint64_t> rate_baseline;
};

// Prints at most one progress line: at once on a stage change, else at most once a second.
void render_job_progress(JobProgressDisplay& display, const transfer::JobProgress& progress);

// The loops with the worker given; `stop` is the flag handed to the worker (the process's Ctrl+C flag in
// the program).
Result<void> run_transfer_job_with(MenuConsole& console, std::chrono::milliseconds saved_active,
                                   const RemoteWorker& worker, const engine::CancelFlag& stop,
                                   const Clock& clock = system_clock());
Result<std::vector<protocol::RemoteDisk>> run_remote_inventory_with(MenuConsole& console, const RemoteWorker& worker,
                                                                    const engine::CancelFlag& stop);

// The process-wide stop flag of remote work: the Ctrl+C handler's flag once it is installed.
engine::CancelFlag remote_stop_flag();

}  // namespace korvu::console
