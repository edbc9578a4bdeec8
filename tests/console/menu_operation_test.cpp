#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "console/app.hpp"
#include "console/ctrl_c.hpp"
#include "console/host.hpp"
#include "support/console_child.hpp"
#include "support/console_hosts.hpp"

namespace korvu::console {
namespace {

// Clone disk 1 onto the slow disk 2 from the menu, answering the slow-USB and Proceed questions with yes.
const std::string kMenuClone = "1\n2\n2\n\n\ny\ny\n";

class MenuOperationRunner : public ::testing::Test {
protected:
    void SetUp() override {
        description = test_support::console_host(dir);
        description.disks[2].offline = true;
    }
    test_support::TempDir dir;
    sim::HostDescription description;
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A Ctrl+C during the copy is taken up once by the engine: that operation fails, the menu goes on, and the next
// operation runs to completion.
TEST_F(MenuOperationRunner, CtrlCDuringACopyFailsOnlyThatOperation) {
    auto r = test_support::run_in_child(
        [&] {
            sim::SimHost host(description);
            host.add_fault(sim::SimFault{.op = sim::SimOp::write_file, .nth = 1, .times = 1,
                                         .before = [](sim::HostDescription&) { installed_cancel_flag()->set(); }});
            set_program_host(&host);
            return run_main({});
        },
        kMenuClone + kMenuClone + "0\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "Operation failed; destination state may be incomplete: "), 1u) << r.out;
    EXPECT_NE(r.out.find("image operation cancelled"), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "Operation completed.\n"), 1u) << r.out;
    EXPECT_LT(r.out.find("Operation failed"), r.out.find("Operation completed."));
    EXPECT_EQ(count(r.err, "Clone completed: 8388608 bytes copied; complete=true"), 1u) << r.err;
}

// Standard error failing: the operation runs, and its failure line names the print failure.
TEST_F(MenuOperationRunner, PrintFailureIsTheOutcome) {
    auto r = test_support::run_in_child(
        [&] {
            int full = ::open("/dev/full", O_WRONLY);
            ::dup2(full, STDERR_FILENO);
            sim::SimHost host(description);
            set_program_host(&host);
            return run_main({});
        },
        kMenuClone + "0\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Proceed? [y/N] (q to cancel): Operation failed; destination state may be incomplete: No "
                         "space left on device (os error 28)\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace korvu::console
