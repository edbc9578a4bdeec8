/*
 * Checks how an interrupt becomes either a cancel request on a shared flag or an immediate exit
 * with status 130. A first press sets the flag, and a press while it is still set, or while a
 * prompt mark is alive, ends the process. The flag belongs to the whole process, so tests clear it
 * before pressing, and cases that end the process run as death tests in a child.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "console/ctrl_c.hpp"

namespace korvu::console {
namespace {

// Forked children of a threaded process must start afresh.
class CtrlC : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Polls for roughly one second (500 rounds of 2 ms), because the flag may be set some time after
// raise returns.
bool wait_until_set(const CancelFlag& flag) {
    for (int i = 0; i < 500; ++i) {
        if (flag.is_set()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST_F(CtrlC, InstallReturnsTheSameFlagAndFillsTheRemoteSlot) {
    auto a = install_ctrl_c_handler();
    auto b = install_ctrl_c_handler();
    ASSERT_TRUE(a && b);
    a->set();
    EXPECT_TRUE(b->take()) << "both share one flag";
    ASSERT_TRUE(remote_transfer_cancel_flag());
    remote_transfer_cancel_flag()->set();
    EXPECT_TRUE(a->take());
    EXPECT_TRUE(installed_cancel_flag());
}

TEST_F(CtrlC, FirstPressSetsTheFlagAndATakenRequestAllowsAnother) {
    auto flag = *install_ctrl_c_handler();
    // A request left over from an earlier test would turn the next press into a second one and
    // exit the test program with 130.
    flag.clear();
    ::raise(SIGINT);
    ASSERT_TRUE(wait_until_set(flag));
    EXPECT_TRUE(flag.take());
    EXPECT_FALSE(flag.is_set());
    ::raise(SIGQUIT);  // the break key acts the same
    ASSERT_TRUE(wait_until_set(flag));
    flag.clear();
}

TEST_F(CtrlC, EndsTheProcessWith130) {
    struct Case {
        const char* name;
        void (*press)();
    };
    const Case cases[] = {
        {"second press before the first was taken up",
         [] {
             auto flag = *install_ctrl_c_handler();
             handle_ctrl_c_event(flag);
             handle_ctrl_c_event(flag);
             std::_Exit(0);
         }},
        {"press at a confirmation with a clear flag",
         [] {
             auto flag = *install_ctrl_c_handler();
             flag.clear();
             ConfirmationMark mark;
             ::raise(SIGINT);
             // Leaves time for the signal to be handled; without the wait, _Exit(0) could win. The
             // cases that call handle_ctrl_c_event directly need no wait.
             std::this_thread::sleep_for(std::chrono::seconds(5));
             std::_Exit(0);
         }},
        {"press at a marked menu question",
         [] {
             auto flag = *install_ctrl_c_handler();
             flag.clear();
             ProceedPromptMark mark;
             handle_ctrl_c_event(flag);
             std::_Exit(0);
         }},
    };
    for (const auto& c : cases) EXPECT_EXIT(c.press(), ::testing::ExitedWithCode(130), "") << c.name;
}

TEST_F(CtrlC, MarksEndWithTheirScope) {
    auto flag = *install_ctrl_c_handler();
    flag.clear();
    { ConfirmationMark mark; }
    { ProceedPromptMark mark; }
    // This runs in the test process itself, so a mark that outlived its braces would end the whole
    // run here.
    handle_ctrl_c_event(flag);
    EXPECT_TRUE(flag.take());
}

TEST_F(CtrlC, FailedWatcherGivesTheDefaultHandlingBack) {
    EXPECT_EXIT(
        {
            auto flag = *install_ctrl_c_handler();
            simulate_ctrl_c_watcher_failure();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::raise(SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGINT), "Critical system error while waiting for Ctrl-C");
}

}  // namespace
}  // namespace korvu::console
