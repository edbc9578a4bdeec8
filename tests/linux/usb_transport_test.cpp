/*
 * Runs the switch of a USB disk from uas to usb-storage against temporary directories instead of
 * the real system. A background thread plays the kernel: it polls the two control files, moves the
 * driver and disk links and records what it saw, while the test thread prepares the disk and sees
 * the outcome through an inventory built from the same links. Tests that need a rebind arrange
 * their files, start the thread, prepare, then stop it before reading its records. Tests that
 * expect no rebind leave the thread out, so a control file written by mistake would go unanswered.
 */
#include "linux/usb_transport.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "linux/linux_fixtures.hpp"

namespace korvu::linux_io {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ConnectionBus;
using protocol::TransportKind;
using protocol::UsbTransport;
using protocol::WindowsDisk;
using test_support::FakeDisk;
using test_support::FakeSysfs;
using test_support::FakeUsb;
using test_support::read_file;
using test_support::write_file;

TEST(QuirkMerge, AddsTheIgnoreUasFlagForOneModel) {
    struct Case {
        const char* text;
        std::uint16_t vendor, product;
        const char* merged;  // empty: refused
    };
    // Entries match by parsed value, not by text: "+bc2" fills four characters, counts as 0bc2 and
    // is rewritten, while the three-digit "bc2" is no match, so a new entry is appended. An entry
    // that already has u keeps its spelling. The first match decides: a malformed entry for the
    // model is refused when it comes first and left alone when it follows a good one.
    for (Case c : {Case{"", 0x0bc2, 0x2322, "0bc2:2322:u"},
                   Case{"0bc2:2322:m,1234:5678:u", 0x0bc2, 0x2322, "0bc2:2322:mu,1234:5678:u"},
                   Case{"0BC2:2322:u", 0x0bc2, 0x2322, "0BC2:2322:u"},
                   Case{" 1234:5678:u , ,abcd:ef01:k ", 0x0001, 0x0002, "1234:5678:u,abcd:ef01:k,0001:0002:u"},
                   Case{"+bc2:2322:m", 0x0bc2, 0x2322, "0bc2:2322:mu"},
                   Case{"bc2:2322:m", 0x0bc2, 0x2322, "bc2:2322:m,0bc2:2322:u"},
                   Case{"0bc2:2322:m,0bc2:2322", 0x0bc2, 0x2322, "0bc2:2322:mu,0bc2:2322"},
                   Case{"0bc2:2322", 0x0bc2, 0x2322, ""}, Case{"0bc2:2322,x", 0x0bc2, 0x2322, ""}}) {
        auto r = merge_usb_storage_quirk(c.text, c.vendor, c.product);
        if (*c.merged) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, c.merged) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
            EXPECT_EQ(r.error().message(), "malformed usb-storage quirk entry");
        }
    }
}

// A USB disk sdb (UAS, 0bc2:2322) in a fake sysfs, with /dev and /proc of its own, and a fake kernel
// that reacts to the uas unbind and drivers_probe writes the way the USB core does.
struct UsbMachine {
    // What the fake kernel does with a probe: bind the driver that the quirks call for, bind
    // nothing, or bind it after replacing the quirks as another program might.
    enum class Kernel { rebinds, never_binds, overwrites_quirks_while_binding };

