#include "linux/sysfs_usb.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "linux/linux_fixtures.hpp"

namespace korvu::linux_io {
namespace {

namespace fs = std::filesystem;
using protocol::ConnectionBus;
using protocol::ConnectionInfo;
using protocol::TransportKind;
using protocol::UsbTransport;
using protocol::WindowsDisk;
using test_support::FakeDisk;
using test_support::FakeSysfs;
using test_support::FakeUsb;
using test_support::write_file;

TEST(UsbAttributes, SpeedInKilobitsPerSecond) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> kbps;
    };
    for (Case c : {Case{"1.5", 1500}, Case{"12", 12000}, Case{"480", 480000}, Case{"5000", 5000000},
                   Case{"20000", 20000000}, Case{"0.0005", 1}, Case{"0.0004", 0}, Case{"0", std::nullopt},
                   Case{"-480", std::nullopt}, Case{"inf", std::nullopt}, Case{"NaN", std::nullopt},
                   Case{"fast", std::nullopt}, Case{"", std::nullopt}, Case{"1e3", 1000000},
                   Case{"2e16", std::nullopt}, Case{"480 Mbps", std::nullopt}}) {
        EXPECT_EQ(parse_usb_speed_kbps(c.text), c.kbps) << c.text;
    }
}

TEST(UsbAttributes, SixteenBitHexadecimalIds) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> id;
    };
    for (Case c : {Case{"0bc2", 0x0bc2}, Case{"0BC2", 0x0bc2}, Case{"+2322", 0x2322}, Case{"ffff", 0xffff},
                   Case{"00ffff", 0xffff}, Case{"10000", std::nullopt}, Case{"0x0bc2", std::nullopt},
                   Case{"-1", std::nullopt}, Case{"+", std::nullopt}, Case{"", std::nullopt}, Case{"0bg2", std::nullopt}}) {
        EXPECT_EQ(parse_usb_id(c.text), c.id) << c.text;
    }
}

TEST(BoundedSysfsRead, LimitIsInclusiveAndAttributesTrimmed) {
    test_support::TempDir dir("korvu-attr");
    write_file(dir / "exact", std::string(4095, 'a') + "\n");
    write_file(dir / "over", std::string(4097, 'a'));
    write_file(dir / "blank", " \n");
    EXPECT_EQ(read_sysfs_attribute(dir / "exact"), std::string(4095, 'a'));
    EXPECT_FALSE(read_sysfs_attribute(dir / "over"));
    EXPECT_FALSE(read_sysfs_attribute(dir / "blank"));
    EXPECT_FALSE(read_sysfs_attribute(dir / "missing"));
    auto over = read_bounded_sysfs_text(dir / "over", 4096);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(over.error().message(), "sysfs/proc file exceeded its read limit");
    EXPECT_EQ(read_bounded_sysfs_text(dir / "missing", 10).error().kind(), ErrorKind::not_found);
}

TEST(UsbConnection, FromTheInterfaceAndDeviceAboveTheDisk) {
    struct Case {
        const char* name;
        std::function<void(FakeUsb&)> change;
        ConnectionInfo expected;
    };
    auto usb = [](std::optional<std::uint64_t> kbps, UsbTransport t, std::optional<std::uint16_t> v = 0x0bc2,
                  std::optional<std::uint16_t> p = 0x2322) {
        return ConnectionInfo{.bus = ConnectionBus::usb, .usb_speed_kbps = kbps, .active_transport = t,
                              .vendor_id = v, .product_id = p};
    };
    const Case cases[] = {
        {"uas", [](auto&) {}, usb(5000000, UsbTransport::uas)},
        {"bulk only", [](auto& u) { u.protocol = "50", u.driver = "usb-storage"; }, usb(5000000, UsbTransport::bulk_only)},
        {"uas protocol on usb-storage", [](auto& u) { u.driver = "usb-storage"; }, usb(5000000, UsbTransport::unknown)},
        {"bulk protocol on uas", [](auto& u) { u.protocol = "50"; }, usb(5000000, UsbTransport::unknown)},
        {"usb 1.1 speed", [](auto& u) { u.speed = "1.5"; }, usb(1500, UsbTransport::uas)},
        {"odd speed and ids", [](auto& u) { u.speed = "fast", u.id_vendor = "0x0bc2", u.id_product = "12345"; },
         usb(std::nullopt, UsbTransport::uas, std::nullopt, std::nullopt)},
    };
    for (const Case& c : cases) {
        FakeSysfs sys;
        FakeUsb u;
        c.change(u);
        sys.add(FakeDisk{.name = "sdb", .dev = "8:16", .usb = u});
        auto r = usb_connection_info(sys.root(), "/dev/sdb");
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        ASSERT_TRUE(*r) << c.name;
        EXPECT_EQ(**r, c.expected) << c.name;
    }
}

