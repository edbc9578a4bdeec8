#include <gtest/gtest.h>

#include "console/command_line.hpp"
#include "support/console_run.hpp"

namespace korvu::console {
namespace {

using test_support::run_program;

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
        // Option errors of every command, found before anything is opened.
        {{"create-image", "a", "b"}, "", "Error: --format is required (raw, gzip, zstd, or lz4)\n", 1},
        {{"create-image", "a", "b", "--format", "zstandard"}, "", "Error: format must be raw, gzip, zstd, or lz4\n", 1},
        {{"create-image", "a", "b", "--format", "raw", "--level", "3"}, "", "Error: unknown create-image option: --level\n",
         1},
        {{"restore-image", "a", "b", "--skip-verification", "--allow-unverified"}, "",
         "Error: --allow-unverified may be specified only once\n", 1},
        {{"restore-image", "a", "b", "--block-mib", "-4"}, "", "Error: block size must be an unsigned integer\n", 1},
        {{"benchmark-file", "a", "--passes", "1", "--passes", "2"}, "", "Error: --passes may be specified only once\n", 1},
        {{"benchmark-file", "a", "--block-mib", "32"}, "", "Error: block size must be 1, 2, 4, 8, or 16 MiB\n", 1},
        {{"browse-image", "a", "--partition", "0"}, "", "Error: --partition requires a positive partition number\n", 1},
        {{"browse-image", "a", "--path", "/"}, "", "Error: --path requires --partition\n", 1},
        {{"clone-disks", "A", "B", "--confirm-source", "a"}, "",
         "Error: --confirm-source must repeat the exact positional device path\n", 1},
        {{"clone-disks", "A", "B", "--confirm-source", "A"}, "",
         "Error: --confirm-destination must repeat the exact positional device path\n", 1},
        {{"clone-disks", "A", "B", "--repair-gpt", "--repair-gpt"}, "", "Error: choose only one GPT repair option\n", 1},
        {{"clone-disks", "A", "B", "--format", "raw"}, "", "Error: unknown physical-device option: --format\n", 1},
        {{"clone-disks", "A", "B", "--source-usb-transport", "AUTO"}, "", "Error: USB transport requires auto or bulk\n",
         1},
        {{"create-disk-image", "A", "o", "--repair-gpt"}, "", "Error: unknown physical-device option: --repair-gpt\n", 1},
        {{"create-disk-image", "A", "o", "--confirm-source", "A", "--format"}, "", "Error: missing --format value\n", 1},
        {{"restore-image-to-disk", "i", "D", "--source-usb-transport", "auto"}, "",
         "Error: USB transport option does not apply to this endpoint\n", 1},
        {{"restore-image-to-disk", "i", "D", "--confirm-destination"}, "", "Error: missing --confirm-destination path\n",
         1},
        // Without a simulated host every Windows storage call fails with the host layer's reason.
        {{"list"}, "",
         "Error: Windows storage API: no Windows host is available; set KORVU_SIMULATED_HOST to a simulated host "
         "description (HRESULT 0x80004001)\n",
         1},
    };
    for (const auto& c : cases) {
        auto r = run_program(c.args, {.env = {"KORVU_SIMULATED_HOST="}});
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    }
}

TEST(CommandLine, LostReportIsAFailure) {
    // Standard output on a full device: the version text never arrives, so the run must not claim success.
    std::string cmd = "\"" + test_support::program_path() + "\" --version 2>&1 >/dev/full";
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
