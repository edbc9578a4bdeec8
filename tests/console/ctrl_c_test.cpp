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

bool wait_until_set(const CancelFlag& flag) {
    for (int i = 0; i < 500; ++i) {
        if (flag->load()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST_F(CtrlC, InstallReturnsTheSameFlagAndFillsTheRemoteSlot) {
    auto a = install_ctrl_c_handler();
    auto b = install_ctrl_c_handler();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(remote_transfer_cancel_flag().get(), a->get());
}

TEST_F(CtrlC, FirstPressSetsTheFlagAndATakenRequestAllowsAnother) {
    auto flag = *install_ctrl_c_handler();
    flag->store(false);
    ::raise(SIGINT);
    ASSERT_TRUE(wait_until_set(flag));
    EXPECT_TRUE(take_cancel_request(flag));
    EXPECT_FALSE(flag->load());
    ::raise(SIGQUIT);  // the break key acts the same
    ASSERT_TRUE(wait_until_set(flag));
    flag->store(false);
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
             flag->store(false);
             ConfirmationMark mark;
             ::raise(SIGINT);
             std::this_thread::sleep_for(std::chrono::seconds(5));
             std::_Exit(0);
         }},
        {"press at a marked menu question",
         [] {
             auto flag = *install_ctrl_c_handler();
             flag->store(false);
             ProceedPromptMark mark;
             handle_ctrl_c_event(flag);
             std::_Exit(0);
         }},
    };
    for (const auto& c : cases) EXPECT_EXIT(c.press(), ::testing::ExitedWithCode(130), "") << c.name;
}

TEST_F(CtrlC, MarksEndWithTheirScope) {
    auto flag = *install_ctrl_c_handler();
    flag->store(false);
    { ConfirmationMark mark; }
    { ProceedPromptMark mark; }
    handle_ctrl_c_event(flag);
    EXPECT_TRUE(take_cancel_request(flag));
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
