// The example description of docs/simulated-host.md, loaded as the program loads it.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/sim/process_host.hpp"
#include "platform/sim/sim_description.hpp"
#include "platform/sim/sim_host.hpp"
#include "storage/windows_storage.hpp"
#include "storage/windows_usb_connection.hpp"
#include "support/sim_fixtures.hpp"

namespace korvu::storage {
namespace {

// Cuts the first json block out of the document, so the tests run on the documented example itself
// and an edit to the document can fail them.
std::string doc_example() {
    std::ifstream in(std::string(KORVU_SOURCE_DIR) + "/docs/simulated-host.md");
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    auto begin = doc.find("```json\n");
    // The opening fence is 8 characters long (three backticks, "json" and a newline). Searching
    // from begin + 8 keeps the closing search from matching the opening backticks.
    auto end = doc.find("```", begin + 8);
    EXPECT_NE(begin, std::string::npos);
    return doc.substr(begin + 8, end - begin - 8);
}

TEST(SimulatedHostExampleTest, UsbDiskNvmeSystemDiskAndPageFile) {
    test_support::TempDir dir;
    auto file = dir.path() / "host.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader opens it.
    std::ofstream(file) << doc_example();
    // The backing files lie beside host.json, and their sizes, 16 MiB and 8 MiB, are the sizes the
    // disk records must report below.
    test_support::make_backing_file(dir, "nvme.img", 16 << 20);
    test_support::make_backing_file(dir, "usb1.img", 8 << 20);
    auto desc = sim::load_host_description(file);
    ASSERT_TRUE(desc) << desc.error().message();
    EXPECT_EQ(desc->state_file, file.string() + ".state");
    sim::SimHost host(*desc);

    auto snap = query_windows_storage(host);
    ASSERT_TRUE(snap) << snap.error().message();
    ASSERT_EQ(snap->disks.size(), 2u);
    // Compares the whole record, so a difference in one field is enough to fail. Bus type 17 is
    // NVMe and 7 is USB.
    EXPECT_EQ(snap->disks[0], (DiskRecord{.number = 0, .friendly_name = "Sim NVMe SSD", .serial_number = "NVME-0001",
                                          .bus_type = 17, .size = 16u << 20, .logical_sector_size = 512,
                                          .is_boot = true, .is_system = true, .is_offline = false}));
    EXPECT_EQ(snap->disks[1], (DiskRecord{.number = 1, .friendly_name = "Sim USB Disk", .serial_number = "USB-0001",
                                          .bus_type = 7, .size = 8u << 20, .logical_sector_size = 512,
                                          .is_boot = false, .is_system = false, .is_offline = false}));
    ASSERT_TRUE(snap->partitions);
    EXPECT_EQ(snap->partitions->size(), 3u);
    EXPECT_EQ(snap->page_files, (std::vector<PageFile>{{"C:\\pagefile.sys"}}));
    EXPECT_EQ(snap->executable_path, "C:\\Program Files\\korvu-clone\\korvu-clone.exe");
    EXPECT_EQ(snap->executable_disks, std::vector<std::uint32_t>{0});

    auto usb = probe_usb_connection(host, "\\\\.\\PhysicalDrive1", ConnectionBus::usb);
    ASSERT_TRUE(usb);
    EXPECT_EQ(*usb, (ConnectionInfo{.bus = ConnectionBus::usb, .usb_speed_kbps = 5'000'000,
                                    .usb_speed_is_lower_bound = true, .active_transport = UsbTransport::uas,
                                    .vendor_id = 0x1A2B, .product_id = 0x3C4D}));
    auto nvme = probe_usb_connection(host, "\\\\.\\PhysicalDrive0", ConnectionBus::nvme);
    ASSERT_TRUE(nvme);
    // For a bus other than USB only the bus is filled in; speed, transport and ids must keep their
    // defaults.
    EXPECT_EQ(*nvme, ConnectionInfo{.bus = ConnectionBus::nvme});
    EXPECT_EQ(host.leak_report(), "");
}

// Goes through three settings of the variable: unset, naming a missing file, naming a good
// description. A new host is made after each change, and a bad setting shows up as an error of the
// storage query, not of the host's creation.
TEST(SimulatedHostExampleTest, WithoutADescriptionStorageCallsFailClearly) {
    ::unsetenv("KORVU_SIMULATED_HOST");
    auto host = sim::make_process_win_host();
    auto snap = query_windows_storage(*host);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(),
              "Windows storage API: no Windows host is available; set KORVU_SIMULATED_HOST to a simulated host "
              "description (HRESULT 0x80004001)");

    // Nothing writes missing.json, so the load must fail. setenv copies its value, so the
    // temporary path string may end with the call.
    test_support::TempDir dir;
    ::setenv("KORVU_SIMULATED_HOST", (dir.path() / "missing.json").c_str(), 1);
    host = sim::make_process_win_host();
    snap = query_windows_storage(*host);
    ASSERT_FALSE(snap);
    EXPECT_TRUE(snap.error().message().starts_with(
        "Windows storage API: the simulated host could not be loaded: simulated host description "))
        << snap.error().message();

    auto file = dir.path() / "host.json";
    std::ofstream(file) << doc_example();
    ::setenv("KORVU_SIMULATED_HOST", file.c_str(), 1);
    host = sim::make_process_win_host();
    // No backing files are made in this test, and the query must still list both disks.
    snap = query_windows_storage(*host);
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(snap->disks.size(), 2u);
    ::unsetenv("KORVU_SIMULATED_HOST");
}

}  // namespace
}  // namespace korvu::storage
