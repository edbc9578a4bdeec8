#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/disk_views.hpp"
#include "console/menu_prompts.hpp"

namespace korvu::console {

enum class DiskSelectionMode { source, destination, inspect };

// Only a destination is limited to verified USB disks, and only by a listing of those.
bool is_selectable_disk(const storage::WindowsDisk& disk, DiskSelectionMode mode, DiskListing listing);
std::vector<const storage::WindowsDisk*> collect_selectable_disks(const std::vector<storage::WindowsDisk>& inventory,
                                                                  DiskSelectionMode mode, DiskListing listing);

// The status text of a disk in the selection list.
std::string_view menu_disk_status(const storage::WindowsDisk& disk, DiskSelectionMode mode);

// Lists the disks of a fresh inventory by number and returns a copy of the chosen one; nullopt when the user
// cancelled. Protected entries are listed but refused.
Result<std::optional<storage::WindowsDisk>> select_menu_disk(MenuConsole& console, const DiskInventory& inventory,
                                                             std::string_view prompt, DiskSelectionMode mode);

// One question for every disk at USB 2.0 or slower; confirmed without a question when there is none.
Result<bool> confirm_slow_usb_menu(MenuConsole& console,
                                   const std::vector<std::pair<std::string, const storage::WindowsDisk*>>& disks);

}  // namespace korvu::console
