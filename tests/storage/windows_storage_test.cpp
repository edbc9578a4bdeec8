/*
 * Runs query_windows_storage against a simulated host and checks what a snapshot holds and which
 * failures it survives. The disk query and the executable's path are essential, and an error in
 * either fails the snapshot. Partitions, page files and the executable's disks are optional, and a
 * failure there leaves just that member empty. Tests shape the answers with modify() and make
 * single calls fail with add_fault(), both before the query runs. Time comes from the host's
 * virtual clock, so timeouts take no real waiting.
 */
#include "storage/windows_storage.hpp"

#include <gtest/gtest.h>

#include "platform/sim/sim_host.hpp"
#include "support/sim_fixtures.hpp"

namespace korvu::storage {
namespace {

using namespace platform;
using sim::HostDescription;
using sim::SimFault;
using sim::SimHost;
using sim::SimOp;

// Keeps one host per test and expects its leak report to be empty at the end, so error paths are
// checked for clean-up as well as successful ones.
class WindowsStorageTest : public ::testing::Test {
protected:
    void SetUp() override { fresh_host(); }
    void TearDown() override { EXPECT_EQ(host_->leak_report(), ""); }
    // A new usual host for the next case of a table; the one it replaces must not leak either.
    void fresh_host() {
        // There is no host yet when SetUp makes the first one.
        if (host_) {
            EXPECT_EQ(host_->leak_report(), "");
        }
        host_ = std::make_unique<SimHost>(test_support::usual_host(dir_));
    }
    // Swaps in a host of the test's own without looking at the old one, so a loop that uses it has
    // to check for leaks itself.
    void reset(HostDescription d) { host_ = std::make_unique<SimHost>(std::move(d)); }

