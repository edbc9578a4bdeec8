#include "console/menu_disks.hpp"
#include "console/menu_items.hpp"

namespace korvu::console {

Result<void> run_menu_inspect_disks(MenuContext& context) {
    // The listing is the point; the chosen disk is not used.
    TRY_V(select_menu_disk(context.console, context.inventory, "Inspect disk (q to return): ",
                           DiskSelectionMode::inspect));
    return {};
}

}  // namespace korvu::console
