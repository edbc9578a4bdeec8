#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "console/app.hpp"
#include "console/host.hpp"
#include "support/console_child.hpp"
#include "support/console_hosts.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(KORVU_SOURCE_DIR) / "tests/support/console_menu";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Session {
    std::string name;
    std::string input;
    int status;
};

// Menu sessions against the simulated machine, golden transcripts as for the file-only sessions
// (KORVU_UPDATE_GOLDEN=1 rewrites them).
class MenuDiskSessions : public ::testing::Test {
protected:
    void SetUp() override { description = testing::console_host(dir); }
    void run_sessions(const std::vector<Session>& sessions) {
        const bool update = std::getenv("KORVU_UPDATE_GOLDEN") != nullptr;
        for (const auto& s : sessions) {
            auto r = testing::run_in_child(
                [&] {
                    if (::chdir(dir.path().c_str()) != 0) return 126;
                    sim::SimHost host(description);
                    set_program_host(&host);
                    return run_main({});
                },
                s.input);
            EXPECT_EQ(r.status, s.status) << s.name << "\n" << r.err;
            const fs::path out = kGolden / (s.name + ".out"), err = kGolden / (s.name + ".err");
            if (update) {
                std::ofstream(out, std::ios::binary) << r.out;
                std::ofstream(err, std::ios::binary) << r.err;
                continue;
            }
            ASSERT_TRUE(fs::exists(out)) << "missing transcript " << out;
            EXPECT_EQ(r.out, read_file(out)) << s.name;
            EXPECT_EQ(r.err, read_file(err)) << s.name;
        }
    }
    simtest::TempDir dir;
    sim::HostDescription description;
};

TEST_F(MenuDiskSessions, InspectDisks) {
    run_sessions({
        {"disk_inspect_choose_eligible", "5\n2\n0\n", 0},
        {"disk_inspect_protected_refused", "5\n1\n4\n00\n5\n+\nx\n\na\nq\n0\n", 0},
        {"disk_inspect_cancel_zero", "5\n0\n0\n", 0},
        {"disk_inspect_end_of_input", "5\n", 0},
    });
}

}  // namespace
}  // namespace korvu::console
