// A test process killed in the middle of its work must not leave the USB namespace fixture's holder or
// its loop device behind: both go with the process that made them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/sshd_rig.hpp"
#include "support/usb_namespace.hpp"

namespace korvu::test_support {
namespace {
namespace fs = std::filesystem;

// A zombie counts as not running: it has ended and only waits to be reaped. Text without a closing
// parenthesis also gives false.
bool running(pid_t pid) {
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // fields are counted from the last one. In "12 (a) b) S 7" the state is S, two characters
    // after it.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t parent_of(pid_t pid) {
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // After the command name come the state and then the parent's pid.
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

std::string backing_file_of(const std::string& device) {
    // Only the part after the last slash is used, so /dev/loop7 is looked up under
    // /sys/block/loop7.
    const std::string text = read_proc_file("/sys/block/" + device.substr(device.rfind('/') + 1) + "/loop/backing_file");
    return text.substr(0, text.find('\n'));
}

// A forked child builds the fixture, reports its pid, loop device and backing file through a pipe,
// and is then killed. SIGKILL lets no destructor run, so the cleanup must happen without the
// child's help.
TEST(UsbNamespaceFixture, AKilledTestLeavesNeitherTheHolderNorTheLoopDevice) {
    if (auto why = UsbNamespace::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        try {
            // Never destroyed: the process is killed with the fixture in use.
            auto* ns = new UsbNamespace(UsbDiskOptions{.size_bytes = 4u << 20});
            const std::string line = std::to_string(ns->holder_pid()) + " " + ns->loop_device() + " " +
                                     ns->backing_file().string() + "\n";
            // The child leaves through _exit, so it does not run the exit handlers and flush the
            // buffers it inherited from the test process.
            if (::write(pipe_fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
        } catch (...) {
            ::_exit(2);
        }
        // The child must never leave this branch, or it would run the rest of the test as a second
        // copy.
        for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own write end, so if the child dies early the read returns 0 and
    // the loop ends instead of blocking.
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    std::istringstream fields(line);
    pid_t inner = -1;
    std::string loop, backing;
    fields >> inner >> loop >> backing;
    ASSERT_GT(inner, 0) << "the child could not set up the fixture";
    // This has to be looked up while the inner process is alive, because its stat entry is the
    // only source for the parent's pid.
    const pid_t holder = parent_of(inner);
    EXPECT_TRUE(running(inner));
    EXPECT_TRUE(running(holder));
    EXPECT_EQ(backing_file_of(loop), backing);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reaping the child does not mean the others are gone yet, so the state is polled for up to 10
    // seconds. The device is compared by backing file, since its number may be reused by someone
    // else.
    while ((running(holder) || running(inner) || backing_file_of(loop) == backing) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // These checks do not stop the test when they fail, so the cleanup below still runs.
    EXPECT_FALSE(running(holder));
    EXPECT_FALSE(running(inner));
    EXPECT_NE(backing_file_of(loop), backing);

    // What the killed child could not remove itself.
    if (running(inner)) ::kill(inner, SIGKILL);
    if (running(holder)) ::kill(holder, SIGKILL);
    // Detached only while it still belongs to this test's file, and before that file is removed.
    if (backing_file_of(loop) == backing) run_shell("/usr/sbin/losetup -d " + loop);
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing.
    fs::remove_all(fs::path(backing).parent_path(), ec);
}

}  // namespace
}  // namespace korvu::test_support
