/*
 * Formats progress events as single lines of text and passes events on to a printer.
 * render_progress_line() joins the stage label, byte counts and durations, and derives rate and
 * ETA from the event and the elapsed time it is handed, so nothing is remembered between lines.
 * format_finish_clock() separately turns a remaining time into a UTC time of day with integer
 * arithmetic. The sink alone holds state: a printer error that waits there until it is taken.
 */
#include "engine/progress.hpp"

#include <cmath>
#include <limits>

#include "core/checked.hpp"
#include "core/clock.hpp"

namespace korvu::engine {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string counter_text(OperationStage stage, std::string_view done, std::string_view total) {
    switch (stage) {
        case OperationStage::write_image: return fmt::format("source bytes {}/{}", done, total);
        case OperationStage::verify_sha256:
        case OperationStage::recheck_sha256: return fmt::format("image bytes {}/{}", done, total);
        case OperationStage::copy_image:
        case OperationStage::validate_image: return fmt::format("stored image bytes {}/{}", done, total);
        case OperationStage::write_disk:
        case OperationStage::verify_read_back: return fmt::format("disk bytes {}/{}", done, total);
        default: return fmt::format("step {}/{}", done, total);
    }
}

}  // namespace

std::string_view stage_label(OperationStage stage) {
    switch (stage) {
        case OperationStage::prepare_endpoints: return "Prepare endpoints and check safety";
        case OperationStage::write_metadata: return "Write metadata and index";
        case OperationStage::publish_image: return "Publish image and sidecars";
        case OperationStage::commit_replacement: return "Commit image replacement";
        case OperationStage::write_image: return "Write image";
        case OperationStage::verify_sha256: return "Verify SHA-256";
        case OperationStage::copy_image: return "Copy image";
        case OperationStage::recheck_sha256: return "Recheck SHA-256";
        case OperationStage::validate_image: return "Validate image";
        case OperationStage::write_disk: return "Write disk";
        case OperationStage::finalize_gpt: return "Finalize GPT";
        case OperationStage::flush_destination: return "Flush destination";
        case OperationStage::verify_read_back: return "Verify destination read-back";
        case OperationStage::complete: return "Complete";
    }
    // Reached only by a value outside the enumeration: the switch names every stage and has no
    // default, so a compiler can warn when a new stage lacks a label.
    return "Complete";
}

std::string format_progress_bytes(std::uint64_t value) {
    if (value < 1048576) return fmt::format("{} B", value);
    return fmt::format("{:.1f} MiB", static_cast<double>(value) * (1.0 / 1048576.0));
}

// Rounds up to whole seconds before choosing the units, so 59.2 gives "1m 0s" and not "60s". From
// an hour on the seconds are dropped: 3661 gives "1h 1m". Negative, infinite and NaN input gives
// "--".
std::string format_duration_short(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "--";
    double up = std::ceil(seconds);
    // The constant is 2^64, the first double that no longer fits; converting it or anything larger
    // to uint64 would be undefined behaviour, so it is clamped first.
    std::uint64_t s = up >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(up);
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
    return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
}

