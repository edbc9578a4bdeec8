/*
 * Compares a scripted run's captured output with stored transcripts, or overwrites them when an
 * environment variable is set. The exit status is checked in both modes.
 */
#include "support/console_golden.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace korvu::test_support {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(KORVU_SOURCE_DIR) / "tests/support/console_menu";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

void check_session_transcript(const Session& session, const RunResult& run,
                              std::string (*normalize)(const std::string&)) {
    EXPECT_EQ(run.status, session.status) << session.name << "\n" << run.err;
    // Normalized before the mode is chosen, so the stored file and the later comparison use the
    // same form.
    const std::string err = normalize ? normalize(run.err) : run.err;
    const fs::path out_file = kGolden / (session.name + ".out"), err_file = kGolden / (session.name + ".err");
    if (std::getenv("KORVU_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(out_file, std::ios::binary) << run.out;
        std::ofstream(err_file, std::ios::binary) << err;
        return;
    }
    // ASSERT_TRUE returns from this function, so a missing transcript gives one clear message
    // instead of a long text difference.
    ASSERT_TRUE(fs::exists(out_file)) << "missing transcript " << out_file;
    EXPECT_EQ(run.out, read_file(out_file)) << session.name;
    EXPECT_EQ(err, read_file(err_file)) << session.name;
}

}  // namespace korvu::test_support
