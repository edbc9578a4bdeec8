/*
 * Checks how raw Windows disk facts turn into the decision whether a disk may be a destination.
 * The first tests feed tables of values to the separate steps: bus naming, the protection rules,
 * path-to-disk resolution and row decoding. The InventoryTest cases then run the whole path on a
 * simulated machine, from the storage query through USB ancestry to the protection class. They
 * share one host per test, and changes and faults pile up on it until fresh_host() replaces it, so
 * the order of steps inside a test matters.
 */
#include "storage/windows_disk.hpp"

#include <array>

#include <gtest/gtest.h>

#include "platform/sim/sim_host.hpp"
#include "platform/win_bytes.hpp"
#include "support/sim_fixtures.hpp"
#include "support/sim_storage.hpp"
#include "support/usb_disk.hpp"

namespace korvu::storage {
namespace {

using namespace platform;
using sim::HostDescription;
using sim::SimFault;
using sim::SimHost;
using sim::SimOp;

// Follows each number to its name and from there to its class. Classification sees the name alone,
// so 0, 4, 5, 18 and a missing number all end up alike as "Unknown".
TEST(BusTypeTest, NumbersNamesAndClasses) {
    struct Case {
        std::optional<std::uint16_t> number;
        const char* name;
        TransportKind kind;
        std::optional<ConnectionBus> bus;
    };
    using K = TransportKind;
    using B = ConnectionBus;
    // Two numbers can share a bus: ATA (3) and SATA (11) both give sata, SCSI (1) and SAS (10)
    // both give scsi.
    const Case cases[] = {
        {0, "Unknown", K::unknown, B::other},    {1, "SCSI", K::internal, B::scsi},
        {2, "ATAPI", K::other, B::other},        {3, "ATA", K::internal, B::sata},
        {4, "Unknown", K::unknown, B::other},    {5, "Unknown", K::unknown, B::other},
        {6, "Fibre", K::other, B::other},        {7, "USB", K::usb, B::usb},
        {8, "RAID", K::other, B::other},         {9, "iSCSI", K::other, B::other},
        {10, "SAS", K::internal, B::scsi},       {11, "SATA", K::internal, B::sata},
        {12, "SD", K::other, B::other},          {13, "MMC", K::other, B::other},
        {14, "Virtual", K::other, B::other},     {15, "FileBackedVirtual", K::other, B::other},
        {16, "Spaces", K::other, B::other},      {17, "NVMe", K::internal, B::nvme},
        {18, "Unknown", K::unknown, B::other},   {std::nullopt, "Unknown", K::unknown, B::other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bus_type_name(c.number), c.name);
        TransportClass t = classify_bus_type_name(c.name);
        EXPECT_EQ(t.kind, c.kind) << c.name;
        EXPECT_EQ(t.bus, c.bus) << c.name;
    }
    // Names match without regard to case but only as a whole, so "USB3" is unknown. An empty name
    // yields no bus at all, while the name "Unknown" yields the bus "other".
    EXPECT_EQ(classify_bus_type_name("usb").kind, K::usb);
    EXPECT_EQ(classify_bus_type_name("nvme").bus, B::nvme);
    EXPECT_EQ(classify_bus_type_name("USB3").kind, K::unknown);
    EXPECT_EQ(classify_bus_type_name("").kind, K::unknown);
    EXPECT_FALSE(classify_bus_type_name("").bus);
}

// The common starting point of the policy table. It classifies as eligible, so a different class
// can come only from the row's own change.
WindowsDisk eligible_usb() { return test_support::eligible_usb_disk(1, "S", 1 << 20); }

// Each row breaks one more thing than the previous one; the class is the first rule that matches, so a rule
// dropped or moved changes at least one row.
TEST(ProtectionPolicyTest, RulesApplyInOrder) {
    using P = ProtectionClass;
    struct Case {
        const char* what;
        std::function<void(WindowsDisk&)> change;
        P expect;
    };
    // Turns the USB baseline into an internal disk. Kind, ancestry flag and connection have to
    // change together, or leftovers of the USB disk would decide the class. With record = false
    // there is no connection at all, which differs from a connection without a bus.
    auto internal = [](WindowsDisk& d, std::optional<ConnectionBus> bus, bool record = true) {
        d.transport_kind = TransportKind::internal;
        d.usb_ancestry_verified = false;
        d.connection = record ? std::optional(ConnectionInfo{.bus = bus}) : std::nullopt;
    };
    const Case cases[] = {
        {"eligible usb", [](WindowsDisk&) {}, P::eligible},
        {"facts unknown before everything",
         [](WindowsDisk& d) {
             // Four rules match here. Unknown facts must win, because the other flags cannot be
             // relied on when the facts behind them are not known.
             d.protection_known = false;
             d.is_system = true;
             d.is_executable_host = true;
             d.transport_kind = TransportKind::unknown;
         },
         P::facts_unresolved},
        {"system", [](WindowsDisk& d) { d.is_system = true; d.is_executable_host = true; }, P::system_boot_or_swap},
        {"boot", [](WindowsDisk& d) { d.is_boot = true; }, P::system_boot_or_swap},
        {"page file before executable",
         [](WindowsDisk& d) {
             // A page file puts the disk in the same class as system and boot, and that class
             // outranks executable_host.
             d.holds_pagefile = true;
             d.is_executable_host = true;
         },
         P::system_boot_or_swap},
        {"executable before mapping",
         [](WindowsDisk& d) {
             // A disk already known to hold the program keeps that more exact class, even though
             // the mapping as a whole is not proven.
             d.is_executable_host = true;
             d.executable_host_mapping_known = false;
         },
         P::executable_host},
        {"mapping unknown before transport",
         [](WindowsDisk& d) {
             // With the mapping unknown, the program might lie on this disk, so the answer stays
             // unresolved before the transport is looked at.
             d.executable_host_mapping_known = false;
             d.transport_kind = TransportKind::unknown;
         },
         P::facts_unresolved},
        {"mapping unknown on an eligible usb disk",
         [](WindowsDisk& d) { d.executable_host_mapping_known = false; }, P::facts_unresolved},
        {"usb not verified", [](WindowsDisk& d) { d.usb_ancestry_verified = false; }, P::usb_not_verified},
        {"usb without record", [](WindowsDisk& d) { d.connection.reset(); }, P::usb_not_verified},
        {"usb with another bus", [](WindowsDisk& d) { d.connection->bus = ConnectionBus::sata; }, P::usb_not_verified},
        {"unknown transport", [](WindowsDisk& d) { d.transport_kind = TransportKind::unknown; }, P::transport_unknown},
        {"nvme", [&](WindowsDisk& d) { internal(d, ConnectionBus::nvme); }, P::eligible},
        {"sata", [&](WindowsDisk& d) { internal(d, ConnectionBus::sata); }, P::eligible},
        {"scsi", [&](WindowsDisk& d) { internal(d, ConnectionBus::scsi); }, P::eligible},
        {"other bus", [&](WindowsDisk& d) { internal(d, ConnectionBus::other); }, P::eligible},
        {"other kind", [&](WindowsDisk& d) {
             // internal() sets the kind to internal, so the override to "other" has to come after
             // it.
             internal(d, ConnectionBus::other);
             d.transport_kind = TransportKind::other;
         }, P::eligible},
        {"internal on usb bus", [&](WindowsDisk& d) { internal(d, ConnectionBus::usb); }, P::transport_not_validated},
        {"internal on unknown bus", [&](WindowsDisk& d) { internal(d, ConnectionBus::unknown); },
         P::transport_not_validated},
        {"internal without bus", [&](WindowsDisk& d) { internal(d, std::nullopt); }, P::transport_not_validated},
        {"internal without record", [&](WindowsDisk& d) { internal(d, ConnectionBus::nvme, false); },
         P::transport_not_validated},
    };
    for (const Case& c : cases) {
        // Each row gets its own copy, so no change carries over to the next row.
        WindowsDisk d = eligible_usb();
        c.change(d);
        // Comparing the names instead of the enum values makes a failure print readable classes.
        EXPECT_EQ(protection_class_name(classify_disk_protection(d)), protection_class_name(c.expect)) << c.what;
    }
}

TEST(PathResolutionTest, LongestAccessPathWinsAndTiesStayUnresolved) {
    using Paths = std::vector<std::string>;
    // Each entry is a disk number with its access paths. Disks 3 and 4 hold the same path in
    // different spelling, which must count as a tie, and disk 5 has no path list and must simply
    // be passed over.
    std::vector<Partition> parts = {
        {0, Paths{"C:\\", "\\\\?\\Volume{c}\\"}},
        {1, Paths{"C:\\Mount\\"}},
        {2, Paths{"D:"}},  // without its trailing backslash
        {3, Paths{"X:\\Shared\\"}},
        {4, Paths{"x:/shared/"}},
        {5, std::nullopt},
        {6, Paths{"\\\\?\\Volume{ÄÖ}\\"}},
    };
    struct Case {
        const char* path;
        std::optional<std::uint32_t> disk;
    };
    const Case cases[] = {
        {"C:\\pagefile.sys", 0},
        {"C:\\Mount\\pagefile.sys", 1},
        {"c:/mount/x", 1},
        {"\\\\?\\C:\\x", 0},
        {"\\\\?\\c:\\MOUNT\\y", 1},
        {"C:\\Mountain\\x", 0},
        {"D:\\x", 2},
        {"D:x", std::nullopt},
        {"X:\\Shared\\f", std::nullopt},  // two disks give the same longest path
        {"X:\\other", std::nullopt},
        {"E:\\x", std::nullopt},
        {"\\\\?\\Volume{c}\\x", 0},
        {"\\\\?\\volume{äö}\\x", 6},  // full Unicode lower-casing
        {"\\\\server\\share\\x", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_path_to_disk_number(c.path, parts), c.disk) << c.path;
    // Without a partition list nothing can be resolved, not even a path on C:.
    EXPECT_EQ(resolve_path_to_disk_number("C:\\x", std::nullopt), std::nullopt);
}

// The letter comes back in the case it was given. Only an ASCII letter, a colon and a backslash
// qualify; "C:/" is refused here although path resolution accepts forward slashes.
TEST(DriveRootTest, ThreeCharacterRootsOnly) {
    EXPECT_EQ(is_drive_root_access_path("C:\\"), "C");
    EXPECT_EQ(is_drive_root_access_path("e:\\"), "e");
    for (const char* p : {"C:", "C:\\x", "1:\\", "C:/", "\\\\?\\Volume{x}\\", "ä:\\"}) {
        EXPECT_FALSE(is_drive_root_access_path(p)) << p;
    }
}

TEST(InventoryRowsTest, DecoderAcceptsArraysSingleRowsAndNull) {
    // A JSON null is a valid answer that means no disks, not an error.
    auto disks = decode_windows_disks("null");
    ASSERT_TRUE(disks);
    EXPECT_TRUE(disks->empty());
    // A single object without an array around it counts as a list of one row.
    disks = decode_windows_disks(
        R"({"Number":3,"FriendlyName":"","SerialNumber":"  S1 ","BusType":"nvme","Size":1048576,)"
        R"("LogicalSectorSize":4096,"IsBoot":false,"IsSystem":false,"IsExecutableHost":false,)"
        R"("ExecutableHostMappingKnown":true})");
    ASSERT_TRUE(disks);
    ASSERT_EQ(disks->size(), 1u);
    const WindowsDisk& d = (*disks)[0];
    // The path is built from Number, so 3 becomes \\.\PhysicalDrive3.
    EXPECT_EQ(d.path, "\\\\.\\PhysicalDrive3");
    // An empty name becomes an absent model, while the serial number keeps its surrounding spaces
    // untouched.
    EXPECT_FALSE(d.model);
    EXPECT_EQ(d.serial, "  S1 ");
    EXPECT_EQ(d.size_bytes, 1u << 20);
    EXPECT_EQ(d.logical_sector_size, 4096u);
    EXPECT_EQ(d.transport_kind, TransportKind::internal);
    EXPECT_EQ(d.connection, ConnectionInfo{.bus = ConnectionBus::nvme});
    EXPECT_TRUE(d.protection_known);

    // Rows that are valid JSON but poor data are kept, so three rows in give three disks out. The
    // bare 7 is not even an object, the second row has a negative number and a null IsBoot, and
    // the third admits that its executable mapping is unknown.
    disks = decode_windows_disks(
        R"([7,{"Number":-1,"Size":0,"BusType":"","IsBoot":null,"IsSystem":false,"IsExecutableHost":false,)"
        R"("ExecutableHostMappingKnown":true},{"Number":1,"Size":5,"IsBoot":false,"IsSystem":false,)"
        R"("IsExecutableHost":false,"ExecutableHostMappingKnown":false}])");
    ASSERT_TRUE(disks);
    ASSERT_EQ(disks->size(), 3u);
    // Apart from the placeholder path the disk has default values, so nothing is claimed about it.
    EXPECT_EQ((*disks)[0], WindowsDisk{.path = "<unknown disk>"});
    EXPECT_EQ((*disks)[1].path, "<unknown disk>");
    EXPECT_FALSE((*disks)[1].connection);
    EXPECT_FALSE((*disks)[1].protection_known);
    EXPECT_FALSE((*disks)[2].protection_known);  // mapping unknown

    // Text that is not valid JSON fails the whole call, unlike a single bad row.
    auto bad = decode_windows_disks("[{");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::other);
    EXPECT_TRUE(bad.error().message().starts_with("Windows storage API: ")) << bad.error().message();
}

// Runs each test on a simulated four-disk machine and expects an empty leak report whenever
// fresh_host() swaps the host and at the end of the test.
class InventoryTest : public ::testing::Test {
protected:
    void SetUp() override { fresh_host(); }
    // A new machine for the next case of a table; the one it replaces must not leak either.
    void fresh_host() {
        // On the first call, from SetUp, there is no earlier host to check.
        if (host_) {
            EXPECT_EQ(host_->leak_report(), "");
        }
        host_ = std::make_unique<SimHost>(machine());
    }
    void TearDown() override { EXPECT_EQ(host_->leak_report(), ""); }

