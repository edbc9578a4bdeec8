/*
 * Finds a previously chosen disk again in a newly fetched inventory and decides whether it may be
 * used as a source or a destination. Both reverify functions fetch the inventory once, demand
 * exactly one record with the saved identity, then run their own checks on that fresh record
 * rather than on the saved one. The caller gets the fresh record back, so its path and flags are
 * the current ones. Nothing is kept between calls.
 */
#include "protocol/disk_identity.hpp"

#include <string>

#include "core/ascii.hpp"
#include "core/utf.hpp"

namespace korvu::protocol {
namespace {

// Counts every match instead of stopping at the first, because two disks with equal identity
// cannot be told apart; no match and two matches give the same error. `match` points into `fresh`,
// so the disk is returned by value.
Result<WindowsDisk> exactly_one_match(const InventorySource& inventory, const WindowsDisk& saved,
                                      std::string_view not_found) {
    std::vector<WindowsDisk> fresh = TRY(inventory());
    const WindowsDisk* match = nullptr;
    std::size_t count = 0;
    for (const WindowsDisk& d : fresh) {
        if (same_disk_identity(d, saved)) {
            match = &d;
            ++count;
        }
    }
    if (count != 1) return fail(ErrorKind::not_found, std::string(not_found));
    return *match;
}

}  // namespace

bool has_serial(const WindowsDisk& d) { return d.serial && !trim_white_space(*d.serial).empty(); }

std::optional<ConnectionBus> bus_of(const WindowsDisk& d) {
    if (!d.connection) return std::nullopt;
    return d.connection->bus;
}

bool bus_is(const WindowsDisk& d, std::initializer_list<ConnectionBus> allowed) {
    auto bus = bus_of(d);
    if (!bus) return false;
    for (ConnectionBus b : allowed) {
        if (*bus == b) return true;
    }
    return false;
}

bool source_checks_pass(const WindowsDisk& d) {
    if (d.transport_kind == TransportKind::unknown || !has_serial(d)) return false;
    if (d.transport_kind == TransportKind::usb) {
        if (!d.usb_ancestry_verified || !bus_is(d, {ConnectionBus::usb})) return false;
    } else if (!bus_is(d, {ConnectionBus::nvme, ConnectionBus::sata, ConnectionBus::scsi, ConnectionBus::other})) {
        return false;
    }
    if (d.size_bytes == 0 || !d.logical_sector_size) return false;
    std::uint64_t s = *d.logical_sector_size;
    // A power of two shares no bit with the number below it: 512 & 511 is 0, but 520 & 519 is 512.
    // Testing for zero first also keeps the modulo from dividing by zero.
    return s != 0 && (s & (s - 1)) == 0 && d.size_bytes % s == 0;
}

bool same_disk_identity(const WindowsDisk& fresh, const WindowsDisk& saved) {
    // A saved record without a serial matches nothing, so model and size alone can't identify a
    // disk.
    if (!has_serial(saved)) return false;
    if (fresh.transport_kind != saved.transport_kind) return false;
    if (fresh.transport_kind == TransportKind::usb && !fresh.usb_ancestry_verified) return false;
    // Two records that both lack a connection compare equal here.
    if (bus_of(fresh) != bus_of(saved)) return false;
    if (!fresh.serial || !equal_ascii_case(trim_white_space(*fresh.serial), trim_white_space(*saved.serial)))
        return false;
    return fresh.model == saved.model && fresh.size_bytes == saved.size_bytes &&
           fresh.logical_sector_size == saved.logical_sector_size;
}

Result<WindowsDisk> reverify_source_disk(const InventorySource& inventory, const WindowsDisk& saved) {
    WindowsDisk fresh =
        TRY(exactly_one_match(inventory, saved, "selected source identity changed or is ambiguous; refresh inventory"));
    if (!source_checks_pass(fresh)) {
        return fail(ErrorKind::permission_denied, "selected source hardware identity, transport, or geometry is unresolved");
    }
    return fresh;
}

Result<WindowsDisk> reverify_destination_disk(const InventorySource& inventory, const WindowsDisk& saved) {
    WindowsDisk fresh =
        TRY(exactly_one_match(inventory, saved, "selected disk identity changed or is ambiguous; refresh inventory"));
    // Facts that could not be determined refuse the disk just as a protected role does.
    if (fresh.is_system || fresh.is_boot || fresh.holds_pagefile || fresh.is_executable_host ||
        !fresh.protection_known || !fresh.executable_host_mapping_known) {
        return fail(ErrorKind::permission_denied, "selected disk failed protection checks");
    }
    return fresh;
}

}  // namespace korvu::protocol
