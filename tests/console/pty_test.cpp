/*
 * Drives the console on a pseudo-terminal to check what Ctrl+C does while work runs, during the
 * hash check, at a question and with echo off. The tests that start the program wait for a known
 * piece of output before sending a key, so the press lands in the intended phase, and then check
 * the exit status. The image tests share one directory that is filled once, so a file left there
 * is seen by the next test. The last two tests call the console functions directly, one of them in
 * a forked child because the call ends the process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "console/ctrl_c.hpp"
#include "console/terminal.hpp"
#include "support/console_fixtures.hpp"
#include "support/console_pty.hpp"
#include "support/console_run.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;
using test_support::PtySession;

// Matched up to its trailing space, so the whole question is on the terminal before a test sends
// the answer.
const std::string kRestartQuestion =
    "Ctrl+C stopped SHA-256 verification. Restart the restore from the beginning without verification? [y/N]: ";

// A large raw image set (hashing it takes long enough to press Ctrl+C meanwhile) and a large sparse input.
class CtrlCOnTerminal : public ::testing::Test {
protected:
    // Runs once for the suite. The input is 384 << 20 = 402653184 bytes, which gives 24 blocks at
    // 16 MiB.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/korvu-console-pty-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        {
            // resize_file needs an existing file, so the stream creates it empty and the inner
            // scope closes it before the size is set.
            std::ofstream f(dir_ / "big.bin");
        }
        fs::resize_file(dir_ / "big.bin", 384ull << 20);
        auto r = test_support::run_program({"create-image", (dir_ / "big.bin").string(), (dir_ / "big.dd").string(),
                                       "--format", "raw", "--block-mib", "16"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static fs::path dir_;
};
fs::path CtrlCOnTerminal::dir_;

TEST_F(CtrlCOnTerminal, OnePressCancelsTheOperation) {
    PtySession s({"create-image", "big.bin", "out.dd", "--format", "raw", "--block-mib", "1"}, dir_.string());
    ASSERT_TRUE(s.expect("\rWrite image [")) << s.output();
    s.send("\x03");
    EXPECT_EQ(s.wait(), 1) << s.output();
    EXPECT_NE(s.output().find("Error: image operation cancelled\r\n"), std::string::npos) << s.output();
    EXPECT_FALSE(fs::exists(dir_ / "out.dd"));
}

TEST_F(CtrlCOnTerminal, RestartWithoutVerificationAfterAPressDuringTheCheck) {
    PtySession s({"restore-image", "big.dd", "restored.bin"}, dir_.string());
    ASSERT_TRUE(s.expect("Verify SHA-256 [")) << s.output();
    s.send("\x03");
    ASSERT_TRUE(s.expect(kRestartQuestion)) << s.output();
    s.send("y\r");
    EXPECT_EQ(s.wait(), 0) << s.output();
    EXPECT_NE(s.output().find("SHA-256 verification skipped after confirmation.\r\n"), std::string::npos)
        << s.output();
    EXPECT_EQ(fs::file_size(dir_ / "restored.bin"), 384ull << 20);
    fs::remove(dir_ / "restored.bin");
}

// 130 is 128 + 2, the usual shell status for a program ended by SIGINT. The first case needs one
// press, at the confirmation itself. The second needs two: one stops the hash check and brings up
// the restart question, the other ends the program there.
TEST_F(CtrlCOnTerminal, PressAtAConfirmationExits130) {
    struct Case {
        std::vector<std::string> args;
        std::string wait_for;
        bool press_first;
    };
    const Case cases[] = {
        {{"restore-image", "big.dd", "r1.bin", "--skip-verification"}, "--skip-verification was requested [y/N]: ",
         false},
        {{"restore-image", "big.dd", "r2.bin"}, "Verify SHA-256 [", true},
    };
    for (const auto& c : cases) {
        PtySession s(c.args, dir_.string());
        ASSERT_TRUE(s.expect(c.wait_for)) << s.output();
        if (c.press_first) {
            s.send("\x03");
            ASSERT_TRUE(s.expect(kRestartQuestion)) << s.output();
        }
        s.send("\x03");
        EXPECT_EQ(s.wait(), 130) << s.output();
        EXPECT_TRUE(s.echo_enabled());
    }
}

// A Ctrl+C while the menu's "Proceed?" question waits ends the program at once, even with no request pending.
TEST(MenuOnTerminal, CtrlCAtProceedExits130) {
    test_support::ScratchDir dir;
    const fs::path work = dir.path();
    for (const auto& [name, size] : {std::pair{"nvme.img", 16 << 20}, {"usb1.img", 8 << 20}, {"stick.img", 12 << 20}}) {
        std::ofstream(work / name);
        fs::resize_file(work / name, static_cast<std::uintmax_t>(size));
    }
    ASSERT_TRUE(test_support::shell("sed 's|LOOP_DEVICE|stick.img|' '" KORVU_SOURCE_DIR "/tests/support/console_host.json' > '" +
                               (work / "host.json").string() + "'"));
    fs::create_directories(work / "images");
    PtySession s({}, work.string(), {"KORVU_SIMULATED_HOST=" + (work / "host.json").string()});
    ASSERT_TRUE(s.expect("> ")) << s.output();
    s.send("2\r");
    ASSERT_TRUE(s.expect("Select source disk (q to cancel): ")) << s.output();
    // Six answers go in one write and wait in the terminal until the prompts read them. The typed
    // name is disk, hence the check for images/disk.dd.zstd below.
    s.send("2\r\rdisk\r\r\r");
    ASSERT_TRUE(s.expect("Proceed? [y/N] (q to cancel): ")) << s.output();
    s.send("\x03");
    EXPECT_EQ(s.wait(), 130) << s.output();
    EXPECT_TRUE(s.echo_enabled());
    EXPECT_FALSE(fs::exists(work / "images" / "disk.dd.zstd"));
}

// Exiting on Ctrl+C while echo is off (a hidden answer being read) gives the terminal its echo back.
TEST(CtrlCEcho, ExitRestoresTheTerminal) {
    // The child's exit code tells which step failed: 2 for the handler, 3 or 4 for echo still
    // being on, 5 for the event call returning. _exit keeps the forked copy of the test runner
    // from running its exit handlers.
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(slave, STDIN_FILENO);
        auto flag = install_ctrl_c_handler();
        if (!flag) ::_exit(2);
        ConsoleEchoGuard guard = disable_console_echo();
        if (guard.state() != ConsoleEchoGuard::State::echo_disabled) ::_exit(3);
        termios t{};
        ::tcgetattr(STDIN_FILENO, &t);
        if (t.c_lflag & ECHO) ::_exit(4);
        ConfirmationMark mark;
        // Has to end the process with 130 by itself. Process exit does not run the destructors of
        // locals, so guard cannot give the echo back here; the exit path must.
        handle_ctrl_c_event(*flag);
        ::_exit(5);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    termios t{};
    // Settings belong to the terminal and not to a process, so the parent sees through its own
    // descriptor what the child left behind.
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO);
    ::close(master);
    ::close(slave);
}

TEST(ConsoleEcho, NotAConsoleChangesNothing) {
    // Under the test runner standard input is not a terminal.
    if (is_terminal(platform::StandardStream::input)) GTEST_SKIP() << "standard input is a terminal here";
    auto guard = disable_console_echo();
    EXPECT_EQ(guard.state(), ConsoleEchoGuard::State::not_console);
}

}  // namespace
}  // namespace korvu::console
