/*
 * Checks how a saved disk record is found again in a fresh inventory, and when the disk found may
 * serve as source or destination. The first tests compare records and trim serials directly. The
 * others use a simulated host with a system disk at index 0 and USB disks at 1 and 2: they save a
 * record, change the host and resolve the record again, so that the two disagree in just one
 * respect. A counter in the inventory source shows whether a refusal came before or after the
 * disks were read.
 */
#include "storage/disk_endpoints.hpp"

#include <gtest/gtest.h>

#include "platform/sim/sim_host.hpp"
#include "support/sim_fixtures.hpp"
#include "support/sim_storage.hpp"
#include "support/usb_disk.hpp"

namespace korvu::storage {
namespace {

using sim::HostDescription;
using sim::SimHost;

constexpr UsbTransportMode auto_mode = UsbTransportMode::automatic;
constexpr UsbTransportMode bulk_mode = UsbTransportMode::force_bulk;

// Both sides of a comparison start from this record, so a case differs only in what its change
// function touches.
WindowsDisk usb_disk() {
    WindowsDisk d = test_support::eligible_usb_disk(1, "ABC123", 1 << 30);
    d.model = "Model";
    return d;
}

// Serials are compared trimmed and without regard to case, while the model must match exactly, so
// Model and model are two disks. Path and link speed play no part: the first changes when Windows
// renumbers disks, the second with the port in use.
TEST(SameIdentityTest, EveryRuleCounts) {
    struct Case {
        const char* what;
        std::function<void(WindowsDisk& fresh, WindowsDisk& saved)> change;
        bool same;
    };
    const Case cases[] = {
        {"identical", [](WindowsDisk&, WindowsDisk&) {}, true},
        {"renumbered", [](WindowsDisk& f, WindowsDisk&) { f.path = "\\\\.\\PhysicalDrive7"; }, true},
        {"serial case and spaces", [](WindowsDisk& f, WindowsDisk& s) {
             // Both sides reduce to abc123, so they count as one serial.
             f.serial = "  abc123\t";
             s.serial = "ABC123 ";
         }, true},
        {"saved serial blank", [](WindowsDisk& f, WindowsDisk& s) { f.serial = s.serial = "   "; }, false},
        {"saved serial absent", [](WindowsDisk& f, WindowsDisk& s) { f.serial = s.serial = std::nullopt; }, false},
        {"fresh serial absent", [](WindowsDisk& f, WindowsDisk&) { f.serial.reset(); }, false},
        {"other serial", [](WindowsDisk& f, WindowsDisk&) { f.serial = "ABC124"; }, false},
        {"kind differs", [](WindowsDisk& f, WindowsDisk&) { f.transport_kind = TransportKind::internal; }, false},
        {"usb no longer verified", [](WindowsDisk& f, WindowsDisk&) { f.usb_ancestry_verified = false; }, false},
        {"bus differs", [](WindowsDisk& f, WindowsDisk&) { f.connection->bus.reset(); }, false},
        {"missing record equals absent bus", [](WindowsDisk& f, WindowsDisk& s) {
             // A record without connection data and one whose connection names no bus both give an
             // absent bus, and two absent buses are equal.
             f.connection.reset();
             s.connection = ConnectionInfo{};
         }, true},
        {"model case", [](WindowsDisk& f, WindowsDisk&) { f.model = "model"; }, false},
        {"model absent", [](WindowsDisk& f, WindowsDisk&) { f.model.reset(); }, false},
        {"capacity", [](WindowsDisk& f, WindowsDisk&) { f.size_bytes += 512; }, false},
        {"sector size", [](WindowsDisk& f, WindowsDisk&) { f.logical_sector_size = 4096; }, false},
        {"sector size absent on both", [](WindowsDisk& f, WindowsDisk& s) {
             // Two absent sector sizes match, unlike two absent or blank serials, which never
             // identify a disk.
             f.logical_sector_size.reset();
             s.logical_sector_size.reset();
         }, true},
        {"speed is not identity", [](WindowsDisk& f, WindowsDisk&) { f.connection->usb_speed_kbps = 480'000; }, true},
    };
    for (const Case& c : cases) {
        // Built anew for each case, as the change functions edit both records in place.
        WindowsDisk fresh = usb_disk(), saved = usb_disk();
        c.change(fresh, saved);
        EXPECT_EQ(same_disk_identity(fresh, saved), c.same) << c.what;
    }
}

TEST(TrimTest, UnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_serial("  a b\t\n"), "a b");
    EXPECT_EQ(trim_serial("\u00A0\u3000S1\u2003"), "S1");
    EXPECT_EQ(trim_serial("   "), "");
    // The byte 0xff is not valid UTF-8, so it ends trimming at the front, and the space after it
    // is inner text.
    EXPECT_EQ(trim_serial("\xff x"), "\xff x");
}

class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override { fresh_host(); }
    // A new host for the next case of a table; the one it replaces must not leak either.
    void fresh_host() {
        // The first call has no host yet. Later calls must check the old host here, because its
        // leak report is gone once it is replaced.
        if (host_) {
            EXPECT_EQ(host_->leak_report(), "");
        }
        HostDescription d = test_support::usual_host(dir_);
        d.disks.push_back(test_support::usb_data_disk(d, dir_, "usb2", 2, 8 << 20, "F"));
        host_ = std::make_unique<SimHost>(d);
        // Captures the fixture and not the host, so the same source follows both modify() and a
        // replacement by fresh_host().
        inventory_ = [this] {
            ++inventories_;
            return test_support::sim_inventory(*host_)();
        };
    }
    void TearDown() override { EXPECT_EQ(host_->leak_report(), ""); }
    // Returns a copy, which later changes to the host do not touch. It also sets the inventory
    // counter back to 0, so that the count covers only calls made by the code under test.
    WindowsDisk disk(std::size_t i) {
        auto disks = inventory_();
        EXPECT_TRUE(disks);
        inventories_ = 0;
        return (*disks)[i];
    }

    test_support::TempDir dir_;
    std::unique_ptr<SimHost> host_;
    InventorySource inventory_;
    int inventories_ = 0;
};

TEST_F(EndpointTest, RenumberedDiskIsFoundByIdentity) {
    WindowsDisk saved = disk(1);
    // PhysicalDrive1 now names the other USB disk. A lookup by path would return that one, which
    // for a destination means writing to the wrong disk.
    host_->modify([](HostDescription& d) {
        d.disks[1].number = 4;
        d.disks[2].number = 1;  // another disk takes the old number
    });
    auto src = reverify_source_disk(inventory_, saved);
    ASSERT_TRUE(src) << src.error().message();
    EXPECT_EQ(src->path, "\\\\.\\PhysicalDrive4");
    EXPECT_EQ(src->serial, "USB-usb1");
    auto dst = reverify_destination_disk(inventory_, saved);
    ASSERT_TRUE(dst) << dst.error().message();
    EXPECT_EQ(dst->path, "\\\\.\\PhysicalDrive4");
}

TEST_F(EndpointTest, TwoDisksWithOneSerialAreAmbiguous) {
    WindowsDisk saved = disk(1);
    // With two candidates neither may be picked. The error is the same not_found as for no match,
    // and its text covers both causes.
    host_->modify([](HostDescription& d) {
        d.disks[2].serial = d.disks[1].serial;
        d.disks[2].model = d.disks[1].model;
    });
    auto src = reverify_source_disk(inventory_, saved);
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error().kind(), ErrorKind::not_found);
    EXPECT_EQ(src.error().message(), "selected source identity changed or is ambiguous; refresh inventory");
    auto dst = reverify_destination_disk(inventory_, saved);
    ASSERT_FALSE(dst);
    EXPECT_EQ(dst.error().kind(), ErrorKind::not_found);
    EXPECT_EQ(dst.error().message(), "selected disk identity changed or is ambiguous; refresh inventory");
}

TEST_F(EndpointTest, MissingIdentityOrLostUsbAncestryIsNotFound) {
    // The saved function edits the record after it was read, and the host function then edits the
    // machine, so a case can change either side or both.
    struct Case {
        const char* what;
        std::function<void(WindowsDisk&)> saved;
        std::function<void(HostDescription&)> host;
    };
    // The blank serial is set on both sides and still must not match. The other rows leave the
    // saved record alone and take away the USB device link or the serial on the host.
    const Case cases[] = {
        {"blank serial", [](WindowsDisk& s) { s.serial = " "; }, [](HostDescription& d) { d.disks[1].serial = " "; }},
        {"ancestry lost", [](WindowsDisk&) {}, [](HostDescription& d) { d.disks[1].device.clear(); }},
        {"swapped for another disk", [](WindowsDisk&) {}, [](HostDescription& d) { d.disks[1].serial = "OTHER"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages the host, so the next one needs a new one.
        fresh_host();
        WindowsDisk saved = disk(1);
        c.saved(saved);
        host_->modify(c.host);
        auto src = reverify_source_disk(inventory_, saved);
        ASSERT_FALSE(src);
        EXPECT_EQ(src.error().kind(), ErrorKind::not_found);
        EXPECT_EQ(host_->leak_report(), "");
    }
}

TEST_F(EndpointTest, SourceChecksAndDestinationProtection) {
    // A sector size that does not divide the capacity: the identity matches, the source checks do not.
    host_->modify([](HostDescription& d) { d.disks[1].wmi["LogicalSectorSize"] = platform::Variant::i4(1000); });
    // Read after the change, so the record agrees with the inventory and the lookup succeeds. The
    // refusal is then permission_denied, which tells a disk that was found but is unsuitable from
    // one that was not found.
    WindowsDisk odd = disk(1);
    auto src = reverify_source_disk(inventory_, odd);
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(src.error().message(), "selected source hardware identity, transport, or geometry is unresolved");

    WindowsDisk system = disk(0);
    EXPECT_TRUE(reverify_source_disk(inventory_, system));  // a system disk may be read
    auto dst = reverify_destination_disk(inventory_, system);
    ASSERT_FALSE(dst);
    EXPECT_EQ(dst.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(dst.error().message(), "selected disk failed protection checks");

    // The disk at index 2 was added with letter F, yet a page file on Q: is enough to make it
    // unusable as a destination.
    host_->modify([](HostDescription& d) { d.page_files->push_back("Q:\\pagefile.sys"); });
    dst = reverify_destination_disk(inventory_, disk(2));
    ASSERT_FALSE(dst);
    EXPECT_EQ(dst.error().message(), "selected disk failed protection checks");
}

TEST_F(EndpointTest, ForceBulkIsRefusedBeforeOrAfterReverification) {
    WindowsDisk nvme = disk(0), usb = disk(1);
    // The saved record already shows that this is no USB disk, so the request is refused without
    // reading the inventory, as the count of 0 proves.
    auto early = resolve_source_endpoint(inventory_, nvme, bulk_mode);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), ErrorKind::unsupported);
    EXPECT_EQ(early.error().message(), "Force Bulk is available only for a positively identified USB disk");
    EXPECT_EQ(inventories_, 0);

    // A USB record passes that first check. It is verified again with one inventory read, and only
    // then does the platform limit refuse it.
    for (bool destination : {false, true}) {
        inventories_ = 0;
        auto late = destination ? resolve_destination_endpoint(inventory_, usb, bulk_mode)
                                : resolve_source_endpoint(inventory_, usb, bulk_mode);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().message(), "Force Bulk is supported only on Linux");
        EXPECT_EQ(inventories_, 1);
    }
    // A verified disk that no longer re-verifies reports that first.
    host_->modify([](HostDescription& d) { d.disks[1].serial = "GONE"; });
    // Two errors are possible here, the lost disk and the unsupported mode; the lost disk has to
    // win.
    auto gone = resolve_destination_endpoint(inventory_, usb, bulk_mode);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), ErrorKind::not_found);
    // Puts the serial back so that the saved record matches again and automatic mode can return
    // the disk.
    host_->modify([](HostDescription& d) { d.disks[1].serial = "USB-usb1"; });
    auto plain = resolve_destination_endpoint(inventory_, usb, auto_mode);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, usb);
}

