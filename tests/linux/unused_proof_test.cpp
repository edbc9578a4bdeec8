#include "linux/unused_proof.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "linux/linux_fixtures.hpp"

namespace korvu::linux_io {
namespace {

namespace fs = std::filesystem;
using test_support::FakeDisk;
using test_support::FakeSysfs;
using test_support::FakeUsb;
using test_support::write_file;

TEST(DeviceNumberText, DecimalMajorAndMinor) {
    struct Case {
        const char* text;
        std::optional<DeviceNumber> number;
        const char* message = "";
    };
    for (Case c : {Case{"8:16", DeviceNumber{8, 16}}, Case{" 259:3\n", DeviceNumber{259, 3}},
                   Case{"+8:+1", DeviceNumber{8, 1}}, Case{"4294967295:0", DeviceNumber{4294967295u, 0}},
                   Case{"816", std::nullopt, "malformed block device number"},
                   Case{"4294967296:0", std::nullopt, "malformed block major number"},
                   Case{"-8:1", std::nullopt, "malformed block major number"},
                   Case{":1", std::nullopt, "malformed block major number"},
                   Case{"8: 1", std::nullopt, "malformed block minor number"},
                   Case{"8:1:2", std::nullopt, "malformed block minor number"},
                   Case{"8:+", std::nullopt, "malformed block minor number"}}) {
        auto r = parse_device_number(c.text);
        if (c.number) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.number) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
            EXPECT_EQ(r.error().message(), c.message) << c.text;
        }
    }
}

// A disk sdb (8:16) with partition sdb1 (8:17) in a fake sysfs, /dev and /proc.
struct FakeMachine {
    FakeMachine() : dev_("korvu-dev"), proc_("korvu-proc") {
        write_file(dev_ / "sdb", "");
        write_file(dev_ / "sdb1", "");
        write_file(proc_ / "swaps", "Filename\tType\tSize\tUsed\tPriority\n");
        process(1, "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n");
        process(4242, "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n");
        host_.proc_root = proc_.path();
        host_.dev_root = dev_.path();
        // Still time: the scans' bounds on counts hold however slowly a loaded machine walks the tree (the
        // deadline has a test of its own).
        host_.clock = &clock_;
    }
    void process(int pid, const std::string& mountinfo) {
        write_file(proc_ / fmt::format("{}/mountinfo", pid), mountinfo);
        fs::create_directories(proc_ / fmt::format("{}/fd", pid));
        fs::create_symlink("/etc/hostname", proc_ / fmt::format("{}/fd/0", pid));
    }
    Result<void> prove() {
        auto block = sys_.add(disk_);
        host_.sys_root = sys_.root();
        return prove_usb_disk_unused(fs::canonical(block), "/dev/sdb", host_);
    }
    FakeDisk disk_{.name = "sdb", .dev = "8:16", .usb = FakeUsb{}, .partitions = {{"sdb1", "8:17"}}};
    FakeSysfs sys_;
    ManualClock clock_;
    test_support::TempDir dev_;
    test_support::TempDir proc_;
    LinuxHost host_;
};

