/*
 * Pins the exact text that users see for progress: the whole line, the stage labels, short
 * durations and the finish time, each from a table of inputs and expected strings. The last test
 * covers the sink that passes events to a print callback and remembers its failures. Apart from
 * that sink there is no shared state, and times are passed in as values, so no real clock is
 * involved.
 */
#include "engine/progress.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace korvu::engine {
namespace {

using S = OperationStage;
constexpr std::uint64_t MiB = 1048576;

// An event lists an optional extra counter, done, total, whether the stage is finished, and the
// stage. Elapsed time is given separately, and an empty value prints as "--".
struct LineCase {
    ProgressEvent event;
    std::optional<ProgressDuration> elapsed;
    std::string expected;
};

TEST(ProgressLine, RendersEachCase) {
    // In the first case 512 MiB in 65 s is 7.88, printed as 7.9 MiB/s, and the other 512 MiB need
    // another 65 s. The bar has 16 cells and rounds down: 50% fills 8, 99% fills 15 (15.84).
    // Without progress, or with no or zero elapsed time, there is no rate and no ETA. Half a
    // second elapsed prints as 1s because durations round up.
    const LineCase cases[] = {
        {{std::nullopt, 512 * MiB, 1024 * MiB, false, S::write_disk}, ProgressDuration{65, 0},
         "Write disk [########--------] 50%; disk bytes 512.0 MiB/1024.0 MiB; 512.0 MiB remaining; elapsed 1m 5s; "
         "7.9 MiB/s; ETA 1m 5s"},
        {{std::nullopt, 0, 0, false, S::flush_destination}, ProgressDuration{1, 0},
         "Flush destination [----------------] --%; step 0 B/0 B; 0 B remaining; elapsed 1s; -- MiB/s; ETA --"},
        // done beyond total: capped at 99 % while running, nothing remaining
        {{std::nullopt, 300, 200, false, S::verify_sha256}, std::nullopt,
         "Verify SHA-256 [###############-] 99%; image bytes 300 B/200 B; 0 B remaining; elapsed --; -- MiB/s; ETA --"},
        {{std::nullopt, 200, 200, false, S::recheck_sha256}, std::nullopt,
         "Recheck SHA-256 [###############-] 99%; image bytes 200 B/200 B; 0 B remaining; elapsed --; -- MiB/s; "
         "ETA --"},
        {{std::nullopt, 1, 1, true, S::publish_image}, std::nullopt,
         "Publish image and sidecars [################] 100%; step 1 B/1 B; 0 B remaining; elapsed --; -- MiB/s; "
         "ETA 0s; finalizing"},
        {{7 * MiB, MiB - 1, MiB, false, S::write_image}, ProgressDuration{0, 0},
         "Write image [###############-] 99%; source bytes 1048575 B/1.0 MiB; 1 B remaining; elapsed 0s; -- MiB/s; "
         "ETA --; image bytes written 7.0 MiB"},
        {{5, 2 * MiB, 4 * MiB, false, S::copy_image}, ProgressDuration{2, 0},
         "Copy image [########--------] 50%; stored image bytes 2.0 MiB/4.0 MiB; 2.0 MiB remaining; elapsed 2s; "
         "1.0 MiB/s; ETA 2s; decoded output 5 B"},
        // the extra counter of the validation pass is never shown
        {{9, 0, 10, false, S::validate_image}, ProgressDuration{0, 500'000'000},
         "Validate image [----------------] 0%; stored image bytes 0 B/10 B; 10 B remaining; elapsed 1s; -- MiB/s; "
         "ETA --"},
        {{std::nullopt, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), false,
          S::verify_read_back},
         std::nullopt,
         // done x 100 saturates, so the percentage of huge counters is computed from the saturated product
         "Verify destination read-back [----------------] 1%; disk bytes 17592186044416.0 MiB/17592186044416.0 MiB; "
         "0 B remaining; elapsed --; -- MiB/s; ETA --"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_progress_line(c.event, c.elapsed), c.expected);
}

TEST(ProgressLine, StageLabelsAreVerbatim) {
    // Several labels say more than the enumerator does, such as prepare_endpoints, so they cannot
    // be derived from the names; a changed label has to be changed here too.
    const std::pair<S, std::string_view> labels[] = {
        {S::prepare_endpoints, "Prepare endpoints and check safety"},
        {S::write_metadata, "Write metadata and index"},
        {S::publish_image, "Publish image and sidecars"},
        {S::commit_replacement, "Commit image replacement"},
        {S::write_image, "Write image"},
        {S::verify_sha256, "Verify SHA-256"},
        {S::copy_image, "Copy image"},
        {S::recheck_sha256, "Recheck SHA-256"},
        {S::validate_image, "Validate image"},
        {S::write_disk, "Write disk"},
        {S::finalize_gpt, "Finalize GPT"},
        {S::flush_destination, "Flush destination"},
        {S::verify_read_back, "Verify destination read-back"},
        {S::complete, "Complete"},
    };
    for (auto [stage, label] : labels) EXPECT_EQ(stage_label(stage), label);
}

TEST(ProgressLine, DurationShort) {
    // Fractions round up to whole seconds first, so 59.5 becomes 60 and prints as "1m 0s". From an
    // hour on, seconds are dropped and hours do not turn into days: 90061 s is 25h 1m 1s, printed
    // "25h 1m". Negative zero counts as zero. 1e30 is held at the largest 64-bit count,
    // 18446744073709551615 s, which is 5124095576030431 h and 15 s.
    const std::pair<double, std::string_view> cases[] = {
        {0.0, "0s"},         {0.2, "1s"},     {59.5, "1m 0s"}, {3599.5, "1h 0m"}, {90061, "25h 1m"},
        {-1.0, "--"},        {NAN, "--"},     {INFINITY, "--"}, {-0.0, "0s"},     {65, "1m 5s"},
        {1e30, "5124095576030431h 0m"},
    };
    for (auto [x, text] : cases) EXPECT_EQ(format_duration_short(x), text) << x;
}

TEST(ProgressLine, FinishClock) {
    constexpr std::int64_t kDayNs = 86'400'000'000'000LL;
    // Noon UTC on a whole day count from the epoch, so the expected clock times can be checked by
    // adding the duration to 12:00:00.
    const std::int64_t midday = 20000 * kDayNs + 12 * 3600'000'000'000LL;
    struct Case {
        ProgressDuration d;
        std::int64_t now;
        std::optional<std::string> expected;
    };
    // Fractions of a second are cut, not rounded: 3661.999999999 s after noon is 13:01:01. The
    // suffix counts midnights passed, so one second short of 12 hours has none and exactly 12
    // hours gives (+1d). The third case starts at 23:00 and adds a day, 59 minutes and 7 seconds.
    // A negative current time or an overflowing sum gives no value.
    const Case cases[] = {
        {{0, 0}, midday, "12:00:00 UTC"},
        {{3661, 999'999'999}, midday, "13:01:01 UTC"},
        {{86400 + 59 * 60 + 7, 0}, midday + 11 * 3600'000'000'000LL, "23:59:07 UTC (+1d)"},
        {{12 * 3600 - 1, 0}, midday, "23:59:59 UTC"},
        {{12 * 3600, 0}, midday, "00:00:00 UTC (+1d)"},
        {{10 * 86400, 0}, midday, "12:00:00 UTC (+10d)"},
        {{0, 0}, -1, std::nullopt},
        {{std::numeric_limits<std::uint64_t>::max(), 0}, midday, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(format_finish_clock(c.d, c.now), c.expected);
}

TEST(ProgressSink, KeepsTheLatestPrintFailure) {
    int calls = 0;
    EngineProgressSink sink([&](const ProgressEvent& e) -> Result<void> {
        ++calls;
        // Events with done equal to 0 print successfully; others fail with a message that names
        // their done value, which shows later whose error was kept.
        if (e.done == 0) return std::expected<void, Error>{};
        return fail(ErrorKind::other, fmt::format("print {}", e.done));
    });
    report_engine_progress(sink, {std::nullopt, 1, 3, false, S::write_image});
    report_engine_progress(sink, {std::nullopt, 2, 3, false, S::write_image});
    report_engine_progress(sink, {std::nullopt, 0, 3, false, S::write_image});
    // A failed print does not stop reporting: the callback is still called for the events that
    // follow.
    EXPECT_EQ(calls, 3);
    // The second failure replaced the first, and the successful third print did not clear it.
    ASSERT_TRUE(sink.error());
    EXPECT_EQ(sink.error()->message(), "print 2");
}

}  // namespace
}  // namespace korvu::engine