TEST_F(EndpointTest, PairRefusesOneDiskTwiceOnlyAfterBothReverifications) {
    WindowsDisk usb1 = disk(1), usb2 = disk(2);
    // One disk given twice passes both lookups, which accounts for the two inventory reads, and
    // only the comparison of the two results refuses it.
    auto same = resolve_endpoint_pair(inventory_, usb1, auto_mode, usb1, auto_mode);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(same.error().message(), "source and destination resolve to the same disk identity");
    EXPECT_EQ(inventories_, 2);

    auto pair = resolve_endpoint_pair(inventory_, usb1, auto_mode, usb2, auto_mode);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first.serial, "USB-usb1");
    EXPECT_EQ(pair->second.serial, "USB-usb2");
    // The destination's mode is checked on its own; an automatic source does not make up for it.
    auto bulk = resolve_endpoint_pair(inventory_, usb1, auto_mode, usb2, bulk_mode);
    ASSERT_FALSE(bulk);
    EXPECT_EQ(bulk.error().message(), "Force Bulk is supported only on Linux");
    // The destination check comes before the same-disk check.
    auto protected_dst = resolve_endpoint_pair(inventory_, disk(0), auto_mode, disk(0), auto_mode);
    ASSERT_FALSE(protected_dst);
    EXPECT_EQ(protected_dst.error().message(), "selected disk failed protection checks");
}

}  // namespace
}  // namespace korvu::storage
