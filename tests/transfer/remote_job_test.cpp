// Remote jobs end to end: the real helper in a mount namespace where a loop device is a USB disk, behind a
// private sshd, copied by the job worker into images (checked by the standard decoders) and onto a disk of
// the simulated host, whose USB link speed decides whether the console is asked first.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "image/image_set.hpp"
#include "transfer/job_store.hpp"
#include "transfer/remote_job_rig.hpp"

namespace korvu::transfer {
namespace {

using namespace test_support;

constexpr std::uint64_t MiB = 1u << 20;

struct Format {
    SshImageFormat format;
    const char* name;
    const char* decode;
};
const Format kFormats[] = {
    {SshImageFormat::raw, "remote.img", "cat"},
    {SshImageFormat::gzip, "remote.img.gz", "gzip -dc"},
    {SshImageFormat::zstandard, "remote.img.zst", "zstd -q -dc"},
    {SshImageFormat::lz4, "remote.img.lz4", "lz4 -q -dc"},
};

TEST_F(RemoteJobTest, ImagesInEveryFormatDecodeToTheRemoteDisk) {
    ASSERT_NO_FATAL_FAILURE(start(40 * MiB));
    RemoteJobRig& r = *rig;
    const std::uint64_t boundary = disk->size_bytes;  // the partition runs to the end
    const std::string expected = file_sha256(r.ns.backing_file(), boundary);
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        const fs::path output = r.dir.path() / f.name;
        auto outcome = r.run(r.image_job(*disk, output, f.format));
        ASSERT_TRUE(outcome) << outcome.error().message();
        const fs::path decoded = r.dir.path() / "decoded.bin";
        ASSERT_EQ(sh(fmt::format("{} {} > {}", f.decode, output.string(), decoded.string())), 0);
        EXPECT_EQ(file_sha256(decoded, outcome->plan.second_length), expected);
        EXPECT_TRUE(fs::exists(image::metadata_sidecar_path(output)));
        EXPECT_TRUE(fs::exists(image::sfdisk_sidecar_path(output)));
        EXPECT_EQ(fs::exists(image::seek_index_path(output)), f.format != SshImageFormat::raw);
        EXPECT_TRUE(fs::is_empty(r.state_root()));
    }
}

TEST_F(RemoteJobTest, DiskDestinationEqualsTheRemoteDisk) {
    ASSERT_NO_FATAL_FAILURE(start(24 * MiB));
    RemoteJobRig& r = *rig;
    SimDiskTarget target(32 * MiB);
    auto outcome = r.run(r.disk_job(*disk, target), std::nullopt, target.access.get());
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(file_sha256(target.backing, outcome->source_bytes), file_sha256(r.ns.backing_file(), outcome->source_bytes));
    EXPECT_EQ(sh(fmt::format("sfdisk --verify {} >/dev/null 2>&1", target.backing.string())), 0);
    EXPECT_TRUE(target.host->disk_offline("usb1"));
    EXPECT_TRUE(fs::is_empty(r.state_root()));
}

// A destination on a link of at most USB 2.0 speed is copied only after the console said yes; a speed known
// only as a lower bound, or not known, asks nothing.
TEST_F(RemoteJobTest, SlowUsbDestinationNeedsTheConsolesYes) {
    ASSERT_NO_FATAL_FAILURE(start(8 * MiB));
    RemoteJobRig& r = *rig;
    struct Case {
        const char* name;
        std::uint8_t speed;
        std::uint32_t v2_flags;
        std::optional<bool> answer;
        std::uint64_t asked_kbps;  // 0: no question
        const char* error;         // null: copied
    };
    const Case cases[] = {
        {"USB 2.0, confirmed", 2, 0, true, 480000, nullptr},
        {"USB 2.0, refused", 2, 0, false, 480000, "USB 2.0-or-slower destination was not confirmed"},
        {"USB 1.1, console does not answer", 1, 0, std::nullopt, 12000,
         "USB 2.0-or-slower destination was not confirmed"},
        {"SuperSpeed, a lower bound", 3, platform::usb_v2_operating_at_superspeed, std::nullopt, 0, nullptr},
        {"speed unknown", 3, 0, std::nullopt, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDiskTarget target(16 * MiB, c.speed, c.v2_flags);
        SlowUsbAnswer usb{c.answer, {}};
        auto outcome = r.run(r.disk_job(*disk, target), std::nullopt, target.access.get(), &usb);
        if (c.asked_kbps) {
            ASSERT_EQ(usb.asked.size(), 1u);
            const SlowUsbQuestion& q = usb.asked.front();
            EXPECT_EQ(q.side, UsbSide::local_destination);
            EXPECT_EQ(q.device, "127.0.0.1");
            EXPECT_EQ(q.identification, "USB-usb1");
            EXPECT_EQ(q.detail, "Sim USB Disk usb1");
            EXPECT_EQ(q.link_speed_kbps, c.asked_kbps);
        } else {
            EXPECT_TRUE(usb.asked.empty());
        }
        if (c.error) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind(), ErrorKind::invalid_input);
            EXPECT_EQ(outcome.error().message(), c.error);
            // Refused before the destination was touched: still online, nothing written, nothing saved.
            EXPECT_FALSE(target.host->disk_offline("usb1"));
            EXPECT_EQ(file_sha256(target.backing, 16 * MiB), file_sha256("/dev/zero", 16 * MiB));
        } else {
            ASSERT_TRUE(outcome) << outcome.error().message();
            EXPECT_EQ(file_sha256(target.backing, outcome->source_bytes),
                      file_sha256(r.ns.backing_file(), outcome->source_bytes));
        }
        EXPECT_TRUE(!fs::exists(r.state_root()) || fs::is_empty(r.state_root()));
    }
}

TEST_F(RemoteJobTest, CutLinkIsRecoveredAndTheImageCompletes) {
    ASSERT_NO_FATAL_FAILURE(start(96 * MiB));
    RemoteJobRig& r = *rig;
    const fs::path output = r.dir.path() / "cut.img.zst";
    std::atomic<bool> done{false};
    std::jthread cutter([&] {
        // Cut the link once the capture has committed something.
        for (int i = 0; i < 3000 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::error_code ec;
            if (fs::exists(output.string() + ".incomplete", ec) && fs::file_size(output.string() + ".incomplete", ec) > 2 * MiB) {
                r.rig->signal_sessions(r.user.name, SIGKILL);
                return;
            }
        }
    });
    auto outcome = r.run(r.image_job(*disk, output, SshImageFormat::zstandard));
    done = true;
    if (!outcome) {
        // A cut the transport could not recover from leaves a resumable job.
        const std::string id = r.saved_transfer();
        ASSERT_TRUE(is_transfer_id(id)) << outcome.error().message();
        outcome = r.run(r.image_job(*disk, output, SshImageFormat::zstandard), id);
    }
    ASSERT_TRUE(outcome) << outcome.error().message();
    const fs::path decoded = r.dir.path() / "decoded.bin";
    ASSERT_EQ(sh(fmt::format("zstd -q -dc {} > {}", output.string(), decoded.string())), 0);
    EXPECT_EQ(file_sha256(decoded, disk->size_bytes), file_sha256(r.ns.backing_file(), disk->size_bytes));
}

}  // namespace
}  // namespace korvu::transfer
