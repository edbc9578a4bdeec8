#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "console/streams.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "engine/progress.hpp"

namespace korvu::console {

// The console end of an operation's progress stream. On a terminal one line is rewritten in place at most every
// 120 ms (and at once on a stage change, a counter going back or a final event); otherwise whole lines are
// written on those three occasions only.
class ProgressPrinter {
public:
    // Standard error, with the terminal test made once now.
    ProgressPrinter();
    ProgressPrinter(OutputStream& out, bool terminal, const Clock& clock);

    using Render = std::function<std::string(std::optional<std::chrono::nanoseconds> elapsed)>;

    // One event, by the fields that decide whether it is printed; `render` builds the line from the time spent
    // in the stage. Never waits; a failed write is returned.
    Result<void> report(std::uint8_t stage, std::uint64_t done, bool finalizing, const Render& render);

    bool terminal() const { return terminal_; }

private:
    OutputStream& out_;
    const Clock& clock_;
    bool terminal_;
    bool has_last_ = false;
    std::uint64_t last_done_ = 0;
    std::optional<std::chrono::nanoseconds> last_print_;
    std::optional<std::chrono::nanoseconds> stage_start_;
    std::uint64_t last_line_length_ = 0;
    std::uint8_t last_stage_ = 255;
};

// Renders the event with the time spent in its stage and prints it when it is due.
Result<void> report_progress_throttled(ProgressPrinter& printer, const engine::ProgressEvent& event);

// The engines' view of a printer: print failures are kept in the sink, never returned to the engine.
engine::EngineProgressSink make_progress_sink(ProgressPrinter& printer);

}  // namespace korvu::console
