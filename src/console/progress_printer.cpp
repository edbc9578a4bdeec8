#include "console/progress_printer.hpp"


#include "console/terminal.hpp"

namespace korvu::console {
namespace {
constexpr std::chrono::nanoseconds kRewriteInterval{120'000'000};
}

ProgressPrinter::ProgressPrinter() : ProgressPrinter(standard_error(), is_terminal(platform::StandardStream::error), system_clock()) {}

ProgressPrinter::ProgressPrinter(OutputStream& out, bool terminal, const Clock& clock)
    : out_(out), clock_(clock), terminal_(terminal) {}

Result<void> ProgressPrinter::report(std::uint8_t stage, std::uint64_t done, bool finalizing, const Render& render) {
    const auto now = clock_.monotonic();
    const bool restart = stage != last_stage_ || (has_last_ && done < last_done_);
    if (restart) stage_start_ = now;
    bool due = !last_print_ || (now >= *last_print_ && now - *last_print_ >= kRewriteInterval);
    bool print = terminal_ ? (restart || finalizing || due) : (restart || finalizing);
    if (!print) return {};

    std::optional<std::chrono::nanoseconds> elapsed;
    if (stage_start_) elapsed = now >= *stage_start_ ? now - *stage_start_ : std::chrono::nanoseconds{0};
    std::string line = render(elapsed);
    if (terminal_) {
        std::string text = "\r" + line;
        if (last_line_length_ > line.size()) text.append(last_line_length_ - line.size(), ' ');
        if (finalizing) text += '\n';
        TRY_V(out_.write(text));
        last_line_length_ = finalizing ? 0 : line.size();
    } else {
        TRY_V(out_.write(line + "\n"));
    }
    TRY_V(out_.flush());
    last_print_ = now;
    last_stage_ = stage;
    has_last_ = true;
    last_done_ = done;
    return {};
}

Result<void> report_progress_throttled(ProgressPrinter& printer, const engine::ProgressEvent& event) {
    return printer.report(static_cast<std::uint8_t>(event.stage), event.done, event.finalizing,
                          [&](std::optional<std::chrono::nanoseconds> elapsed) {
                              std::optional<engine::ProgressDuration> d;
                              if (elapsed) {
                                  auto ns = static_cast<std::uint64_t>(elapsed->count());
                                  d = engine::ProgressDuration{ns / 1'000'000'000u,
                                                               static_cast<std::uint32_t>(ns % 1'000'000'000u)};
                              }
                              return engine::render_progress_line(event, d);
                          });
}

engine::EngineProgressSink make_progress_sink(ProgressPrinter& printer) {
    return engine::EngineProgressSink(
        [&printer](const engine::ProgressEvent& event) { return report_progress_throttled(printer, event); });
}

}  // namespace korvu::console