    UsbMachine() {
        // The returned block directory is kept because the kernel thread removes the class/block
        // link and later needs the target to bring the disk back.
        block_ = sys_.add(disk_);
        // Resolved to the real directory, since the driver link and the protocol file are changed
        // there.
        iface_ = fs::canonical(sys_.root() / "bus/usb/devices/2-1:1.0");
        // The trailing newline is a marker: a restore writes the value without it, so original_ +
        // "\n" means the file was not written, and a bare original_ means it was changed and put
        // back.
        write_file(quirks(), original_ + "\n");
        write_file(sys_.root() / "bus/usb/drivers/uas/unbind", "");
        write_file(sys_.root() / "bus/usb/drivers_probe", "");
        write_file(dev_ / "sdb", "");
        write_file(proc_ / "swaps", "Filename Type Size Used Priority\n");
        // 8:2 belongs to neither the disk (8:16) nor its partition (8:17), so the default machine
        // has nothing of sdb mounted.
        write_file(proc_ / "1/mountinfo", "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n");
        fs::create_directories(proc_ / "1/fd");
        host_.sys_root = sys_.root();
        host_.dev_root = dev_.path();
        host_.proc_root = proc_.path();
        // Read at each call, so a test can drop root after construction. The captured this stays
        // valid because the atomic members make the machine impossible to copy or move.
        host_.effective_uid = [this] { return uid_.load(); };
        inventory_ = [this]() -> Result<std::vector<WindowsDisk>> {
            std::vector<WindowsDisk> out;
            for (const char* name : {"sdb", "sdc"}) {
                // A disk is listed while its class/block link resolves, so sdb drops out of the
                // inventory between the unbind and its return.
                if (!fs::exists(sys_.root() / "class/block" / name)) continue;
                WindowsDisk d = record();
                d.path = std::string("/dev/") + name;
                // A different serial keeps the second disk from matching the identity of sdb.
                if (std::string(name) == "sdc") d.serial = "SECOND";
                // Replaces the connection from record() with what the fake sysfs says now; this is
                // how a finished switch shows up as bulk_only.
                auto usb = usb_connection_info(sys_.root(), d.path);
                if (!usb) return fail(usb.error());
                d.connection = *usb;
                out.push_back(d);
            }
            return out;
        };
    }
    // The thread must end before any member goes. kernel_ would join by itself, but the members
    // declared after it, such as quirks_at_probe_, are destroyed earlier and the thread still uses
    // them.
    ~UsbMachine() { stop_kernel(); }

    fs::path quirks() const { return sys_.root() / "module/usb_storage/parameters/quirks"; }
    std::string quirks_now() const { return read_file(quirks()); }

    // Describes the disk as selected before the switch, so its transport is uas whatever the fake
    // sysfs holds by now.
    WindowsDisk record() const {
        WindowsDisk d = test_support::eligible_usb_disk("/dev/sdb", "USBSERIAL01", 1 << 30);
        d.model = "Fixture Disk";
        d.connection = protocol::ConnectionInfo{.bus = ConnectionBus::usb, .usb_speed_kbps = 5000000,
                                                .active_transport = UsbTransport::uas, .vendor_id = 0x0bc2,
                                                .product_id = 0x2322};
        return d;
    }

