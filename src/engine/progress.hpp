#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace korvu::engine {

enum class OperationStage : std::uint8_t {
    prepare_endpoints,
    write_metadata,
    publish_image,
    commit_replacement,
    write_image,
    verify_sha256,
    copy_image,
    recheck_sha256,
    validate_image,
    write_disk,
    finalize_gpt,
    flush_destination,
    verify_read_back,
    complete,
};

std::string_view stage_label(OperationStage stage);

// One progress report, built with designated initialisers. `extra` is a second byte count whose meaning
// belongs to the stage: the stored image bytes written during write_image, the decoded output during
// copy_image; other stages leave it empty.
struct ProgressEvent {
    std::optional<std::uint64_t> extra = std::nullopt;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool finalizing = false;
    OperationStage stage = OperationStage::complete;
    friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

struct ProgressDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
};

// "1048575 B", "1.0 MiB"; there is no larger unit.
std::string format_progress_bytes(std::uint64_t value);
std::string format_duration_short(double seconds);
std::string render_progress_line(const ProgressEvent& event, std::optional<ProgressDuration> elapsed);
// UTC wall time at which `remaining` ends, counted from `now_utc_nanos` (nanoseconds since 1970).
std::optional<std::string> format_finish_clock(ProgressDuration remaining, std::int64_t now_utc_nanos);
std::optional<std::string> format_finish_clock(ProgressDuration remaining);

using ProgressCallback = std::function<void(const ProgressEvent&)>;

// The engine's end of the progress stream: the printer may fail, and the latest failure is kept here
// instead of stopping the operation.
class EngineProgressSink {
public:
    using Printer = std::function<Result<void>(const ProgressEvent&)>;
    EngineProgressSink() = default;
    explicit EngineProgressSink(Printer printer) : printer_(std::move(printer)) {}

    void report(const ProgressEvent& event);
    const std::optional<Error>& error() const { return error_; }
    std::optional<Error> take_error() { return std::exchange(error_, std::nullopt); }

private:
    Printer printer_;
    std::optional<Error> error_;
};

inline void report_engine_progress(EngineProgressSink& sink, const ProgressEvent& event) { sink.report(event); }

}  // namespace korvu::engine
