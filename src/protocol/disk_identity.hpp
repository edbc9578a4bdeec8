#pragma once

// The rules both programs apply to a disk record chosen earlier: "same disk", the source checks and the
// re-verification of a saved record against a fresh inventory (by identity, never by path or number).

#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "protocol/disk_record.hpp"

namespace korvu::protocol {

// Where the checks take their fresh inventories from.
using InventorySource = std::function<Result<std::vector<WindowsDisk>>()>;

// A serial that is not blank after trimming (Unicode) white space.
bool has_serial(const WindowsDisk& disk);
// The bus of the connection record, when there is one.
std::optional<ConnectionBus> bus_of(const WindowsDisk& disk);
bool bus_is(const WindowsDisk& disk, std::initializer_list<ConnectionBus> allowed);

// Known kind, serial, a bus consistent with the kind (verified ancestry for USB), size and sector size.
bool source_checks_pass(const WindowsDisk& disk);
bool same_disk_identity(const WindowsDisk& fresh, const WindowsDisk& saved);
Result<WindowsDisk> reverify_source_disk(const InventorySource& inventory, const WindowsDisk& saved);
Result<WindowsDisk> reverify_destination_disk(const InventorySource& inventory, const WindowsDisk& saved);

}  // namespace korvu::protocol