    // Declared first so that it is destroyed last, after the host that uses its files.
    test_support::TempDir dir_;
    std::unique_ptr<SimHost> host_;
};

TEST_F(WindowsStorageTest, SnapshotHoldsDisksPartitionsPageFilesAndTheExecutable) {
    auto snap = query_windows_storage(*host_);
    ASSERT_TRUE(snap) << snap.error().message();
    ASSERT_EQ(snap->disks.size(), 2u);
    const DiskRecord& nvme = snap->disks[0];
    EXPECT_EQ(nvme.number, 0u);
    EXPECT_EQ(nvme.friendly_name, "Sim NVMe SSD");
    EXPECT_EQ(nvme.serial_number, "NVME-0001");
    EXPECT_EQ(nvme.bus_type, 17);
    EXPECT_EQ(nvme.size, 16u << 20);
    EXPECT_EQ(nvme.logical_sector_size, 512u);
    EXPECT_EQ(nvme.is_boot, true);
    EXPECT_EQ(nvme.is_system, true);
    EXPECT_EQ(nvme.is_offline, false);
    EXPECT_EQ(snap->disks[1].bus_type, 7);
    ASSERT_TRUE(snap->partitions);
    ASSERT_EQ(snap->partitions->size(), 3u);
    // Partitions come in disk order: the first two belong to the NVMe disk and the third to the
    // USB disk.
    EXPECT_EQ((*snap->partitions)[1].access_paths->at(0), "C:\\");
    EXPECT_EQ((*snap->partitions)[2].disk_number, 1u);
    ASSERT_TRUE(snap->page_files);
    EXPECT_EQ(*snap->page_files, std::vector<PageFile>{{"C:\\pagefile.sys"}});
    EXPECT_EQ(snap->executable_path, "C:\\Program Files\\korvu-clone\\korvu-clone.exe");
    EXPECT_EQ(snap->executable_disks, std::vector<std::uint32_t>{0});
    // Zero means that each COM initialization of the query was matched by an uninitialization.
    EXPECT_EQ(host_->counters().com_balance, 0);
}

// Probes both sides of the limit. Each unanswered call waits 250 ms, so 39 timeouts take 9,750 ms
// and the 40th call still delivers, while 40 timeouts reach 10,000 ms and end the query.
TEST_F(WindowsStorageTest, QueryTimesOutAfterTenSecondsOfVirtualTimeAndNotSooner) {
    struct Case {
        std::uint64_t timeouts;  // 0: the provider never answers
        bool succeeds;
    };
    for (Case c : {Case{39, true}, Case{0, false}}) {
        SCOPED_TRACE(c.timeouts);
        fresh_host();
        // The class filter confines the timeouts to the disk query, so the measured wait belongs
        // to it alone.
        host_->add_fault(SimFault{.op = SimOp::wbem_enum_next, .times = c.timeouts, .wmi_class = "msft_disk",
                                  .status = static_cast<std::uint32_t>(wbem_s_timedout)});
        auto start = host_->clock().monotonic();
        auto snap = query_windows_storage(*host_);
        auto waited = host_->clock().monotonic() - start;
        if (c.succeeds) {
            ASSERT_TRUE(snap) << snap.error().message();
            EXPECT_EQ(waited, std::chrono::milliseconds(9750));
        } else {
            ASSERT_FALSE(snap);
            EXPECT_EQ(snap.error().kind(), ErrorKind::timed_out);
            EXPECT_EQ(snap.error().message(), "Windows storage query timed out");
            EXPECT_EQ(waited, std::chrono::seconds(10));
            // 40 calls of 250 ms fill the ten seconds exactly; a 41st would mean waiting past the
            // limit.
            EXPECT_EQ(host_->calls(SimOp::wbem_enum_next), 40u);
        }
        EXPECT_EQ(host_->leak_report(), "");
    }
}

// Record 4096 is still accepted. One more fails the snapshot instead of cutting the list short, as
// a shortened list would hide disks.
TEST_F(WindowsStorageTest, AtMost4096RecordsPerQuery) {
    for (std::size_t count : {std::size_t{4096}, std::size_t{4097}}) {
        SCOPED_TRACE(count);
        HostDescription d;
        for (std::size_t i = 0; i < count; ++i) {
            // The disks need an id, a number and a size but no backing file, since the query does
            // not read their contents.
            d.disks.push_back(sim::SimDisk{.id = std::to_string(i), .number = static_cast<std::uint32_t>(i),
                                           .size = 1 << 20});
        }
        reset(std::move(d));
        auto snap = query_windows_storage(*host_);
        if (count == 4096) {
            ASSERT_TRUE(snap) << snap.error().message();
            EXPECT_EQ(snap->disks.size(), 4096u);
        } else {
            ASSERT_FALSE(snap);
            EXPECT_EQ(snap.error().kind(), ErrorKind::invalid_data);
            EXPECT_EQ(snap.error().message(), "Too many Windows storage records");
        }
        // The next reset() drops this host unchecked, so the check belongs inside the loop.
        EXPECT_EQ(host_->leak_report(), "");
    }
}

TEST_F(WindowsStorageTest, OnlyTheDiskQueryIsEssential) {
    // A disk without "Number" fails the snapshot.
    host_->modify([](HostDescription& d) { d.disks[1].wmi["Number"] = Variant::null(); });
    auto snap = query_windows_storage(*host_);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(snap.error().message(), "Windows storage record: required property \"Number\" is missing");
    EXPECT_EQ(host_->leak_report(), "");

    // A partition without "DiskNumber" drops only the partition list; null access paths keep the partition.
    fresh_host();
    // Null access paths are a permitted value: the partition stays in the list with its paths
    // marked as unknown.
    host_->modify([](HostDescription& d) {
        d.disks[0].partitions[0].wmi["AccessPaths"] = Variant::null();
    });
    snap = query_windows_storage(*host_);
    ASSERT_TRUE(snap);
    ASSERT_TRUE(snap->partitions);
    EXPECT_FALSE((*snap->partitions)[0].access_paths);
    // Comes on top of the change above, on the same host. One partition without a disk number
    // discards the complete list, because a list with a gap could pass for a full one.
    host_->modify([](HostDescription& d) { d.disks[1].partitions[0].wmi["DiskNumber"] = Variant::null(); });
    snap = query_windows_storage(*host_);
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->partitions);
    EXPECT_EQ(snap->disks.size(), 2u);
    EXPECT_TRUE(snap->page_files);
}

// An empty list states that there are no page files, while an absent one states that nobody knows.
// The disk inventory depends on the difference, as it holds every disk back in the second case.
TEST_F(WindowsStorageTest, EmptyAndFailedPageFileListsDiffer) {
    host_->modify([](HostDescription& d) { d.page_files = std::vector<std::string>{}; });
    auto snap = query_windows_storage(*host_);
    ASSERT_TRUE(snap);
    ASSERT_TRUE(snap->page_files);
    EXPECT_TRUE(snap->page_files->empty());

    // Clearing the optional makes the simulated page-file query fail, unlike the empty vector
    // above.
    host_->modify([](HostDescription& d) { d.page_files.reset(); });
    snap = query_windows_storage(*host_);
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->page_files);

    // A failed connection to the second namespace also only drops the page files.
    host_->modify([](HostDescription& d) { d.page_files = std::vector<std::string>{"D:\\pagefile.sys"}; });
    // The path limits the fault to ROOT\CIMV2, so the connection used for disks and partitions
    // still works. The page files were given a value again just before, so their absence can come
    // only from this fault.
    host_->add_fault(SimFault{.op = SimOp::wbem_connect_server, .path = "ROOT\\CIMV2",
                              .status = static_cast<std::uint32_t>(wbem_e_access_denied)});
    snap = query_windows_storage(*host_);
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->page_files);
    EXPECT_TRUE(snap->partitions);
}

