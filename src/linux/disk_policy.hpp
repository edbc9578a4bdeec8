#pragma once

// The disk rules the helper applies to its own inventory records: source checks, whole-disk
// eligibility, "same disk" and the re-verification of a saved record against a fresh inventory.
// They match the local program's rules; the helper links no storage code, so they live here too.

#include <functional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "protocol/disk_record.hpp"

namespace korvu::linux_io {

using protocol::ConnectionBus;
using protocol::TransportKind;
using protocol::WindowsDisk;

using InventorySource = std::function<Result<std::vector<WindowsDisk>>()>;

bool equal_ascii_case(std::string_view a, std::string_view b);
// Known kind, serial, a bus consistent with the kind (verified ancestry for USB), size and sector size.
bool source_checks_pass(const WindowsDisk& disk);
Result<void> require_eligible_whole_disk(const WindowsDisk& disk);
bool same_disk_identity(const WindowsDisk& fresh, const WindowsDisk& saved);
Result<WindowsDisk> reverify_source_disk(const InventorySource& inventory, const WindowsDisk& saved);
Result<WindowsDisk> reverify_destination_disk(const InventorySource& inventory, const WindowsDisk& saved);

}  // namespace korvu::linux_io
