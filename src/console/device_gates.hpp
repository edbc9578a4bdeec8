#pragma once

#include <string_view>

#include "console/disk_views.hpp"
#include "protocol/connection_info.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::console {

// The gates between a typed device path and a disk operation, all before any device is opened for it.

// The one disk of a fresh inventory whose path equals `path` byte for byte.
Result<storage::WindowsDisk> resolve_disk_path(const DiskInventory& inventory, std::string_view path);
// ... fit to be read (a protected system disk may be a source).
Result<storage::WindowsDisk> resolve_source_disk_path(const DiskInventory& inventory, std::string_view path);
// ... eligible to be written.
Result<storage::WindowsDisk> resolve_destination_disk_path(const DiskInventory& inventory, std::string_view path);

// Interrupted "disk preparation cancelled" when a Ctrl+C is pending; the flag is only read.
Result<void> ensure_preparation_not_cancelled();

// Re-verifies the resolved disk against another fresh inventory and asks about a slow USB link; the returned
// record is the one to operate on.
Result<storage::WindowsDisk> prepare_source_endpoint(const DiskInventory& inventory,
                                                     const storage::WindowsDisk& resolved,
                                                     protocol::UsbTransportMode mode);
Result<storage::WindowsDisk> prepare_destination_endpoint(const DiskInventory& inventory,
                                                          const storage::WindowsDisk& resolved,
                                                          protocol::UsbTransportMode mode);

// Reports a re-enumeration on standard error and asks "Continue?" for a disk at USB 2.0 or slower.
// `role` is "Source" or "Destination".
Result<storage::WindowsDisk> confirm_slow_usb_command(const storage::WindowsDisk& resolved,
                                                      const storage::WindowsDisk& reverified, std::string_view role);

}  // namespace korvu::console
