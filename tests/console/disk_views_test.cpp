/*
 * Builds disk records by hand and checks the text the list command writes for them, along with the
 * predicates and policy phrases behind that text. Two factories supply an eligible USB disk and an
 * internal system disk; the tests change fields on copies and send them through list(), which runs
 * the command over that fixed inventory. No device is read, so the expected strings follow from
 * fields set here and in the support factory. Choosing which disks are shown and judging whether a
 * disk is protected are separate decisions, and several cases exist to keep them apart.
 */
#include <gtest/gtest.h>

#include "console/disk_views.hpp"
#include "support/usb_disk.hpp"

namespace korvu::console {
namespace {

using protocol::ConnectionBus;
using protocol::ConnectionInfo;
using storage::TransportKind;
using storage::WindowsDisk;

// The number n ends up in the path, so usb_disk(1) is expected to print as PhysicalDrive1. With
// the defaults, 5000000 kbps marked as a lower bound prints as "≥5 Gbps". The connection is always
// filled in, which lets tests write through it without checking first.
WindowsDisk usb_disk(std::uint32_t n, std::uint64_t kbps = 5000000, bool lower_bound = true) {
    WindowsDisk d = test_support::eligible_usb_disk(n, "S5SXNS0R", 500107862016);
    d.model = "Samsung T7";
    d.connection = ConnectionInfo{.bus = ConnectionBus::usb,
                                  .usb_speed_kbps = kbps,
                                  .usb_speed_is_lower_bound = lower_bound,
                                  .active_transport = protocol::UsbTransport::uas};
    return d;
}

// Fails the default view because it is not USB, and is protected because it is a system and boot
// disk. It therefore appears only when every disk is shown.
WindowsDisk nvme_system_disk() {
    WindowsDisk d;
    d.path = "\\\\.\\PhysicalDrive0";
    d.model = "NVMe SSD";
    d.serial = "ABC";
    d.size_bytes = 1024209543168;
    d.logical_sector_size = 512;
    d.connection = ConnectionInfo{.bus = ConnectionBus::nvme};
    d.transport_kind = TransportKind::internal;
    d.is_system = true;
    d.is_boot = true;
    d.protection_known = true;
    d.executable_host_mapping_known = true;
    return d;
}

// Folds success and failure into one string, so an unexpected error shows up as a readable
// mismatch instead of an access to a missing value.
std::string list(std::vector<WindowsDisk> disks, bool show_all) {
    StringOutput out;
    auto r = run_list_command([&]() -> Result<std::vector<WindowsDisk>> { return disks; }, disk_listing_from(show_all),
                              out);
    return r ? out.text : "error: " + r.error().message();
}

TEST(ListCommand, ViewsAndPolicyTexts) {
    // A pagefile makes the disk protected but leaves it verified USB, so it must stay in the
    // default view with a different policy text.
    WindowsDisk paging = usb_disk(2);
    paging.holds_pagefile = true;
    WindowsDisk unverified = usb_disk(3);
    // Without verified ancestry the disk drops out of the default view and shows up as protected
    // in the full one.
    unverified.usb_ancestry_verified = false;
    WindowsDisk nameless = usb_disk(4, 480000, false);
    nameless.model.reset();
    nameless.connection->active_transport = protocol::UsbTransport::bulk_only;
    WindowsDisk crafted = usb_disk(5);
    // The escape byte must not reach the terminal, where it would start a clear-screen sequence.
    // It is expected as U+FFFD (EF BF BD), after which "[2J" is plain text.
    crafted.model = "Evil\x1b[2J";
    // Only path and size are set; the remaining facts keep their defaults and have to print as
    // unknown.
    WindowsDisk unknown_bus;
    unknown_bus.path = "<unknown disk>";
    unknown_bus.size_bytes = 0;

    const std::vector<WindowsDisk> all = {nvme_system_disk(), usb_disk(1), paging, unverified, nameless, crafted,
                                          unknown_bus};
    // C2 B7 is the middle dot and E2 89 A5 the "≥" sign in UTF-8. The literal is split after \xA5
    // because the following "5" is a hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(list(all, false),
              "\\\\.\\PhysicalDrive1 | 500107862016 B | Samsung T7 | verified USB external | USB \xC2\xB7 \xE2\x89\xA5"
              "5 Gbps \xC2\xB7 UAS | eligible under policy; operation still runs native identity/exclusive/capacity "
              "preflight\n"
              "\\\\.\\PhysicalDrive2 | 500107862016 B | Samsung T7 | verified USB external | USB \xC2\xB7 \xE2\x89\xA5"
              "5 Gbps \xC2\xB7 UAS | protected: system/boot/swap disk\n"
              "\\\\.\\PhysicalDrive4 | 500107862016 B | unknown | verified USB external | USB \xC2\xB7 480 Mbps \xC2\xB7 "
              "Bulk Only | eligible under policy; operation still runs native identity/exclusive/capacity preflight\n"
              "\\\\.\\PhysicalDrive5 | 500107862016 B | Evil\xEF\xBF\xBD[2J | verified USB external | USB \xC2\xB7 "
              "\xE2\x89\xA5"
              "5 Gbps \xC2\xB7 UAS | eligible under policy; operation still runs native identity/exclusive/capacity "
              "preflight\n");
    std::string every = list(all, true);
    EXPECT_NE(every.find("\\\\.\\PhysicalDrive0 | 1024209543168 B | NVMe SSD | internal | NVMe | protected: "
                         "system/boot/swap disk\n"),
              std::string::npos)
        << every;
    EXPECT_NE(every.find("\\\\.\\PhysicalDrive3 | 500107862016 B | Samsung T7 | USB (ancestry unverified) | USB \xC2\xB7 "
                         "\xE2\x89\xA5"
                         "5 Gbps \xC2\xB7 UAS | protected: USB transport ancestry has not been verified\n"),
              std::string::npos)
        << every;
    // The match stops at "protected: ", which leaves open the reason given for this disk.
    EXPECT_NE(every.find("<unknown disk> | 0 B | unknown | unknown | Interface unknown | protected: "),
              std::string::npos)
        << every;
    // Seven records must give exactly seven line feeds, one line per disk.
    EXPECT_EQ(std::count(every.begin(), every.end(), '\n'), 7);
}

TEST(ListCommand, EmptyViewAndInventoryFailure) {
    // An inventory whose disks are all filtered out and one that is empty from the start end in
    // the same sentence, also when all disks are requested.
    EXPECT_EQ(list({nvme_system_disk()}, false), "No disks match this inventory view.\n");
    EXPECT_EQ(list({}, true), "No disks match this inventory view.\n");
    StringOutput out;
    auto r = run_list_command([]() -> Result<std::vector<WindowsDisk>> { return fail(ErrorKind::other, "WMI down"); },
                              DiskListing::verified_usb, out);
    // An inventory failure reaches the caller with its message unchanged, and nothing has been
    // written by then, not even the sentence for an empty view.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "WMI down");
    EXPECT_EQ(out.text, "");
}

TEST(DiskFacts, SlowUsbAndVerifiedUsb) {
    struct Case {
        std::uint64_t kbps;
        bool lower_bound;
        bool slow;
    };
    // The limit is inclusive: 480000 kbps is slow and 480001 is not. A lower bound of 480000 is
    // not slow either, since the real speed may be higher.
    for (const Case& c : {Case{480000, false, true}, Case{480001, false, false}, Case{12000, false, true},
                          Case{480000, true, false}, Case{5000000, true, false}}) {
        EXPECT_EQ(is_slow_usb_disk(usb_disk(1, c.kbps, c.lower_bound)), c.slow) << c.kbps << " " << c.lower_bound;
    }
    // A missing speed does not count as slow, so the absence of a measurement raises no slow-disk
    // result.
    WindowsDisk no_speed = usb_disk(1);
    no_speed.connection->usb_speed_kbps.reset();
    EXPECT_FALSE(is_slow_usb_disk(no_speed));
    EXPECT_FALSE(is_slow_usb_disk(nvme_system_disk()));
    EXPECT_TRUE(is_verified_usb_disk(usb_disk(1)));
    // Dropping the connection record alone is enough to lose the verified state, although the
    // other facts still describe a USB disk.
    WindowsDisk no_record = usb_disk(1);
    no_record.connection.reset();
    EXPECT_FALSE(is_verified_usb_disk(no_record));
    EXPECT_EQ(connection_text(no_record), "Interface unknown");
}

TEST(ListCommand, ProtectedClassTexts) {
    using storage::ProtectionClass;
    const std::pair<ProtectionClass, std::string_view> cases[] = {
        {ProtectionClass::system_boot_or_swap, "protected: system/boot/swap disk"},
        {ProtectionClass::executable_host, "protected: running executable host disk"},
        {ProtectionClass::transport_unknown, "protected: device transport is unknown"},
        {ProtectionClass::transport_not_validated, "protected: transport is not validated"},
        {ProtectionClass::facts_unresolved, "protected: required device or protection mapping is unresolved"},
        {ProtectionClass::usb_not_verified, "protected: USB transport ancestry has not been verified"},
    };
    // For protected classes both functions must return the same words. The eligible class is
    // checked separately below, through list_policy_text only.
    for (const auto& [protection, text] : cases) {
        EXPECT_EQ(protected_disk_text(protection), text);
        EXPECT_EQ(list_policy_text(protection), text);
    }
    EXPECT_EQ(list_policy_text(ProtectionClass::eligible),
              "eligible under policy; operation still runs native identity/exclusive/capacity preflight");
}

}  // namespace
}  // namespace korvu::console