TEST(UsbConnection, NoUsbAncestryGivesNothingAndAPathNeedsAName) {
    FakeSysfs sys;
    sys.add(FakeDisk{.name = "nvme0n1", .dev = "259:0", .serial = "S"});
    auto r = usb_connection_info(sys.root(), "/dev/nvme0n1");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
    auto unnamed = usb_connection_info(sys.root(), "/");
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(unnamed.error().message(), "disk path has no device name");
    EXPECT_EQ(usb_connection_info(sys.root(), "/dev/sdq").error().kind(), ErrorKind::not_found);
}

WindowsDisk usb_record() {
    WindowsDisk d = test_support::eligible_usb_disk("/dev/sdb", " usbserial01 ", 1 << 20);
    d.connection = ConnectionInfo{.bus = ConnectionBus::usb, .usb_speed_kbps = 5000000,
                                  .active_transport = UsbTransport::uas, .vendor_id = 0x0bc2, .product_id = 0x2322};
    return d;
}

TEST(UsbIdentity, ReidentifiesTheDiskAgainstItsRecord) {
    struct Case {
        const char* name;
        std::function<void(WindowsDisk&)> record;
        std::function<void(FakeUsb&)> sysfs;
        ErrorKind kind;
        const char* message;  // empty: proved
    };
    auto same = [](auto&) {};
    const Case cases[] = {
        {"proved", same, same, ErrorKind::other, ""},
        {"system disk", [](auto& d) { d.is_system = true; }, same, ErrorKind::permission_denied,
         "disk failed USB identity or protection checks"},
        {"facts unknown", [](auto& d) { d.protection_known = false; }, same, ErrorKind::permission_denied,
         "disk failed USB identity or protection checks"},
        {"not verified", [](auto& d) { d.usb_ancestry_verified = false; }, same, ErrorKind::permission_denied,
         "disk failed USB identity or protection checks"},
        {"no connection", [](auto& d) { d.connection.reset(); }, same, ErrorKind::invalid_data,
         "USB connection details are unavailable"},
        {"sata bus", [](auto& d) { d.connection->bus = ConnectionBus::sata; }, same, ErrorKind::permission_denied,
         "USB bus is not positively identified"},
        {"no vendor", [](auto& d) { d.connection->vendor_id.reset(); }, same, ErrorKind::invalid_data,
         "USB vendor ID is unavailable"},
        {"no product", [](auto& d) { d.connection->product_id.reset(); }, same, ErrorKind::invalid_data,
         "USB product ID is unavailable"},
        {"blank serial", [](auto& d) { d.serial = "  "; }, same, ErrorKind::invalid_data,
         "disk serial identity is unavailable"},
        {"no file name", [](auto& d) { d.path = "/"; }, same, ErrorKind::invalid_input, "invalid disk path"},
        {"other serial", same, [](auto& u) { u.serial = "USBSERIAL02"; }, ErrorKind::invalid_data,
         "USB VID/PID/serial identity changed before rebind"},
        {"serial gone", same, [](auto& u) { u.serial.reset(); }, ErrorKind::invalid_data,
         "USB VID/PID/serial identity changed before rebind"},
        {"other product", same, [](auto& u) { u.id_product = "2323"; }, ErrorKind::invalid_data,
         "USB VID/PID/serial identity changed before rebind"},
        {"now bulk only", same, [](auto& u) { u.protocol = "50", u.driver = "usb-storage"; }, ErrorKind::invalid_data,
         "USB interface driver changed since inventory"},
    };
    for (const Case& c : cases) {
        FakeSysfs sys;
        FakeUsb u;
        c.sysfs(u);
        auto block = sys.add(FakeDisk{.name = "sdb", .dev = "8:16", .usb = u});
        auto d = usb_record();
        c.record(d);
        auto r = verify_usb_identity(d, sys.root());
        if (std::string(c.message).empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(r->block_dir, fs::canonical(block));
            EXPECT_EQ(r->usb_device_dir, fs::canonical(sys.root() / "bus/usb/devices/2-1"));
            EXPECT_EQ(r->vendor_id, 0x0bc2);
            EXPECT_EQ(r->product_id, 0x2322);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind(), c.kind) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
    }
}

