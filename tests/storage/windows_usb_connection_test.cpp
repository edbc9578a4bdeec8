/*
 * Checks how a Windows disk is traced to its USB bus, ids, transport and port speed. The first
 * tests feed tables of strings and byte replies to the parsers. The probe tests fill a
 * HostDescription with devices, hubs and disks, start a SimHost from it, at times with injected
 * faults, and compare the ConnectionInfo found for drive 1. The fixture owns the current host and
 * checks it for leaks at teardown, so a loop that replaces the host has to check the old one
 * first.
 */
#include "storage/windows_usb_connection.hpp"

#include <gtest/gtest.h>

#include "platform/sim/sim_host.hpp"
#include "platform/win_bytes.hpp"
#include "support/sim_fixtures.hpp"

namespace korvu::storage {
namespace {

using namespace platform;
using sim::HostDescription;
using sim::SimFault;
using sim::SimHost;
using sim::SimOp;

// The prefix, the two tags and the hex digits match in either case, and whatever follows the
// product id, such as &MI_00, is ignored. The rows with a plus sign or a space matter because
// lenient number parsers such as strtoul accept both. USBSTOR and HID ids fail although they carry
// the same tags, since the id has to begin with USB and a backslash.
TEST(UsbIdsTest, VendorAndProductAreExactlyFourHexDigits) {
    struct Case {
        const char* id;
        std::optional<UsbIds> ids;
    };
    const Case cases[] = {
        {"USB\\VID_1A2B&PID_3C4D\\0001", UsbIds{0x1A2B, 0x3C4D}},
        {"usb\\vid_1a2b&pid_3c4d\\0001", UsbIds{0x1A2B, 0x3C4D}},
        {"USB\\VID_1A2B&PID_3C4D&MI_00\\7&1&0", UsbIds{0x1A2B, 0x3C4D}},
        {"USB\\VID_1A2&PID_3C4D\\0001", std::nullopt},
        {"USB\\VID_1A2", std::nullopt},
        {"USB\\VID_+A2B&PID_3C4D", std::nullopt},
        {"USB\\VID_ 1A2B&PID_3C4D", std::nullopt},
        {"USB\\VID_1A2G&PID_3C4D", std::nullopt},
        {"USB\\VID_1A2B", std::nullopt},
        {"USBSTOR\\VID_1A2B&PID_3C4D", std::nullopt},
        {"HID\\VID_1A2B&PID_3C4D", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_usb_vid_pid(c.id), c.ids) << c.id;
}

// Service names are compared whole and without regard to case, so USBSTOR2 and xUASPStor count for
// nothing. Unrelated services such as disk are passed over. A list naming both transports is
// ambiguous and gives no answer, just like a list naming neither.
TEST(UsbTransportTest, ServicesNameTheTransport) {
    using V = std::vector<std::string>;
    struct Case {
        V services;
        std::optional<UsbTransport> transport;
    };
    const Case cases[] = {
        {V{"disk", "UASPStor", "USBHUB3"}, UsbTransport::uas},
        {V{"disk", "uaspstor"}, UsbTransport::uas},
        {V{"disk", "USBSTOR"}, UsbTransport::bulk_only},
        {V{"usbstor"}, UsbTransport::bulk_only},
        {V{"USBSTOR", "UASPStor"}, std::nullopt},
        {V{"disk", "usbccgp"}, std::nullopt},
        {V{"USBSTOR2", "xUASPStor"}, std::nullopt},
        {V{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(usb_transport_from_services(c.services), c.transport);
}

// Lays out a driver-key reply: a connection index, the actual length at offset 4 and the UTF-16
// name from offset 8. The actual length is written as given, so it can disagree with the name. The
// buffer grows beyond the requested size if the name needs it, and the bytes after the name are
// zero.
std::vector<std::uint8_t> driverkey_reply(std::uint32_t actual, std::u16string_view name, std::size_t size) {
    std::vector<std::uint8_t> r(std::max<std::size_t>(size, 8 + 2 * name.size()));
    put_u32le(r, 0, 3);
    put_u32le(r, 4, actual);
    put_utf16le(r, 8, name);
    return r;
}

// The name ends at whichever comes first: the actual length, the number of bytes returned or a
// NUL. An actual length of 12 leaves 12 - 8 = 4 bytes, which is two characters, "ab". Ten bytes,
// the header and one character, are the least that gives a name; an empty name counts as none.
TEST(DriverKeyNameTest, NameIsBoundedByEveryLength) {
    struct Case {
        const char* what;
        std::uint32_t actual;
        std::u16string name;
        std::uint32_t returned;
        std::optional<std::u16string> expect;
    };
    // Names with an embedded NUL are built with an explicit length, because the constructor that
    // takes only a pointer would stop at the NUL and drop the rest.
    const Case cases[] = {
        {"whole", 8 + 10, u"abcd", 18, u"abcd"},
        {"actual length shorter", 8 + 4, u"abcd", 18, u"ab"},
        {"returned shorter", 8 + 10, u"abcd", 12, u"ab"},
        {"too short a reply", 8 + 10, u"abcd", 9, std::nullopt},
        {"ten bytes", 10, u"a", 10, u"a"},
        {"empty name", 10, std::u16string(u"\0b", 2), 12, std::nullopt},
        {"stops at NUL", 20, std::u16string(u"ab\0cd", 5), 20, u"ab"},
        {"actual below header", 4, u"abcd", 18, std::nullopt},
    };
    for (const Case& c : cases) {
        // The buffer is 64 bytes in each row, so the returned count alone tells the reader how
        // much of it is valid.
        auto reply = driverkey_reply(c.actual, c.name, 64);
        EXPECT_EQ(read_driverkey_name(reply, c.returned), c.expect) << c.what;
    }
    // The header and name take 8 + 8000 = 8008 bytes and fit in the 8192 returned, while the
    // actual length claims 9000. Neither length nor a NUL cuts the name early, so only the cap on
    // the name can.
    std::vector<std::uint8_t> big = driverkey_reply(9000, std::u16string(4000, u'k'), 8192);
    auto name = read_driverkey_name(big, 8192);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->size(), 2048u);  // 4096 bytes at most
}

class UsbProbeTest : public ::testing::Test {
protected:
    // Covers the last host a test made; the pointer is null if the test never got as far as making
    // one.
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->leak_report(), "");
        }
    }
    // One disk, number 1, on port 2 of a hub.
    HostDescription one_usb_disk(std::uint8_t speed, std::uint32_t flags, const std::string& service = "UASPStor") {
        HostDescription d;
        auto chain = test_support::add_usb_chain(d, "u1", 0x1A2B, 0x3C4D, service, "USB\\ROOT_HUB30\\4&1&0&0", 2, speed,
                                            flags);
        // The disk hangs on the lowest node of the chain, which is where the climb to the USB
        // device starts. Its number has to agree with the drive path used in probe().
        d.disks.push_back(sim::SimDisk{.id = "u1", .number = 1,
                                       .backing = test_support::make_backing_file(dir_, "u1.img", 1 << 20).string(),
                                       .bus_type = 7, .device = chain.disk_node});
        return d;
    }
    // Needs host_ to be set. The hint is the bus to report when no USB device is found above the
    // disk.
    std::optional<ConnectionInfo> probe(std::optional<ConnectionBus> hint = ConnectionBus::usb) {
        return probe_usb_connection(*host_, "\\\\.\\PhysicalDrive1", hint);
    }

    // Declared before the host so that it is destroyed after it; the backing files of the disks
    // live in this directory.
    test_support::TempDir dir_;
    std::unique_ptr<SimHost> host_;
};

// Speed codes 0, 1 and 2 each stand for one exact rate. Code 3 alone gives no speed, and the V2
// flags then supply only a minimum: 5,000,000 kbit/s for SuperSpeed and 10,000,000 for
// SuperSpeedPlus, which wins when both are set and also counts alone. A port whose status is not 1
// gives no speed, whatever its code.
TEST_F(UsbProbeTest, SpeedIsExactOrALowerBound) {
    struct Case {
        std::uint8_t speed;
        std::uint32_t flags;
        bool v2;
        std::uint32_t status;
        std::optional<std::uint64_t> kbps;
        bool lower_bound;
    };
    const std::uint32_t ss = usb_v2_operating_at_superspeed, ssp = usb_v2_operating_at_superspeed_plus;
    const Case cases[] = {
        {3, ss, true, 1, 5'000'000, true},
        {3, ss | ssp, true, 1, 10'000'000, true},
        {3, ssp, true, 1, 10'000'000, true},
        {2, 0, true, 1, 480'000, false},
        {1, 0, true, 1, 12'000, false},
        {0, 0, true, 1, 1'500, false},
        {3, 0, true, 1, std::nullopt, false},
        {2, ss, false, 1, 480'000, false},  // no V2 answer: the speed code decides
        {3, ss, false, 1, std::nullopt, false},
        {2, 0, true, 0, std::nullopt, false},  // not connected
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.speed) << " " << c.flags << " " << c.v2);
        auto d = one_usb_disk(c.speed, c.flags);
        // The flags stay in the description when V2 is switched off, so the row with code 2 and
        // the SuperSpeed flag shows that they are not used without a V2 answer.
        d.hubs[0].ports[0].v2_supported = c.v2;
        d.hubs[0].ports[0].connection_status = c.status;
        host_ = std::make_unique<SimHost>(d);
        auto info = probe();
        ASSERT_TRUE(info);
        // Bus, ids and transport come from the device chain and not from the port, so they hold in
        // each row, even where the speed is absent.
        EXPECT_EQ(info->bus, ConnectionBus::usb);
        EXPECT_EQ(info->vendor_id, 0x1A2B);
        EXPECT_EQ(info->product_id, 0x3C4D);
        EXPECT_EQ(info->active_transport, UsbTransport::uas);
        EXPECT_EQ(info->usb_speed_kbps, c.kbps);
        EXPECT_EQ(info->usb_speed_is_lower_bound, c.lower_bound);
        // The next round replaces this host, and TearDown sees only the last one.
        EXPECT_EQ(host_->leak_report(), "");
    }
}

// The search has to go on past a hub with no match and past a port that belongs to another device.
TEST_F(UsbProbeTest, PortIsFoundOnALaterHubAndPort) {
    auto d = one_usb_disk(2, 0, "USBSTOR");
    // An empty hub first, and other devices on lower ports of the right one.
    d.devices.push_back(sim::SimDevice{.instance_id = "USB\\ROOT_HUB20\\1", .driver = "{hub}\\0000"});
    // Inserting at the front moves the hub with the disk to index 1, which the lines below rely
    // on.
    d.hubs.insert(d.hubs.begin(), sim::SimHub{.device = "USB\\ROOT_HUB20\\1", .highest_port = 4});
    d.devices.push_back(sim::SimDevice{.instance_id = "USB\\VID_0001&PID_0002\\x", .driver = "{other}\\0001"});
    // Speed code 0 would give 1,500 kbit/s, so the 480,000 expected below proves that port 2 was
    // chosen and not this one.
    d.hubs[1].ports.push_back(sim::SimPort{.port = 1, .device = "USB\\VID_0001&PID_0002\\x", .speed = 0});
    host_ = std::make_unique<SimHost>(d);
    auto info = probe();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->active_transport, UsbTransport::bulk_only);
    EXPECT_EQ(info->usb_speed_kbps, 480'000u);
}

// Running out of time costs only the speed; bus, ids and transport are still returned. With 1400
// ms per query the answer for port 3 arrives at 4200 ms and still counts, so the limit decides
// whether another query starts and does not cut off one already running.
TEST_F(UsbProbeTest, HubSearchEndsWithoutSpeedAfterThreeSeconds) {
    struct Case {
        int delay_ms;  // each driver-key query takes this long
        bool speed;
    };
    // Port 3 is asked after ports 1 and 2: at 2 x 1400 ms that is still inside the budget, at 2 x 1500 ms not.
    for (Case c : {Case{1400, true}, Case{1500, false}}) {
        SCOPED_TRACE(c.delay_ms);
        host_ = std::make_unique<SimHost>(one_usb_disk(2, 0));
        // Moves the device from port 2 to port 3 and raises the port count so that the search
        // reaches it.
        host_->modify([](HostDescription& d) {
            d.hubs[0].highest_port = 4;
            d.hubs[0].ports[0].port = 3;
        });
        // The fault carries neither a status nor bytes, so the queries are slowed but still give
        // their normal answers.
        host_->add_fault(SimFault{.op = SimOp::device_io_control, .times = 0,
                                  .ioctl = ioctl_usb_get_node_connection_driverkey_name,
                                  .delay = std::chrono::milliseconds(c.delay_ms)});
        auto info = probe();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->bus, ConnectionBus::usb);
        EXPECT_EQ(info->vendor_id, 0x1A2B);
        EXPECT_EQ(info->active_transport, UsbTransport::uas);
        EXPECT_EQ(info->usb_speed_kbps.has_value(), c.speed);
        EXPECT_EQ(host_->leak_report(), "");
    }
}

TEST_F(UsbProbeTest, CompositeDeviceGivesIdsAndTransportButNoPortSpeed) {
    // disk -> MI_00 interface of a composite device -> composite device -> hub; the hub port reports the
    // composite device's driver key, the first node with ids is the interface.
    HostDescription d;
    d.devices.push_back(sim::SimDevice{.instance_id = "USB\\ROOT_HUB30\\4&1&0&0", .driver = "{hub}\\0001"});
    d.devices.push_back(sim::SimDevice{.instance_id = "USB\\VID_0BDA&PID_9210\\S1", .parent = "USB\\ROOT_HUB30\\4&1&0&0",
                                       .service = "usbccgp", .driver = "{usb}\\0007"});
    d.devices.push_back(sim::SimDevice{.instance_id = "USB\\VID_0BDA&PID_9210&MI_00\\7&2&0&0000",
                                       .parent = "USB\\VID_0BDA&PID_9210\\S1", .service = "USBSTOR",
                                       .driver = "{usb}\\0008"});
    // This id begins with USBSTOR, not with USB and a backslash, so the climb takes no ids here
    // and goes on to the interface above.
    d.devices.push_back(sim::SimDevice{.instance_id = "USBSTOR\\DISK&VEN_X\\S1&0",
                                       .parent = "USB\\VID_0BDA&PID_9210&MI_00\\7&2&0&0000", .service = "disk",
                                       .driver = "{disk}\\0003"});
    // The port answers with key {usb}\0007, while the interface that supplied the ids has
    // {usb}\0008. The keys differ, so no port matches and the speed stays absent.
    d.hubs.push_back(sim::SimHub{.device = "USB\\ROOT_HUB30\\4&1&0&0",
                                 .ports = {sim::SimPort{.port = 1, .device = "USB\\VID_0BDA&PID_9210\\S1"}}});
    d.disks.push_back(sim::SimDisk{.id = "c", .number = 1,
                                   .backing = test_support::make_backing_file(dir_, "c.img", 1 << 20).string(),
                                   .device = "USBSTOR\\DISK&VEN_X\\S1&0"});
    host_ = std::make_unique<SimHost>(d);
    auto info = probe();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bus, ConnectionBus::usb);
    EXPECT_EQ(info->vendor_id, 0x0BDA);
    EXPECT_EQ(info->product_id, 0x9210);
    EXPECT_EQ(info->active_transport, UsbTransport::bulk_only);
    EXPECT_FALSE(info->usb_speed_kbps);
}

// With no device node there is nothing to climb. A hint of usb is then dropped, because USB is
// reported only when a USB device is found above the disk; other hints pass through unchanged,
// unknown included.
TEST_F(UsbProbeTest, DiskWithoutUsbAncestryKeepsOnlyItsHint) {
    HostDescription d;
    d.disks.push_back(sim::SimDisk{.id = "s", .number = 1,
                                   .backing = test_support::make_backing_file(dir_, "s.img", 1 << 20).string()});
    host_ = std::make_unique<SimHost>(d);
    struct Case {
        std::optional<ConnectionBus> hint;
        std::optional<ConnectionBus> bus;
    };
    for (Case c : {Case{ConnectionBus::sata, ConnectionBus::sata}, Case{ConnectionBus::usb, std::nullopt},
                   Case{std::nullopt, std::nullopt}, Case{ConnectionBus::unknown, ConnectionBus::unknown}}) {
        auto info = probe(c.hint);
        ASSERT_TRUE(info);
        // Comparing the whole struct also shows that ids, transport and speed keep their defaults.
        EXPECT_EQ(*info, ConnectionInfo{.bus = c.bus});
    }
}

// The disk's own node counts towards the 48. At depth 47 there are 46 bridges between the disk and
// the USB device, which makes the device node 48, the last one looked at. At depth 48 it is node
// 49, and the hint is used instead.
TEST_F(UsbProbeTest, ChainIsBoundedAt48Nodes) {
    for (std::size_t depth : {std::size_t{47}, std::size_t{48}}) {
        SCOPED_TRACE(depth);
        // The USB device sits `depth` nodes above the disk's node.
        HostDescription d;
        d.devices.push_back(sim::SimDevice{.instance_id = "USB\\VID_1111&PID_2222\\top", .driver = "{usb}\\0001"});
        std::string parent = "USB\\VID_1111&PID_2222\\top";
        // Builds from the top down: each bridge becomes the parent of the next, and the last one
        // becomes the parent of the disk.
        for (std::size_t i = 1; i < depth; ++i) {
            std::string id = "PCI\\BRIDGE\\" + std::to_string(i);
            d.devices.push_back(sim::SimDevice{.instance_id = id, .parent = parent, .driver = "{x}\\" + id});
            parent = id;
        }
        d.devices.push_back(sim::SimDevice{.instance_id = "SCSI\\DISK\\bottom", .parent = parent});
        d.disks.push_back(sim::SimDisk{.id = "b", .number = 1,
                                       .backing = test_support::make_backing_file(dir_, "b.img", 1 << 20).string(),
                                       .device = "SCSI\\DISK\\bottom"});
        host_ = std::make_unique<SimHost>(d);
        // A hint other than usb lets the result tell a found USB device from a fallback.
        auto info = probe(ConnectionBus::scsi);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->bus, depth == 47 ? ConnectionBus::usb : ConnectionBus::scsi);
        EXPECT_EQ(host_->leak_report(), "");
    }
}

// Without a device number or a matching disk interface there is no node to start from, so the
// whole result is absent, even though a hint was given.
TEST_F(UsbProbeTest, NothingWhenTheDiskOrItsInterfaceCannotBeFound) {
    struct Case {
        const char* what;
        SimFault fault;
    };
    // The device number structure has 12 bytes, so the reply of 11 is one byte short. The detail
    // size of 65537 is one more than 64 KiB.
    const Case cases[] = {
        {"open fails", SimFault{.op = SimOp::create_file, .status = error_access_denied}},
        {"device number fails", SimFault{.op = SimOp::device_io_control, .ioctl = ioctl_storage_get_device_number,
                                         .status = error_invalid_function}},
        {"short device number", SimFault{.op = SimOp::device_io_control, .ioctl = ioctl_storage_get_device_number,
                                         .bytes = std::vector<std::uint8_t>(11)}},
        {"no disk interfaces", SimFault{.op = SimOp::setup_di_get_class_devs, .status = error_access_denied}},
        {"detail size out of range",
         SimFault{.op = SimOp::setup_di_get_device_interface_detail, .status = error_insufficient_buffer,
                  .returned = 65537}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_ = std::make_unique<SimHost>(one_usb_disk(2, 0));
        host_->add_fault(c.fault);
        EXPECT_FALSE(probe());
        EXPECT_EQ(host_->leak_report(), "");
    }
    // A disk interface that cannot be opened is skipped; the next one matches.
    auto d = one_usb_disk(2, 0);
    // Listed ahead of disk 1 so that the search has to get past it.
    d.disks.insert(d.disks.begin(), sim::SimDisk{.id = "nomedia", .number = 7});
    host_ = std::make_unique<SimHost>(d);
    auto info = probe();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->usb_speed_kbps, 480'000u);
}

// Once the device chain is known, trouble with the hubs may only cost the speed, never the bus.
TEST_F(UsbProbeTest, FailedHubQueriesLeaveTheSpeedAbsent) {
    // The second device list is the one for hubs; the first, for disks, has to succeed or there
    // would be no result at all. The short replies each end one byte early: 5 bytes where the hub
    // type and highest port number take 6, and 34 where the fixed part of the connection
    // information takes 35.
    const SimFault faults[] = {
        SimFault{.op = SimOp::setup_di_get_class_devs, .nth = 2, .status = error_access_denied},
        SimFault{.op = SimOp::device_io_control, .ioctl = ioctl_usb_get_hub_information_ex,
                 .bytes = std::vector<std::uint8_t>(5, 4)},
        SimFault{.op = SimOp::device_io_control, .ioctl = ioctl_usb_get_node_connection_information_ex,
                 .status = error_gen_failure},
        SimFault{.op = SimOp::device_io_control, .ioctl = ioctl_usb_get_node_connection_information_ex,
                 .bytes = std::vector<std::uint8_t>(34)},
    };
    for (const SimFault& f : faults) {
        host_ = std::make_unique<SimHost>(one_usb_disk(2, 0));
        host_->add_fault(f);
        auto info = probe();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->bus, ConnectionBus::usb);
        EXPECT_FALSE(info->usb_speed_kbps);
        EXPECT_EQ(host_->leak_report(), "");
    }
}

}  // namespace
}  // namespace korvu::storage
