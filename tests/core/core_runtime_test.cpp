#include <gtest/gtest.h>

#include "core/clock.hpp"

namespace korvu {
namespace {

TEST(Clock, ManualClockAdvancesOnlyWhenAsked) {
    using namespace std::chrono_literals;
    ManualClock clock;
    auto start = clock.monotonic();
    clock.sleep_for(250ms);
    EXPECT_EQ(clock.monotonic() - start, 250ms);
    clock.advance(10s);
    EXPECT_EQ(clock.monotonic() - start, 10250ms);
    auto a = system_clock().monotonic();
    auto b = system_clock().monotonic();
    EXPECT_LE(a, b);
}

}  // namespace
}  // namespace korvu
