#pragma once

// Storage helpers over a simulated host.

#include "core/error.hpp"
#include "platform/win_host.hpp"
#include "storage/disk_endpoints.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::simtest {

// The USB ancestry proof as the raw disk layer makes it: the descriptor says USB with the inventory's serial,
// and the device tree has a USB device above the disk.
Result<void> test_verify_usb_ancestry(platform::WinHost& host, const storage::WindowsDisk& disk);

// Fresh inventories of `host` with that proof.
storage::InventorySource sim_inventory(platform::WinHost& host);

}  // namespace korvu::simtest
