/*
 * Runs disk image capture, cloning and restore end to end through the simulated Windows host, with
 * real Linux loop devices holding the bytes, so that sgdisk and sfdisk can judge the result from
 * outside. The fixture partitions the source, describes the host's disks, takes both disk records
 * from the host's own inventory and builds the access object that the engine calls receive. The
 * tests then change the host's disk state or add write faults between calls. They need root and
 * the partitioning tools, and are skipped where these or the loop devices cannot be had.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "disk/disk_engine.hpp"
#include "platform/sim/sim_host.hpp"
#include "platform/win_bytes.hpp"
#include "storage/windows_raw_disk.hpp"
#include "support/diskeng_fixtures.hpp"
#include "support/sim_fixtures.hpp"
#include "support/storage_loop_device.hpp"

namespace korvu::disk {
namespace {

using namespace test_support;
constexpr std::uint64_t MiB = 1 << 20;

// The drivers on the simulated Windows host, its USB disks backed by loop devices: the program's own open
// rules, identity checks and offline requirement apply to every disk the engine touches.
class DiskEngineSim : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!root_with_tools(&why)) GTEST_SKIP() << why;
        src = test_support::LoopDevice::create(64 * MiB);
        dst = test_support::LoopDevice::create(96 * MiB);
        if (!src || !dst) GTEST_SKIP() << "could not set up loop devices";
        // The two partitions take 20 MiB of the 64 MiB disk, which leaves a long unused tail, so a
        // copy that ends at the partition boundary is much shorter than a full-capacity one.
        ASSERT_EQ(sh("sgdisk -n 1:0:+8M -c 1:alpha -n 2:0:+12M -c 2:beta " + src->device() + " >/dev/null"), 0);
        auto description = test_support::usual_host(temp);
        description.disks.push_back(test_support::usb_data_disk(description, temp, "usb2", 2, 96 * MiB, "F"));
        // The pushed disk must land at index 2, since this code and the online-destination test
        // address the disks by index: 1 is the source, 2 the destination.
        description.disks[1].backing = src->device();
        description.disks[1].size = 0;
        description.disks[2].backing = dst->device();
        description.disks[2].size = 0;
        description.disks[2].offline = true;
        host = std::make_unique<sim::SimHost>(std::move(description));
        auto inventory = storage::fresh_windows_disk_inventory(*host);
        ASSERT_TRUE(inventory) << inventory.error().message();
        // The records are picked by device path, so inventory order does not matter; a disk that
        // is missing leaves its record unset and fails the serial check below.
        for (const auto& d : *inventory) {
            if (d.path == "\\\\.\\PhysicalDrive1") source = d;
            if (d.path == "\\\\.\\PhysicalDrive2") destination = d;
        }
        ASSERT_EQ(source.serial, "USB-usb1");
        ASSERT_EQ(destination.serial, "USB-usb2");
        access = std::make_unique<WinHostDiskAccess>(*host);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped or failed, and then there may be no
        // host yet.
        if (host) {
            EXPECT_EQ(host->leak_report(), "");
        }
        access.reset();
        host.reset();  // closes the backings before the loop devices go
        src.reset();
        dst.reset();
    }
    // The partition tables are not compared byte by byte: the 96 MiB destination has its backup
    // GPT at another place than the 64 MiB source, so the headers differ. sgdisk judges the
    // tables, and only the partition contents must be equal, with positions counted in 512-byte
    // sectors.
    void expect_valid_copy() {
        const std::string verify = sh_out("sgdisk -v " + dst->device() + " 2>&1");
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
        for (const auto& p : sfdisk_partitions(src->device())) {
            EXPECT_TRUE(same_bytes(src->device(), dst->device(), p.start * 512, p.size * 512));
        }
    }

    test_support::TempDir temp;
    ScratchDir out;
    std::optional<test_support::LoopDevice> src;
    std::optional<test_support::LoopDevice> dst;
    std::unique_ptr<sim::SimHost> host;
    std::unique_ptr<WinHostDiskAccess> access;
    storage::WindowsDisk source;
    storage::WindowsDisk destination;
};

TEST_F(DiskEngineSim, CaptureCloneAndRestoreThroughTheHost) {
    const fs::path image = out.path() / "usb1.img.zst";
    auto captured = create_disk_image(*access, source, image, image::ImageFormat::zstandard, MiB, {});
    ASSERT_TRUE(captured) << captured.error().message();
    EXPECT_EQ(captured->kind, CopyPlanKind::gpt_partition_boundary);

    auto cloned = clone_disks(*access, source, destination, {.block_size = MiB, .repair_gpt = true, .read_back = true},
                              {});
    ASSERT_TRUE(cloned) << cloned.error().message();
    EXPECT_TRUE(cloned->gpt_repaired);
    ASSERT_TRUE(cloned->readback_sha256);
    EXPECT_EQ(*cloned->readback_sha256, cloned->source_sha256);
    expect_valid_copy();

    auto restored = restore_image_to_disk(*access, image, destination,
                                          {.block_size = MiB, .mode = image::VerificationMode::require,
                                           .repair_gpt = true, .read_back = true, .full_validation = true},
                                          {});
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_TRUE(restored->metadata_verified);
    expect_valid_copy();
    EXPECT_TRUE(host->disk_offline("usb2")) << "the destination stays offline";
}

TEST_F(DiskEngineSim, RefusalsOfTheHostComeBeforeAnyWrite) {
    // An online destination is refused by the open; the clone returns that error unchanged.
    host->modify([](sim::HostDescription& d) { d.disks[2].offline = false; });
    auto online = clone_disks(*access, source, destination,
                              {.block_size = MiB, .repair_gpt = true, .read_back = false}, {});
    ASSERT_FALSE(online);
    EXPECT_EQ(online.error().message(), "Destination disk is online; take it offline and retry");
    host->modify([](sim::HostDescription& d) { d.disks[2].offline = true; });

    // A failing device write after four blocks: incomplete with exactly those bytes.
    sim::SimFault fault;
    fault.op = sim::SimOp::write_file;
    fault.path = "\\\\.\\PhysicalDrive2";
    // Each write carries one 1 MiB block, so writes one to four succeed and the fifth fails: 4 *
    // 1048576 = 4194304 bytes, the count in the message below.
    fault.nth = 5;
    fault.status = platform::error_write_fault;
    host->add_fault(fault);
    auto broken = clone_disks(*access, source, destination,
                              {.block_size = MiB, .repair_gpt = true, .read_back = false}, {});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("destination is incomplete; 4194304 bytes were written before failure: "))
        << broken.error().message();
    host->clear_faults();
}

// The read-back must read the device, not pages cached by the copy: a byte changed in the backing file
// behind the block device's cache, after the copy's flush, is seen by the read-back.
TEST_F(DiskEngineSim, ReadBackReachesTheDevice) {
    bool changed = false;
    auto change_behind_the_cache = [&](const engine::ProgressEvent& e) {
        // Flush events come before and after the flush, and only the later one has finalizing set.
        // A change made on the earlier one could be overwritten by the flush itself.
        if (changed || e.stage != engine::OperationStage::flush_destination || !e.finalizing) return;
        changed = true;
        FILE* f = std::fopen(dst->file().c_str(), "r+b");
        ASSERT_TRUE(f);
        std::fseek(f, static_cast<long>(2 * MiB + 17), SEEK_SET);
        std::fputc(0x5A ^ std::fgetc(f), f);
        std::fclose(f);
    };
    auto cloned = clone_disks(*access, source, destination, {.block_size = MiB, .repair_gpt = true, .read_back = true},
                              {{}, change_behind_the_cache});
    // Checked first, since without the change the clone would have no reason to fail and the
    // checks below would prove nothing.
    ASSERT_TRUE(changed);
    ASSERT_FALSE(cloned);
    EXPECT_EQ(cloned.error().kind(), ErrorKind::invalid_input);
    EXPECT_TRUE(cloned.error().message().ends_with("destination read-back SHA-256 does not match source bytes"))
        << cloned.error().message();
}

}  // namespace
}  // namespace korvu::disk
