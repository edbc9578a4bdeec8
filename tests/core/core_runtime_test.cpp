/*
 * Covers small runtime services: a clock that tests move by hand, random bytes and thread names.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/random.hpp"
#include "core/thread_name.hpp"

namespace korvu {
namespace {

TEST(Clock, ManualClockAdvancesOnlyWhenAsked) {
    using namespace std::chrono_literals;
    ManualClock clock;
    auto start = clock.monotonic();
    clock.sleep_for(250ms);
    // The sleep moved the clock by its own length, so the later advance gives 250 ms + 10 s =
    // 10250 ms.
    EXPECT_EQ(clock.monotonic() - start, 250ms);
    clock.advance(10s);
    EXPECT_EQ(clock.monotonic() - start, 10250ms);
    auto a = system_clock().monotonic();
    auto b = system_clock().monotonic();
    EXPECT_LE(a, b);
}

TEST(Random, FillsBuffers) {
    std::array<std::uint8_t, 64> a{}, b{};
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    // Two equal 64-byte draws are too unlikely to matter, so equality means the buffers were not
    // filled.
    EXPECT_NE(a, b);
    EXPECT_TRUE(random_bytes(std::span<std::uint8_t>()));
}

TEST(ThreadName, KeepsFullNameAndCutsTheOsName) {
    std::string full, os;
    std::jthread t([&] {
        set_current_thread_name("korvu-sleep-inhibitor");
        full = current_thread_name();
        os = os_thread_name();
    });
    // The join must come before the strings are read, since the thread writes them.
    t.join();
    EXPECT_EQ(full, "korvu-sleep-inhibitor");
    // Linux keeps 15 bytes of the name; Windows keeps it whole.
    EXPECT_EQ(os.substr(0, 15), "korvu-sleep-inh");
}

}  // namespace
}  // namespace korvu
