/*
 * Checks the steps that take a destination disk offline on a simulated Windows host. The flow has
 * a fixed order: confirm the disk and get an identity, turn that into a request if the disk is
 * still online, then carry it out, which checks again, locks the disk's volumes and sets the
 * offline attribute. Tests place a fault or a change of the machine between or inside these steps,
 * then look at the error, the disk's state, the volume locks and the lock slot. The
 * DestinationRecords tests call the record checks directly, without a host.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/sim/sim_host.hpp"
#include "storage/destination_lock.hpp"
#include "storage/exclusive_access.hpp"
#include "storage/windows_raw_disk.hpp"
#include "support/sim_fixtures.hpp"

namespace korvu::storage {
namespace {

namespace pf = platform;
using sim::SimFault;
using sim::SimOp;

// The disk the fixture works on; in the host description it is disks[1], with the id usb1.
constexpr std::string_view usb_path = "\\\\.\\PhysicalDrive1";

std::string volume_name(int i) { return fmt::format("\\\\?\\Volume{{{:08x}-1111-2222-3333-444455556666}}\\", i); }

class ExclusiveAccessTest : public ::testing::Test {
protected:
    void SetUp() override { reset(test_support::usual_host(dir)); }
    void TearDown() override {
        // A lock left in the slot is an open event handle of this host and would show up as a
        // leak.
        release_held_destination_lock();
        EXPECT_EQ(host->leak_report(), "");
    }
    // Destroys the previous host and its leak report with it, so tests that call this in a loop
    // check the report at the end of each round.
    void reset(sim::HostDescription description) { host = std::make_unique<sim::SimHost>(std::move(description)); }
    // Reads the inventory anew on each call, so the record shows the host as it is now. Tests take
    // it before a change to get an outdated record and after one to get a current record.
    WindowsDisk record() {
        auto inventory = fresh_windows_disk_inventory(*host);
        EXPECT_TRUE(inventory) << inventory.error().message();
        for (auto& disk : *inventory) {
            if (disk.path == usb_path) return disk;
        }
        ADD_FAILURE() << "no USB disk in the inventory";
        return {};
    }
    void change(const std::function<void(sim::HostDescription&)>& f) { host->modify(f); }
    // A second volume on the USB disk, so the flow has more than one to lock.
    void add_usb_volume() {
        change([](sim::HostDescription& d) {
            // The volume lies at 4 MiB on the disk, is 1 MiB long and has no drive letter, so it
            // can be found only through its extents.
            d.volumes.push_back(sim::SimVolume{.name = volume_name(9), .extents = {{.disk = "usb1", .offset = 4 << 20, .length = 1 << 20}}});
        });
    }
    // Runs the three steps as the job does; the request is kept for checks.
    Result<void> run_flow(const WindowsDisk& disk) {
        // TRY leaves with the error of the failing step, so a caller sees which of the three
        // refused.
        auto identity = TRY(confirm_destination_offline_eligibility(*host, disk));
        auto request = TRY(prepare_destination_offline_request(identity));
        // An empty request means that the disk is already offline, which counts as success.
        if (!request) return {};
        last_request = *request;
        return offline_destination_confirmed(*host, disk, *request);
    }
    bool usb_offline() { return host->disk_offline("usb1"); }
    // Whether another program could lock the volume now (no lock of ours is left behind).
    bool volume_lockable(const std::string& open_name) {
        pf::Handle h = 0;
        // Opened with sharing for read and write, so the open itself does not clash with another
        // handle and the lock request below gives the answer.
        if (host->create_file(pf::to_wide(open_name), pf::generic_read | pf::generic_write,
                              pf::file_share_read | pf::file_share_write, pf::open_existing, 0, &h) != 0) {
            return false;
        }
        std::uint32_t returned = 0;
        bool locked = host->device_io_control(h, pf::fsctl_lock_volume, {}, {}, &returned) == 0;
        // A volume lock ends when its handle closes, so the probe leaves the volume as it found
        // it.
        host->close_handle(h);
        return locked;
    }

    test_support::TempDir dir;
    std::unique_ptr<sim::SimHost> host;
    std::optional<WindowsDestinationOfflineRequest> last_request;
};

TEST_F(ExclusiveAccessTest, TakesTheDiskOfflineWithItsVolumesLocked) {
    add_usb_volume();
    WindowsDisk disk = record();
    auto identity = confirm_destination_offline_eligibility(*host, disk);
    ASSERT_TRUE(identity) << identity.error().message();
    // The text is put together from the prefix windows:, the device path and the serial, so a
    // change of either disk number or serial makes it differ.
    EXPECT_EQ(identity->held_identity, "windows:\\\\.\\PhysicalDrive1:USB-usb1");
    EXPECT_EQ(identity->serial, "USB-usb1");
    EXPECT_EQ(identity->bus_text, "Usb");
    EXPECT_EQ(identity->disk_number, 1u);
    // Only the first volume has a letter; the one added above adds none.
    EXPECT_EQ(identity->drive_letters, std::vector<char>{'E'});
    EXPECT_TRUE(identity->needs_offline);
    EXPECT_TRUE(identity->can_offline);
    EXPECT_FALSE(identity->elevation_required);
    // Confirming only reads; the disk must still be online at this point.
    EXPECT_FALSE(usb_offline());

    // Both volumes of the disk are locked, the one of the other disk is not.
    auto locks_seen = std::make_shared<int>(0);
    // This fault alters nothing: its hook counts lock requests, and times = 0 keeps it active for
    // more than one call. The counter is shared because the host keeps the hook until teardown,
    // after the locals of the test are gone.
    host->add_fault(SimFault{.op = SimOp::device_io_control, .times = 0, .ioctl = pf::fsctl_lock_volume,
                             .before = [locks_seen](sim::HostDescription&) { ++*locks_seen; }});
    auto request = prepare_destination_offline_request(*identity);
    // There are two layers to unwrap: the result may be an error, and a successful one may hold no
    // request.
    ASSERT_TRUE(request && *request);
    auto done = offline_destination_confirmed(*host, disk, **request);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*locks_seen, 2);
    EXPECT_TRUE(usb_offline());
    EXPECT_FALSE(held_destination_lock_name());  // the flow's own claim ended with it

    // The disk now opens as a destination.
    WindowsDisk fresh = record();
    // The record was read again because the earlier one describes the disk while it was still
    // online.
    auto raw = open_raw_disk(*host, fresh, protocol::destination_access);
    EXPECT_TRUE(raw) << raw.error().message();
}

TEST_F(ExclusiveAccessTest, AlreadyOfflineNeedsNoRequest) {
    change([](sim::HostDescription& d) { d.disks[1].offline = true; });
    WindowsDisk disk = record();
    auto identity = confirm_destination_offline_eligibility(*host, disk);
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_FALSE(identity->needs_offline);
    auto request = prepare_destination_offline_request(*identity);
    ASSERT_TRUE(request);
    // Success with no request, as opposed to an error, tells the caller that there is nothing to
    // do.
    EXPECT_FALSE(*request);
    EXPECT_TRUE(open_raw_disk(*host, disk, protocol::destination_access));
}

TEST_F(ExclusiveAccessTest, OfflineMeanwhileSucceedsWithoutTouchingVolumes) {
    WindowsDisk disk = record();
    auto identity = confirm_destination_offline_eligibility(*host, disk);
    ASSERT_TRUE(identity);
    auto request = prepare_destination_offline_request(*identity).value().value();
    // The disk goes offline after the request was made, so the last step meets a state that the
    // request does not describe.
    change([](sim::HostDescription& d) { d.disks[1].offline = true; });
    ASSERT_TRUE(offline_destination_confirmed(*host, disk, request));
    // No volume search took place, so the step noticed that the disk was offline before it looked
    // for volumes to lock.
    EXPECT_EQ(host->calls(SimOp::find_first_volume), 0u);
}

TEST_F(ExclusiveAccessTest, DiskWithoutVolumesStillGoesOffline) {
    change([](sim::HostDescription& d) {
        // Removes the volumes whose first extent is on the USB disk; reading extents[0] relies on
        // each volume of the usual host having one.
        std::erase_if(d.volumes, [](const sim::SimVolume& v) { return v.extents[0].disk == "usb1"; });
    });
    ASSERT_TRUE(run_flow(record()));
    EXPECT_TRUE(usb_offline());
}

TEST_F(ExclusiveAccessTest, NotElevatedOrUnknownElevationStillGetsARecord) {
    WindowsDisk disk = record();
    // This fault makes the token report no elevation, and the next one refuses the token
    // altogether. An unknown answer has to be treated like a missing right.
    SimFault not_elevated{.op = SimOp::get_token_information, .times = 0, .bytes = std::vector<std::uint8_t>{0, 0, 0, 0}};
    SimFault token_refused{.op = SimOp::open_process_token, .times = 0, .status = pf::error_access_denied};
    for (const auto& fault : {not_elevated, token_refused}) {
        // Drops the fault of the previous round, so that each one acts alone.
        host->clear_faults();
        host->add_fault(fault);
        // A missing right does not make the lookup fail; it is only noted in the identity, where
        // the caller can act on it.
        auto identity = rematch_disk_in_fresh_inventory(*host, disk);
        ASSERT_TRUE(identity) << identity.error().message();
        EXPECT_TRUE(identity->elevation_required);
    }
}

// Every failure before the offline step leaves the disk online and its volumes unlocked; after it, offline.
TEST_F(ExclusiveAccessTest, FailuresLeaveThePromisedState) {
    // The last volume of the usual host is the one on the USB disk, and the busy volume case
    // relies on the same position.
    std::string usb_volume = host->description().volumes.back().name;
    // With the backslash the name would mean the root directory of the file system, without it the
    // volume itself, which is what a lock request needs.
    usb_volume.pop_back();  // opened without its trailing backslash
    // The setup runs before the disk is confirmed, so the confirmation already sees it. The fault
    // is added after the request was made and can strike only in the last step.
    struct Case {
        const char* name;
        std::function<void(sim::HostDescription&)> setup;
        // With nth = 2 the first matching call passes and the second is hit, so a volume seems to
        // move between two extent queries. A before hook changes the host while the call is being
        // handled, as another program could at that moment.
        std::optional<SimFault> fault;
        ErrorKind kind;
        std::string message;  // a prefix
        // True for the two rows that fail on the check after the offline request. One fakes only
        // the answer about the disk's attributes and the other swaps the serial, so in both the
        // disk really is offline and is left that way.
        bool offline_after;
    } cases[] = {
        {"busy volume", [](sim::HostDescription& d) { d.volumes.back().busy = true; }, {}, ErrorKind::permission_denied,
         "Cannot lock destination volume; close open files and retry: ", false},
        {"volume name without backslash",
         [](sim::HostDescription& d) { d.volumes.push_back(sim::SimVolume{.name = "\\\\?\\Volume{x}", .extents = {{.disk = "nvme"}}}); },
         {}, ErrorKind::invalid_data, "Invalid Windows volume path", false},
        {"volume moved between the two queries", {},
         SimFault{.op = SimOp::device_io_control, .nth = 2, .ioctl = pf::ioctl_volume_get_volume_disk_extents,
                  .path = usb_volume,
                  .bytes = std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
         ErrorKind::invalid_data, "Windows volume mapping changed", false},
        {"volume search fails", {}, SimFault{.op = SimOp::find_next_volume, .status = pf::error_gen_failure},
         ErrorKind::other, "", false},
        {"protection changes while volumes lock", {},
         SimFault{.op = SimOp::device_io_control, .ioctl = pf::fsctl_lock_volume,
                  .before = [](sim::HostDescription& d) { d.page_files = std::vector<std::string>{"E:\\pagefile.sys"}; }},
         ErrorKind::permission_denied, "disk protection or stable identity is unknown or protected", false},
        {"offline request refused", {},
         SimFault{.op = SimOp::device_io_control, .ioctl = pf::ioctl_disk_set_disk_attributes,
                  .status = pf::error_access_denied},
         ErrorKind::permission_denied, "", false},
        {"still online after the request", {},
         SimFault{.op = SimOp::device_io_control, .ioctl = pf::ioctl_disk_get_disk_attributes,
                  .bytes = std::vector<std::uint8_t>{16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
         ErrorKind::permission_denied,
         "USB disk must remain offline for exclusive access; offline it in Disk Management and retry", true},
        {"disk swapped at the offline step", {},
         SimFault{.op = SimOp::device_io_control, .ioctl = pf::ioctl_disk_set_disk_attributes,
                  .before = [](sim::HostDescription& d) { d.disks[1].serial = "USB-swapped"; }},
         ErrorKind::invalid_data, "held disk identity or geometry changed", true},
    };
    for (const auto& c : cases) {
        // A new host also gets rid of the fault and the changes of the previous case.
        reset(test_support::usual_host(dir));
        if (c.setup) change(c.setup);
        WindowsDisk disk = record();
        auto identity = confirm_destination_offline_eligibility(*host, disk);
        // The confirmation has to pass in each case, even with a busy volume, so the failure below
        // can come only from the last step.
        ASSERT_TRUE(identity) << c.name << ": " << identity.error().message();
        auto request = prepare_destination_offline_request(*identity).value().value();
        if (c.fault) host->add_fault(*c.fault);
        auto done = offline_destination_confirmed(*host, disk, request);
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error().kind(), c.kind) << c.name << ": " << done.error().message();
        // Compared as a prefix because some messages end in the text of the system error.
        EXPECT_TRUE(done.error().message().starts_with(c.message)) << c.name << ": " << done.error().message();
        EXPECT_EQ(usb_offline(), c.offline_after) << c.name;
        EXPECT_EQ(host->leak_report(), "") << c.name;  // volume locks end with their handles
        // In that case another program keeps the volume in use, so it could not be locked whatever
        // the flow left behind.
        if (std::string_view(c.name) != "busy volume") {
            EXPECT_TRUE(volume_lockable(usb_volume)) << c.name;
        }
        // The flow claims the disk for itself when no job holds it, and must give the claim up on
        // failure too.
        EXPECT_FALSE(held_destination_lock_name()) << c.name;
    }
}

TEST_F(ExclusiveAccessTest, SpanningVolumeMessage) {
    change([](sim::HostDescription& d) {
        // Both extents are on the other disk, and still the flow stops: it has to query each
        // volume to learn which disk it belongs to, and one failed query leaves that open.
        d.volumes.insert(d.volumes.begin(), sim::SimVolume{.name = volume_name(7),
                                                           .extents = {{.disk = "nvme", .length = 1 << 20},
                                                                       {.disk = "nvme", .offset = 2 << 20, .length = 1 << 20}}});
    });
    auto done = run_flow(record());
    ASSERT_FALSE(done);
    // Two extents do not fit the one-extent buffer: the query itself fails with the system's error.
    EXPECT_EQ(done.error().os_code(), static_cast<int>(pf::error_more_data));
    // The query failed before the offline request, so the disk stays online.
    EXPECT_FALSE(usb_offline());
}

TEST_F(ExclusiveAccessTest, FourThousandNinetySixVolumesAndNoMore) {
    // 4096 volumes are the most the flow accepts, and they include those of the usual host, since
    // the loop below only fills up to the total.
    for (int count : {4096, 4097}) {
        reset(test_support::usual_host(dir));
        change([&](sim::HostDescription& d) {
            while (static_cast<int>(d.volumes.size()) < count) {
                // Short names keep the simulated host's volume lookups cheap.
                d.volumes.push_back(sim::SimVolume{.name = fmt::format("\\\\?\\v{{{:04x}}}\\", d.volumes.size()),
                                                   .extents = {{.disk = "nvme", .length = 1 << 20}}});
            }
        });
        auto done = run_flow(record());
        if (count == 4096) {
            EXPECT_TRUE(done) << done.error().message();
            EXPECT_TRUE(usb_offline());
        } else {
            ASSERT_FALSE(done);
            // Hitting the limit is an error and not a shortened list; a volume left out could be
            // one on the destination that stays unlocked.
            EXPECT_EQ(done.error().message(), "Too many Windows volumes");
            EXPECT_FALSE(usb_offline());
        }
        EXPECT_EQ(host->leak_report(), "");
    }
}

TEST_F(ExclusiveAccessTest, ChangesAfterConfirmationStopTheFlow) {
    // A SATA data disk whose bus changes to SCSI between the confirmation and the offline step.
    auto description = test_support::usual_host(dir);
    // Bus type 11 is reported as Sata and 1 as Scsi. The device link is cleared because the disk
    // would otherwise still be tied to its USB device.
    description.disks[1].bus_type = 11;
    description.disks[1].device.clear();
    reset(std::move(description));
    WindowsDisk disk = record();
    // Makes sure that the altered description really gives an internal disk; the rest of the test
    // would mean little for a USB one.
    ASSERT_EQ(disk.transport_kind, TransportKind::internal);
    auto identity = confirm_destination_offline_eligibility(*host, disk);
    ASSERT_TRUE(identity) << identity.error().message();
    EXPECT_EQ(identity->bus_text, "Sata");
    auto request = prepare_destination_offline_request(*identity).value().value();
    // Serial, size and path stay the same, so the bus text is the only thing that sets the new
    // record apart from the confirmed request.
    change([](sim::HostDescription& d) { d.disks[1].bus_type = 1; });
    auto done = offline_destination_confirmed(*host, disk, request);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(done.error().message(), "destination identity or protection changed after confirmation");
    EXPECT_FALSE(usb_offline());

    // A disk that lost its eligibility fails with the eligibility error, unchanged.
    change([](sim::HostDescription& d) { d.disks[1].bus_type = 11; d.disks[1].is_boot = true; });
    // The bus is back to Sata, so the boot flag is the only difference left. The old request is
    // used again, and the eligibility check must answer before the records are compared.
    done = offline_destination_confirmed(*host, disk, request);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message().starts_with("disk is not a positively identified eligible whole disk"));
}

TEST_F(ExclusiveAccessTest, ConfirmationRefusals) {
    WindowsDisk disk = record();
    WindowsDisk renamed = disk;
    // A well-formed path that no disk in the inventory has, which is reported as missing and not
    // as a bad path.
    renamed.path = "\\\\.\\PhysicalDrive7";
    auto missing = confirm_destination_offline_eligibility(*host, renamed);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "selected disk is missing or ambiguous in fresh native inventory");

    WindowsDisk bad = disk;
    // The letter after the digit must make the whole path invalid; reading only the leading digit
    // would select disk 1.
    bad.path = "\\\\.\\PhysicalDrive1a";
    auto path = confirm_destination_offline_eligibility(*host, bad);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(path.error().message(), "invalid Windows physical disk path");

    WindowsDisk resized = disk;
    // The path still finds the disk, but the size is one 512-byte sector short, so the record no
    // longer describes it.
    resized.size_bytes -= 512;
    auto changed = confirm_destination_offline_eligibility(*host, resized);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "Windows destination identity or geometry is unknown or changed");

    // Built by hand to reach the case where the disk is online and cannot be taken offline. This
    // has to be an error, because an empty request would tell the caller that the disk is already
    // offline.
    WindowsDestinationIdentity cannot;
    cannot.needs_offline = true;
    cannot.can_offline = false;
    auto refused = prepare_destination_offline_request(cannot);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::unsupported);
    EXPECT_EQ(refused.error().message(), "Windows cannot safely offline this destination");
}

TEST_F(ExclusiveAccessTest, RenumberedDiskIsRefused) {
    WindowsDisk disk = record();
    auto identity = confirm_destination_offline_eligibility(*host, disk);
    ASSERT_TRUE(identity);
    auto request = prepare_destination_offline_request(*identity).value().value();
    // The request now says disk 5 while the path still says PhysicalDrive1, so the two no longer
    // agree on which disk is meant.
    request.disk_number = 5;
    auto probe = probe_destination_readable(*host, disk, request);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(probe.error().message(), "physical disk number changed");
    // The probe and the offline step each check the number themselves, so skipping the probe does
    // not get the request through.
    EXPECT_FALSE(offline_destination_after_recheck(*host, disk, request));
    EXPECT_FALSE(usb_offline());
}

TEST_F(ExclusiveAccessTest, DestinationLockDuringOfflining) {
    WindowsDisk disk = record();
    auto identity = confirm_destination_offline_eligibility(*host, disk);
    ASSERT_TRUE(identity);
    auto request = prepare_destination_offline_request(*identity).value().value();
    WinHostNamedEvents events(*host);

    // Another destination held by this thread: busy, nothing changed.
    {
        // Fills the slot of this thread with another disk; the flow then needs a second claim,
        // which one slot cannot hold.
        auto other = acquire_destination_lock_for_identity(events, "ANOTHER-DISK");
        ASSERT_TRUE(other);
        auto busy = offline_destination_confirmed(*host, disk, request);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().kind(), ErrorKind::would_block);
        EXPECT_FALSE(usb_offline());
        // The slot has to be emptied before the job's claim below, which would otherwise be
        // refused as busy. The remaining copy goes at the end of the block.
        release_held_destination_lock();
    }
    // The job's own claim is reused and stays with the job.
    auto job = acquire_destination_lock_for_identity(events, "USB-usb1");
    ASSERT_TRUE(job);
    ASSERT_TRUE(offline_destination_confirmed(*host, disk, request));
    EXPECT_TRUE(usb_offline());
    // A claim that was there before the flow must still be there after it. Had the flow released
    // it, another operation could take the disk while the job goes on to write.
    EXPECT_EQ(held_destination_lock_name(), job->lock.name);
}

TEST(DestinationRecords, EqualityAndComparison) {
    WindowsDestinationOfflineRequest a;
    a.held_identity = "windows:\\\\.\\PhysicalDrive2:SN";
    a.serial = "SN";
    a.bus_text = "Nvme";
    a.size_bytes = 1 << 20;
    a.logical_sector_size = 512;
    a.disk_number = 2;
    a.protection_known = true;
    auto b = a;
    // Drive letters and elevation are left out of the comparison: they may change between
    // confirmation and use without it being another disk or a protected one.
    b.drive_letters = {'F'};
    b.elevation_required = true;
    EXPECT_TRUE(destination_record_equal(a, b));
    // Each entry changes one field that must count. The serial is compared exactly here, so sn and
    // SN differ, unlike in the lock name, where case is folded.
    std::function<void(WindowsDestinationOfflineRequest&)> differences[] = {
        [](auto& r) { r.size_bytes++; },        [](auto& r) { r.logical_sector_size = 4096; },
        [](auto& r) { r.disk_number = 3; },     [](auto& r) { r.protection_known = false; },
        [](auto& r) { r.is_boot = true; },      [](auto& r) { r.is_system = true; },
        [](auto& r) { r.holds_pagefile = true; }, [](auto& r) { r.is_executable_host = true; },
        [](auto& r) { r.held_identity += "x"; }, [](auto& r) { r.serial = "sn"; },
        [](auto& r) { r.bus_text = "Sata"; },
    };
    for (const auto& d : differences) {
        // Starts from the unchanged record each time, so the differences do not add up.
        auto c = a;
        d(c);
        EXPECT_FALSE(destination_record_equal(a, c));
    }

    // Describes the same disk as the request above, field by field, so that each mismatch below
    // breaks one known match.
    WindowsDisk disk;
    disk.path = "\\\\.\\PhysicalDrive2";
    disk.serial = "SN";
    disk.size_bytes = 1 << 20;
    disk.logical_sector_size = 512;
    EXPECT_TRUE(compare_destination_identity(disk, a));
    // A function may edit the disk, the request or both. No trimming is done here: a serial with a
    // space at its end no longer matches SN. Two blank serials do not match either, and
    // PhysicalDrive3 contradicts disk number 2.
    std::function<void(WindowsDisk&, WindowsDestinationOfflineRequest&)> mismatches[] = {
        [](auto&, auto& r) { r.held_identity = "  "; },
        [](auto& d, auto&) { d.serial.reset(); },
        [](auto& d, auto& r) { d.serial = ""; r.serial = ""; },
        [](auto& d, auto&) { d.serial = "SN "; },
        [](auto& d, auto&) { d.size_bytes = 512; },
        [](auto& d, auto&) { d.logical_sector_size.reset(); },
        [](auto& d, auto&) { d.path = "\\\\.\\PhysicalDrive3"; },
        [](auto&, auto& r) { r.bus_text = ""; },
        [](auto&, auto& r) { r.protection_known = false; },
    };
    for (const auto& m : mismatches) {
        auto d = disk;
        auto r = a;
        m(d, r);
        auto result = compare_destination_identity(d, r);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Windows destination identity or geometry is unknown or changed");
    }
    disk.logical_sector_size.reset();
    // The request stores the sector size as a plain number, so 0 stands for unknown there. Leaving
    // out only the disk's value, as one mismatch above does, compares 0 with 512 and fails.
    a.logical_sector_size = 0;
    EXPECT_TRUE(compare_destination_identity(disk, a));  // absent matches 0

    WindowsDisk bad_path = disk;
    // A path without a disk number has its own error, so it is not mistaken for a changed disk.
    bad_path.path = "<unknown disk>";
    EXPECT_EQ(compare_destination_identity(bad_path, a).error().message(), "invalid Windows physical disk path");
}

TEST(DestinationRecords, IdentityProtectionCheck) {
    WindowsDisk disk;
    disk.path = "\\\\.\\PhysicalDrive4";
    disk.serial = "SN-4";
    disk.size_bytes = 1 << 20;
    disk.logical_sector_size = 4096;
    // Facts that allow the disk: the mappings are known and no protection flag is set. Each
    // refusal below spoils one of them or a field of the disk.
    DestinationProtectionFacts facts;
    facts.disk_number = 4;
    facts.protection_known = true;
    facts.executable_host_mapping_known = true;

    // Without a connection the bus cannot be named. That is invalid_data, while a disk that is
    // protected gives permission_denied.
    auto no_connection = check_destination_identity_protection(disk, 4, facts);
    ASSERT_FALSE(no_connection);
    EXPECT_EQ(no_connection.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(no_connection.error().message(), "Windows transport identity is unknown");

    disk.connection = ConnectionInfo{.bus = ConnectionBus::scsi};
    // The number 4 is given three times, in the path, as an argument and in the facts, and all
    // three have to agree.
    auto record = check_destination_identity_protection(disk, 4, facts);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->held_identity, "windows:\\\\.\\PhysicalDrive4:SN-4");
    EXPECT_EQ(record->bus_text, "Scsi");
    EXPECT_EQ(record->logical_sector_size, 4096u);
    EXPECT_TRUE(record->protection_known);

    // The last two entries matter most to a maintainer: not knowing whether a disk is protected,
    // or where the running program lies, is refused just like a known protection.
    std::function<void(WindowsDisk&, DestinationProtectionFacts&)> refusals[] = {
        [](auto&, auto& f) { f.disk_number = 5; },
        [](auto& d, auto&) { d.serial = " "; },
        [](auto& d, auto&) { d.size_bytes = 0; },
        [](auto&, auto& f) { f.is_boot = true; },
        [](auto&, auto& f) { f.is_system = true; },
        [](auto&, auto& f) { f.holds_pagefile = true; },
        [](auto&, auto& f) { f.is_executable_host = true; },
        [](auto&, auto& f) { f.protection_known = false; },
        [](auto&, auto& f) { f.executable_host_mapping_known = false; },
    };
    for (const auto& r : refusals) {
        // Fresh copies keep each refusal down to a single cause.
        auto d = disk;
        auto f = facts;
        r(d, f);
        auto result = check_destination_identity_protection(d, 4, f);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::permission_denied);
        EXPECT_EQ(result.error().message(), "disk protection or stable identity is unknown or protected");
    }
}

TEST(DestinationRecords, VolumeLockErrorAndDriveNumber) {
    // Kind and system text must both survive: the kind decides how the caller reacts, and the text
    // is put behind the advice to close open files.
    Error system(ErrorKind::permission_denied, "Access is denied. (os error 5)");
    system.with_os_code(5);
    Error e = describe_volume_lock_error(system);
    EXPECT_EQ(e.kind(), ErrorKind::permission_denied);
    EXPECT_EQ(e.message(), "Cannot lock destination volume; close open files and retry: Access is denied. (os error 5)");
    // A plus sign before the digits is accepted and has no effect, so +12 gives 12.
    EXPECT_EQ(parse_physical_drive_number("\\\\.\\PhysicalDrive+12").value(), 12u);
    // The prefix alone holds no digits and must fail; a default of 0 would name a real disk.
    auto bad = parse_physical_drive_number("\\\\.\\PhysicalDrive");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(bad.error().message(), "invalid Windows physical disk path");
}

}  // namespace
}  // namespace korvu::storage
