#include "console/menu_disks.hpp"

#include "console/confirm.hpp"
#include "console/disk_views.hpp"
#include "console/text.hpp"
#include "storage/windows_raw_disk.hpp"

namespace korvu::console {

using storage::ProtectionClass;
using storage::WindowsDisk;

bool is_selectable_disk(const WindowsDisk& disk, DiskSelectionMode mode, DiskListing listing) {
    return listing == DiskListing::all || mode != DiskSelectionMode::destination || is_verified_usb_disk(disk);
}

std::vector<const WindowsDisk*> collect_selectable_disks(const std::vector<WindowsDisk>& inventory,
                                                         DiskSelectionMode mode, DiskListing listing) {
    std::vector<const WindowsDisk*> out;
    for (const auto& d : inventory)
        if (is_selectable_disk(d, mode, listing)) out.push_back(&d);
    return out;
}

namespace {

bool may_choose(const WindowsDisk& disk, DiskSelectionMode mode) {
    if (mode == DiskSelectionMode::source) return storage::check_source_disk_facts(disk);
    return storage::classify_disk_protection(disk) == ProtectionClass::eligible;
}

}  // namespace

std::string_view menu_disk_status(const WindowsDisk& disk, DiskSelectionMode mode) {
    if (mode == DiskSelectionMode::source)
        return storage::check_source_disk_facts(disk) ? "eligible read-only source"
                                                      : "protected: source identity or transport is unresolved";
    const ProtectionClass protection = storage::classify_disk_protection(disk);
    if (protection == ProtectionClass::eligible)
        return "eligible by policy; native identity, exclusive-access and capacity preflight runs before operation";
    return protected_disk_text(protection);
}

Result<std::optional<WindowsDisk>> select_menu_disk(MenuConsole& console, const DiskInventory& inventory,
                                                    std::string_view prompt, DiskSelectionMode mode) {
    const auto disks = TRY(inventory());
    DiskListing listing = mode != DiskSelectionMode::destination ? DiskListing::all : DiskListing::verified_usb;
    for (;;) {
        const bool show_all = listing == DiskListing::all;
        const auto listed = collect_selectable_disks(disks, mode, listing);
        std::string text;
        if (!listed.empty()) {
            text = "Disks (protected entries are disabled):\n";
            for (std::size_t i = 0; i < listed.size(); ++i) {
                const auto& d = *listed[i];
                text += fmt::format("{}) {} | {} B | model {} | serial {} | {} | {}\n", i + 1, quoted_text(d.path),
                                    d.size_bytes, debug_optional(d.model), debug_optional(d.serial),
                                    plain_text(connection_text(d)), menu_disk_status(d, mode));
            }
        } else {
            text = show_all ? "No disks found.\n" : "No verified USB disks found. Enter 'a' to show all disks.\n";
        }
        if (!show_all) text += "a) Show all disks\n";
        TRY_V(console.out.write(text));

        auto line = TRY(read_menu_line(console, prompt));
        if (!line) return std::optional<WindowsDisk>();
        std::string_view answer = trim_text(*line);
        if (answer == "0" || answer == "q" || answer == "Q") return std::optional<WindowsDisk>();
        if (!show_all && (answer == "a" || answer == "A")) {
            listing = DiskListing::all;
            continue;
        }
        auto n = answer.empty() ? std::nullopt : parse_menu_number(answer);
        if (!n) {
            TRY_V(console.out.write("Enter a listed number, a to show all disks, or q.\n"));
            continue;
        }
        if (*n < 1 || *n > listed.size()) {
            TRY_V(console.out.write("Disk number is out of range.\n"));
            continue;
        }
        const WindowsDisk& chosen = *listed[*n - 1];
        if (!may_choose(chosen, mode)) {
            TRY_V(console.out.write("That disk is protected and cannot be selected.\n"));
            continue;
        }
        return std::optional<WindowsDisk>(chosen);
    }
}

Result<bool> confirm_slow_usb_menu(MenuConsole& console,
                                   const std::vector<std::pair<std::string, const WindowsDisk*>>& disks) {
    std::string lines;
    for (const auto& [role, disk] : disks) {
        if (!is_slow_usb_disk(*disk)) continue;
        if (!lines.empty()) lines += "\n";
        lines += fmt::format("{}: {} ({}) \xC2\xB7 {}", role, plain_text(disk->path),
                             disk->model ? plain_text(*disk->model) : "unknown model",
                             plain_text(connection_text(*disk)));
    }
    if (lines.empty()) return true;
    lines += "\nCheck the cable, USB port or hub for a faster connection. Continue with these connection speeds?";
    return confirm_menu_operation(console, "Slow USB connection: USB 2.0 or slower", lines);
}

}  // namespace korvu::console
