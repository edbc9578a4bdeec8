/*
 * Connects the endpoint and selection functions, which work on an inventory source, to a real
 * Windows host. Each wrapper passes a callable that lists the host's disks with USB ancestry
 * verification, and leaves the matching and the decision to the overload that takes the source. No
 * list is kept here, so a disk record saved earlier is compared with what the host reports at the
 * time of the call.
 */
#include "storage/disk_endpoints.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::storage {

// Kept apart from the inventory so that the inventory core links without the raw disk layer.
Result<std::vector<WindowsDisk>> windows_disk_inventory(platform::WinHost& host) {
    // The second argument selects the overload that does the work, so this is not a recursive
    // call.
    return windows_disk_inventory(host, [](platform::WinHost& h, const WindowsDisk& d) {
        return verify_usb_ancestry(h, d);
    });
}

namespace {

// The source holds the host by reference and must not outlive it. Calling it runs the whole
// inventory again, and a failed inventory reaches the caller as the error result.
InventorySource host_inventory(platform::WinHost& host) {
    return [&host] { return windows_disk_inventory(host); };
}

}  // namespace

Result<WindowsDisk> reverify_source_disk(platform::WinHost& host, const WindowsDisk& saved) {
    return reverify_source_disk(host_inventory(host), saved);
}
Result<WindowsDisk> reverify_destination_disk(platform::WinHost& host, const WindowsDisk& saved) {
    return reverify_destination_disk(host_inventory(host), saved);
}
Result<WindowsDisk> resolve_source_endpoint(platform::WinHost& host, const WindowsDisk& disk, UsbTransportMode mode) {
    return resolve_source_endpoint(host_inventory(host), disk, mode);
}
Result<WindowsDisk> resolve_destination_endpoint(platform::WinHost& host, const WindowsDisk& disk,
                                                 UsbTransportMode mode) {
    return resolve_destination_endpoint(host_inventory(host), disk, mode);
}
// Both disks are resolved through one source, each with its own USB transport mode.
Result<std::pair<WindowsDisk, WindowsDisk>> resolve_endpoint_pair(platform::WinHost& host, const WindowsDisk& source,
                                                                  UsbTransportMode source_mode,
                                                                  const WindowsDisk& destination,
                                                                  UsbTransportMode destination_mode) {
    return resolve_endpoint_pair(host_inventory(host), source, source_mode, destination, destination_mode);
}

}  // namespace korvu::storage

#include "storage/local_disk_selection.hpp"

namespace korvu::storage {

Result<std::optional<WindowsDisk>> find_selected_local_disk(platform::WinHost& host,
                                                           const LocalDiskSelection& selection) {
    return find_selected_local_disk([&host] { return windows_disk_inventory(host); }, selection);
}

}  // namespace korvu::storage