    // NVMe system disk 0 (page file, C:\), USB data disk 1 (E:\), a USB disk 2 (F:\) that holds the program,
    // and a SATA disk 3 whose size Windows does not report.
    HostDescription machine() {
        // The usual host brings disks 0 and 1 at those indexes, and the two added below follow as
        // 2 and 3. Tests can therefore use the same number for d.disks and for the inventory.
        HostDescription d = test_support::usual_host(dir_);
        d.disks.push_back(test_support::usb_data_disk(d, dir_, "usb2", 2, 8 << 20, "F"));
        sim::SimDisk odd;
        odd.id = "sata";
        odd.number = 3;
        odd.backing = test_support::make_backing_file(dir_, "sata.img", 4 << 20).string();
        odd.model = "Sim SATA";
        odd.serial = "SATA-1";
        odd.bus_type = 11;
        // The null replaces the reported size although the backing file has 4 MiB. The missing
        // size leaves the disk's facts unresolved.
        odd.wmi["Size"] = Variant::null();
        d.disks.push_back(odd);
        // Started as C:\Tools\korvu-clone.exe, a link whose target lies on F:\.
        d.executable.path = "C:\\Tools\\korvu-clone.exe";
        d.executable.final_path = "F:\\korvu\\korvu-clone.exe";
        d.executable.volume = d.volumes.back().name;
        return d;
    }
    // A failed query is recorded as a test failure and gives an empty list, so callers check the
    // size before they index. The error text is evaluated only when the expectation fails.
    std::vector<WindowsDisk> inventory() {
        auto disks = windows_disk_inventory(*host_);
        EXPECT_TRUE(disks) << disks.error().message();
        return disks ? *disks : std::vector<WindowsDisk>{};
    }
    // Class names in inventory order, so one comparison covers all disks.
    static std::vector<std::string> classes(const std::vector<WindowsDisk>& disks) {
        std::vector<std::string> out;
        for (const auto& d : disks) out.emplace_back(protection_class_name(classify_disk_protection(d)));
        return out;
    }

