#include "linux/remote_inventory.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "linux/linux_fixtures.hpp"

namespace korvu::linux_io {
namespace {

using protocol::ConnectionBus;
using protocol::ConnectionInfo;
using protocol::TransportKind;
using protocol::WindowsDisk;

WindowsDisk nvme() {
    WindowsDisk d;
    d.path = "/dev/nvme0n1";
    d.serial = "S1";
    d.size_bytes = 1'000'204'886'528;
    d.logical_sector_size = 512;
    d.transport_kind = TransportKind::internal;
    d.connection = ConnectionInfo{.bus = ConnectionBus::nvme};
    return d;
}

TEST(RemoteEligibility, EachRuleSkipsTheDisk) {
    struct Case {
        const char* name;
        std::function<void(WindowsDisk&)> change;
        bool eligible;
    };
    const Case cases[] = {
        {"nvme of a trillion bytes", [](auto&) {}, true},
        {"system disk is listed", [](auto& d) { d.is_system = true, d.protection_known = false; }, true},
        {"unknown kind", [](auto& d) { d.transport_kind = TransportKind::unknown; }, false},
        {"no serial", [](auto& d) { d.serial.reset(); }, false},
        {"blank serial", [](auto& d) { d.serial = "  "; }, false},
        {"internal on a usb bus", [](auto& d) { d.connection->bus = ConnectionBus::usb; }, false},
        {"internal without connection", [](auto& d) { d.connection.reset(); }, false},
        {"other on scsi", [](auto& d) { d.transport_kind = TransportKind::other, d.connection->bus = ConnectionBus::scsi; },
         true},
        {"usb not verified",
         [](auto& d) { d.transport_kind = TransportKind::usb, d.connection->bus = ConnectionBus::usb; }, false},
        {"usb verified",
         [](auto& d) {
             d.transport_kind = TransportKind::usb, d.connection->bus = ConnectionBus::usb, d.usb_ancestry_verified = true;
         },
         true},
        {"usb on sata", [](auto& d) { d.transport_kind = TransportKind::usb, d.usb_ancestry_verified = true; }, false},
        {"zero size", [](auto& d) { d.size_bytes = 0; }, false},
        {"4096 sectors not dividing the size", [](auto& d) { d.logical_sector_size = 4096; }, false},
        {"sector 0", [](auto& d) { d.logical_sector_size = 0; }, false},
        {"sector 520", [](auto& d) { d.logical_sector_size = 520; }, false},
        {"no sector size", [](auto& d) { d.logical_sector_size.reset(); }, false},
    };
    for (const Case& c : cases) {
        auto d = nvme();
        c.change(d);
        EXPECT_EQ(remote_inventory_eligible(d), c.eligible) << c.name;
    }
}

class RemoteInventoryTest : public test_support::LoopDiskTest {
protected:
    InventorySource of(std::vector<WindowsDisk> records) {
        return [records = std::move(records)] { return Result<std::vector<WindowsDisk>>(records); };
    }
};

TEST_F(RemoteInventoryTest, OffersEachProvedDiskWithItsHeldIdentityAndFingerprint) {
    ASSERT_TRUE(attach(3 << 20));
    auto mine = record(3 << 20);
    mine.is_system = true;  // mounted and system disks are listed for reading
    auto unproved = mine;
    unproved.serial.reset();
    auto r = build_remote_inventory(host_, of({unproved, mine, nvme()}));
    ASSERT_FALSE(r);  // the nvme record names no such device on this machine
    EXPECT_EQ(r.error().kind(), ErrorKind::not_found);

    auto listed = build_remote_inventory(host_, of({unproved, mine}));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    const auto& disk = listed->front();
    EXPECT_EQ(disk.path, loop_->device());
    EXPECT_EQ(disk.size_bytes, 3u << 20);
    EXPECT_EQ(disk.logical_sector_bytes, 512u);
    EXPECT_EQ(disk.model, "Fixture Disk");
    EXPECT_EQ(disk.serial, "USBSERIAL01");
    EXPECT_EQ(disk.source_id, "linux:" + loop_->dev() + ":USBSERIAL01:Fixture Disk");
    EXPECT_EQ(disk.prefix_fingerprint,
              test_support::run_capture("head -c 1048576 " + loop_->device() + " | sha256sum | cut -d' ' -f1"));
    EXPECT_EQ(disk.connection, mine.connection);

    EXPECT_TRUE(build_remote_inventory(host_, of({unproved}))->empty());
}

TEST_F(RemoteInventoryTest, ChangedIdentityEndsTheCall) {
    ASSERT_TRUE(attach(1 << 20));
    auto changed = record(1 << 20);
    changed.size_bytes = 2 << 20;
    auto r = build_remote_inventory(host_, of({changed}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "disk identity or geometry changed; refresh inventory");
}

TEST_F(RemoteInventoryTest, AtMost128Disks) {
    ASSERT_TRUE(attach(64 << 10));
    std::vector<WindowsDisk> many(128, record(64 << 10));
    auto full = build_remote_inventory(host_, of(many));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->size(), 128u);
    many.push_back(record(64 << 10));
    auto over = build_remote_inventory(host_, of(many));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(over.error().message(), "remote disk inventory exceeds limit");
}

TEST_F(RemoteInventoryTest, WithoutRightsTheWholeCallIsRefused) {
    ASSERT_TRUE(attach(1 << 20));
    auto records = of({record(1 << 20)});
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(p[0]);
        std::string out = "setuid failed";
        if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
            auto r = build_remote_inventory(host_, records);
            out = r ? fmt::format("listed {}", r->size())
                    : fmt::format("{}|{}", error_kind_name(r.error().kind()), r.error().message());
        }
        (void)!::write(p[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(p[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(out, "permission denied|one or more eligible remote disks require elevated read access");
}

}  // namespace
}  // namespace korvu::linux_io
