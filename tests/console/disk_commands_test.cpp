#include <gtest/gtest.h>

#include "console/app.hpp"
#include "console/host.hpp"
#include "support/console_child.hpp"
#include "support/sim_fixtures.hpp"

namespace korvu::console {
namespace {

using testing::run_in_child;

// The program's entry against a simulated host with file-backed disks, run in a child process.
class DiskCommands : public ::testing::Test {
protected:
    void SetUp() override { description = simtest::usual_host(dir); }
    testing::RunResult run(const Args& args, const std::string& input = {}) {
        return run_in_child(
            [&] {
                sim::SimHost host(description);
                set_program_host(&host);
                int status = run_main(args);
                set_program_host(nullptr);
                return status;
            },
            input);
    }
    simtest::TempDir dir;
    sim::HostDescription description;
};

const std::string kUsbLine =
    "\\\\.\\PhysicalDrive1 | 8388608 B | Sim USB Disk usb1 | verified USB external | USB \xC2\xB7 \xE2\x89\xA5"
    "5 Gbps \xC2\xB7 UAS | eligible under policy; operation still runs native identity/exclusive/capacity preflight\n";
const std::string kSystemLine =
    "\\\\.\\PhysicalDrive0 | 16777216 B | Sim NVMe SSD | internal | NVMe | protected: system/boot/swap disk\n";

TEST_F(DiskCommands, ListViews) {
    struct Case {
        Args args;
        std::string out;
    };
    const Case cases[] = {
        {{"list"}, kUsbLine},
        {{"list", "--show-all"}, kSystemLine + kUsbLine},
        {{"list", "--include-internal"}, kSystemLine + kUsbLine},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
    }
    description.disks.pop_back();
    auto none = run({"list"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No disks match this inventory view.\n");
}

TEST_F(DiskCommands, ListInventoryFailure) {
    auto r = run_in_child([&] {
        sim::SimHost host(description);
        host.add_fault(sim::SimFault{.op = sim::SimOp::wbem_connect_server, .status = 0x80041003u});
        set_program_host(&host);
        return run_main({"list"});
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace korvu::console
