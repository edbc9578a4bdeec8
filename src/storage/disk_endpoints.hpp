#pragma once

// A disk the user chose earlier is found again in a fresh inventory by its identity (never by its number)
// and checked before an operation touches it.

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/win_host.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::storage {

// Where the checks take their fresh inventories from; the program passes windows_disk_inventory.
using InventorySource = std::function<Result<std::vector<WindowsDisk>>()>;

// White space (Unicode) trimmed at both ends.
std::string_view trim_serial(std::string_view text);

bool same_disk_identity(const WindowsDisk& fresh, const WindowsDisk& saved);

Result<WindowsDisk> reverify_source_disk(const InventorySource& inventory, const WindowsDisk& saved);
Result<WindowsDisk> reverify_destination_disk(const InventorySource& inventory, const WindowsDisk& saved);
Result<WindowsDisk> resolve_source_endpoint(const InventorySource& inventory, const WindowsDisk& disk,
                                            bool force_bulk);
Result<WindowsDisk> resolve_destination_endpoint(const InventorySource& inventory, const WindowsDisk& disk,
                                                 bool force_bulk);
Result<std::pair<WindowsDisk, WindowsDisk>> resolve_endpoint_pair(const InventorySource& inventory,
                                                                  const WindowsDisk& source, bool source_force_bulk,
                                                                  const WindowsDisk& destination,
                                                                  bool destination_force_bulk);

// The same against the host's fresh inventories.
Result<WindowsDisk> reverify_source_disk(platform::WinHost& host, const WindowsDisk& saved);
Result<WindowsDisk> reverify_destination_disk(platform::WinHost& host, const WindowsDisk& saved);
Result<WindowsDisk> resolve_source_endpoint(platform::WinHost& host, const WindowsDisk& disk, bool force_bulk);
Result<WindowsDisk> resolve_destination_endpoint(platform::WinHost& host, const WindowsDisk& disk, bool force_bulk);
Result<std::pair<WindowsDisk, WindowsDisk>> resolve_endpoint_pair(platform::WinHost& host, const WindowsDisk& source,
                                                                  bool source_force_bulk,
                                                                  const WindowsDisk& destination,
                                                                  bool destination_force_bulk);

}  // namespace korvu::storage
