#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "ssh/connection.hpp"
#include "ssh/runtime.hpp"

namespace korvu::ssh {
namespace {

TEST(FlattenIoError, KeepsKindAndTextAndDropsTheRest) {
    Error wrapped = Error(ErrorKind::timed_out, "inner").wrap("outer: ").with_marker(ErrorMarker::operation_cancelled);
    Error flat = flatten_io_error(wrapped);
    EXPECT_EQ(flat.kind(), ErrorKind::timed_out);
    EXPECT_EQ(flat.message(), "outer: inner");
    EXPECT_FALSE(flat.cause_kind());
    EXPECT_EQ(flat.marker(), ErrorMarker::none);
}

TEST(FlattenIoError, OperatingSystemErrorStaysAsItIs) {
    Error os = Error(ErrorKind::other, "disk gone").with_os_code(5).with_cause_kind(ErrorKind::not_found);
    EXPECT_EQ(flatten_io_error(os), os);
}

TEST(WaitForCancelFlag, FlagIsLookedAtBeforeTheOtherSide) {
    auto flag = std::make_shared<std::atomic<bool>>(true);
    int polls = 0;
    EXPECT_TRUE(wait_for_cancel_flag(flag, [&](Clock::duration) { return ++polls, true; }));
    EXPECT_EQ(polls, 0);
}

TEST(WaitForCancelFlag, OtherSideFinishingEndsTheWait) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    int polls = 0;
    Clock::duration slice{};
    EXPECT_FALSE(wait_for_cancel_flag(flag, [&](Clock::duration d) { slice = d; return ++polls == 3; }));
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(slice, Clock::duration(kSlice));
}

TEST(WaitForCancelFlag, FlagSetBetweenSlicesWinsAndNoFlagNeverCompletes) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    int polls = 0;
    EXPECT_TRUE(wait_for_cancel_flag(flag, [&](Clock::duration) {
        if (++polls == 2) flag->store(true);
        return false;
    }));
    EXPECT_EQ(polls, 2);
    polls = 0;
    EXPECT_FALSE(wait_for_cancel_flag(CancelFlag{}, [&](Clock::duration) { return ++polls == 4; }));
    EXPECT_EQ(polls, 4);
}

}  // namespace
}  // namespace korvu::ssh