TEST(UsbIdentity, NonUsbDiskHasNoInterface) {
    FakeSysfs sys;
    sys.add(FakeDisk{.name = "sdb", .dev = "8:16", .serial = "S"});
    auto r = verify_usb_identity(usb_record(), sys.root());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "USB storage interface ancestry is unavailable");
    auto block = fs::canonical(sys.root() / "class/block/sdb");
    EXPECT_FALSE(find_usb_interface_dir(block));
    auto uas = find_uas_interface(block);
    ASSERT_FALSE(uas);
    EXPECT_EQ(uas.error().message(), "UAS interface sysfs ancestry is unavailable");
}

TEST(UasSearch, FindsTheUasInterfaceAndItsDevice) {
    FakeSysfs sys;
    auto block = sys.add(FakeDisk{.name = "sdb", .dev = "8:16", .usb = FakeUsb{}});
    auto r = find_uas_interface(fs::canonical(block));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->interface_dir.filename(), "2-1:1.0");
    EXPECT_EQ(r->usb_device_dir.filename(), "2-1");

    FakeSysfs bulk;
    FakeUsb u;
    u.protocol = "50";
    auto bulk_block = bulk.add(FakeDisk{.name = "sdb", .dev = "8:16", .usb = u});
    auto none = find_uas_interface(fs::canonical(bulk_block));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "UAS interface sysfs ancestry is unavailable");
}

TEST(SiblingLuns, ASecondDiskOnTheInterfaceIsRefusedUnlessIgnored) {
    FakeSysfs sys;
    auto first = sys.add(FakeDisk{.name = "sdb", .dev = "8:16", .usb = FakeUsb{}, .partitions = {{"sdb1", "8:17"}}});
    // A card reader's second slot: another LUN below the same interface.
    fs::path iface = fs::canonical(sys.root() / "bus/usb/devices/2-1:1.0");
    fs::path lun = iface / "host7/target7:0:0/7:0:0:1/block/sdc";
    write_file(lun / "dev", "8:32\n");
    FakeSysfs::relink(sys.root() / "class/block/sdc", lun);
    sys.add(FakeDisk{.name = "sdd", .dev = "8:48", .usb = FakeUsb{.serial = "OTHER", .port = "2-2"}});
    sys.add(FakeDisk{.name = "nvme0n1", .dev = "259:0", .serial = "N"});

    auto block = fs::canonical(first);
    auto r = check_sibling_luns(sys.root(), block, iface, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(r.error().message(),
              "USB interface exposes another whole-disk endpoint; refusing to disconnect its sibling LUN");
    std::vector<fs::path> ignore{fs::canonical(lun)};
    EXPECT_TRUE(check_sibling_luns(sys.root(), block, iface, ignore));
}

}  // namespace
}  // namespace korvu::linux_io
