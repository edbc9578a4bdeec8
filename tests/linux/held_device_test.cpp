#include "linux/held_device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "linux/linux_fixtures.hpp"

namespace korvu::linux_io {
namespace {

using test_support::FakeDisk;
using test_support::FakeSysfs;
using test_support::FakeUsb;
using test_support::LoopDiskTest;
using test_support::write_file;

TEST(StableIdentity, UsbSerialElseFirstNonBlankOfSerialDeviceSerialWwid) {
    struct Case {
        const char* name;
        std::optional<FakeUsb> usb;
        std::optional<std::string> serial, wwid;
        std::optional<std::string> device_serial;
        std::optional<std::string> expected;  // absent: refused
    };
    FakeUsb no_serial;
    no_serial.serial.reset();
    FakeUsb blank_serial;
    blank_serial.serial = "   ";
    FakeUsb padded;
    padded.serial = "  USB-7 \t";
    const Case cases[] = {
        {"usb serial wins over the disk's own", FakeUsb{}, "SCSI1", "naa.1", {}, "USBSERIAL01"},
        {"usb serial is trimmed", padded, {}, {}, {}, "USB-7"},
        {"usb device without serial is refused even with a wwid", no_serial, "SCSI1", "naa.1", {}, std::nullopt},
        {"blank usb serial is refused", blank_serial, {}, {}, {}, std::nullopt},
        {"native serial", {}, " S1 ", "naa.1", {}, "S1"},
        {"blank serial falls to device/serial", {}, "  ", "naa.1", "DS2", "DS2"},
        {"blank serials fall to the wwid", {}, "\n", "naa.5000c5", {}, "naa.5000c5"},
        {"nothing at all", {}, {}, {}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeSysfs sys;
        FakeDisk d{.name = "sdz", .dev = "8:240", .serial = c.serial, .wwid = c.wwid, .usb = c.usb};
        auto block = sys.add(d);
        if (c.device_serial) write_file(block / "device/serial", *c.device_serial);
        auto r = read_stable_disk_identity(block);
        if (c.expected) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
            EXPECT_EQ(r.error().message(), "disk has no stable nonempty device serial; refusing ambiguous identity");
        }
    }
}

TEST(SysfsFacts, PartitionRefusedAndBlankModelAbsent) {
    FakeSysfs sys;
    FakeDisk d{.name = "sdy", .dev = "8:224", .serial = "S", .model = " \n", .partitions = {{"sdy1", "8:225"}}};
    auto block = sys.add(d);
    auto facts = read_sysfs_disk_facts(block);
    ASSERT_TRUE(facts) << facts.error().message();
    EXPECT_EQ(facts->dev, "8:224");
    EXPECT_FALSE(facts->model);
    EXPECT_EQ(held_identity_text(facts->dev, facts->identity, facts->model), "linux:8:224:S:");
    auto part = read_sysfs_disk_facts(block / "sdy1");
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(part.error().message(), "partition endpoints are not supported; select the whole disk");
}

TEST(KernelProtectionFile, BoundedAtOneMebibyteAndUtf8) {
    test_support::TempDir dir("korvu-proc");
    write_file(dir / "exact", std::string(1'048'576, 'a'));
    write_file(dir / "over", std::string(1'048'577, 'a'));
    write_file(dir / "binary", "ok\xff\n");
    EXPECT_TRUE(read_kernel_protection_file(dir / "exact"));
    auto over = read_kernel_protection_file(dir / "over");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "kernel protection metadata exceeded its bound; refusing disk access");
    auto binary = read_kernel_protection_file(dir / "binary");
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error().message(), "kernel protection metadata is not valid UTF-8; refusing disk access");
    EXPECT_EQ(read_kernel_protection_file(dir / "missing").error().kind(), ErrorKind::not_found);
}

