#pragma once

#include "console/menu.hpp"

namespace korvu::console {

// One item of the main menu each; they return to the main prompt unless an error ends the menu.
Result<void> run_menu_clone_disks(MenuContext& context);
Result<void> run_menu_create_disk_image(MenuContext& context);
Result<void> run_menu_restore_image_to_disk(MenuContext& context);
Result<void> run_menu_browse_image(MenuContext& context);
Result<void> run_menu_inspect_disks(MenuContext& context);

}  // namespace korvu::console