TEST(UnusedProof, EachSourceOfUseIsRefusedWithItsMessage) {
    struct Case {
        const char* name;
        std::function<void(FakeMachine&)> arrange;
        ErrorKind kind;
        const char* message;  // empty: proved unused
    };
    auto none = [](FakeMachine&) {};
    const Case cases[] = {
        {"unused", none, ErrorKind::other, ""},
        {"disk holder", [](FakeMachine& m) { m.disk_.holders = {"dm-0"}; }, ErrorKind::permission_denied,
         "USB disk has active device-mapper or RAID holders"},
        {"partition mounted in another namespace",
         [](FakeMachine& m) { m.process(977, "40 30 8:17 / /in/container rw - ext4 /dev/sdb1 rw"); },
         ErrorKind::permission_denied, "USB disk or one of its partitions is mounted in an active mount namespace"},
        {"disk mounted", [](FakeMachine& m) { m.process(978, "40 30 +8:16 / /m rw - ext4 /dev/sdb rw\n"); },
         ErrorKind::permission_denied, "USB disk or one of its partitions is mounted in an active mount namespace"},
        {"short mountinfo line", [](FakeMachine& m) { m.process(979, "40 30\n"); }, ErrorKind::invalid_data,
         "malformed mountinfo entry"},
        {"bad device number", [](FakeMachine& m) { m.process(979, "40 30 8-16 / /m rw - x y z\n"); },
         ErrorKind::invalid_data, "malformed block device number"},
        {"process that ended before its mount table was read",
         [](FakeMachine& m) { fs::create_directories(m.proc_ / "31337"); }, ErrorKind::other, ""},
        {"zombie whose mount table cannot be read",
         [](FakeMachine& m) {
             fs::create_directories(m.proc_ / "557/mountinfo");
             write_file(m.proc_ / "557/stat", "557 (a (b) c) Z 1 557 557 0 -1");
         },
         ErrorKind::other, ""},
        {"unreadable mount table", [](FakeMachine& m) { fs::create_directories(m.proc_ / "555/mountinfo"); },
         ErrorKind::other, "cannot prove the USB disk is unmounted: "},
        {"oversized mount table", [](FakeMachine& m) { m.process(556, std::string(4'194'305, ' ')); },
         ErrorKind::invalid_data, "cannot prove the USB disk is unmounted: sysfs/proc file exceeded its read limit"},
        {"blank swaps line", [](FakeMachine& m) { write_file(m.proc_ / "swaps", "Filename Type\n \n"); },
         ErrorKind::invalid_data, "malformed /proc/swaps entry"},
        {"swap path gone", [](FakeMachine& m) { write_file(m.proc_ / "swaps", "Filename Type\n/gone/swap file 1 0 -2\n"); },
         ErrorKind::other, ""},
        {"no node for the disk", [](FakeMachine& m) { fs::remove(m.dev_ / "sdb"); }, ErrorKind::not_found, "No such file"},
        {"no number", [](FakeMachine& m) { m.disk_.dev = " "; }, ErrorKind::invalid_data,
         "block device number is unavailable"},
        {"descriptor directory unreadable", [](FakeMachine& m) { write_file(m.proc_ / "600/fd", ""); },
         ErrorKind::other, "cannot prove the USB disk is unused: Not a directory"},
    };
    for (const Case& c : cases) {
        FakeMachine m;
        c.arrange(m);
        auto r = m.prove();
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.name;
            if (c.kind != ErrorKind::other) {
                EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
            }
            EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.name << ": " << r.error().message();
        }
    }
}

TEST(UnusedProof, PartitionHoldersAndTooManyDescendants) {
    FakeMachine m;
    auto block = m.sys_.add(m.disk_);
    fs::create_directories(block / "sdb1/holders/dm-3");
    m.host_.sys_root = m.sys_.root();
    auto held = prove_usb_disk_unused(fs::canonical(block), "/dev/sdb", m.host_);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "USB disk partition has active device-mapper or RAID holders");

    FakeMachine many;
    for (int i = 2; i <= 256; ++i) many.disk_.partitions.push_back({fmt::format("sdb{}", i), fmt::format("8:{}", 100 + i)});
    EXPECT_TRUE(many.prove());
    many.disk_.partitions.push_back({"sdb257", "8:999"});
    auto r = many.prove();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "USB disk has too many block descendants to inspect safely");
}

TEST(UnusedProof, ProcessScanIsBounded) {
    FakeMachine m;
    for (int pid = 10'000; pid < 10'000 + 8190; ++pid) fs::create_directories(m.proc_ / std::to_string(pid));
    EXPECT_TRUE(m.prove());  // 8192 with the two the machine has
    fs::create_directories(m.proc_ / "9");
    auto r = m.prove();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
    EXPECT_EQ(r.error().message(), "process protection scan exceeded its bound");
}

