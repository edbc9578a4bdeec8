#pragma once

// Storage helpers over a simulated host.

#include "core/error.hpp"
#include "platform/win_host.hpp"
#include "storage/disk_endpoints.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::test_support {

// Fresh inventories of `host`, as the program takes them.
storage::InventorySource sim_inventory(platform::WinHost& host);

}  // namespace korvu::test_support
