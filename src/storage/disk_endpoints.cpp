/*
 * Turns disks chosen earlier into fresh inventory entries before they are used. A single endpoint
 * is checked by itself; a pair is also checked for both ends being the same disk. Force Bulk does
 * not succeed on any path here, but it is refused after the identity checks, so a missing or
 * changed disk is reported first.
 */
#include "storage/disk_endpoints.hpp"

#include "core/ascii.hpp"

namespace korvu::storage {

namespace {

Unexpected force_bulk_unidentified() {
    return fail(ErrorKind::unsupported, "Force Bulk is available only for a positively identified USB disk");
}
Unexpected force_bulk_windows() { return fail(ErrorKind::unsupported, "Force Bulk is supported only on Linux"); }

bool forced(UsbTransportMode mode) { return mode == UsbTransportMode::force_bulk; }

bool verified_usb(const WindowsDisk& d) { return d.transport_kind == TransportKind::usb && d.usb_ancestry_verified; }

}  // namespace

Result<WindowsDisk> resolve_source_endpoint(const InventorySource& inventory, const WindowsDisk& disk,
                                            UsbTransportMode mode) {
    // This looks at the saved entry, before any inventory is taken: a disk not proven to be USB
    // gets the more specific message.
    if (forced(mode) && !verified_usb(disk)) return force_bulk_unidentified();
    WindowsDisk fresh = TRY(reverify_source_disk(inventory, disk));
    if (forced(mode)) return force_bulk_windows();
    return fresh;
}

Result<WindowsDisk> resolve_destination_endpoint(const InventorySource& inventory, const WindowsDisk& disk,
                                                 UsbTransportMode mode) {
    if (forced(mode) && !verified_usb(disk)) return force_bulk_unidentified();
    WindowsDisk fresh = TRY(reverify_destination_disk(inventory, disk));
    if (forced(mode)) return force_bulk_windows();
    return fresh;
}

Result<std::pair<WindowsDisk, WindowsDisk>> resolve_endpoint_pair(const InventorySource& inventory,
                                                                  const WindowsDisk& source,
                                                                  UsbTransportMode source_mode,
                                                                  const WindowsDisk& destination,
                                                                  UsbTransportMode destination_mode) {
    WindowsDisk src = TRY(reverify_source_disk(inventory, source));
    WindowsDisk dst = TRY(reverify_destination_disk(inventory, destination));
    // Both serials must be known. " ab12" and "AB12 " count as equal, but the disks are taken as
    // one only if size and sector size agree too.
    if (src.serial && dst.serial && equal_ascii_case(trim_serial(*src.serial), trim_serial(*dst.serial)) &&
        src.size_bytes == dst.size_bytes && src.logical_sector_size == dst.logical_sector_size) {
        return fail(ErrorKind::invalid_input, "source and destination resolve to the same disk identity");
    }
    // Either end asking for Force Bulk refuses the whole pair.
    if (forced(source_mode) || forced(destination_mode)) return force_bulk_windows();
    return std::pair(std::move(src), std::move(dst));
}

}  // namespace korvu::storage