TEST(UnusedProof, DeadlineEndsTheScans) {
    FakeMachine m;
    // Every reading of the clock moves it a second on: the deadline passes during the process scan.
    struct SteppingClock final : Clock {
        mutable std::int64_t now = 0;
        std::chrono::nanoseconds monotonic() const override { return std::chrono::nanoseconds(now += 1'000'000'000); }
        std::int64_t utc_nanos() const override { return 0; }
        void sleep_for(std::chrono::nanoseconds) const override {}
    } clock;
    m.host_.clock = &clock;
    for (int pid = 10; pid < 20; ++pid) m.process(pid, "");
    auto r = m.prove();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "process protection scan exceeded its bound");
}

// The real /proc of this test and the processes it starts: the machine's own init may hide its
// descriptors even from root, which fails a proof over the whole of /proc (as it should).
class RealUnusedProof : public test_support::LoopDiskTest {
protected:
    void mirror_proc(std::vector<pid_t> pids) {
        fs::path proc = dir_ / "proc";
        fs::remove_all(proc);
        fs::create_directories(proc);
        fs::create_symlink("/proc/swaps", proc / "swaps");
        pids.push_back(::getpid());
        for (pid_t pid : pids) fs::create_directory_symlink(fmt::format("/proc/{}", pid), proc / std::to_string(pid));
        host_.proc_root = proc;
    }
    Result<void> prove() {
        return prove_usb_disk_unused(fs::canonical(block_), loop_->device(), host_);
    }
};

TEST_F(RealUnusedProof, UnusedDiskIsProvedAndEveryKindOfUseIsFound) {
    ASSERT_TRUE(attach(128 << 20));
    ASSERT_TRUE(add_partition(64 << 20, 64 << 20));
    mirror_proc({});
    ASSERT_TRUE(prove()) << prove().error().message();
    const char* mounted = "USB disk or one of its partitions is mounted in an active mount namespace";
    {
        auto m = test_support::Mount::make(loop_->device(), "ext4", dir_ / "mnt");
        ASSERT_TRUE(m);
        EXPECT_EQ(prove().error().message(), mounted);
    }
    {
        auto m = test_support::Mount::make(part_->device(), "ext4", dir_ / "mnt");
        ASSERT_TRUE(m);
        EXPECT_EQ(prove().error().message(), mounted);
    }
    if (test_support::have_tool("mkfs.btrfs")) {
        // btrfs mounts show an anonymous device number; only the exclusive open sees it.
        auto m = test_support::Mount::make(loop_->device(), "btrfs", dir_ / "mnt");
        ASSERT_TRUE(m);
        auto r = prove();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
        EXPECT_EQ(r.error().message(),
                  "USB disk or one of its partitions is claimed exclusively (mounted, swap or stacked)");
    } else {
        ADD_FAILURE() << "mkfs.btrfs is missing (btrfs-progs)";
    }
    {
        auto s = test_support::Swap::make(part_->device());
        ASSERT_TRUE(s);
        EXPECT_EQ(prove().error().message(), "USB disk is active as swap");
    }
    {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int fd = ::open(part_->device().c_str(), O_RDONLY);
            char c = fd < 0 ? 'e' : 'o';
            (void)!::write(ready[1], &c, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char opened = 0;
        ASSERT_EQ(::read(ready[0], &opened, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(opened, 'o');
        mirror_proc({child});
        auto r = prove();
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "USB disk is open by another process");
    }
    mirror_proc({});
    EXPECT_TRUE(prove());
}

TEST_F(RealUnusedProof, WithoutRootTheScanCannotBeFinished) {
    ASSERT_TRUE(attach());
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(p[0]);
        std::string out = "setuid failed";
        if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
            auto r = prove();
            out = r ? std::string("proved") : fmt::format("{}|{}", error_kind_name(r.error().kind()), r.error().message());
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
    EXPECT_TRUE(out.starts_with("permission denied|cannot prove the USB disk is unused: ")) << out;
}

}  // namespace
}  // namespace korvu::linux_io
