#pragma once

// A disk the user chose earlier is found again in a fresh inventory by its identity (never by its number)
// and checked before an operation touches it.

#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/utf.hpp"
#include "platform/win_host.hpp"
#include "protocol/disk_identity.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::storage {

// The program passes windows_disk_inventory as the source of fresh inventories.
using protocol::InventorySource;
using protocol::reverify_destination_disk;
using protocol::reverify_source_disk;
using protocol::same_disk_identity;

// White space (Unicode) trimmed at both ends.
inline std::string_view trim_serial(std::string_view text) { return trim_white_space(text); }

Result<WindowsDisk> resolve_source_endpoint(const InventorySource& inventory, const WindowsDisk& disk,
                                            UsbTransportMode mode);
Result<WindowsDisk> resolve_destination_endpoint(const InventorySource& inventory, const WindowsDisk& disk,
                                                 UsbTransportMode mode);
Result<std::pair<WindowsDisk, WindowsDisk>> resolve_endpoint_pair(const InventorySource& inventory,
                                                                  const WindowsDisk& source,
                                                                  UsbTransportMode source_mode,
                                                                  const WindowsDisk& destination,
                                                                  UsbTransportMode destination_mode);

// The same against the host's fresh inventories.
Result<WindowsDisk> reverify_source_disk(platform::WinHost& host, const WindowsDisk& saved);
Result<WindowsDisk> reverify_destination_disk(platform::WinHost& host, const WindowsDisk& saved);
Result<WindowsDisk> resolve_source_endpoint(platform::WinHost& host, const WindowsDisk& disk, UsbTransportMode mode);
Result<WindowsDisk> resolve_destination_endpoint(platform::WinHost& host, const WindowsDisk& disk,
                                                 UsbTransportMode mode);
Result<std::pair<WindowsDisk, WindowsDisk>> resolve_endpoint_pair(platform::WinHost& host, const WindowsDisk& source,
                                                                  UsbTransportMode source_mode,
                                                                  const WindowsDisk& destination,
                                                                  UsbTransportMode destination_mode);

}  // namespace korvu::storage
