#include <gtest/gtest.h>

#include "console/command_line.hpp"
#include "support/console_run.hpp"

namespace korvu::console {
namespace {

using testing::run_program;

struct CliCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

const std::string kUnknown = "Error: Unknown command; use --help\n";

// The built program against its grammar: argument list -> standard output, standard error, exit status.
TEST(CommandLine, GrammarTable) {
    const std::string usage(kUsageText);
    ASSERT_EQ(usage.size(), 1433u);
    const CliCase cases[] = {
        {{"--version"}, "korvu-clone 2.9.2\n", "", 0},
        {{"--help"}, usage, "", 0},
        {{"-h"}, usage, "", 0},
        {{"help"}, usage, "", 0},
        {{"--version", "--help"}, "", kUnknown, 1},
        {{"--help", "--version"}, "", kUnknown, 1},
        {{"list", "--all"}, "", kUnknown, 1},
        {{"list", "--show-all", "--include-internal"}, "", kUnknown, 1},
        {{"benchmark-file"}, "", kUnknown, 1},
        {{"create-image", "in"}, "", kUnknown, 1},
        {{"restore-image-to-disk", "img"}, "", kUnknown, 1},
        {{"\xFF"}, "", kUnknown, 1},
        {{"frobnicate"}, "", kUnknown, 1},
    };
    for (const auto& c : cases) {
        auto r = run_program(c.args);
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    }
}

TEST(CommandLine, LostReportIsAFailure) {
    // Standard output on a full device: the version text never arrives, so the run must not claim success.
    std::string cmd = "\"" + testing::program_path() + "\" --version 2>&1 >/dev/full";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    int status = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(std::string(buf, n), "Error: No space left on device (os error 28)\n");
}

}  // namespace
}  // namespace korvu::console
