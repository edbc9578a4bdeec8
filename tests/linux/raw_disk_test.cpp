#include "linux/raw_disk.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "linux/destination_lock.hpp"
#include "linux/linux_fixtures.hpp"

namespace korvu::linux_io {
namespace {

using protocol::ConnectionBus;
using protocol::TransportKind;
using protocol::WindowsDisk;
using test_support::LoopDiskTest;

WindowsDisk valid_record() {
    WindowsDisk d;
    d.path = "/dev/nonexistent-disk";
    d.serial = "S1";
    d.size_bytes = 1 << 20;
    d.logical_sector_size = 512;
    d.transport_kind = TransportKind::usb;
    d.connection = protocol::ConnectionInfo{.bus = ConnectionBus::usb};
    d.usb_ancestry_verified = true;
    return d;
}

TEST(HelperOpenSource, ChecksTheRecordInOrderBeforeTouchingTheDevice) {
    struct Case {
        const char* name;
        bool writable;
        std::function<void(WindowsDisk&)> change;
        const char* message;
    };
    const Case cases[] = {
        {"write access", true, [](auto&) {}, "Source access must be read-only"},
        {"write access wins over a bad record", true, [](auto& d) { d.transport_kind = TransportKind::unknown; },
         "Source access must be read-only"},
        {"unknown kind", false, [](auto& d) { d.transport_kind = TransportKind::unknown; }, "Disk transport is unknown"},
        {"no serial", false, [](auto& d) { d.serial.reset(); }, "Disk serial number is missing or could not be verified"},
        {"blank serial", false, [](auto& d) { d.serial = " \t"; },
         "Disk serial number is missing or could not be verified"},
        {"usb not verified", false, [](auto& d) { d.usb_ancestry_verified = false; },
         "USB device identity or ancestry verification failed; see Log"},
        {"usb without connection", false, [](auto& d) { d.connection.reset(); },
         "USB device identity or ancestry verification failed; see Log"},
        {"usb on a sata bus", false, [](auto& d) { d.connection->bus = ConnectionBus::sata; },
         "USB device identity or ancestry verification failed; see Log"},
        {"internal on usb bus", false, [](auto& d) { d.transport_kind = TransportKind::internal; },
         "Disk connection bus is missing or inconsistent"},
        {"other without connection", false,
         [](auto& d) {
             d.transport_kind = TransportKind::other;
             d.connection.reset();
         },
         "Disk connection bus is missing or inconsistent"},
        {"zero size", false, [](auto& d) { d.size_bytes = 0; }, "Disk capacity is unknown or zero"},
        {"no sector size", false, [](auto& d) { d.logical_sector_size.reset(); },
         "Disk logical sector size is missing, invalid, or inconsistent with capacity"},
        {"sector 520", false, [](auto& d) { d.logical_sector_size = 520; },
         "Disk logical sector size is missing, invalid, or inconsistent with capacity"},
        {"4096 sectors, size a multiple of 512 only", false,
         [](auto& d) {
             d.logical_sector_size = 4096;
             d.size_bytes = 4096 * 10 + 512;
         },
         "Disk logical sector size is missing, invalid, or inconsistent with capacity"},
    };
    for (const Case& c : cases) {
        auto d = valid_record();
        c.change(d);
        auto r = helper_open_raw_disk(d, {.writable = c.writable});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // A record that passes reaches the device and fails there.
    auto r = helper_open_raw_disk(valid_record(), protocol::source_access);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::not_found);
}

TEST(DestinationLockTest, NameIsTheDigestOfTheTrimmedLowerCaseIdentity) {
    auto a = destination_lock_name("  AbC\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "korvu-clone.destination.v1." + digest_hex(sha256(std::string_view("abc"))));
    for (std::string bad : {std::string(), std::string(" \t "), std::string(4097, 'x')}) {
        auto r = destination_lock_name(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(r.error().message(), "Destination has no bounded stable hardware identity");
    }
    EXPECT_TRUE(destination_lock_name(std::string(4096, 'x')));
}

TEST(DestinationLockTest, ExclusiveWhileHeldAndOneIdentityPerThread) {
    auto first = create_destination_lock("korvu-lock-test-serial");
    ASSERT_TRUE(first) << first.error().message();
    auto second = create_destination_lock("KORVU-LOCK-TEST-SERIAL ");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::would_block);
    EXPECT_EQ(second.error().message(),
              "Destination disk is busy in another running operation; wait for it to finish or cancel it");
    auto copy = *first;
    first = fail(ErrorKind::other, "dropped");
    EXPECT_FALSE(create_destination_lock("korvu-lock-test-serial"));  // the copy still holds it
    copy = {};
    EXPECT_TRUE(create_destination_lock("korvu-lock-test-serial"));

    auto held = acquire_destination_lock_for_identity("korvu-lock-test-op");
    ASSERT_TRUE(held);
    auto same = acquire_destination_lock_for_serial(std::string("KORVU-lock-test-op"));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->socket, held->socket);
    auto other = acquire_destination_lock_for_serial(std::string("another"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "Destination identity changed after the operation acquired its lock");
    release_held_destination_lock();
    held = fail(ErrorKind::other, "dropped");
    same = fail(ErrorKind::other, "dropped");
    EXPECT_TRUE(acquire_destination_lock_for_serial(std::string("another")));
}

class RawDiskTest : public LoopDiskTest {};

TEST_F(RawDiskTest, SeeksStayInsideTheCapacity) {
    ASSERT_TRUE(attach(1 << 20));
    auto disk = helper_open_raw_disk(record(1 << 20), protocol::source_access, host_);
    ASSERT_TRUE(disk) << disk.error().message();
    EXPECT_EQ(disk->held_identity(), "linux:" + loop_->dev() + ":USBSERIAL01:Fixture Disk");
    struct Case {
        SeekFrom from;
        std::int64_t offset;
        std::optional<std::uint64_t> landed;
    };
    const std::int64_t cap = 1 << 20;
    for (Case c : {Case{SeekFrom::start, 4096, 4096}, Case{SeekFrom::current, 512, 4608},
                   Case{SeekFrom::current, -4608, 0}, Case{SeekFrom::current, -1, std::nullopt},
                   Case{SeekFrom::end, 0, cap}, Case{SeekFrom::end, 1, std::nullopt}, Case{SeekFrom::end, -cap, 0},
                   Case{SeekFrom::end, -cap - 1, std::nullopt}, Case{SeekFrom::start, -1, std::nullopt},
                   Case{SeekFrom::start, cap + 1, std::nullopt},
                   Case{SeekFrom::current, std::numeric_limits<std::int64_t>::min(), std::nullopt},
                   Case{SeekFrom::end, std::numeric_limits<std::int64_t>::max(), std::nullopt}}) {
        auto r = disk->seek_in_helper(c.from, c.offset);
        if (c.landed) {
            ASSERT_TRUE(r) << c.offset;
            EXPECT_EQ(*r, *c.landed);
        } else {
            ASSERT_FALSE(r) << c.offset;
            EXPECT_EQ(r.error().message(), "seek is outside device capacity");
        }
    }
}

TEST_F(RawDiskTest, ReadsAreSectorAlignedAndInsideTheDisk) {
    ASSERT_TRUE(attach(1 << 20, 4096));
    auto disk = helper_open_raw_disk(record(1 << 20, 4096), protocol::source_access, host_);
    ASSERT_TRUE(disk) << disk.error().message();
    std::vector<std::uint8_t> buf(8192);
    struct Case {
        std::uint64_t at;
        std::size_t length;
        bool ok;
    };
    for (Case c : {Case{0, 4096, true}, Case{512, 512, false}, Case{4096, 512, false}, Case{(1 << 20) - 4096, 4096, true},
                   Case{(1 << 20) - 4096, 8192, false}, Case{1 << 20, 0, true}, Case{1 << 20, 4096, false}}) {
        ASSERT_TRUE(disk->seek_to(c.at));
        auto r = disk->read_in_helper(std::span(buf).first(c.length));
        if (c.ok) {
            ASSERT_TRUE(r) << c.at << "+" << c.length << ": " << r.error().message();
            EXPECT_EQ(*r, c.length);
        } else {
            ASSERT_FALSE(r) << c.at << "+" << c.length;
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
            EXPECT_EQ(r.error().message(), "disk I/O must be sector aligned and remain within device capacity");
        }
    }
}

TEST_F(RawDiskTest, WholeDiskDigestEqualsSha256sumAndPrefixFingerprintCoversOneMebibyte) {
    ASSERT_TRUE(attach(3 << 20));
    auto disk = helper_open_raw_disk(record(3 << 20), protocol::source_access, host_);
    ASSERT_TRUE(disk) << disk.error().message();
    Sha256 whole;
    std::vector<std::uint8_t> buf(256 << 10);
    ASSERT_TRUE(disk->seek_to(0));
    while (true) {
        auto pos = disk->seek_in_helper(SeekFrom::current, 0);
        ASSERT_TRUE(pos);
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), (3 << 20) - *pos));
        if (want == 0) break;
        auto got = disk->read_in_helper(std::span(buf).first(want));
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_GT(*got, 0u);
        whole.update(std::span(buf).first(*got));
    }
    std::string expected = test_support::run_capture("sha256sum " + loop_->device() + " | cut -d' ' -f1");
    EXPECT_EQ(digest_hex(whole.finish()), expected);

