/*
 * Shows the numbered main menu and runs the chosen item until the user leaves or an item returns
 * an error. The table kItems feeds the menu text, the refusal and the dispatch, so a new row
 * appears in all three. An item that returns success brings the user back to the prompt.
 */
#include "console/menu.hpp"

#include <span>

#include "console/confirm.hpp"
#include "console/menu_items.hpp"
#if KORVU_REMOTE
#include "console/remote_flows.hpp"
#endif

namespace korvu::console {
namespace {

// Outcome of one menu item: back to the main prompt, or the error that ends the menu.
using ItemResult = Result<void>;

struct MenuItem {
    char key;
    std::string_view label;
    ItemResult (*run)(MenuContext&);
    // A label with "{}" is filled at every showing.
    std::string (*label_value)() = nullptr;
};

#if KORVU_REMOTE
ItemResult run_menu_remote_transfers(MenuContext& context) { return remote_ssh_menu(context.console); }

// A failed path lookup becomes a word in the label, so the menu can still be shown.
std::string pending_count_text() {
    auto executable = program_executable_path();
    if (!executable) return "unavailable";
    return pending_ssh_job_count_text(executable->parent_path());
}
#endif

constexpr MenuItem kItems[] = {
    {'1', "Clone disks", run_menu_clone_disks},
    {'2', "Create disk image", run_menu_create_disk_image},
    {'3', "Restore image to disk", run_menu_restore_image_to_disk},
    {'4', "Browse image", run_menu_browse_image},
    {'5', "Inspect disks", run_menu_inspect_disks},
#if KORVU_REMOTE
    {'6', "Remote SSH transfer (Pending {})", run_menu_remote_transfers, pending_count_text},
#endif
};

std::span<const MenuItem> offered_items() { return kItems; }

}  // namespace

std::string main_menu_text() {
    std::string text = "\nkorvu-clone\n";
    for (const auto& item : offered_items()) {
        // Labels without a value function are copied as they are, so braces in them would be
        // printed literally.
        std::string label =
            item.label_value ? fmt::format(fmt::runtime(item.label), item.label_value()) : std::string(item.label);
        text += fmt::format("{}) {}\n", item.key, label);
    }
    text += "0) Exit\n";
    return text;
}

std::string main_menu_refusal() {
    std::string keys;
    for (const auto& item : offered_items()) keys += fmt::format("{}, ", item.key);
    // Cuts the final comma and space: "1, 2, 3, " becomes "1, 2, 3" and the refusal reads "Choose
    // 1, 2, 3 or 0."
    if (!keys.empty()) keys.resize(keys.size() - 2);
    return keys.empty() ? "Choose 0.\n" : fmt::format("Choose {} or 0.\n", keys);
}

Result<void> run_menu(MenuContext& context) {
    auto& console = context.console;
    for (;;) {
        TRY_V(console.out.write(main_menu_text()));
        auto line = TRY(read_menu_line(console, "> "));
        if (!line) return {};
        std::string_view choice = trim_text(*line);
        if (choice == "0" || choice == "q") return {};
        const MenuItem* chosen = nullptr;
        // The length test keeps choice[0] off an empty answer and refuses "12" instead of taking
        // it as item 1.
        if (choice.size() == 1)
            for (const auto& item : offered_items())
                if (item.key == choice[0]) chosen = &item;
        if (!chosen) {
            TRY_V(console.out.write(main_menu_refusal()));
            continue;
        }
        TRY_V(chosen->run(context));
    }
}

}  // namespace korvu::console
