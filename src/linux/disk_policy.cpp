#include "linux/disk_policy.hpp"

#include <initializer_list>
#include <optional>
#include <string>

#include "linux/fs_util.hpp"

namespace korvu::linux_io {
namespace {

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

bool has_serial(const WindowsDisk& d) { return d.serial && !trim_ascii(*d.serial).empty(); }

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

bool equal_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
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
    return s != 0 && (s & (s - 1)) == 0 && d.size_bytes % s == 0;
}

Result<void> require_eligible_whole_disk(const WindowsDisk& d) {
    bool ok = d.protection_known && d.executable_host_mapping_known && !d.is_system && !d.is_boot &&
              !d.holds_pagefile && !d.is_executable_host && has_serial(d) && d.size_bytes != 0 &&
              d.logical_sector_size.value_or(0) != 0;
    if (ok) {
        switch (d.transport_kind) {
            case TransportKind::usb: ok = d.usb_ancestry_verified && bus_is(d, {ConnectionBus::usb}); break;
            case TransportKind::internal:
            case TransportKind::other:
                ok = bus_is(d, {ConnectionBus::nvme, ConnectionBus::sata, ConnectionBus::scsi, ConnectionBus::other});
                break;
            case TransportKind::unknown: ok = false; break;
        }
    }
    if (!ok) {
        return fail(ErrorKind::permission_denied,
                    "disk is not a positively identified eligible whole disk; refresh inventory and resolve all "
                    "protection/identity ambiguity");
    }
    return {};
}

bool same_disk_identity(const WindowsDisk& fresh, const WindowsDisk& saved) {
    if (!has_serial(saved)) return false;
    if (fresh.transport_kind != saved.transport_kind) return false;
    if (fresh.transport_kind == TransportKind::usb && !fresh.usb_ancestry_verified) return false;
    if (bus_of(fresh) != bus_of(saved)) return false;
    if (!fresh.serial || !equal_ascii_case(trim_ascii(*fresh.serial), trim_ascii(*saved.serial))) return false;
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
    if (fresh.is_system || fresh.is_boot || fresh.holds_pagefile || fresh.is_executable_host ||
        !fresh.protection_known || !fresh.executable_host_mapping_known) {
        return fail(ErrorKind::permission_denied, "selected disk failed protection checks");
    }
    return fresh;
}

}  // namespace korvu::linux_io