TEST(ExclusiveUseProbe, ReadsHoldersMountTableAndSwapsOfTheGivenProc) {
    struct Case {
        const char* name;
        std::vector<std::string> holders;
        std::string mountinfo;
        std::string swaps;
        std::optional<bool> in_use;  // absent: error
        const char* message = "";
    };
    const std::string header = "Filename\tType\tSize\tUsed\tPriority\n";
    const std::string other_mount = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    const Case cases[] = {
        {"unused, final newline and header-only swaps", {}, other_mount, header, false},
        {"holder", {"dm-0"}, other_mount, header, true},
        {"disk mounted", {}, other_mount + "30 22 8:224 / /mnt rw - ext4 /dev/sdy rw\n", header, true},
        {"partition mounted", {}, "30 22 8:225 / /mnt rw - vfat /dev/sdy1 rw\r\n", header, true},
        {"no final newline", {}, "30 22 8:2 / /mnt rw - vfat /dev/sda2 rw", header, false},
        {"short mountinfo line", {}, other_mount + "31 22\n", header, std::nullopt,
         "malformed mountinfo; refusing disk access"},
        {"empty line inside", {}, other_mount + "\n" + other_mount, header, std::nullopt,
         "malformed mountinfo; refusing disk access"},
        {"blank swaps line", {}, other_mount, header + "  \n", std::nullopt,
         "malformed swaps metadata; refusing disk access"},
        {"swap file on another disk", {}, other_mount, header + "/etc/hostname file 4 0 -2\n", false},
    };
    for (const Case& c : cases) {
        FakeSysfs sys;
        FakeDisk d{.name = "sdy", .dev = "8:224", .serial = "S", .holders = c.holders, .partitions = {{"sdy1", "8:225"}}};
        auto block = sys.add(d);
        test_support::TempDir proc("korvu-proc");
        write_file(proc / "self/mountinfo", c.mountinfo);
        write_file(proc / "swaps", c.swaps);
        LinuxHost host;
        host.sys_root = sys.root();
        host.proc_root = proc.path();
        auto r = probe_exclusive_use("8:224", block, host);
        if (c.in_use) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.in_use) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind(), ErrorKind::other) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
    }
}

TEST_F(LoopDiskTest, FactsOfARealDeviceComeFromSysfsAndTheKernel) {
    ASSERT_TRUE(attach());
    auto facts = open_held_block_device(loop_->device(), host_);
    ASSERT_TRUE(facts) << facts.error().message();
    EXPECT_EQ(facts->dev, loop_->dev());
    EXPECT_EQ(facts->identity, "USBSERIAL01");
    EXPECT_EQ(facts->model, "Fixture Disk");
    EXPECT_EQ(facts->capacity_bytes, 4u << 20);
    EXPECT_EQ(facts->logical_sector_bytes, 512u);

    auto file = open_held_block_device(backing().string(), host_);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "selected endpoint is not a whole block device");
    auto nul = open_held_block_device(std::string("/dev/loop\0x", 11), host_);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "disk path contains a NUL byte");
}

TEST_F(LoopDiskTest, FourKibibyteSectors) {
    ASSERT_TRUE(attach(4 << 20, 4096));
    auto facts = open_held_block_device(loop_->device(), host_);
    ASSERT_TRUE(facts) << facts.error().message();
    EXPECT_EQ(facts->logical_sector_bytes, 4096u);
    auto held = open_linux_raw_disk(record(4 << 20, 4096), protocol::source_access, host_);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->logical_sector_bytes, 4096u);
}

TEST_F(LoopDiskTest, PartitionNodeIsRefusedBeforeAnythingIsOpened) {
    ASSERT_TRUE(attach());
    ASSERT_TRUE(add_partition(1 << 20, 1 << 20));
    auto r = open_held_block_device(part_->device(), host_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "partition endpoints are not supported; select the whole disk");
}

TEST_F(LoopDiskTest, RecordMustMatchTheDeviceExactly) {
    ASSERT_TRUE(attach());
    struct Case {
        const char* name;
        std::function<void(protocol::WindowsDisk&)> change;
        bool ok;
    };
    const Case cases[] = {
        {"matching", [](auto&) {}, true},
        {"model with spaces around still matches", [](auto& d) { d.model = "  Fixture Disk "; }, true},
        {"no model in the record", [](auto& d) { d.model.reset(); }, true},
        {"size", [](auto& d) { d.size_bytes += 512; }, false},
        {"sector size", [](auto& d) { d.logical_sector_size = 4096; }, false},
        {"absent sector size", [](auto& d) { d.logical_sector_size.reset(); }, false},
        {"no serial", [](auto& d) { d.serial.reset(); }, false},
        {"serial with a trailing space", [](auto& d) { *d.serial += " "; }, false},
        {"serial in other case", [](auto& d) { d.serial = "usbserial01"; }, false},
        {"other model", [](auto& d) { d.model = "Other"; }, false},
    };
    for (const Case& c : cases) {
        auto d = record();
        c.change(d);
        auto held = open_linux_raw_disk(d, protocol::source_access, host_);
        EXPECT_EQ(record_matches_block_device(d, host_), c.ok && d.logical_sector_size.has_value()) << c.name;
        if (c.ok) {
            ASSERT_TRUE(held) << c.name << ": " << held.error().message();
            EXPECT_EQ(held->held_identity, "linux:" + loop_->dev() + ":USBSERIAL01:Fixture Disk");
            EXPECT_EQ(held->capacity_bytes, 4u << 20);
        } else {
            ASSERT_FALSE(held) << c.name;
            EXPECT_EQ(held.error().kind(), ErrorKind::invalid_data) << c.name;
            EXPECT_EQ(held.error().message(), "disk identity or geometry changed; refresh inventory") << c.name;
        }
    }
}