TEST_F(WindowsStorageTest, ThreadInAnotherApartmentStillGetsASnapshotAndKeepsCom) {
    // The thread already belongs to a single-threaded apartment before the query starts. COM
    // refuses to change the model of such a thread, and the query has to carry on regardless.
    ASSERT_EQ(host_->co_initialize_ex(coinit_apartmentthreaded), s_ok);
    auto snap = query_windows_storage(*host_);
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(snap->disks.size(), 2u);
    // The one remaining initialization is the test's own. A refused initialization must not be
    // paired with an uninitialization, or the caller would lose COM and the balance would be 0.
    EXPECT_EQ(host_->counters().com_balance, 1);
    // Ends the test's own initialization so that nothing is left open at TearDown.
    host_->co_uninitialize();
}

// Breaks one call at a time, from COM start-up to fetching records, and checks both the error kind
// and the exact text.
TEST_F(WindowsStorageTest, FailedCallsMapTheirCodeToAKind) {
    struct Case {
        SimOp op;
        std::uint32_t code;
        ErrorKind kind;
        const char* message;
    };
    // Different codes can share a kind: 0x80070005 and 0x80041003 are both permission_denied,
    // 0x8001011F and 0x800705B4 both timed_out. A code without a known text still appears as a
    // number, so it can be looked up.
    const Case cases[] = {
        {SimOp::co_initialize_ex, 0x8001011F, ErrorKind::timed_out,
         "Windows storage API: This operation returned because the timeout period expired (HRESULT 0x8001011F)"},
        {SimOp::co_initialize_security, 0x800705B4, ErrorKind::timed_out,
         "Windows storage API: This operation returned because the timeout period expired (HRESULT 0x800705B4)"},
        {SimOp::wbem_connect_server, 0x80041003, ErrorKind::permission_denied,
         "Windows storage API: unknown error (HRESULT 0x80041003)"},
        {SimOp::co_create_instance, 0x80070005, ErrorKind::permission_denied,
         "Windows storage API: Access is denied (HRESULT 0x80070005)"},
        {SimOp::co_set_proxy_blanket, 0x80004005, ErrorKind::other,
         "Windows storage API: Unspecified error (HRESULT 0x80004005)"},
        {SimOp::wbem_exec_query, 0x80041001, ErrorKind::other, "Windows storage API: unknown error (HRESULT 0x80041001)"},
        {SimOp::wbem_enum_next, 0x80041003, ErrorKind::permission_denied,
         "Windows storage API: unknown error (HRESULT 0x80041003)"},
        // Success without an object.
        {SimOp::wbem_exec_query, 0, ErrorKind::other,
         "Windows storage API: The operation completed successfully (HRESULT 0x00000000)"},
        {SimOp::co_create_instance, 0, ErrorKind::other,
         "Windows storage API: The operation completed successfully (HRESULT 0x00000000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fault belongs to its host, so a new host keeps one row's fault out of the next.
        fresh_host();
        host_->add_fault(SimFault{.op = c.op, .status = c.code});
        auto snap = query_windows_storage(*host_);
        ASSERT_FALSE(snap);
        EXPECT_EQ(snap.error().kind(), c.kind);
        EXPECT_EQ(snap.error().message(), c.message);
        EXPECT_EQ(host_->leak_report(), "");
    }
    // Security set earlier in the process is accepted.
    fresh_host();
    // COM security can be set only once per process, so a host application may well have done it
    // first. This one code must not fail the query.
    host_->add_fault(SimFault{.op = SimOp::co_initialize_security, .status = static_cast<std::uint32_t>(rpc_e_too_late)});
    EXPECT_TRUE(query_windows_storage(*host_));
}

TEST_F(WindowsStorageTest, NullObjectAndUndecodableValuesFailTheDiskQuery) {
    // The call reports success but hands over no record. That has to become an error instead of a
    // null access or a silently missing disk.
    host_->add_fault(SimFault{.op = SimOp::wbem_enum_next, .wmi_class = "msft_disk", .null_object = true});
    auto snap = query_windows_storage(*host_);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().kind(), ErrorKind::other);
    EXPECT_EQ(snap.error().message(), "Windows storage API: missing WMI record");
    EXPECT_EQ(host_->leak_report(), "");

    struct Case {
        const char* property;
        Variant value;
        // The text after the common "Windows storage record: " prefix.
        const char* error;  // nullptr: decodes
    };
    // 64-bit sizes arrive as text: 18446744073709551615 is the largest value that fits, and one
    // more is refused. A 16-bit value ends at 65535, so 70000 and -1 both fail. Number is a 32-bit
    // value passed as a signed integer, so there -1 is a valid bit pattern. An empty value counts
    // as absent, not as a wrong type.
    const Case cases[] = {
        {"Size", Variant::bstr(u"12x"), "property \"Size\" is not an unsigned 64-bit integer"},
        {"Size", Variant::bstr(u"18446744073709551616"), "property \"Size\" is not an unsigned 64-bit integer"},
        {"Size", Variant::bstr(u"18446744073709551615"), nullptr},
        {"Size", Variant::bstr(u""), nullptr},
        {"BusType", Variant::i4(70000), "property \"BusType\" is not an unsigned 16-bit integer"},
        {"BusType", Variant::i4(-1), "property \"BusType\" is not an unsigned 16-bit integer"},
        {"Number", Variant::i4(-1), nullptr},  // uint32 4294967295 handed over as a 32-bit integer
        {"IsBoot", Variant::i4(1), "property \"IsBoot\" is not a boolean"},
        {"SerialNumber", Variant::i4(5), "property \"SerialNumber\" is not a text"},
        {"FriendlyName", Variant{.vt = vt_empty}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        fresh_host();
        // Replaces one property of the first disk and leaves the rest of its record intact, so an
        // error can be traced to that property.
        host_->modify([&](HostDescription& d) { d.disks[0].wmi[c.property] = c.value; });
        snap = query_windows_storage(*host_);
        if (c.error) {
            ASSERT_FALSE(snap);
            EXPECT_EQ(snap.error().message(), std::string("Windows storage record: ") + c.error);
        } else {
            EXPECT_TRUE(snap) << snap.error().message();
        }
        EXPECT_EQ(host_->leak_report(), "");
    }
    fresh_host();
    // The table shows that -1 decodes; this shows to what. The same 32 bits read without a sign
    // give 4294967295.
    host_->modify([&](HostDescription& d) { d.disks[0].wmi["Number"] = Variant::i4(-1); });
    snap = query_windows_storage(*host_);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->disks[0].number, 4294967295u);
    EXPECT_FALSE(snap->disks[0].size == std::nullopt);
}

