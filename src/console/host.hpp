#pragma once

#include "console/disk_views.hpp"
#include "platform/win_host.hpp"

namespace korvu::console {

// The Windows host the program runs against: the one installed by set_program_host, else the process host
// (platform::process_win_host).
platform::WinHost& program_host();

// Installs the process host when it is a Windows (native or simulated), so that the sleep inhibitor uses its
// execution state; without one the inhibitor succeeds without effect.
void use_process_host();

// Installs `host` for the rest of the process (or until replaced): disk commands, the menu and the sleep
// inhibitor use it. nullptr goes back to the unavailable host.
void set_program_host(platform::WinHost* host);

// A fresh inventory of the program host, USB disks verified through the device.
Result<std::vector<storage::WindowsDisk>> program_inventory();
DiskInventory program_inventory_source();

}  // namespace korvu::console
