#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "console/menu.hpp"

namespace korvu::console {

// One item of the main menu each; they return to the main prompt unless an error ends the menu.
Result<void> run_menu_clone_disks(MenuContext& context);
Result<void> run_menu_create_disk_image(MenuContext& context);
Result<void> run_menu_restore_image_to_disk(MenuContext& context);
Result<void> run_menu_browse_image(MenuContext& context);
Result<void> run_menu_inspect_disks(MenuContext& context);

// The image folder prompt, the numbered list of its images and the choice; nullopt when there is nothing to choose
// or the user cancelled (a listing failure is written as "{prefix}: {message}").
Result<std::optional<std::filesystem::path>> choose_menu_source_image(MenuConsole& console,
                                                                      std::string_view list_error_prefix,
                                                                      std::string_view prompt);

}  // namespace korvu::console
