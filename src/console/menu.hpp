#pragma once

#include "console/disk_views.hpp"
#include "console/menu_prompts.hpp"
#include "engine/cancel.hpp"
#include "engine/progress.hpp"

namespace korvu::console {

struct MenuContext {
    MenuConsole console;
    engine::CancelFlag flag;              // the process-wide flag of the Ctrl+C handler
    engine::EngineProgressSink& checks;   // progress of the image checks the menu runs itself
    DiskInventory inventory;              // a fresh inventory for every disk selection
};

// The numbered menu; ends with success on "0", "q" or end of input, or with the error that ended it (console,
// inventory or existence-test errors). A failed operation returns to the menu.
Result<void> run_menu(MenuContext& context);

// The main menu text and the refusal of an unknown choice, for the items this build offers.
std::string main_menu_text();
std::string main_menu_refusal();

}  // namespace korvu::console
