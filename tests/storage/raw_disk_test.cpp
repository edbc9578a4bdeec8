/*
 * Tests the raw-disk code against a simulated Windows host, from queries on a bare handle up to
 * opening a disk, holding its lock and moving data on a loop device. A fixture builds a host from
 * the usual description, a test then bends one fact through modify or an injected fault, and the
 * result is compared by error kind and exact message. An inventory record is a copy of the facts
 * at one moment, so the order of taking the record, changing the host and opening the disk decides
 * which check is reached. Teardown asks the host for leaks, so handles and locks must be gone by
 * then.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/sim/sim_host.hpp"
#include "platform/win_bytes.hpp"
#include "storage/destination_lock.hpp"
#include "storage/windows_disk_handle.hpp"
#include "storage/windows_raw_disk.hpp"
#include "support/sim_fixtures.hpp"
#include "support/storage_loop_device.hpp"

namespace korvu::storage {
namespace {

namespace pf = platform;
using sim::SimFault;
using sim::SimOp;

// Gives each test one raw handle to the USB disk, without the checks that open_raw_disk makes. The
// members are declared so that the handle is destroyed before the host it was opened on, and the
// host before the directory it was built from.
class DiskQueryTest : public ::testing::Test {
protected:
    void SetUp() override { fresh_host(); }
    // A new usual host for the next case of a table; the one it replaces must not leak either.
    void fresh_host() {
        // The pointer is null only on the first call, from SetUp. On later calls the handle must
        // already be closed: an open one would show up in the old host's leak report and would
        // then refer to a destroyed host.
        if (host) {
            EXPECT_EQ(host->leak_report(), "");
        }
        host = std::make_unique<sim::SimHost>(test_support::usual_host(dir));
    }
    void TearDown() override {
        // Members are destroyed only after TearDown returns, so without this explicit close the
        // still open handle would be reported as a leak.
        handle.close();
        EXPECT_EQ(host->leak_report(), "");
    }
    // Opens the disk for reading and shares it fully. A failed ASSERT leaves only this helper, not
    // the calling test, which then goes on with the handle it had before.
    void open_usb() {
        pf::Handle h = 0;
        ASSERT_EQ(host->create_file(pf::to_wide("\\\\.\\PhysicalDrive1"), pf::generic_read,
                                    pf::file_share_read | pf::file_share_write | pf::file_share_delete,
                                    pf::open_existing, 0, &h),
                  0u);
        handle = HostHandle(*host, h);
    }
    // Queues one altered answer for the given control code. An option left empty is not
    // overridden, so a case can change the bytes, the reported length or the status on its own, as
    // the "short length" case does by setting only the length to 4.
    void fail_ioctl(std::uint32_t code, std::optional<std::vector<std::uint8_t>> bytes,
                    std::optional<std::uint32_t> returned = std::nullopt, std::optional<std::uint32_t> status = std::nullopt,
                    std::uint64_t nth = 1) {
        SimFault f;
        f.op = SimOp::device_io_control;
        f.ioctl = code;
        f.bytes = std::move(bytes);
        f.returned = returned;
        f.status = status;
        f.nth = nth;
        host->add_fault(std::move(f));
    }

    test_support::TempDir dir;
    std::unique_ptr<sim::SimHost> host;
    HostHandle handle;
};

TEST_F(DiskQueryTest, DeviceNumberMustNameTheWholeDiskOfThePath) {
    open_usb();
    EXPECT_TRUE(verify_handle_device_number(*host, handle.get(), "\\\\.\\PhysicalDrive1"));
    // The handle is still the one for disk 1, so the path's number 0 disagrees with the device's
    // number 1.
    auto other = verify_handle_device_number(*host, handle.get(), "\\\\.\\PhysicalDrive0");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), ErrorKind::other);
    EXPECT_EQ(other.error().message(), "native handle does not identify the selected whole physical disk");
    // A suffix that is not a number is refused as a bad path, with a message of its own rather
    // than the mismatch text.
    auto bad = verify_handle_device_number(*host, handle.get(), "\\\\.\\PhysicalDriveX");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::other);
    EXPECT_EQ(bad.error().message(), "invalid Windows physical disk path");

    // The answer is three little-endian words: device type 7, device number 1, partition number 2.
    // The device number fits the path, so the refusal must come from the nonzero partition number,
    // which marks a part of the disk instead of the whole.
    std::vector<std::uint8_t> partition(12);
    pf::put_u32le(partition, 0, 7);
    pf::put_u32le(partition, 4, 1);
    pf::put_u32le(partition, 8, 2);
    fail_ioctl(pf::ioctl_storage_get_device_number, partition);
    EXPECT_FALSE(verify_handle_device_number(*host, handle.get(), "\\\\.\\PhysicalDrive1"));
    // Here the query itself fails, and the caller must get the system's own code back instead of a
    // general mismatch error.
    fail_ioctl(pf::ioctl_storage_get_device_number, std::nullopt, std::nullopt, pf::error_gen_failure);
    auto failed = verify_handle_device_number(*host, handle.get(), "\\\\.\\PhysicalDrive1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_code(), static_cast<int>(pf::error_gen_failure));
}

TEST_F(DiskQueryTest, GeometryFromDescriptorLengthAndAlignment) {
    open_usb();
    auto g = query_disk_geometry(*host, handle.get());
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->serial, "USB-usb1");
    EXPECT_EQ(g->bus_type, 7u);
    // 8u << 20 is 8,388,608 bytes, or 16,384 sectors of 512 bytes. Other tests rely on this size
    // for their arithmetic.
    EXPECT_EQ(g->capacity_bytes, 8u << 20);
    EXPECT_EQ(g->logical_sector_size, 512u);

    // Without the alignment property the extended geometry answers.
    host->modify([](sim::HostDescription& d) { d.disks[1].alignment_query = false; });
    // The handle stays open across the change of the host, so the second query differs from the
    // first only in the path it takes to the sector size.
    g = query_disk_geometry(*host, handle.get());
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->logical_sector_size, 512u);
}

TEST_F(DiskQueryTest, GeometryFailures) {
    // An extended geometry answer with the sector size at byte 20 and the disk size at byte 24.
    // The sector size is the right 512, but the size is 4 MiB against the 8 MiB of the disk, so
    // only the capacity comparison can reject it.
    std::vector<std::uint8_t> wrong_size(64);
    pf::put_u32le(wrong_size, 20, 512);
    pf::put_u64le(wrong_size, 24, 4 << 20);
    // Eight bytes make a complete length answer, so this one is refused for its value of zero and
    // not for being short.
    std::vector<std::uint8_t> zero_length(8);
    struct Case {
        const char* name;
        // False makes the host reject the alignment query, which sends the code to the extended
        // geometry fallback.
        bool alignment;
        std::uint32_t code;
        std::optional<std::vector<std::uint8_t>> bytes;
        // The length the call claims to have written. With 40 the size field of wrong_size is
        // covered; with 24 the answer ends exactly where that field starts, so it counts as
        // incomplete although the buffer holds more.
        std::optional<std::uint32_t> returned;
        std::optional<std::uint32_t> status;
        // When both queries fail the kind follows the fallback's error: access denied gives
        // permission_denied, while the alignment failure is only quoted in the text.
        ErrorKind kind;
        // May hold "{}" marks, which the loop fills with the host's error texts: the first with
        // the alignment error, the second with the fallback error.
        std::string message;
    } cases[] = {
        {"short length", true, pf::ioctl_disk_get_length_info, std::nullopt, 4u, std::nullopt, ErrorKind::other,
         "incomplete Windows disk length response"},
        {"zero length", true, pf::ioctl_disk_get_length_info, zero_length, std::nullopt, std::nullopt, ErrorKind::other,
         "Windows returned invalid disk capacity"},
        {"zero length, fallback", false, pf::ioctl_disk_get_length_info, zero_length, std::nullopt, std::nullopt,
         ErrorKind::other, "Windows returned invalid disk capacity"},
        {"fallback disagrees", false, pf::ioctl_disk_get_drive_geometry_ex, wrong_size, 40u, std::nullopt,
         ErrorKind::other,
         "storage alignment query was unsupported ({}); extended disk geometry fallback failed validation (Windows "
         "extended disk geometry does not match queried capacity)"},
        {"fallback short", false, pf::ioctl_disk_get_drive_geometry_ex, wrong_size, 24u, std::nullopt,
         ErrorKind::other,
         "storage alignment query was unsupported ({}); extended disk geometry fallback failed validation "
         "(incomplete Windows extended disk geometry response)"},
        {"both fail", false, pf::ioctl_disk_get_drive_geometry_ex, std::nullopt, std::nullopt, pf::error_access_denied,
         ErrorKind::permission_denied,
         "storage alignment query failed ({}); extended disk geometry fallback failed ({})"},
    };
    for (const auto& c : cases) {
        // A new host for each case keeps a changed description or an unused fault from reaching
        // the next case.
        fresh_host();
        open_usb();
        host->modify([&](sim::HostDescription& d) { d.disks[1].alignment_query = c.alignment; });
        fail_ioctl(c.code, c.bytes, c.returned, c.status);
        auto g = query_disk_geometry(*host, handle.get());
        ASSERT_FALSE(g) << c.name;
        EXPECT_EQ(g.error().kind(), c.kind) << c.name;
        // An unsupported alignment query is expected to fail with this error. Its text comes from
        // the host, so the table need not spell it out.
        std::string alignment_text = pf::win32_error(*host, pf::error_invalid_function).message();
        std::string expected = c.message;
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, alignment_text);
        // Finds a mark only for "both fail", whose message has two. The first is already replaced,
        // so searching from the start finds the second.
        if (auto at = expected.find("{}"); at != std::string::npos) {
            expected.replace(at, 2, pf::win32_error(*host, pf::error_access_denied).message());
        }
        EXPECT_EQ(g.error().message(), expected) << c.name;
        // Must come before the next fresh_host, which replaces the host this handle belongs to.
        // Checking for leaks here also ties a leak to the name of its case.
        handle.close();
        EXPECT_EQ(host->leak_report(), "") << c.name;
    }
}

TEST_F(DiskQueryTest, OfflineAttribute) {
    open_usb();
    // The usual disk starts online, so the refusal needs no preparation.
    auto online = require_disk_offline(*host, handle.get());
    ASSERT_FALSE(online);
    EXPECT_EQ(online.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(online.error().message(),
              "USB disk must remain offline for exclusive access; offline it in Disk Management and retry");
    // The handle belongs to the host that fresh_host is about to replace, so it has to be closed
    // first.
    handle.close();
    fresh_host();
    host->modify([](sim::HostDescription& d) { d.disks[1].offline = true; });
    open_usb();
    EXPECT_TRUE(require_disk_offline(*host, handle.get()));
}

constexpr std::string_view usb_path = "\\\\.\\PhysicalDrive1";
// One text covers both a misaligned position and a transfer past the end, so the loop device tests
// compare with it in both situations.
constexpr std::string_view alignment_message = "disk I/O must be sector aligned and remain within device capacity";

// A raw disk opened on the simulated host, from a fresh inventory record.
class RawDiskSimTest : public ::testing::Test {
protected:
    void SetUp() override { reset(test_support::usual_host(dir)); }
    // The thread's lock slot lives outside the fixture. It is released first because the event
    // behind a held lock would count as a leak and the claim would carry over into the next test.
    void TearDown() override {
        release_held_destination_lock();
        if (host) {
            EXPECT_EQ(host->leak_report(), "");
        }
    }
    // Replaces the host without looking for leaks in the old one, so loops that call this check
    // the leak report at the end of each case. Disks opened on the old host must be gone before
    // the call.
    void reset(sim::HostDescription description) {
        desc = std::move(description);
        host = std::make_unique<sim::SimHost>(desc);
    }
    // Returns a copy, so tests can edit it freely without touching the host. Later changes to the
    // host do not reach it either, which is how tests make a record go stale.
    WindowsDisk record(std::string_view path = usb_path) {
        auto inventory = fresh_windows_disk_inventory(*host);
        EXPECT_TRUE(inventory) << inventory.error().message();
        for (auto& disk : *inventory) {
            if (disk.path == path) return disk;
        }
        // A fatal assertion cannot be used in a function that returns a value, so this marks the
        // test as failed and hands back an empty record.
        ADD_FAILURE() << "no inventory record for " << path;
        return {};
    }
    // Changes the disk on the host only. A record taken earlier keeps the old facts, and handles
    // already open see the new ones at their next query.
    void set_usb(const std::function<void(sim::SimDisk&)>& change) {
        host->modify([&](sim::HostDescription& d) { change(d.disks[1]); });
    }

    test_support::TempDir dir;
    sim::HostDescription desc;
    std::unique_ptr<sim::SimHost> host;
};

TEST_F(RawDiskSimTest, SourceRulesRefuseBeforeTheDeviceIsTouched) {
    // The unchanged record has to pass first; otherwise the refusals below would prove nothing
    // about the single change each case makes.
    WindowsDisk good = record();
    ASSERT_TRUE(good.usb_ancestry_verified);
    EXPECT_TRUE(check_source_disk_facts(good));
    // A missing connection is reported by transport: a USB disk fails as unverified ancestry, an
    // internal one as a missing bus. A serial of blanks counts as missing. In the last case the
    // size becomes 8,389,120 bytes, which leaves a rest of 512 when divided by 4096, so a valid
    // sector size is refused for not fitting the capacity.
    struct Case {
        std::function<void(WindowsDisk&)> change;
        // Set only in the first case, whose record is untouched, so the refusal there comes from
        // the access mode alone.
        bool writable;
        std::string_view message;
    } cases[] = {
        {[](WindowsDisk&) {}, true, "Source access must be read-only"},
        {[](WindowsDisk& d) { d.transport_kind = TransportKind::unknown; }, false, "Disk transport is unknown"},
        {[](WindowsDisk& d) { d.serial.reset(); }, false, "Disk serial number is missing or could not be verified"},
        {[](WindowsDisk& d) { d.serial = " \t "; }, false, "Disk serial number is missing or could not be verified"},
        {[](WindowsDisk& d) { d.usb_ancestry_verified = false; }, false,
         "USB device identity or ancestry verification failed; see Log"},
        {[](WindowsDisk& d) { d.connection.reset(); }, false, "USB device identity or ancestry verification failed; see Log"},
        {[](WindowsDisk& d) { d.connection->bus = ConnectionBus::sata; }, false,
         "USB device identity or ancestry verification failed; see Log"},
        {[](WindowsDisk& d) { d.transport_kind = TransportKind::internal; }, false,
         "Disk connection bus is missing or inconsistent"},
        {[](WindowsDisk& d) { d.transport_kind = TransportKind::other; d.connection->bus = ConnectionBus::unknown; }, false,
         "Disk connection bus is missing or inconsistent"},
        {[](WindowsDisk& d) { d.transport_kind = TransportKind::internal; d.connection.reset(); }, false,
         "Disk connection bus is missing or inconsistent"},
        {[](WindowsDisk& d) { d.size_bytes = 0; }, false, "Disk capacity is unknown or zero"},
        {[](WindowsDisk& d) { d.logical_sector_size.reset(); }, false,
         "Disk logical sector size is missing, invalid, or inconsistent with capacity"},
        {[](WindowsDisk& d) { d.logical_sector_size = 768; }, false,
         "Disk logical sector size is missing, invalid, or inconsistent with capacity"},
        {[](WindowsDisk& d) { d.size_bytes += 512; d.logical_sector_size = 4096; }, false,
         "Disk logical sector size is missing, invalid, or inconsistent with capacity"},
    };
    // Counted after the inventory was read, so that opens made for the record do not matter. An
    // unchanged count at the end shows that each refusal came before the device was opened.
    auto opens = host->calls(SimOp::create_file);
    for (const auto& c : cases) {
        WindowsDisk disk = good;
        c.change(disk);
        auto raw = open_raw_disk(*host, disk, {.writable = c.writable});
        ASSERT_FALSE(raw) << c.message;
        EXPECT_EQ(raw.error().kind(), ErrorKind::permission_denied);
        EXPECT_EQ(raw.error().message(), c.message);
        // The check of the facts sees only the record, not the access mode, so it would accept the
        // writable case.
        if (!c.writable) {
            EXPECT_FALSE(check_source_disk_facts(disk)) << c.message;
        }
    }
    EXPECT_EQ(host->calls(SimOp::create_file), opens);
}

TEST_F(RawDiskSimTest, DestinationNeedsAnEligibleWholeDisk) {
    WindowsDisk good = record();
    EXPECT_TRUE(require_eligible_whole_disk(good));
    // Each change alone must be enough to refuse the disk. Unlike the source rules, all of them
    // give the same message, so a failure here does not tell which fact was to blame.
    std::function<void(WindowsDisk&)> changes[] = {
        [](WindowsDisk& d) { d.protection_known = false; },
        [](WindowsDisk& d) { d.is_system = true; },
        [](WindowsDisk& d) { d.is_boot = true; },
        [](WindowsDisk& d) { d.holds_pagefile = true; },
        [](WindowsDisk& d) { d.is_executable_host = true; },
        [](WindowsDisk& d) { d.executable_host_mapping_known = false; },
        [](WindowsDisk& d) { d.transport_kind = TransportKind::unknown; },
        [](WindowsDisk& d) { d.usb_ancestry_verified = false; },
        [](WindowsDisk& d) { d.transport_kind = TransportKind::internal; },
        [](WindowsDisk& d) { d.transport_kind = TransportKind::other; d.connection->bus.reset(); },
        [](WindowsDisk& d) { d.serial = ""; },
        [](WindowsDisk& d) { d.serial.reset(); },
        [](WindowsDisk& d) { d.size_bytes = 0; },
        [](WindowsDisk& d) { d.logical_sector_size = 0; },
    };
    auto opens = host->calls(SimOp::create_file);
    // The destination lock rests on a named event, so an unchanged count shows that a refused disk
    // was never claimed, not even briefly.
    auto events = host->calls(SimOp::create_event);
    for (const auto& change : changes) {
        WindowsDisk disk = good;
        change(disk);
        auto raw = open_raw_disk(*host, disk, protocol::destination_access);
        ASSERT_FALSE(raw);
        EXPECT_EQ(raw.error().kind(), ErrorKind::permission_denied);
        EXPECT_EQ(raw.error().message(),
                  "disk is not a positively identified eligible whole disk; refresh inventory and resolve all "
                  "protection/identity ambiguity");
    }
    EXPECT_EQ(host->calls(SimOp::create_file), opens);
    EXPECT_EQ(host->calls(SimOp::create_event), events);
}

TEST_F(RawDiskSimTest, DeviceFactsMustMatchTheRecord) {
    // The edited records stay consistent in themselves, so they pass the record rules and fail
    // only against the device. A capacity lowered by 4096 is still a multiple of 512, and 8 MiB is
    // a multiple of 4096. For "atapi as other", kind and bus are both set to other, while
    // descriptor code 2 belongs to the internal kind.
    struct Case {
        const char* name;
        std::function<void(sim::SimDisk&)> host_change;
        // Changes the selected record and not the device. The serial with blanks around it shows
        // that the inventory's serial is compared as it stands, without trimming.
        std::function<void(WindowsDisk&)> record_change;
        // For "another disk behind the path" the second word of the answer is 5, so the device
        // calls itself disk 5 while the path says 1.
        std::optional<SimFault> fault;
        ErrorKind kind;
        // Empty when the full text would contain the host's own error message; the loop then
        // checks only how it begins.
        std::string_view message;
    } cases[] = {
        {"descriptor bus", [](sim::SimDisk& d) { d.descriptor_bus_type = 11; }, {}, {}, ErrorKind::permission_denied,
         "Windows storage descriptor bus does not match the selected disk transport"},
        {"descriptor serial", [](sim::SimDisk& d) { d.descriptor_serial = "USB-other"; }, {}, {}, ErrorKind::invalid_data,
         "Windows disk identity or geometry changed; refresh inventory"},
        {"blank descriptor serial", [](sim::SimDisk& d) { d.descriptor_serial = "   "; }, {}, {},
         ErrorKind::permission_denied, "USB disk has empty serial number"},
        {"untrimmed inventory serial", {}, [](WindowsDisk& d) { d.serial = " USB-usb1 "; }, {}, ErrorKind::invalid_data,
         "Windows disk identity or geometry changed; refresh inventory"},
        {"capacity", {}, [](WindowsDisk& d) { d.size_bytes -= 4096; }, {}, ErrorKind::invalid_data,
         "Windows disk identity or geometry changed; refresh inventory"},
        {"sector size", {}, [](WindowsDisk& d) { d.logical_sector_size = 4096; }, {}, ErrorKind::invalid_data,
         "Windows disk identity or geometry changed; refresh inventory"},
        {"atapi as other", [](sim::SimDisk& d) { d.descriptor_bus_type = 2; },
         [](WindowsDisk& d) { d.transport_kind = TransportKind::other; d.connection->bus = ConnectionBus::other; }, {},
         ErrorKind::permission_denied, "Windows storage descriptor bus does not match the selected disk transport"},
        {"access denied", {}, {}, SimFault{.op = SimOp::create_file, .status = pf::error_access_denied},
         ErrorKind::permission_denied,
         "Windows denied read-only raw disk access; retry this source read as administrator"},
        {"another disk behind the path", {}, {},
         SimFault{.op = SimOp::device_io_control, .ioctl = pf::ioctl_storage_get_device_number,
                  .bytes = std::vector<std::uint8_t>{7, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
         ErrorKind::other, "native handle does not identify the selected whole physical disk"},
        {"fallback disagrees", [](sim::SimDisk& d) { d.alignment_query = false; }, {},
         SimFault{.op = SimOp::device_io_control, .ioctl = pf::ioctl_disk_get_drive_geometry_ex,
                  .bytes = std::vector<std::uint8_t>(40, 0)},
         ErrorKind::other, ""},
    };
    for (const auto& c : cases) {
        reset(test_support::usual_host(dir));
        // Taken before the host changes, so that the record still describes the disk as it was
        // selected.
        WindowsDisk disk = record();
        // An empty function means no change. It has to be tested first, because calling an empty
        // std::function throws.
        if (c.record_change) c.record_change(disk);
        if (c.host_change) set_usb(c.host_change);
        // Added only after the inventory was read, so that the inventory's own calls cannot use up
        // the fault.
        if (c.fault) host->add_fault(*c.fault);
        auto raw = open_raw_disk(*host, disk, protocol::source_access);
        ASSERT_FALSE(raw) << c.name;
        EXPECT_EQ(raw.error().kind(), c.kind) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(raw.error().message(), c.message) << c.name;
        } else {
            EXPECT_TRUE(raw.error().message().starts_with("storage alignment query was unsupported ("))
                << raw.error().message();
        }
        EXPECT_EQ(host->leak_report(), "") << c.name;
    }
}

TEST_F(RawDiskSimTest, DestinationOpenRefusals) {
    // The table's functions capture this by reference, which is sound because they are called only
    // within this test body.
    auto offline = [](sim::SimDisk& d) { d.offline = true; };
    // Each case but "online" takes the disk offline, since an online disk would be refused for
    // that reason and hide the one under test.
    struct Case {
        const char* name;
        std::function<void(sim::HostDescription&)> host_change;
        std::function<void(WindowsDisk&)> record_change;
        // The access fault names the USB path, so opens of other paths made on the way do not
        // trigger it.
        std::optional<SimFault> fault;
        ErrorKind kind;
        std::string_view message;
    } cases[] = {
        {"online", {}, {}, {}, ErrorKind::resource_busy, "Destination disk is online; take it offline and retry"},
        {"system disk per fresh facts", [&](sim::HostDescription& d) { offline(d.disks[1]); d.disks[1].is_system = true; },
         {}, {}, ErrorKind::permission_denied,
         "Windows system, boot, pagefile and executable-host disks cannot be destinations"},
        {"page files unknown", [&](sim::HostDescription& d) { offline(d.disks[1]); d.page_files.reset(); }, {}, {},
         ErrorKind::invalid_data, "Windows cannot prove disk protection and executable/pagefile ancestry"},
        {"bad path", [&](sim::HostDescription& d) { offline(d.disks[1]); },
         [](WindowsDisk& d) { d.path = "\\\\.\\PhysicalDrive1x"; }, {}, ErrorKind::invalid_input,
         "invalid physical disk path"},
        {"access denied", [&](sim::HostDescription& d) { offline(d.disks[1]); }, {},
         SimFault{.op = SimOp::create_file, .path = std::string(usb_path), .status = pf::error_access_denied},
         ErrorKind::permission_denied, "Windows denied exclusive destination disk access; retry as administrator"},
    };
    for (const auto& c : cases) {
        reset(test_support::usual_host(dir));
        // Read while the host is still unchanged. In the system disk case the record therefore
        // calls the disk harmless, and the refusal must come from facts gathered again during the
        // open.
        WindowsDisk disk = record();
        if (c.record_change) c.record_change(disk);
        if (c.host_change) host->modify(c.host_change);
        if (c.fault) host->add_fault(*c.fault);
        auto raw = open_raw_disk(*host, disk, protocol::destination_access);
        ASSERT_FALSE(raw) << c.name;
        EXPECT_EQ(raw.error().kind(), c.kind) << c.name;
        EXPECT_EQ(raw.error().message(), c.message) << c.name;
        EXPECT_EQ(host->leak_report(), "") << c.name;  // the handle and the lock's event are gone
        // A failed open must not leave its claim in the thread's slot either, where the next open
        // on this thread would find it.
        EXPECT_FALSE(held_destination_lock_name());
    }
}

TEST_F(RawDiskSimTest, DestinationHoldsTheLockAndExcludesOtherOpens) {
    set_usb([](sim::SimDisk& d) { d.offline = true; });
    WindowsDisk disk = record();
    auto first = open_raw_disk(*host, disk, protocol::destination_access);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->destination_lock());
    // The lock's name is derived from the disk's serial, so it stays the same whatever path the
    // disk has.
    EXPECT_EQ(first->destination_lock()->name, destination_lock_name("USB-usb1").value());
    EXPECT_FALSE(held_destination_lock_name());  // a claim of the handle alone, not of the thread

    auto second = open_raw_disk(*host, disk, protocol::destination_access);
    ASSERT_FALSE(second);
    // The second open fails at the lock, which the first disk still holds, hence would_block and
    // not a sharing error.
    EXPECT_EQ(second.error().kind(), ErrorKind::would_block);
    auto source = open_raw_disk(*host, disk, protocol::source_access);  // no sharing with a destination
    ASSERT_FALSE(source);
    // A source open takes no destination lock, so it gets as far as the device and is stopped
    // there by the share mode of the first handle.
    EXPECT_EQ(source.error().os_code(), static_cast<int>(pf::error_sharing_violation));

    // Assigning an error destroys the disk held in the result, which closes its handle and gives
    // up its lock.
    first = Unexpected(Error(ErrorKind::other, "released"));
    EXPECT_EQ(host->leak_report(), "");
    // The disk opened here is a temporary and is gone at the end of the statement, so nothing is
    // left for the leak check.
    EXPECT_TRUE(open_raw_disk(*host, disk, protocol::destination_access));
}

TEST_F(RawDiskSimTest, DestinationOpenUsesTheThreadsLock) {
    set_usb([](sim::SimDisk& d) { d.offline = true; });
    WindowsDisk disk = record();
    WinHostNamedEvents events(*host);
    {
        // Puts a claim on a different disk into the thread's slot. The open must refuse this
        // instead of quietly taking a second lock.
        auto other = acquire_destination_lock_for_identity(events, "SOME-OTHER-DISK");
        ASSERT_TRUE(other);
        auto raw = open_raw_disk(*host, disk, protocol::destination_access);
        ASSERT_FALSE(raw);
        EXPECT_EQ(raw.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(raw.error().message(), "Destination identity changed after the operation acquired its lock");
        // Empties the slot so that the next claim can be for a different identity.
        release_held_destination_lock();
    }
    // Differs from the disk's serial "USB-usb1" only in letter case, so the open below succeeds
    // only if identities are compared without regard to case.
    auto mine = acquire_destination_lock_for_identity(events, "usb-USB1");
    ASSERT_TRUE(mine);
    // Counted after the claim was made. The open must add no event of its own, and its lock must
    // carry the same event as the claim.
    auto before = host->calls(SimOp::create_event);
    auto raw = open_raw_disk(*host, disk, protocol::destination_access);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(host->calls(SimOp::create_event), before);
    EXPECT_EQ(raw->destination_lock()->event, mine->lock.event);
}

TEST_F(RawDiskSimTest, OpenHandleKeepsTheClaimAfterTheSlotIsReleased) {
    set_usb([](sim::SimDisk& d) { d.offline = true; });
    WindowsDisk disk = record();
    // Another process of the same machine tries to claim the disk: true when it is busy.
    auto busy_elsewhere = [&] {
        // A real second process is needed because the slot belongs to a thread of this one. The
        // child builds its own host on the same directory and tries to create the lock there.
        pid_t pid = ::fork();
        if (pid == 0) {
            sim::SimHost other(test_support::usual_host(dir));
            auto lock = create_destination_lock(other, "USB-usb1");
            ::_exit(!lock && lock.error().kind() == ErrorKind::would_block ? 10 : 20);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Exit code 10 stands for would_block and 20 for everything else, including a successful
        // claim. The child leaves through _exit, so it runs neither the destructors nor the exit
        // handlers it inherited from the test process.
        return WIFEXITED(status) && WEXITSTATUS(status) == 10;
    };
    auto operation = acquire_destination_lock_for_identity(*host, "USB-usb1");
    // The slot was empty, so this claim is a new one and the open that follows shares it.
    ASSERT_TRUE(operation && operation->newly_acquired);
    auto raw = open_raw_disk(*host, disk, protocol::destination_access);
    ASSERT_TRUE(raw) << raw.error().message();
    // Both the slot and the operation's result are dropped, which leaves the open disk as the only
    // holder of the claim.
    release_held_destination_lock();
    operation = Unexpected(Error(ErrorKind::other, "released"));
    EXPECT_TRUE(busy_elsewhere());
    // With the last holder gone the other process must be able to claim the disk, which shows that
    // the busy answer before came from the open handle.
    raw = Unexpected(Error(ErrorKind::other, "released"));
    EXPECT_FALSE(busy_elsewhere());
}

TEST_F(RawDiskSimTest, OnlineAgainStopsReadsAndOnlyTheFirstWrite) {
    set_usb([](sim::SimDisk& d) { d.offline = true; });
    WindowsDisk disk = record();
    std::vector<std::uint8_t> sector(512, 0x5A);
    {
        auto raw = open_raw_disk(*host, disk, protocol::destination_access);
        ASSERT_TRUE(raw) << raw.error().message();
        // The disk goes online behind an open handle, which only a new look at the device can
        // notice.
        set_usb([](sim::SimDisk& d) { d.offline = false; });
        auto read = raw->read(sector);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), ErrorKind::permission_denied);
        EXPECT_EQ(read.error().message(),
                  "raw disk identity/state revalidation failed for \\\\.\\PhysicalDrive1: USB disk must remain offline "
                  "for exclusive access; offline it in Disk Management and retry");
        auto write = raw->write(sector);
        ASSERT_FALSE(write);
        // A refused write must not count as the validated one; otherwise the next write would skip
        // the check.
        EXPECT_FALSE(raw->write_revalidated());
        set_usb([](sim::SimDisk& d) { d.offline = true; });
        // The first write that passes the check sets the flag. From then on writes skip
        // revalidation, while reads repeat it each time.
        ASSERT_TRUE(raw->write(sector));
        EXPECT_TRUE(raw->write_revalidated());
        set_usb([](sim::SimDisk& d) { d.offline = false; });
        EXPECT_TRUE(raw->write(sector));  // later writes are not revalidated
        // Fails even though a write has just succeeded: the flag set by the first write does not
        // apply to reads.
        EXPECT_FALSE(raw->read(sector));
        // A flush is accepted while the disk is online, so data already written can still be
        // pushed out.
        EXPECT_TRUE(raw->flush_with_context());
    }
}

TEST_F(RawDiskSimTest, ProbeOpenAndUsbAncestry) {
    WindowsDisk usb = record();
    // The disk is online here, so the probe does not depend on the offline state that a
    // destination needs.
    EXPECT_TRUE(probe_raw_disk_open(*host, usb));
    EXPECT_TRUE(verify_usb_ancestry(*host, usb));

    WindowsDisk nvme = record("\\\\.\\PhysicalDrive0");
    // The record's own bus is 17, so the check must name the bus it found rather than fail later
    // on the serial.
    auto bus = verify_usb_ancestry(*host, nvme);
    ASSERT_FALSE(bus);
    EXPECT_EQ(bus.error().kind(), ErrorKind::other);
    EXPECT_EQ(bus.error().message(), "native storage bus is 17, expected USB (7)");

    WindowsDisk renamed = usb;
    // The quotes in this serial show that serials are escaped in the message: each quote appears
    // there with a backslash before it.
    renamed.serial = "USB-\"x\"";
    auto serial = verify_usb_ancestry(*host, renamed);
    ASSERT_FALSE(serial);
    EXPECT_EQ(serial.error().message(), "native serial \"USB-usb1\" differs from inventory serial \"USB-\\\"x\\\"\"");

    // Bus and serial still match the record, so the failure must come from the walk up the device
    // tree.
    set_usb([](sim::SimDisk& d) { d.device.clear(); });  // no USB device above the disk any more
    auto ancestry = verify_usb_ancestry(*host, usb);
    ASSERT_FALSE(ancestry);
    EXPECT_EQ(ancestry.error().message(), "SetupAPI USB ancestry could not be verified");

    // The code for a missing file has to come out as not_found, so that a vanished disk can be
    // told from a refused one.
    host->add_fault(SimFault{.op = SimOp::create_file, .status = pf::error_file_not_found});
    auto probe = probe_raw_disk_open(*host, usb);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().kind(), ErrorKind::not_found);
}

TEST_F(RawDiskSimTest, HeldDiskRevalidation) {
    pf::Handle h = 0;
    ASSERT_EQ(host->create_file(pf::to_wide(usb_path), pf::generic_read,
                                pf::file_share_read | pf::file_share_write | pf::file_share_delete, pf::open_existing, 0,
                                &h),
              0u);
    // Local to the test body, so it is closed before TearDown looks for leaks.
    HostHandle handle(*host, h);
    // A held identity has three parts: the platform, the disk path and the serial, joined by
    // colons. The path contains none, so the parts can be told apart.
    const std::string held = "windows:\\\\.\\PhysicalDrive1:USB-usb1";
    constexpr std::uint64_t size = 8 << 20;
    // The parts fail at different stages. A wrong platform or a missing serial is an invalid
    // identity, and path number 0 fails against the device. "+1" gets past the device number check
    // and fails only when the identity is compared as a whole, just like the serial with one blank
    // added. A capacity one sector short is also a change.
    struct Case {
        std::string identity;
        std::uint64_t capacity;
        std::uint32_t sector;
        bool require_offline;
        TransportKind kind;
        // Empty for the one case that must pass.
        std::optional<ErrorKind> kind_of_error;
        std::string_view message;
    } cases[] = {
        {held, size, 512, false, TransportKind::usb, std::nullopt, ""},
        {"linux:\\\\.\\PhysicalDrive1:USB-usb1", size, 512, false, TransportKind::usb, ErrorKind::other,
         "invalid held Windows disk identity"},
        {"windows:\\\\.\\PhysicalDrive1", size, 512, false, TransportKind::usb, ErrorKind::other,
         "invalid held Windows disk identity"},
        {"windows:\\\\.\\PhysicalDrive0:USB-usb1", size, 512, false, TransportKind::usb, ErrorKind::other,
         "native handle does not identify the selected whole physical disk"},
        {"windows:\\\\.\\PhysicalDrive+1:USB-usb1", size, 512, false, TransportKind::usb, ErrorKind::invalid_data,
         "held disk identity or geometry changed"},
        {held + " ", size, 512, false, TransportKind::usb, ErrorKind::invalid_data, "held disk identity or geometry changed"},
        {held, size - 512, 512, false, TransportKind::usb, ErrorKind::invalid_data, "held disk identity or geometry changed"},
        {held, size, 4096, false, TransportKind::usb, ErrorKind::invalid_data, "held disk identity or geometry changed"},
        {held, size, 512, false, TransportKind::internal, ErrorKind::invalid_data, "held disk identity or geometry changed"},
        {held, size, 512, true, TransportKind::usb, ErrorKind::permission_denied,
         "USB disk must remain offline for exclusive access; offline it in Disk Management and retry"},
    };
    for (const auto& c : cases) {
        auto r = revalidate_held_disk(*host, handle.get(),
                                      {.identity = c.identity,
                                       .capacity = c.capacity,
                                       .sector_size = c.sector,
                                       .offline = c.require_offline ? HeldOffline::required : HeldOffline::not_required,
                                       .kind = c.kind});
        // The negated optional is true when no error is expected. Being fatal, the check ends the
        // loop before the error kind of a missing expectation could be read.
        ASSERT_EQ(r.has_value(), !c.kind_of_error) << c.identity;
        if (!r) {
            EXPECT_EQ(r.error().kind(), *c.kind_of_error) << c.identity;
            EXPECT_EQ(r.error().message(), c.message) << c.identity;
        }
    }
}

TEST(BusClass, KindsAcceptTheirCodes) {
    // The three rows share no code and together cover 1 to 19. Code 0 and codes 20 to 25 are in
    // none of them, so every kind must refuse those, and the unknown kind must refuse all codes.
    std::vector<std::uint32_t> usb{7}, internal{1, 2, 3, 10, 11, 17}, other{4, 5, 6, 8, 9, 12, 13, 14, 15, 16, 18, 19};
    for (std::uint32_t code = 0; code <= 25; ++code) {
        auto in = [&](const std::vector<std::uint32_t>& row) { return std::find(row.begin(), row.end(), code) != row.end(); };
        EXPECT_EQ(bus_type_in_kind(code, TransportKind::usb), in(usb)) << code;
        EXPECT_EQ(bus_type_in_kind(code, TransportKind::internal), in(internal)) << code;
        EXPECT_EQ(bus_type_in_kind(code, TransportKind::other), in(other)) << code;
        EXPECT_FALSE(bus_type_in_kind(code, TransportKind::unknown)) << code;
    }
}

// Real block devices: the disk of the simulated host is a loop device.
class RawDiskLoopTest : public RawDiskSimTest {
protected:
    // Puts a loop device under disk 1; false (with the test skipped) when loop devices are unavailable.
    bool use_loop(std::uint64_t size, std::uint32_t sector, bool read_only = false) {
        loop = test_support::LoopDevice::create(size, sector, read_only);
        if (!loop) return false;
        auto description = test_support::usual_host(dir);
        description.disks[1].backing = loop->device();
        // With the size left at zero the capacity comes from the loop device, so a later resize of
        // that device becomes visible to the disk code.
        description.disks[1].size = 0;
        description.disks[1].sector_size = sector;
        reset(std::move(description));
        return true;
    }
    // Reads the file under the loop device directly, which gives a view of the data that does not
    // pass through the raw disk code under test.
    std::vector<std::uint8_t> file_bytes(std::uint64_t offset, std::size_t n) {
        std::vector<std::uint8_t> out(n);
        FILE* f = std::fopen(loop->file().c_str(), "rb");
        std::fseek(f, static_cast<long>(offset), SEEK_SET);
        EXPECT_EQ(std::fread(out.data(), 1, n, f), n);
        std::fclose(f);
        return out;
    }
    void last_sector_and_one_past(std::uint32_t sector);
    // The base teardown needs a living host for its leak check, so it runs first. The explicit
    // resets are needed because members of a derived class are destroyed before those of its base:
    // left to the destructors, the loop device would go before the host that has it open.
    void TearDown() override {
        RawDiskSimTest::TearDown();
        host.reset();  // closes the backing before the loop device is detached
        loop.reset();
    }
    std::optional<test_support::LoopDevice> loop;
};

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper it
// would leave only the helper and the test would run on without its device.
#define REQUIRE_LOOP(...)                                                                    \
    do {                                                                                     \
        if (!test_support::running_as_root()) GTEST_SKIP() << "loop devices need root";           \
        if (!use_loop(__VA_ARGS__)) GTEST_SKIP() << "could not set up a loop device (losetup)"; \
    } while (0)

// Reads and writes at the last sector pass; one sector more fails before the device.
void RawDiskLoopTest::last_sector_and_one_past(std::uint32_t sector) {
    // Must equal the size the callers pass to REQUIRE_LOOP.
    constexpr std::uint64_t size = 1 << 20;
    WindowsDisk disk = record();
    ASSERT_EQ(disk.logical_sector_size, sector);
    {
        auto raw = open_raw_disk(*host, disk, protocol::source_access);
        ASSERT_TRUE(raw) << raw.error().message();
        EXPECT_EQ(raw->capacity_bytes(), size);
        EXPECT_EQ(raw->logical_sector_size(), sector);
        std::vector<std::uint8_t> buf(sector);
        // For 512-byte sectors this is byte 1,048,064 of 1,048,576, for 4096-byte sectors byte
        // 1,044,480.
        ASSERT_TRUE(raw->seek(SeekFrom::end(-static_cast<std::int64_t>(sector))));
        ASSERT_EQ(raw->read(buf).value(), sector);
        EXPECT_EQ(buf, file_bytes(size - sector, sector));
        // The read before moved the position to the capacity itself, so one more sector lies
        // wholly outside.
        EXPECT_EQ(raw->read(buf).error().message(), alignment_message);
        // Byte 512 is a sector boundary on a 512-byte disk, so only the larger sector size makes
        // it misaligned.
        if (sector == 4096) {
            ASSERT_TRUE(raw->seek(SeekFrom::start(512)));
            EXPECT_EQ(raw->read(buf).error().message(), alignment_message);
        }
    }
    // The source handle is closed by now, which matters because a destination open shares with
    // nobody. The old record still serves, since the offline state is not part of what is compared
    // with it.
    set_usb([](sim::SimDisk& d) { d.offline = true; });
    {
        auto raw = open_raw_disk(*host, disk, protocol::destination_access);
        ASSERT_TRUE(raw) << raw.error().message();
        std::vector<std::uint8_t> data(sector, 0xC3);
        ASSERT_TRUE(raw->seek(SeekFrom::start(size - sector)));
        ASSERT_EQ(raw->write(data).value(), sector);
        EXPECT_EQ(raw->write(data).error().message(), alignment_message);
        ASSERT_TRUE(raw->flush());
    }
    // Read after the flush and the close, to show that the last sector reached the file and the
    // refused write did not disturb it.
    EXPECT_EQ(file_bytes(size - sector, sector), std::vector<std::uint8_t>(sector, 0xC3));
}

TEST_F(RawDiskLoopTest, LastSectorAndOnePast512) {
    REQUIRE_LOOP(1 << 20, 512);
    last_sector_and_one_past(512);
}

TEST_F(RawDiskLoopTest, LastSectorAndOnePast4096) {
    REQUIRE_LOOP(1 << 20, 4096);
    last_sector_and_one_past(4096);
}

TEST_F(RawDiskLoopTest, CapacityChangeFailsTheIdentityCheck) {
    REQUIRE_LOOP(1 << 20, 512);
    WindowsDisk disk = record();
    auto raw = open_raw_disk(*host, disk, protocol::source_access);
    ASSERT_TRUE(raw) << raw.error().message();
    std::vector<std::uint8_t> buf(4096);
    // This read must pass, so that the later failure can be put down to the resize alone.
    ASSERT_TRUE(raw->read(buf));
    ASSERT_TRUE(loop->resize(2 << 20));
    // Back at the start the range is valid for the old capacity and for the new one, so the error
    // comes from the identity check and not from the bounds.
    ASSERT_TRUE(raw->seek(SeekFrom::start(0)));
    auto r = raw->read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(r.error().message(),
              "raw disk identity/state revalidation failed for \\\\.\\PhysicalDrive1: held disk identity or geometry "
              "changed");
}

TEST_F(RawDiskLoopTest, ReadOnlyDeviceRefusesTheWrite) {
    REQUIRE_LOOP(1 << 20, 512, true);
    set_usb([](sim::SimDisk& d) { d.offline = true; });
    WindowsDisk disk = record();
    // Saved before the open, to compare with after the failed write.
    auto before = file_bytes(0, 4096);
    {
        auto raw = open_raw_disk(*host, disk, protocol::destination_access);
        ASSERT_TRUE(raw) << raw.error().message();
        std::vector<std::uint8_t> data(4096, 0xEE);
        // The open itself succeeds on a read-only device; the refusal shows up only at the first
        // write.
        auto w = raw->write(data);
        ASSERT_FALSE(w);
        // Only the beginning is compared, because the message ends with the system's own error
        // text.
        EXPECT_TRUE(w.error().message().starts_with("raw disk write failed for \\\\.\\PhysicalDrive1 at byte 0 (4096 bytes "
                                                    "requested): "))
            << w.error().message();
    }
    EXPECT_EQ(file_bytes(0, 4096), before);
}

}  // namespace
}  // namespace korvu::storage
