/*
 * Turns disk records into the text a user reads: connection, class, policy and the
 * one-line-per-disk listing. run_list_command drives the rest: it takes an inventory, drops
 * unwanted disks with is_verified_usb_disk and asks the label functions for the columns. The label
 * functions depend just on the record or class passed in, so they can be called in any order.
 */
#include "console/disk_views.hpp"

#include "console/text.hpp"
#include "protocol/connection_info.hpp"

namespace korvu::console {

using storage::ProtectionClass;
using storage::TransportKind;
using storage::WindowsDisk;

std::string connection_text(const WindowsDisk& disk) {
    return disk.connection ? protocol::describe_connection(*disk.connection) : "Interface unknown";
}

// The transport kind and the connection record must agree, and the record is tested before it is
// read, so a disk without one yields false.
bool is_verified_usb_disk(const WindowsDisk& disk) {
    return disk.transport_kind == TransportKind::usb && disk.usb_ancestry_verified && disk.connection &&
           disk.connection->bus == protocol::ConnectionBus::usb;
}

// A speed of exactly 480000 counts as slow and 480001 does not. A missing speed, or one known only
// as a lower bound, yields false because the real link may be faster.
bool is_slow_usb_disk(const WindowsDisk& disk) {
    const auto& c = disk.connection;
    return c && c->bus == protocol::ConnectionBus::usb && !c->usb_speed_is_lower_bound && c->usb_speed_kbps &&
           *c->usb_speed_kbps <= 480000;
}

std::string_view list_class_label(const WindowsDisk& disk) {
    switch (disk.transport_kind) {
        case TransportKind::usb: return disk.usb_ancestry_verified ? "verified USB external" : "USB (ancestry unverified)";
        case TransportKind::internal: return "internal";
        case TransportKind::other: return "other external";
        case TransportKind::unknown: break;
    }
    return "unknown";
}

std::string_view list_policy_text(ProtectionClass protection) {
    if (protection == ProtectionClass::eligible)
        return "eligible under policy; operation still runs native identity/exclusive/capacity preflight";
    return protected_disk_text(protection);
}

std::string_view protected_disk_text(ProtectionClass protection) {
    switch (protection) {
        case ProtectionClass::eligible: break;
        case ProtectionClass::system_boot_or_swap: return "protected: system/boot/swap disk";
        case ProtectionClass::executable_host: return "protected: running executable host disk";
        case ProtectionClass::transport_unknown: return "protected: device transport is unknown";
        case ProtectionClass::transport_not_validated: return "protected: transport is not validated";
        case ProtectionClass::facts_unresolved: return "protected: required device or protection mapping is unresolved";
        case ProtectionClass::usb_not_verified: return "protected: USB transport ancestry has not been verified";
    }
    // `eligible` leaves the switch and lands here too, so a caller that passes it reports the disk
    // as refused, not as usable.
    return "protected: required device or protection mapping is unresolved";
}

Result<void> run_list_command(const DiskInventory& inventory, DiskListing listing, OutputStream& out) {
    auto disks = TRY(inventory());
    std::string text;
    for (const auto& d : disks) {
        if (listing == DiskListing::verified_usb && !is_verified_usb_disk(d)) continue;
        // Model names come from the device and are printed with control characters replaced.
        text += fmt::format("{} | {} B | {} | {} | {} | {}\n", plain_text(d.path), d.size_bytes,
                            d.model ? plain_text(*d.model) : "unknown", list_class_label(d),
                            plain_text(connection_text(d)), list_policy_text(storage::classify_disk_protection(d)));
    }
    // Covers both an empty inventory and one whose disks were all filtered out.
    if (text.empty()) text = "No disks match this inventory view.\n";
    return out.write(text);
}

}  // namespace korvu::console
