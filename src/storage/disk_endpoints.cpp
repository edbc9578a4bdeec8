#include "storage/disk_endpoints.hpp"

#include "core/utf.hpp"

namespace korvu::storage {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` and its length; invalid bytes count as one non-space unit.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
    auto b = static_cast<unsigned char>(s[at]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || at + len > s.size()) return {0xFFFD, 1};
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return {c, len};
}

bool equal_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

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
    if (d.transport_kind == TransportKind::unknown) return false;
    if (!d.serial || trim_serial(*d.serial).empty()) return false;
    if (d.transport_kind == TransportKind::usb) {
        if (!d.usb_ancestry_verified || !bus_is(d, {ConnectionBus::usb})) return false;
    } else if (!bus_is(d, {ConnectionBus::nvme, ConnectionBus::sata, ConnectionBus::scsi, ConnectionBus::other})) {
        return false;
    }
    if (d.size_bytes == 0) return false;
    if (!d.logical_sector_size) return false;
    std::uint64_t s = *d.logical_sector_size;
    return s != 0 && (s & (s - 1)) == 0 && d.size_bytes % s == 0;
}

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

Unexpected force_bulk_unidentified() {
    return fail(ErrorKind::unsupported, "Force Bulk is available only for a positively identified USB disk");
}
Unexpected force_bulk_windows() { return fail(ErrorKind::unsupported, "Force Bulk is supported only on Linux"); }

bool verified_usb(const WindowsDisk& d) { return d.transport_kind == TransportKind::usb && d.usb_ancestry_verified; }

}  // namespace

std::string_view trim_serial(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        auto [c, len] = decode_at(text, begin);
        if (!is_white_space(c)) break;
        begin += len;
    }
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        auto [c, len] = decode_at(text, start);
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool same_disk_identity(const WindowsDisk& fresh, const WindowsDisk& saved) {
    if (!saved.serial || trim_serial(*saved.serial).empty()) return false;
    if (fresh.transport_kind != saved.transport_kind) return false;
    if (fresh.transport_kind == TransportKind::usb && !fresh.usb_ancestry_verified) return false;
    if (bus_of(fresh) != bus_of(saved)) return false;
    if (!fresh.serial || !equal_ascii_case(trim_serial(*fresh.serial), trim_serial(*saved.serial))) return false;
    if (fresh.model != saved.model) return false;
    if (fresh.size_bytes != saved.size_bytes) return false;
    return fresh.logical_sector_size == saved.logical_sector_size;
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

Result<WindowsDisk> resolve_source_endpoint(const InventorySource& inventory, const WindowsDisk& disk,
                                            bool force_bulk) {
    if (force_bulk && !verified_usb(disk)) return force_bulk_unidentified();
    WindowsDisk fresh = TRY(reverify_source_disk(inventory, disk));
    if (force_bulk) return force_bulk_windows();
    return fresh;
}

Result<WindowsDisk> resolve_destination_endpoint(const InventorySource& inventory, const WindowsDisk& disk,
                                                 bool force_bulk) {
    if (force_bulk && !verified_usb(disk)) return force_bulk_unidentified();
    WindowsDisk fresh = TRY(reverify_destination_disk(inventory, disk));
    if (force_bulk) return force_bulk_windows();
    return fresh;
}

Result<std::pair<WindowsDisk, WindowsDisk>> resolve_endpoint_pair(const InventorySource& inventory,
                                                                  const WindowsDisk& source, bool source_force_bulk,
                                                                  const WindowsDisk& destination,
                                                                  bool destination_force_bulk) {
    WindowsDisk src = TRY(reverify_source_disk(inventory, source));
    WindowsDisk dst = TRY(reverify_destination_disk(inventory, destination));
    if (src.serial && dst.serial && equal_ascii_case(trim_serial(*src.serial), trim_serial(*dst.serial)) &&
        src.size_bytes == dst.size_bytes && src.logical_sector_size == dst.logical_sector_size) {
        return fail(ErrorKind::invalid_input, "source and destination resolve to the same disk identity");
    }
    if (source_force_bulk || destination_force_bulk) return force_bulk_windows();
    return std::pair(std::move(src), std::move(dst));
}

}  // namespace korvu::storage