TEST_F(LoopDiskTest, RevalidationNoticesAResizeAndAReplacedDisk) {
    ASSERT_TRUE(attach());
    auto held = open_linux_raw_disk(record(), protocol::source_access, host_);
    ASSERT_TRUE(held) << held.error().message();
    auto again = [&] {
        return revalidate_held_device(held->fd.get(), held->held_identity, held->capacity_bytes,
                                      held->logical_sector_bytes, protocol::source_access, host_);
    };
    ASSERT_TRUE(again());

    write_file(sysfs_.root() / "devices/pci0000:00/0000:00:14.0/usb2/2-1/serial", "OTHERDISK\n");
    auto replaced = again();
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), "held disk identity, geometry, or exclusive-use state changed");
    write_file(sysfs_.root() / "devices/pci0000:00/0000:00:14.0/usb2/2-1/serial", "USBSERIAL01\n");
    ASSERT_TRUE(again());

    ASSERT_EQ(::truncate(backing().c_str(), 8 << 20), 0);
    ASSERT_TRUE(test_support::run_ok("losetup -c " + loop_->device()));
    auto resized = again();
    ASSERT_FALSE(resized);
    EXPECT_EQ(resized.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(resized.error().message(), "held disk identity, geometry, or exclusive-use state changed");
}

TEST_F(LoopDiskTest, DestinationRefusedWhileMountedSwapOrPartitionMounted) {
    ASSERT_TRUE(attach(64 << 20));
    auto dest = [&] { return open_linux_raw_disk(record(64 << 20), protocol::destination_access, host_); };
    {
        auto free = dest();
        ASSERT_TRUE(free) << free.error().message();
    }
    const char* in_use = "disk or one of its partitions is mounted or active as swap";
    {
        auto m = test_support::Mount::make(loop_->device(), "ext4", dir_ / "mnt");
        ASSERT_TRUE(m);
        auto r = dest();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
        EXPECT_EQ(r.error().message(), in_use);
    }
    {
        auto s = test_support::Swap::make(loop_->device());
        ASSERT_TRUE(s);
        auto r = dest();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), in_use);
    }
    ASSERT_TRUE(add_partition(32 << 20, 32 << 20));
    {
        auto m = test_support::Mount::make(part_->device(), "ext4", dir_ / "mnt");
        ASSERT_TRUE(m);
        auto r = dest();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), in_use);
    }
    disk_.holders = {"dm-7"};
    sysfs_.add(disk_);
    auto held = dest();
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), in_use);
}

TEST_F(LoopDiskTest, DestinationRevalidationCountsUseAsChange) {
    ASSERT_TRUE(attach(64 << 20));
    auto held = open_linux_raw_disk(record(64 << 20), {.writable = false, .destination = true}, host_);
    ASSERT_TRUE(held) << held.error().message();
    disk_.holders = {"md0"};
    sysfs_.add(disk_);
    auto r = revalidate_held_device(held->fd.get(), held->held_identity, held->capacity_bytes,
                                    held->logical_sector_bytes, {.writable = false, .destination = true}, host_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "held disk identity, geometry, or exclusive-use state changed");
}

TEST_F(LoopDiskTest, AdoptingTheStableIdentityReplacesSerialAndModel) {
    ASSERT_TRUE(attach(4 << 20, 512, false));
    auto d = record();
    d.serial.reset();
    d.model = "lsblk model";
    ASSERT_TRUE(adopt_stable_identity(d, host_));
    EXPECT_EQ(d.serial, "NATIVE-SERIAL");
    EXPECT_EQ(d.model, "Fixture Disk");
    EXPECT_TRUE(record_matches_block_device(d, host_));

    auto disagree = record();
    disagree.serial = "LSBLK-OTHER";
    EXPECT_FALSE(adopt_stable_identity(disagree, host_));
    EXPECT_EQ(disagree.serial, "LSBLK-OTHER");

    auto not_device = record();
    not_device.path = backing().string();
    EXPECT_FALSE(adopt_stable_identity(not_device, host_));
}

}  // namespace
}  // namespace korvu::linux_io