    // Declared before host_ and therefore destroyed after it, so the backing files outlive the
    // host that uses them.
    test_support::TempDir dir_;
    std::unique_ptr<SimHost> host_;
};

TEST_F(InventoryTest, MachineYieldsTheClassesOfEachDisk) {
    auto disks = inventory();
    ASSERT_EQ(disks.size(), 4u);
    // Disk 3 is unresolved because of its missing size; its bus, SATA, would otherwise be
    // acceptable.
    EXPECT_EQ(classes(disks), (std::vector<std::string>{"system_boot_or_swap", "eligible", "executable_host",
                                                         "facts_unresolved"}));
    const WindowsDisk& nvme = disks[0];
    EXPECT_EQ(nvme.path, "\\\\.\\PhysicalDrive0");
    EXPECT_TRUE(nvme.is_system && nvme.is_boot && nvme.holds_pagefile);
    EXPECT_FALSE(nvme.is_executable_host);  // the link's own path text would have said this disk
    EXPECT_EQ(nvme.transport_kind, TransportKind::internal);
    EXPECT_EQ(nvme.connection, ConnectionInfo{.bus = ConnectionBus::nvme});
    EXPECT_FALSE(nvme.usb_ancestry_verified);

    const WindowsDisk& usb = disks[1];
    EXPECT_EQ(usb.model, "Sim USB Disk usb1");
    EXPECT_EQ(usb.serial, "USB-usb1");
    EXPECT_EQ(usb.size_bytes, 8u << 20);
    EXPECT_EQ(usb.logical_sector_size, 512u);
    EXPECT_TRUE(usb.usb_ancestry_verified);
    EXPECT_TRUE(usb.protection_known);
    EXPECT_TRUE(usb.executable_host_mapping_known);
    EXPECT_EQ(usb.connection, (ConnectionInfo{.bus = ConnectionBus::usb, .usb_speed_kbps = 5'000'000,
                                              .usb_speed_is_lower_bound = true,
                                              .active_transport = UsbTransport::uas, .vendor_id = 0x1A2B,
                                              .product_id = 0x3C4D}));
    // 5,000,000 kbps reads as 5 Gbps, and the lower-bound flag adds the "≥" sign.
    EXPECT_EQ(describe_connection(*usb.connection), "USB · ≥5 Gbps · UAS");
    EXPECT_TRUE(disks[2].is_executable_host);
    EXPECT_EQ(disks[3].size_bytes, 0u);
    EXPECT_FALSE(disks[3].protection_known);
    EXPECT_EQ(disks[3].connection, ConnectionInfo{.bus = ConnectionBus::sata});
}

// If the program or a page file cannot be placed, it could be on any disk, so no disk may count as
// eligible.
TEST_F(InventoryTest, UnprovableExecutableOrPageFileHoldsEveryDiskBack) {
    struct Case {
        const char* what;
        std::function<void(HostDescription&)> change;
    };
    // The cases break one link each: the volume of the program, the partition behind a page file,
    // the page-file list and the partition list.
    const Case cases[] = {
        {"executable volume unknown", [](HostDescription& d) { d.executable.volume.clear(); }},
        {"page file on no partition", [](HostDescription& d) { d.page_files->push_back("Z:\\pagefile.sys"); }},
        {"page-file query failed", [](HostDescription& d) { d.page_files.reset(); }},
        {"partition query failed", [](HostDescription& d) { d.disks[1].partitions[0].wmi["DiskNumber"] = Variant::null(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_->modify(c.change);
        // This includes disk 0. Its system flag would outrank an unknown mapping, so the class
        // shows that its facts as a whole count as unknown.
        for (const auto& cls : classes(inventory())) EXPECT_EQ(cls, "facts_unresolved");
        EXPECT_EQ(host_->leak_report(), "");
        // Drops the change just made, so the next case starts from an intact machine.
        fresh_host();
    }
}

TEST_F(InventoryTest, UsbAncestryDecidesTheTransport) {
    // Windows calls the USB disk SATA, but the device tree proves USB; and a "USB" disk without USB above it.
    host_->modify([](HostDescription& d) {
        // Overrides just the reported property; the disk keeps its place in the device tree, and
        // that proof outweighs the number 11 (SATA).
        d.disks[1].wmi["BusType"] = Variant::i4(11);
        d.disks[2].bus_type = 7;
        // Without a device there is no USB parent to find, so the claim of bus type 7 stays
        // unproven.
        d.disks[2].device.clear();
    });
    auto disks = inventory();
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(disks[1].transport_kind, TransportKind::usb);
    EXPECT_TRUE(disks[1].usb_ancestry_verified);
    EXPECT_EQ(disks[1].connection->bus, ConnectionBus::usb);
    EXPECT_EQ(protection_class_name(classify_disk_protection(disks[1])), "eligible");
    // The kind still follows the reported name, but without ancestry and without a bus this is the
    // combination the rules call usb_not_verified when no earlier rule applies.
    EXPECT_EQ(disks[2].transport_kind, TransportKind::usb);
    EXPECT_FALSE(disks[2].usb_ancestry_verified);
    ASSERT_TRUE(disks[2].connection);
    EXPECT_FALSE(disks[2].connection->bus);  // a "usb" hint without USB ancestry is dropped

    // An unknown bus type with USB ancestry is USB too.
    host_->modify([](HostDescription& d) { d.disks[1].wmi["BusType"] = Variant::i4(42); });
    disks = inventory();
    // 42 has no name of its own and would give an unknown transport; the ancestry alone makes the
    // disk USB and eligible.
    EXPECT_EQ(disks[1].transport_kind, TransportKind::usb);
    EXPECT_EQ(protection_class_name(classify_disk_protection(disks[1])), "eligible");
}

TEST_F(InventoryTest, EmptyMachineGivesAnEmptyInventory) {
    // The description has no disks, and its program volume matches nothing. An unplaceable program
    // must not turn an empty list into an error.
    HostDescription d;
    d.executable.volume = "\\\\?\\Volume{none}\\";
    host_ = std::make_unique<SimHost>(d);
    auto disks = windows_disk_inventory(*host_);
    ASSERT_TRUE(disks);
    EXPECT_TRUE(disks->empty());
}

// Walks through the checks in order of rank: unproven facts, then protection, then the offline
// state. Each step adds a problem of higher rank and expects the earlier message to give way.
TEST_F(InventoryTest, DestinationProtectionReportsFactsThenProtectionThenOffline) {
    auto facts = find_disk_protection_facts(*host_, 1);
    ASSERT_TRUE(facts) << facts.error().message();
    EXPECT_EQ(facts->drive_letters, std::vector<std::string>{"E"});
    EXPECT_EQ(facts->disk_number, 1u);
    EXPECT_TRUE(facts->protection_known);
    // The disk is eligible but online, which fails only when the caller requires it to be offline.
    // The kind is resource_busy because the user can cure this and retry.
    auto online = check_destination_protection(*facts, OfflineRequirement::required);
    ASSERT_FALSE(online);
    EXPECT_EQ(online.error().kind(), ErrorKind::resource_busy);
    EXPECT_EQ(online.error().message(), "Destination disk is online; take it offline and retry");
    EXPECT_TRUE(check_destination_protection(*facts, OfflineRequirement::not_required));
    facts->is_offline = true;
    EXPECT_TRUE(check_destination_protection(*facts, OfflineRequirement::required));

    // Online and holding the program at once: the protection error must be reported, since taking
    // the disk offline would not help.
    DestinationProtectionFacts f = *facts;
    f.is_offline = false;
    f.is_executable_host = true;
    auto protected_disk = check_destination_protection(f, OfflineRequirement::required);
    ASSERT_FALSE(protected_disk);
    EXPECT_EQ(protected_disk.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(protected_disk.error().message(),
              "Windows system, boot, pagefile and executable-host disks cannot be destinations");
    // The program flag is still set, yet the unproven mapping now wins. classify_disk_protection
    // ranks these two the other way round and answers executable_host.
    f.executable_host_mapping_known = false;
    auto unknown = check_destination_protection(f, OfflineRequirement::required);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(unknown.error().message(), "Windows cannot prove disk protection and executable/pagefile ancestry");

    auto nvme = find_disk_protection_facts(*host_, 0);
    ASSERT_TRUE(nvme);
    EXPECT_EQ(nvme->drive_letters, std::vector<std::string>{"C"});
    EXPECT_TRUE(nvme->holds_pagefile && nvme->is_system && nvme->is_boot);

    auto missing = find_disk_protection_facts(*host_, 9);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Windows storage API: selected disk is missing");
    // Two disks now claim number 1. Choosing either could hit the wrong disk, so the lookup has to
    // refuse.
    host_->modify([](HostDescription& d) { d.disks[2].number = 1; });
    auto twice = find_disk_protection_facts(*host_, 1);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "Windows storage API: ambiguous physical disk number");
}

// A failed lookup must be an error and not pass for "not elevated".
TEST_F(InventoryTest, ElevationComesFromTheToken) {
    EXPECT_EQ(is_process_elevated(*host_), true);
    host_->modify([](HostDescription& d) { d.elevated = false; });
    EXPECT_EQ(is_process_elevated(*host_), false);
    host_->add_fault(SimFault{.op = SimOp::get_token_information, .status = error_access_denied});
    auto failed = is_process_elevated(*host_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(failed.error().message(), "Access is denied (os error 5)");
    host_->add_fault(SimFault{.op = SimOp::open_process_token, .status = error_access_denied});
    // The check asks whether the result holds an error; a result that holds the value false would
    // convert to true and fail here.
    EXPECT_FALSE(is_process_elevated(*host_));
}

}  // namespace
}  // namespace korvu::storage
