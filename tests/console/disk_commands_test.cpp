/*
 * Drives run_main with whole command lines and checks the exit status and both output streams. The
 * simulated host is created and installed inside a child process, before run_main is called, and
 * faults added to it steer the failure cases. Since the host's counters exist only in that child,
 * a test that needs them prints them to standard output. The cases cover listing, the sleep
 * inhibitor and a cancelled clone.
 */
#include <gtest/gtest.h>

#include "console/app.hpp"
#include "console/ctrl_c.hpp"
#include "console/host.hpp"
#include "console/streams.hpp"
#include "support/console_child.hpp"
#include "support/console_hosts.hpp"
#include "support/sim_fixtures.hpp"

namespace korvu::console {
namespace {

using test_support::run_in_child;

// The program's entry against a simulated host with file-backed disks, run in a child process.
class DiskCommands : public ::testing::Test {
protected:
    void SetUp() override { description = test_support::usual_host(dir); }
    test_support::RunResult run(const Args& args, const std::string& input = {}) {
        return run_in_child(
            [&] {
                sim::SimHost host(description);
                // The host is a local object and is installed by address, so it must outlive
                // run_main; the pointer is reset before the object goes out of scope.
                set_program_host(&host);
                int status = run_main(args);
                set_program_host(nullptr);
                return status;
            },
            input);
    }
    test_support::TempDir dir;
    sim::HostDescription description;
};

// The literal is split before "5 Gbps" because a hex escape takes in all hex digits that follow
// it: unsplit, "\xA5" and the 5 would be read as one escape that is too large for a byte.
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
    // Plain list leaves out the internal disk, while the two options give the same view, with the
    // system disk first.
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
    // Removes the USB disk, the one entry that plain list showed. An empty view is a message on
    // standard output with status 0, unlike the failed inventory in the next test, which gives
    // status 1 and no output.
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
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

// The runner takes the sleep inhibitor before anything else: its failure stops the command with the wrapped cause,
// and the block-size check comes only after it was acquired (and is released again).
TEST(DiskCommandRunner, SleepInhibitorBeforeTheBlockSizeCheck) {
    test_support::TempDir dir;
    auto description = test_support::console_host(dir);
    description.disks[1].offline = true;
    // A block size of 3 MiB is not among the accepted sizes, so the command fails in both cases
    // and the error text tells which check was reached first.
    const Args clone = {"clone-disks", "\\\\.\\PhysicalDrive2", "\\\\.\\PhysicalDrive1", "--confirm-source",
                        "\\\\.\\PhysicalDrive2", "--confirm-destination", "\\\\.\\PhysicalDrive1", "--block-mib", "3"};
    struct Case {
        bool fail_inhibitor;
        std::string error;
        std::string calls;
    };
    // A failed request is not followed by a release, hence one call. The other case makes two, one
    // to acquire and one to release, and holds nothing at the end.
    const Case cases[] = {
        {true, "Error: could not prevent system sleep during transfer: ", "calls=1 held=0"},
        {false, "Error: block size must be 1, 2, 4, 8, or 16 MiB\n", "calls=2 held=0"},
    };
    for (const auto& c : cases) {
        auto r = test_support::run_in_child(
            [&] {
                sim::SimHost host(description);
                // Zero is what SetThreadExecutionState returns on failure.
                if (c.fail_inhibitor) host.add_fault(sim::SimFault{.op = sim::SimOp::set_thread_execution_state, .status = 0});
                set_program_host(&host);
                // The status is kept while the counters are printed, because they have to be read
                // after the command has finished but before the host is destroyed.
                int status = run_main(clone);
                (void)standard_output().write(fmt::format("\ncalls={} held={}\n",
                                                          host.calls(sim::SimOp::set_thread_execution_state),
                                                          host.counters().execution_requests));
                (void)standard_output().flush();
                return status;
            },
            "y\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(c.calls), std::string::npos) << r.out;
    }
}

// One Ctrl+C during a clone from the command line: the engine takes it up and the command fails with status 1.
TEST(DiskCommandRunner, CtrlCDuringAClone) {
    test_support::TempDir dir;
    auto description = test_support::console_host(dir);
    description.disks[1].offline = true;
    auto r = test_support::run_in_child(
        [&] {
            // The hook fires once, ahead of the second write, so cancellation arrives when the
            // copy has already begun. It looks the flag up at that moment, not when the fault is
            // built, which is before run_main has been called.
            sim::SimHost host(description);
            host.add_fault(sim::SimFault{.op = sim::SimOp::write_file, .nth = 2, .times = 1,
                                         .before = [](sim::HostDescription&) { installed_cancel_flag()->set(); }});
            set_program_host(&host);
            return run_main({"clone-disks", "\\\\.\\PhysicalDrive2", "\\\\.\\PhysicalDrive1", "--confirm-source",
                             "\\\\.\\PhysicalDrive2", "--confirm-destination", "\\\\.\\PhysicalDrive1", "--block-mib", "1"});
        },
        "y\n");
    EXPECT_EQ(r.status, 1) << r.err;
    // With a write already made, the error must say that the destination is incomplete as well as
    // name the cancellation.
    EXPECT_NE(r.err.find("\nError: destination is incomplete; "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("image operation cancelled\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Clone completed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvu::console