// Without the path nobody can tell where the program runs from, so the snapshot fails as a whole.
// The system error passes through with its own code, 122, and without the storage prefix.
TEST_F(WindowsStorageTest, ExecutablePathFailureFailsTheSnapshot) {
    host_->add_fault(SimFault{.op = SimOp::get_module_file_name, .status = error_insufficient_buffer});
    auto snap = query_windows_storage(*host_);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().os_code(), 122);
    EXPECT_EQ(snap.error().message(), "The data area passed to a system call is too small (os error 122)");
}

TEST_F(WindowsStorageTest, ExecutableDisksComeFromItsOpenFile) {
    struct Case {
        const char* name;
        std::function<void(HostDescription&)> change;
        // No value means that the disks could not be determined, which is different from a list of
        // known disks.
        std::optional<std::vector<std::uint32_t>> disks;
    };
    const Case cases[] = {
        // Started through a link on C:\ whose target lies on the USB disk's volume.
        {"link", [](HostDescription& d) {
             d.executable.path = "C:\\Tools\\korvu-clone.exe";
             d.executable.final_path = "E:\\Real\\korvu-clone.exe";
             d.executable.volume = d.volumes[1].name;
         }, std::vector<std::uint32_t>{1}},
        {"spanned volume", [](HostDescription& d) {
             d.volumes[0].extents.push_back(sim::SimExtent{.disk = "usb1", .offset = 0, .length = 1 << 20});
         }, std::vector<std::uint32_t>{0, 1}},
        {"no volume name", [](HostDescription& d) { d.executable.volume.clear(); }, std::nullopt},
        {"network share", [](HostDescription& d) {
             // A program started from a share has no local volume, so no local disk can be named
             // for it.
             d.executable.path = "\\\\server\\share\\korvu-clone.exe";
             d.executable.volume.clear();
         }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_host();
        host_->modify(c.change);
        auto snap = query_windows_storage(*host_);
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->executable_disks, c.disks);
        EXPECT_EQ(host_->leak_report(), "");
    }
    // Opening the file, resolving its final path and asking the volume for its disks can each
    // fail. In each case the snapshot succeeds and the disks stay unknown, which makes the
    // inventory hold every disk back.
    for (SimOp op : {SimOp::device_io_control, SimOp::create_file, SimOp::get_final_path_name_by_handle}) {
        fresh_host();
        host_->add_fault(SimFault{.op = op, .status = error_access_denied});
        auto snap = query_windows_storage(*host_);
        ASSERT_TRUE(snap);
        EXPECT_FALSE(snap->executable_disks);
        EXPECT_EQ(host_->leak_report(), "");
    }
}

}  // namespace
}  // namespace korvu::storage