    std::string prefix = test_support::run_capture("head -c 1048576 " + loop_->device() + " | sha256sum | cut -d' ' -f1");
    auto fp = compute_prefix_fingerprint(*disk);
    ASSERT_TRUE(fp) << fp.error().message();
    EXPECT_EQ(*fp, prefix);
}

TEST_F(RawDiskTest, SmallDiskFingerprintCoversItAll) {
    ASSERT_TRUE(attach(64 << 10));
    auto disk = helper_open_raw_disk(record(64 << 10), protocol::source_access, host_);
    ASSERT_TRUE(disk) << disk.error().message();
    auto fp = compute_prefix_fingerprint(*disk);
    ASSERT_TRUE(fp);
    EXPECT_EQ(*fp, test_support::run_capture("sha256sum " + loop_->device() + " | cut -d' ' -f1"));
}

TEST_F(RawDiskTest, ChangedDiskFailsEveryReadWithThePath) {
    ASSERT_TRUE(attach(1 << 20));
    auto disk = helper_open_raw_disk(record(1 << 20), protocol::source_access, host_);
    ASSERT_TRUE(disk) << disk.error().message();
    auto serial = sysfs_.root() / "devices/pci0000:00/0000:00:14.0/usb2/2-1/serial";
    test_support::write_file(serial, "SWAPPED\n");
    std::vector<std::uint8_t> buf(512);
    for (int i = 0; i < 2; ++i) {
        auto r = disk->read_in_helper(buf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(r.error().message(), "raw disk identity/state revalidation failed for " + loop_->device() +
                                           ": held disk identity, geometry, or exclusive-use state changed");
    }
    test_support::write_file(serial, "USBSERIAL01\n");
    EXPECT_TRUE(disk->read_in_helper(buf));
}

TEST_F(RawDiskTest, NonRootOpenIsPermissionDenied) {
    ASSERT_TRUE(attach(1 << 20));
    auto d = record(1 << 20);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(p[0]);
        char kind = 'x';
        if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
            auto r = helper_open_raw_disk(d, protocol::source_access, host_);
            kind = r ? 'o' : r.error().kind() == ErrorKind::permission_denied ? 'p' : 'e';
        }
        (void)!::write(p[1], &kind, 1);
        ::_exit(0);
    }
    ::close(p[1]);
    char kind = 0;
    ASSERT_EQ(::read(p[0], &kind, 1), 1);
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(kind, 'p');
}

TEST_F(RawDiskTest, DestinationTakesTheLockAndReleasesItOnFailure) {
    ASSERT_TRUE(attach(1 << 20));
    auto d = record(1 << 20);
    auto dest = helper_open_raw_disk(d, protocol::destination_access, host_);
    ASSERT_TRUE(dest) << dest.error().message();
    EXPECT_TRUE(dest->holds_destination_lock());
    auto second = helper_open_raw_disk(d, protocol::destination_access, host_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::would_block);
    dest = fail(ErrorKind::other, "closed");

    d.size_bytes += 512;  // eligible, but not this device: the open fails after the lock
    EXPECT_FALSE(helper_open_raw_disk(d, protocol::destination_access, host_));
    EXPECT_TRUE(create_destination_lock(*d.serial));

    d.is_system = true;
    auto system = helper_open_raw_disk(d, protocol::destination_access, host_);
    ASSERT_FALSE(system);
    EXPECT_EQ(system.error().message(),
              "disk is not a positively identified eligible whole disk; refresh inventory and resolve all "
              "protection/identity ambiguity");
}

}  // namespace
}  // namespace korvu::linux_io
