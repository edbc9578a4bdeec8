// The helper ignores SIGPIPE so that a closed standard output becomes a write error; the programs it
// starts must still get the default disposition, since lsblk and findmnt expect a broken pipe to end them.
#include <gtest/gtest.h>

#include <signal.h>

#include "linux/command_runner.hpp"

namespace korvu::linux_io {
namespace {

TEST(ChildSignalsTest, ChildrenOfTheHelperGetTheDefaultBrokenPipeHandling) {
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    auto r = run_native_command({"sh", {"-c", "grep '^SigIgn:' /proc/self/status"}},
                                real_linux_host().now() + std::chrono::seconds(10));
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->wait_status, 0);
    // SigIgn is a hexadecimal mask; SIGPIPE (13) is bit 12.
    const std::string mask = r->stdout_bytes.substr(r->stdout_bytes.find_first_not_of(" \t", 7));
    const unsigned long long bits = std::stoull(mask, nullptr, 16);
    EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u) << r->stdout_bytes;
}

}  // namespace
}  // namespace korvu::linux_io
