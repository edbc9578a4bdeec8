/*
 * Checks that acquiring a sleep inhibitor sets the thread execution state and that destroying the
 * guard restores it, with the system call reached through an installable API pointer. The fixture
 * cases install a fake that records flags and thread names under a mutex, because a worker thread
 * makes the calls while the test reads them. The host case goes through a simulated host and reads
 * its counter instead. An installed API must be cleared again, or later tests would call into a
 * destroyed object.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "console/sleep_inhibitor.hpp"
#include "core/thread_name.hpp"

namespace korvu::console {
namespace {

struct Call {
    std::uint32_t flags;
    std::string thread;
};

class FakeExecutionState final : public ExecutionStateApi {
public:
    enum class Mode { succeed, fail, throw_exception } mode = Mode::succeed;
    // The call is recorded before the mode is applied, so a failing or throwing call still counts.
    // A return of 0 is the failure signal.
    std::uint32_t set_thread_execution_state(std::uint32_t flags) override {
        std::lock_guard lock(mutex);
        calls.push_back({flags, current_thread_name()});
        if (mode == Mode::throw_exception) throw std::runtime_error("worker died");
        return mode == Mode::fail ? 0 : kExecutionStateContinuous;
    }
    Error last_error() override { return Error(ErrorKind::other, "Access is denied. (os error 5)"); }
    std::mutex mutex;
    std::vector<Call> calls;
};

class SleepInhibitorTest : public ::testing::Test {
protected:
    void SetUp() override { set_execution_state_api(&fake); }
    // Runs before the fixture's members are destroyed, so the installed pointer does not outlive
    // fake.
    void TearDown() override { set_execution_state_api(nullptr); }
    FakeExecutionState fake;
};

TEST_F(SleepInhibitorTest, HeldByItsOwnWorkerUntilReleased) {
    for (int round = 0; round < 2; ++round) {
        {
            auto guard = acquire_sleep_inhibitor();
            ASSERT_TRUE(guard);
            // Declared after guard, so it unlocks before guard is destroyed. The release call
            // needs this mutex too, and a release that waits for the worker would deadlock if the
            // test still held it.
            std::lock_guard lock(fake.mutex);
            // Round 0 sees 1 call here and 2 after the release; round 1 sees 3 and 4.
            ASSERT_EQ(fake.calls.size(), 1u + 2u * round);
            EXPECT_EQ(fake.calls.back().flags, 0x80000003u);
        }
        std::lock_guard lock(fake.mutex);
        ASSERT_EQ(fake.calls.size(), 2u + 2u * round) << "release waits for the worker to restore the state";
        EXPECT_EQ(fake.calls.back().flags, 0x80000000u);
        EXPECT_EQ(fake.calls.back().thread, "korvu-sleep-inhibitor");
    }
}

TEST_F(SleepInhibitorTest, FailuresLeaveNothingHeld) {
    struct Case {
        FakeExecutionState::Mode mode;
        std::string message;
    };
    const Case cases[] = {
        {FakeExecutionState::Mode::fail, "Access is denied. (os error 5)"},
        {FakeExecutionState::Mode::throw_exception, "sleep inhibitor worker exited during acquisition"},
    };
    for (const auto& c : cases) {
        fake.mode = c.mode;
        fake.calls.clear();
        auto guard = acquire_sleep_inhibitor();
        ASSERT_FALSE(guard);
        EXPECT_EQ(guard.error().message(), c.message);
        EXPECT_EQ(fake.calls.size(), 1u) << "no release call after a failed acquisition";
    }
}

TEST(SleepInhibitorDefault, SucceedsWithoutAHost) {
    auto guard = acquire_sleep_inhibitor();
    EXPECT_TRUE(guard);
}

}  // namespace
}  // namespace korvu::console

#include "platform/sim/sim_host.hpp"

namespace korvu::console {
namespace {

TEST(SleepInhibitorOnHost, HoldsTheHostsExecutionStateAndReportsItsFailure) {
    sim::SimHost host(sim::HostDescription{});
    HostExecutionState api(host);
    set_execution_state_api(&api);
    {
        auto guard = acquire_sleep_inhibitor();
        ASSERT_TRUE(guard) << guard.error().message();
        // The counter follows requests currently held, not a running total: 1 inside the scope, 0
        // after it.
        EXPECT_EQ(host.counters().execution_requests, 1u);
    }
    EXPECT_EQ(host.counters().execution_requests, 0u);
    host.add_fault(sim::SimFault{.op = sim::SimOp::set_thread_execution_state, .status = 0});
    auto failed = acquire_sleep_inhibitor();
    // Cleared before the ASSERT below, which returns from the test on failure while the local api
    // is still installed.
    set_execution_state_api(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(host.counters().execution_requests, 0u);
}

}  // namespace
}  // namespace korvu::console