    void start_kernel(Kernel mode) {
        kernel_ = std::jthread([this, mode](std::stop_token stop) {
            fs::path unbind = sys_.root() / "bus/usb/drivers/uas/unbind";
            fs::path probe = sys_.root() / "bus/usb/drivers_probe";
            while (!stop.stop_requested()) {
                // The probe file is read before the unbind file. When a probe is seen, an unbind
                // written ahead of it is then seen in the same pass and handled first; read the
                // other way round, a late unbind could undo the new binding.
                std::string probed = read_file(probe);
                if (std::string name = read_file(unbind); !name.empty()) {
                    write_file(unbind, "");
                    // A wrong interface name adds 100, so a test expecting exactly one unbind
                    // fails on the name as well as on the count.
                    unbinds_ += name == "2-1:1.0" ? 1 : 100;
                    // The driver lets go and the disk leaves; the rebind lock is held meanwhile.
                    fs::remove(iface_ / "driver");
                    fs::remove(sys_.root() / "class/block/sdb");
                    // Tried from this thread, the lock fails while the preparing thread holds it.
                    // If it succeeds it is given back at once, so the check does not disturb the
                    // preparation.
                    if (usb_transport_rebind_lock().try_lock()) {
                        usb_transport_rebind_lock().unlock();
                    } else {
                        lock_held_at_unbind_ = true;
                    }
                }
                if (!probed.empty()) {
                    write_file(probe, "");
                    ++probes_;
                    // Taken at the moment of the probe, because the parameter is restored
                    // afterwards and the merged value can't be seen later.
                    quirks_at_probe_ = read_file(quirks());
                    // Comes after the copy above, so the driver is still chosen from the merged
                    // value: the switch succeeds and the restore is what meets the foreign value.
                    if (mode == Kernel::overwrites_quirks_while_binding) write_file(quirks(), "ffff:ffff:u\n");
                    if (mode != Kernel::never_binds) {
                        // A plain text search for the entry with u as its first flag. A merged
                        // entry such as "0bc2:2322:mu" would not be found, and the interface would
                        // go back to uas.
                        bool ignore_uas = quirks_at_probe_.find("0bc2:2322:u") != std::string::npos;
                        write_file(iface_ / "bInterfaceProtocol", ignore_uas ? "50\n" : "62\n");
                        // The driver link returns first and the disk link after the delay, leaving
                        // a window in which the interface is bound but the inventory has no disk.
                        FakeSysfs::relink(iface_ / "driver",
                                          sys_.root() / "bus/usb/drivers" / (ignore_uas ? "usb-storage" : "uas"));
                        std::this_thread::sleep_for(disk_returns_after_);
                        FakeSysfs::relink(sys_.root() / "class/block/sdb", block_);
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Can be called twice: tests call it before reading the records, and the destructor then finds
    // nothing left to join.
    void stop_kernel() {
        if (kernel_.joinable()) {
            kernel_.request_stop();
            kernel_.join();
        }
    }

    // Starts from a fresh record(); a test that alters the record calls prepare_usb_transport
    // itself.
    Result<WindowsDisk> prepare(protocol::UsbTransportMode mode = protocol::UsbTransportMode::force_bulk) {
        return prepare_usb_transport(record(), mode, host_, inventory_);
    }

    std::string original_ = "1234:5678:u";
    FakeDisk disk_{.name = "sdb", .dev = "8:16", .usb = FakeUsb{}, .partitions = {{"sdb1", "8:17"}}};
    FakeSysfs sys_;
    test_support::TempDir dev_{"korvu-dev"};
    test_support::TempDir proc_{"korvu-proc"};
    fs::path block_;
    fs::path iface_;
    LinuxHost host_;
    // Root by default, since forcing bulk is refused to other users.
    std::atomic<std::uint32_t> uid_{0};
    InventorySource inventory_;
    std::jthread kernel_;
    // Atomic because the kernel thread counts while a test may be polling, as the timeout test
    // does with probes_.
    std::atomic<int> unbinds_{0};
    std::atomic<int> probes_{0};
    std::atomic<bool> lock_held_at_unbind_{false};
    // Not guarded, so read it only after stop_kernel() has joined the thread.
    std::string quirks_at_probe_;
    // Set it before start_kernel(), as the thread reads it without a lock.
    std::chrono::milliseconds disk_returns_after_{0};
};

// Inheriting the machine lets test bodies use its members directly, with a new machine for each
// test.
class UsbPreparation : public ::testing::Test, public UsbMachine {};

// Virtual time that moves by what is slept, while really sleeping a little so the fake kernel runs.
struct QuickClock final : Clock {
    mutable std::atomic<std::int64_t> now{0};
    std::chrono::nanoseconds monotonic() const override { return std::chrono::nanoseconds(now.load()); }
    std::int64_t utc_nanos() const override { return 0; }
    // The virtual step is the length asked for, the real one is 5 ms. A caller that sleeps 50 ms
    // at a time passes five virtual seconds in 100 calls, about half a real second.
    void sleep_for(std::chrono::nanoseconds d) const override {
        std::this_thread::sleep_for(5ms);
        now += d.count();
    }
};

TEST_F(UsbPreparation, SwitchesToBulkOnlyAndRestoresTheParameter) {
    start_kernel(Kernel::rebinds);
    auto r = prepare();
    // Joins the thread, which makes quirks_at_probe_ ready to read below.
    stop_kernel();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->connection);
    EXPECT_EQ(r->connection->active_transport, UsbTransport::bulk_only);
    EXPECT_EQ(r->path, "/dev/sdb");
    EXPECT_EQ(unbinds_, 1);
    EXPECT_EQ(probes_, 1);
    EXPECT_EQ(quirks_at_probe_, "1234:5678:u,0bc2:2322:u");
    // No newline: the parameter was written with the merged value and then put back.
    EXPECT_EQ(quirks_now(), original_);
    EXPECT_TRUE(lock_held_at_unbind_);
    EXPECT_TRUE(usb_transport_rebind_lock().try_lock());  // released
    usb_transport_rebind_lock().unlock();
}

TEST_F(UsbPreparation, WaitsForTheDiskToComeBackAfterTheDriver) {
    // For this long the driver is already usb-storage while sdb is missing from the inventory, so
    // one look right after the bind would fail.
    disk_returns_after_ = 700ms;
    start_kernel(Kernel::rebinds);
    auto r = prepare();
    stop_kernel();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->connection->active_transport, UsbTransport::bulk_only);
    EXPECT_EQ(quirks_now(), original_);
}

TEST_F(UsbPreparation, WithoutForceBulkOnlyReverifies) {
    std::lock_guard held(usb_transport_rebind_lock());  // would deadlock if it were taken
    // An ordinary user is enough here, because root is needed for forcing bulk and not for the
    // check alone.
    uid_ = 1000;
    auto r = prepare(protocol::UsbTransportMode::automatic);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->connection->active_transport, UsbTransport::uas);
    EXPECT_EQ(quirks_now(), original_ + "\n");
}

TEST_F(UsbPreparation, AlreadyBulkOnlyLeavesTheParameterUntouched) {
    // Protocol, driver link and record are all changed together, so the three agree that the disk
    // is already on usb-storage.
    write_file(iface_ / "bInterfaceProtocol", "50\n");
    FakeSysfs::relink(iface_ / "driver", sys_.root() / "bus/usb/drivers/usb-storage");
    auto rec = record();
    rec.connection->active_transport = UsbTransport::bulk_only;
    auto r = prepare_usb_transport(rec, protocol::UsbTransportMode::force_bulk, host_, inventory_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->connection->active_transport, UsbTransport::bulk_only);
    EXPECT_EQ(quirks_now(), original_ + "\n");
}

// Each case puts a single obstacle in the way of a machine that would otherwise qualify, and
// expects its own error with the quirks and unbind files unchanged.
TEST_F(UsbPreparation, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::function<void(UsbMachine&, WindowsDisk&)> arrange;
        ErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {"not usb", [](auto&, auto& d) { d.transport_kind = TransportKind::internal; }, ErrorKind::unsupported,
         "Force Bulk is available only for a positively identified USB disk"},
        {"not verified", [](auto&, auto& d) { d.usb_ancestry_verified = false; }, ErrorKind::unsupported,
         "Force Bulk is available only for a positively identified USB disk"},
        {"gone from the inventory", [](auto&, auto& d) { d.serial = "OTHER"; }, ErrorKind::not_found,
         "selected source identity changed or is ambiguous; refresh inventory"},
        {"not root", [](auto& t, auto&) { t.uid_ = 1000; }, ErrorKind::permission_denied,
         "Force Bulk requires elevated privileges on Linux"},
        {"partition mounted",
         [](auto& t, auto&) { write_file(t.proc_ / "1/mountinfo", "22 1 8:17 / / rw - ext4 /dev/sdb1 rw\n"); },
         ErrorKind::permission_denied, "USB disk or one of its partitions is mounted in an active mount namespace"},
        {"same model connected",
         [](auto& t, auto&) {
             // Same default vendor and product on another port. A quirk applies to the model, so
             // it would reach this device too.
             t.sys_.add(FakeDisk{.name = "sdx", .dev = "8:96", .usb = FakeUsb{.serial = "IDLE", .port = "2-2"}});
         },
         ErrorKind::permission_denied,
         "another USB device with the same VID:PID is connected; refusing the model-wide quirk"},
        {"peer without vendor id",
         [](auto& t, auto&) { write_file(t.sys_.root() / "bus/usb/devices/usb9/idVendor", "zz\n"); },
         ErrorKind::invalid_data, "USB peer VID is unknown; refusing model-wide quirk"},
        {"sibling lun",
         [](auto& t, auto&) {
             // A second unit under the same interface: unbinding the interface for sdb would take
             // sdc away as well.
             fs::path lun = t.iface_ / "host7/target7:0:0/7:0:0:1/block/sdc";
             write_file(lun / "dev", "8:32\n");
             FakeSysfs::relink(t.sys_.root() / "class/block/sdc", lun);
         },
         ErrorKind::permission_denied,
         "USB interface exposes another whole-disk endpoint; refusing to disconnect its sibling LUN"},
        {"merged value of 128 bytes",
         [](auto& t, auto&) { write_file(t.quirks(), std::string(116, 'a') + "\n"); }, ErrorKind::invalid_data,
         "merged usb-storage quirks exceed the kernel parameter limit"},
        {"malformed entry for the model", [](auto& t, auto&) { write_file(t.quirks(), "0bc2:2322\n"); },
         ErrorKind::invalid_data, "malformed usb-storage quirk entry"},
        {"no rebind controls", [](auto& t, auto&) { fs::remove(t.sys_.root() / "bus/usb/drivers_probe"); },
         ErrorKind::unsupported, "kernel does not expose the required scoped USB rebind controls"},
        {"unknown transport",
         [](auto& t, auto& d) {
             // The driver link is moved without touching bInterfaceProtocol, so the refusal does
             // not rest on the record alone.
             d.connection->active_transport = UsbTransport::unknown;
             FakeSysfs::relink(t.iface_ / "driver", t.sys_.root() / "bus/usb/drivers/usb-storage");
         },
         ErrorKind::unsupported, "active USB transport is unknown; cannot force Bulk safely"},
    };
    for (const Case& c : cases) {
        UsbMachine t;
        auto rec = t.record();
        c.arrange(t, rec);
        // Taken after arrange, since some cases replace the quirks themselves.
        std::string before = t.quirks_now();
        auto r = prepare_usb_transport(rec, protocol::UsbTransportMode::force_bulk, t.host_, t.inventory_);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(t.quirks_now(), before) << c.name;
        // No fake kernel runs here to empty the file, so a written interface name would still be
        // there.
        EXPECT_EQ(read_file(t.sys_.root() / "bus/usb/drivers/uas/unbind"), "") << c.name;
    }
}

TEST_F(UsbPreparation, MergedValueOf127BytesIsWritten) {
    // 115 bytes, a comma and the 11 bytes of "0bc2:2322:u" make 127. One byte more gives the 128
    // that the refusal case above expects to fail.
    original_ = std::string(115, 'a');
    write_file(quirks(), original_ + "\n");
    start_kernel(Kernel::rebinds);
    auto r = prepare();
    stop_kernel();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(quirks_at_probe_.size(), 127u);
    EXPECT_EQ(quirks_now(), original_);
}

TEST_F(UsbPreparation, AnotherWriterHoldingTheParameterLockFailsAtOnce) {
    // flock belongs to the open file description, so this second open conflicts with the
    // preparation's own even within one process.
    int fd = ::open(quirks().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto r = prepare();
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::would_block);
    EXPECT_EQ(quirks_now(), original_ + "\n");
    // The early failure must give the rebind lock back too, or the next preparation would be
    // stuck.
    EXPECT_TRUE(usb_transport_rebind_lock().try_lock());
    usb_transport_rebind_lock().unlock();
}

TEST_F(UsbPreparation, RebindTimeoutRestoresTheParameterAndProbesAgain) {
    QuickClock clock;  // the five-second wait passes in half a second
    host_.clock = &clock;
    start_kernel(Kernel::never_binds);
    auto r = prepare();
    // prepare() can return before the thread has polled the recovery's probe, and stopping at once
    // could miss it. The wait is bounded at 500 times 10 ms.
    for (int i = 0; i < 500 && probes_ < 2; ++i) std::this_thread::sleep_for(10ms);
    stop_kernel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
    EXPECT_EQ(r.error().message(), "USB interface did not rebind to usb-storage");
    EXPECT_EQ(quirks_now(), original_);
    EXPECT_EQ(probes_, 2);  // the rebind's probe and the recovery's
    EXPECT_TRUE(usb_transport_rebind_lock().try_lock());
    usb_transport_rebind_lock().unlock();
}

// The switch itself works, but the value found at restore time is not the one the preparation
// wrote, so it stays and the call reports failure.
TEST_F(UsbPreparation, AnExternalChangeDuringTheRebindIsLeftAlone) {
    start_kernel(Kernel::overwrites_quirks_while_binding);
    auto r = prepare();
    stop_kernel();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::would_block);
    EXPECT_EQ(r.error().message(),
              "USB transport changed but original usb-storage quirks could not be safely restored: usb-storage quirks "
              "changed during preparation; refusing to overwrite an external update");
    EXPECT_EQ(quirks_now(), "ffff:ffff:u\n");
}

TEST_F(UsbPreparation, WriteStepComparesBeforeWritingAndRestoresWithANulForEmpty) {
    // A context made by hand lets the write and restore steps run on their own, without a rebind.
    UsbRebindContext context{{}, sys_.root(), -1, &host_};
    auto changed = write_usb_storage_quirks({}, "something else", "x", context);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), ErrorKind::would_block);
    EXPECT_EQ(changed.error().message(), "usb-storage quirks changed before preparation");
    EXPECT_EQ(quirks_now(), original_ + "\n");

    // The file still holds the original value, not the merged one that the restore expects to
    // replace, so nothing is written.
    auto not_expected = restore_usb_storage_quirks(context, "0bc2:2322:u", "");
    ASSERT_FALSE(not_expected);
    EXPECT_EQ(not_expected.error().message(),
              "usb-storage quirks changed before restore; refusing to overwrite an external update");

    // Now the file holds the expected value, so the restore goes past the comparison and writes.
    write_file(quirks(), "0bc2:2322:u\n");
    auto empty = restore_usb_storage_quirks(context, "0bc2:2322:u", "");
    // A plain file keeps the NUL byte that the kernel would read back as an empty value.
    EXPECT_EQ(quirks_now(), std::string(1, '\0'));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), ErrorKind::other);
    EXPECT_EQ(empty.error().message(), "usb-storage quirks restore did not read back the original value");

    // Neither the original nor the merged value, so it must come from another writer and is kept.
    write_file(quirks(), "9999:9999:u\n");
    auto third = restore_quirks_after_failed_write(context, "1234:5678:u", "1234:5678:u,0bc2:2322:u");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(),
              "usb-storage quirks changed during a failed parameter write; refusing to overwrite an external update");
    EXPECT_EQ(quirks_now(), "9999:9999:u\n");
}

TEST_F(UsbPreparation, PeersAreDevicesNotInterfaces) {
    auto proof = verify_usb_identity(record(), sys_.root());
    ASSERT_TRUE(proof) << proof.error().message();
    std::vector<UsbIdentityProof> proofs{*proof};
    EXPECT_TRUE(check_usb_peers(sys_.root(), proofs));  // 2-1:1.0 has no idVendor
    // The same vendor with product 2323 is a different model, which the quirk would not touch, so
    // it is no obstacle.
    sys_.add(FakeDisk{.name = "sdy", .dev = "8:128", .usb = FakeUsb{.serial = "X", .id_product = "2323", .port = "3-1"}});
    EXPECT_TRUE(check_usb_peers(sys_.root(), proofs));
    // With a blank product id the peer can no longer be told apart from the selected model, so the
    // check refuses instead of assuming a difference.
    write_file(sys_.root() / "devices/pci0000:00/0000:00:14.0/usb2/3-1/idProduct", "\n");
    auto r = check_usb_peers(sys_.root(), proofs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "USB peer PID is unknown; refusing model-wide quirk");
}

}  // namespace
}  // namespace korvu::linux_io
