/*
 * Fixes when progress lines are printed and which elapsed time they carry, using a manual clock so
 * that every millisecond is exact. Most tests feed stages and counters to the printer through
 * run(); the last one sends engine events through the sink that renders full lines. The printer
 * decides by comparing an event with what it printed before, so the order of the steps is part of
 * each case.
 */
#include <gtest/gtest.h>

#include "console/progress_printer.hpp"

namespace korvu::console {
namespace {

using std::chrono::milliseconds;

// at_ms counts from the start of the run and must not decrease from step to step, because run()
// advances the clock by the difference.
struct Step {
    int at_ms;
    std::uint8_t stage;
    std::uint64_t done;
    bool finalizing;
};

// Renders the counter and the elapsed time so the expected text shows what was printed and with which clock.
std::string run(bool terminal, const std::vector<Step>& steps) {
    ManualClock clock;
    StringOutput out;
    ProgressPrinter printer(out, terminal, clock);
    int now = 0;
    for (const auto& s : steps) {
        clock.advance(milliseconds(s.at_ms - now));
        now = s.at_ms;
        auto r = printer.report(s.stage, s.done, s.finalizing, [&](std::optional<std::chrono::nanoseconds> e) {
            // Prints stage, counter and elapsed milliseconds, so "5:20@100" is stage 5 at count 20
            // after 100 ms. A dash stands for no elapsed time.
            return std::to_string(s.stage) + ":" + std::to_string(s.done) + "@" +
                   (e ? std::to_string(e->count() / 1'000'000) : std::string("-"));
        });
        EXPECT_TRUE(r);
    }
    return out.text;
}

TEST(ProgressPrinter, RedirectedWritesWholeLinesOnlyWhenSomethingChanges) {
    // Counter growth alone is silent at 10, 500 and 700 ms. Stage 5 prints at 600 ms, the drop
    // from 60 to 10 prints at 800 and restarts the clock, and the final event at 900 therefore
    // shows 900 - 800 = 100.
    EXPECT_EQ(run(false, {{0, 4, 0, false},
                          {10, 4, 100, false},
                          {500, 4, 200, false},
                          {600, 5, 50, false},
                          {700, 5, 60, false},
                          {800, 5, 10, false},
                          {900, 5, 20, true}}),
              "4:0@0\n5:50@0\n5:10@0\n5:20@100\n");
}

TEST(ProgressPrinter, TerminalRewritesInPlaceAtMostEvery120ms) {
    std::vector<Step> steps;
    // Of 26 events 10 ms apart only those at 0, 120 and 240 ms print; the one at 250 comes too
    // soon after the last.
    for (int t = 0; t <= 250; t += 10) steps.push_back({t, 9, static_cast<std::uint64_t>(t), false});
    EXPECT_EQ(run(true, steps), "\r9:0@0\r9:120@120\r9:240@240");
    // A stage change and a final event print at once; a final line ends with a line feed and erases nothing after.
    EXPECT_EQ(run(true, {{0, 9, 123456, false}, {5, 10, 1, false}, {6, 10, 2, true}, {7, 11, 3, false}}),
              "\r9:123456@0\r10:1@0    \r10:2@1\n\r11:3@0");
}

TEST(ProgressPrinter, CounterGoingBackRestartsTheStageClock) {
    // The drop to 10 prints only 10 ms after the previous line, so it bypasses the 120 ms limit.
    // "5:10@0" is three characters shorter than "5:200@200" and gets three spaces to cover the
    // leftovers. The last line shows 400 - 210 = 190.
    EXPECT_EQ(run(true, {{0, 5, 100, false}, {200, 5, 200, false}, {210, 5, 10, false}, {400, 5, 20, false}}),
              "\r5:100@0\r5:200@200\r5:10@0   \r5:20@190");
}

// Uses redirected mode, where a higher counter in the same stage prints nothing by itself, so the
// second report can write "x" only because the first one failed.
TEST(ProgressPrinter, FailedWriteIsReturnedAndRetriedNextTime) {
    ManualClock clock;
    StringOutput out;
    out.fail_with = Error(ErrorKind::other, "No space left on device (os error 28)");
    ProgressPrinter printer(out, false, clock);
    auto line = [](std::optional<std::chrono::nanoseconds>) { return std::string("x"); };
    auto r = printer.report(1, 1, false, line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No space left on device (os error 28)");
    out.fail_with.reset();
    // The failed event was never printed, so the stage still counts as new.
    ASSERT_TRUE(printer.report(1, 2, false, line));
    EXPECT_EQ(out.text, "x\n");
}

}  // namespace
}  // namespace korvu::console

namespace korvu::console {
namespace {

TEST(ProgressSink, RendersEngineEventsAndKeepsTheLatestFailure) {
    ManualClock clock;
    StringOutput out;
    ProgressPrinter printer(out, false, clock);
    auto sink = make_progress_sink(printer);
    engine::ProgressEvent e;
    e.stage = engine::OperationStage::write_disk;
    e.total = 1024;
    sink.report(e);
    // 65 seconds give "1m 5s", and 1024 bytes over that time round to 0.0 MiB/s. The first event
    // has no elapsed time to divide by, hence the dashes.
    clock.advance(std::chrono::seconds(65));
    e.done = 1024;
    e.finalizing = true;
    sink.report(e);
    EXPECT_EQ(out.text,
              "Write disk [----------------] 0%; disk bytes 0 B/1024 B; 1024 B remaining; elapsed 0s; -- MiB/s; ETA --\n"
              "Write disk [################] 100%; disk bytes 1024 B/1024 B; 0 B remaining; elapsed 1m 5s; 0.0 MiB/s; "
              "ETA 0s; finalizing\n");
    EXPECT_FALSE(sink.error());
    out.fail_with = Error(ErrorKind::other, "first");
    // The new stage forces a write, which fails. As nothing was printed, the same event is tried
    // again below and fails with the second message. The sink's report passes no result back here,
    // so error() is where a caller finds the failure.
    e.stage = engine::OperationStage::complete;
    sink.report(e);
    out.fail_with = Error(ErrorKind::other, "second");
    sink.report(e);
    ASSERT_TRUE(sink.error());
    EXPECT_EQ(sink.error()->message(), "second");
}

}  // namespace
}  // namespace korvu::console
