#include "linux/command_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "linux/linux_fixtures.hpp"

namespace korvu::linux_io {
namespace {

using namespace std::chrono_literals;
using test_support::write_script;

class CommandRunner : public ::testing::Test {
protected:
    CommandRunner() : bin_("korvu-bin") {
        host_.search_path = std::vector<std::filesystem::path>{bin_.path(), "/usr/bin", "/bin"};
    }
    void program(const std::string& name, const std::string& body) { write_script(bin_ / name, body); }
    Result<NativeCommandOutput> run(const std::string& name, std::chrono::nanoseconds budget = 10s,
                                    std::vector<std::string> args = {}) {
        return run_native_command({name, std::move(args)}, host_.now() + budget, host_);
    }
    test_support::TempDir bin_;
    LinuxHost host_;
};

TEST_F(CommandRunner, ReturnsStatusAndBothStreamsRaw) {
    program("both", "printf 'out\\000put'; printf 'err' >&2; exit 3");
    auto r = run("both");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(WIFEXITED(r->wait_status));
    EXPECT_EQ(WEXITSTATUS(r->wait_status), 3);
    EXPECT_EQ(r->stdout_bytes, std::string("out\0put", 7));
    EXPECT_EQ(r->stderr_bytes, "err");
}

TEST_F(CommandRunner, PassesArgumentsAndFailsQuietlyWithoutOutput) {
    program("args", "[ \"$1\" = '--json' ] && [ \"$2\" = 'a b' ] && exit 1; exit 9");
    auto r = run("args", 10s, {"--json", "a b"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(WEXITSTATUS(r->wait_status), 1);
    EXPECT_TRUE(r->stdout_bytes.empty());
    EXPECT_TRUE(r->stderr_bytes.empty());
}

TEST_F(CommandRunner, MissingProgramFailsAtOnceWithoutThreads) {
    std::size_t before = test_support::thread_count();
    auto r = run("no-such-inventory-tool");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::not_found);
    EXPECT_EQ(test_support::thread_count(), before);
}

TEST(ProgramLookup, OnlyAbsoluteDirectoriesOfPathAreSearched) {
    test_support::TempDir dir("korvu-path");
    test_support::write_script(dir / "korvu-fake-tool", "exit 0");
    const char* saved = std::getenv("PATH");
    std::string old = saved ? saved : "";
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ::setenv("PATH", ("::.:" + old).c_str(), 1);
    auto relative = find_program("korvu-fake-tool");
    ::setenv("PATH", (dir.path().string() + ":" + old).c_str(), 1);
    auto absolute = find_program("korvu-fake-tool");
    ::setenv("PATH", old.c_str(), 1);
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().kind(), ErrorKind::not_found);
    ASSERT_TRUE(absolute);
    EXPECT_EQ(*absolute, (dir / "korvu-fake-tool").string());
}

TEST_F(CommandRunner, HangingCommandIsKilledAtTheDeadlineAndReaped) {
    program("hang", "exec sleep 60");
    std::size_t before = test_support::thread_count();
    ManualClock clock;  // the runner's sleeps advance it, so the budget is exact
    host_.clock = &clock;
    auto started = std::chrono::steady_clock::now();
    auto r = run("hang", 300ms);
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
    EXPECT_EQ(r.error().message(), "native inventory command exceeded 300ms");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left, not even a zombie
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(test_support::thread_count(), before);
}

TEST_F(CommandRunner, DeadlineInThePastStillStartsAndReportsZero) {
    auto marker = bin_ / "ran";
    program("quick", "touch " + marker.string() + "; sleep 5");
    auto r = run_native_command({"quick", {}}, host_.now() - 1s, host_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
    EXPECT_EQ(r.error().message(), "native inventory command exceeded 0ns");
}

struct CapCase {
    const char* name;
    std::string body;
    bool ok;
};

class OutputCap : public CommandRunner, public ::testing::WithParamInterface<CapCase> {};

TEST_P(OutputCap, EachStreamIsCappedAtFourMebibytes) {
    program("flood", GetParam().body);
    std::size_t before = test_support::thread_count();
    auto r = run("flood", 60s);
    if (GetParam().ok) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->wait_status, 0);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(r.error().message(), "native inventory command output exceeded 4194304 bytes");
    }
    EXPECT_EQ(test_support::thread_count(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, OutputCap,
    ::testing::Values(CapCase{"exact_stdout", "head -c 4194304 /dev/zero", true},
                      CapCase{"one_more_stdout", "head -c 4194305 /dev/zero", false},
                      CapCase{"one_more_stderr", "head -c 4194305 /dev/zero >&2", false},
                      CapCase{"three_each", "head -c 3145728 /dev/zero; head -c 3145728 /dev/zero >&2", true},
                      CapCase{"endless_flood_then_success", "yes; exit 0", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CappedReader, StopsAfterTheCapAndClosesThePipe) {
    struct Case {
        std::size_t written, cap, kept;
        bool over;
    };
    for (Case c : {Case{0, 10, 0, false}, Case{10, 10, 10, false}, Case{11, 10, 10, true}, Case{40000, 16384, 16384, true},
                   Case{40000, 0, 0, true}}) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        struct stat pipe_end {};
        ASSERT_EQ(::fstat(p[0], &pipe_end), 0);
        std::jthread writer([&] {
            std::string bytes(c.written, 'x');
            std::size_t off = 0;
            while (off < bytes.size()) {
                ssize_t n = ::write(p[1], bytes.data() + off, bytes.size() - off);
                if (n <= 0) break;  // the reader may close early
                off += static_cast<std::size_t>(n);
            }
            ::close(p[1]);
        });
        ::signal(SIGPIPE, SIG_IGN);
        auto r = read_capped_output(p[0], c.cap);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->bytes.size(), c.kept) << c.written << "/" << c.cap;
        EXPECT_EQ(r->over_cap, c.over) << c.written << "/" << c.cap;
        // Closed by the reader: the number is free, or already reused for something else.
        struct stat now {};
        EXPECT_TRUE(::fstat(p[0], &now) != 0 || now.st_ino != pipe_end.st_ino || now.st_dev != pipe_end.st_dev);
    }
}

TEST(DurationText, WrittenInTheLargestFittingUnit) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    for (Case c : {Case{9'998'712'003ns, "9.998712003s"}, Case{10s, "10s"}, Case{250ms, "250ms"},
                   Case{1'500'000ns, "1.5ms"}, Case{1500ns, "1.5µs"}, Case{999ns, "999ns"}, Case{0ns, "0ns"},
                   Case{-5ns, "0ns"}, Case{1'000'000'001ns, "1.000000001s"}}) {
        EXPECT_EQ(format_duration(c.d), c.text);
    }
}

}  // namespace
}  // namespace korvu::linux_io