std::string render_progress_line(const ProgressEvent& e, std::optional<ProgressDuration> elapsed) {
    std::string done = format_progress_bytes(e.done);
    std::string total = format_progress_bytes(e.total);
    // With done past total the unsigned subtraction would wrap to a huge number, so the remainder
    // is held at 0.
    std::string remaining = format_progress_bytes(e.done > e.total ? 0 : e.total - e.done);

    std::uint64_t percent = 0;
    std::string percent_text;
    if (e.finalizing) {
        percent = 100;
        percent_text = "100%";
    } else if (e.total == 0) {
        percent_text = "--%";
    } else {
        // Capped at 99, so done equal to total still shows 99% and only a finalizing event shows
        // 100%. The product saturates instead of wrapping for very large counts.
        percent = std::min<std::uint64_t>(saturating_mul(e.done, 100u) / e.total, 99);
        percent_text = fmt::format("{}%", percent);
    }
    // 75% fills 75 * 16 / 100 = 12 cells. 99% fills 15, so the last cell is filled only when
    // finalizing.
    std::uint64_t cells = std::min<std::uint64_t>(saturating_mul(percent, 16u) / 100, 16);
    // Appended in place: "[" + std::string(...) trips GCC 12's -Wrestrict false positive in optimised builds.
    std::string bar;
    bar.reserve(18);
    bar += '[';
    bar.append(cells, '#');
    bar.append(16 - cells, '-');
    bar += ']';

    std::string extra;
    if (e.extra) {
        if (e.stage == OperationStage::write_image) extra = "; image bytes written " + format_progress_bytes(*e.extra);
        if (e.stage == OperationStage::copy_image) extra = "; decoded output " + format_progress_bytes(*e.extra);
    }

    std::string rate_text = "-- MiB/s";
    std::string eta = "--";
    std::string elapsed_text = "--";
    // Stays empty without an elapsed time above zero or before the first byte is done; the ETA
    // then remains "--" and nothing is divided by zero.
    std::optional<double> rate;
    if (elapsed) {
        double secs = static_cast<double>(elapsed->seconds) + static_cast<double>(elapsed->nanos) / 1e9;
        elapsed_text = format_duration_short(secs);
        if (secs > 0) {
            double r = static_cast<double>(e.done) / secs;
            if (std::isfinite(r) && r > 0) {
                rate = r;
                rate_text = fmt::format("{:.1f} MiB/s", r * (1.0 / 1048576.0));
            }
        }
    }
    if (e.finalizing) {
        eta = "0s";
    } else if (rate) {
        // Uses the average over the whole elapsed time: 100 MiB done in 20 s is 5 MiB/s, so 50 MiB
        // left gives an ETA of 10s.
        double left = static_cast<double>(e.done > e.total ? 0 : e.total - e.done);
        eta = format_duration_short(left / *rate);
    }
    return fmt::format("{} {} {}; {}; {} remaining; elapsed {}; {}; ETA {}{}{}", stage_label(e.stage), bar,
                       percent_text, counter_text(e.stage, done, total), remaining, elapsed_text, rate_text, eta,
                       extra, e.finalizing ? "; finalizing" : "");
}

std::optional<std::string> format_finish_clock(ProgressDuration remaining, std::int64_t now_utc_nanos) {
    if (now_utc_nanos < 0) return std::nullopt;
    // From here on times are counted in ticks of 100 ns, with any smaller remainder cut off.
    std::uint64_t now = static_cast<std::uint64_t>(now_utc_nanos) / 100;
    auto ticks = checked_mul(remaining.seconds, std::uint64_t{10'000'000});
    if (ticks) ticks = checked_add(*ticks, std::uint64_t{remaining.nanos} / 100);
    if (!ticks) return std::nullopt;
    // The sum must also fit the 1601-based clock the time is counted in.
    constexpr std::uint64_t kEpochDelta = 116'444'736'000'000'000ULL;
    const auto sum = checked_add(now, *ticks);
    // Compared by subtracting from the maximum, because adding the delta to the sum could itself
    // overflow. The sum stays based on 1970.
    if (!sum || *sum > kMax - kEpochDelta) return std::nullopt;
    const std::uint64_t t = *sum;
    constexpr std::uint64_t kDay = 864'000'000'000ULL;
    // Both are day numbers in UTC, so the suffix counts midnights crossed, not spans of 24 hours:
    // 20 s from 23:59:50 gives "00:00:10 UTC (+1d)".
    std::uint64_t today = now / kDay;
    std::uint64_t target = t / kDay;
    std::string suffix = today == target ? "" : fmt::format(" (+{}d)", target - today);
    return fmt::format("{:02}:{:02}:{:02} UTC{}", (t / 36'000'000'000ULL) % 24, (t / 600'000'000ULL) % 60,
                       (t / 10'000'000ULL) % 60, suffix);
}

std::optional<std::string> format_finish_clock(ProgressDuration remaining) {
    return format_finish_clock(remaining, system_clock().utc_nanos());
}

// A new failure replaces the one held, while a later success leaves it in place. Without a printer
// the event is dropped.
void EngineProgressSink::report(const ProgressEvent& event) {
    if (!printer_) return;
    auto printed = printer_(event);
    if (!printed) error_ = std::move(printed).error();
}

}  // namespace korvu::engine
