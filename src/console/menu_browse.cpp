/*
 * Lets the user pick an image, then a partition, then walk its directories by number.
 * run_menu_browse_image loops over partitions; browse_directories reads a directory in its outer
 * loop and asks for input in the inner one until the path changes. Its result decides where
 * control goes: false back to the partition list, true out of the browser.
 */
#include "console/browse_view.hpp"
#include "console/confirm.hpp"
#include "console/menu.hpp"
#include "console/menu_items.hpp"
#include "console/text.hpp"

namespace korvu::console {
namespace {

// The parent of a browse path: the text before its last "/", or "/" at the top.
std::string parent_path(const std::string& path) {
    // "/a/b" gives "/a". For "/a" the slash is at position 0, and the root is returned instead of
    // an empty string.
    auto cut = path.rfind('/');
    if (cut == std::string::npos || cut == 0) return "/";
    return path.substr(0, cut);
}

// Trailing slashes go first, so "/" and "etc" give "/etc" and not "//etc".
std::string child_path(std::string path, const std::string& name) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path + "/" + name;
}

// One partition's directory loop; returns true when the whole browse ends (end of input).
Result<bool> browse_directories(MenuConsole& console, const browser::ImageBrowser& image, std::size_t index) {
    std::string path = "/";
    for (;;) {
        auto entries = browser::browse_partition(image, index, path, browser::AsIsConsent::withheld);
        if (!entries) {
            TRY_V(console.out.write(
                fmt::format("Partition browsing unsupported or unavailable: {}\n", plain_text(entries.error().message()))));
            // A subdirectory that cannot be read also ends up here, so the user returns to the
            // partition list, not to the parent directory.
            return false;
        }
        for (;;) {
            TRY_V(print_directory_listing(path, *entries, console.out));
            auto line = TRY(read_menu_line(console, "Directory number, 0 for parent, q for partitions: "));
            if (!line) return true;
            std::string_view answer = trim_text(*line);
            if (answer == "q" || answer == "Q") return false;
            if (answer == "0") {
                path = parent_path(path);
                break;
            }
            auto n = parse_menu_number(answer);
            // The range is checked before the entry is read. Numbers start at 1, so answer 3 reads
            // element 2.
            if (n && *n >= 1 && *n <= entries->size() && (*entries)[*n - 1].is_directory()) {
                path = child_path(path, (*entries)[*n - 1].name);
                break;
            }
            TRY_V(console.out.write("Select a directory number; file contents are not opened by this browser.\n"));
        }
    }
}

}  // namespace

Result<void> run_menu_browse_image(MenuContext& context) {
    auto& console = context.console;
    auto chosen = TRY(choose_menu_source_image(console, "Cannot list image folder", "Select image (q to return): "));
    if (!chosen) return {};
    auto image = browser::open_image_browser(*chosen);
    if (!image) {
        // An image that cannot be opened is a message to the user, not an error that would end the
        // menu.
        return console.out.write(fmt::format("Image could not be browsed: {}\n", plain_text(image.error().message())));
    }
    for (;;) {
        TRY_V(print_image_partitions(*image, console.out));
        if (image->partitions.empty()) return {};
        auto partition = TRY(prompt_list_choice(console, "Select partition (q to return): ", image->partitions.size()));
        if (!partition) return {};
        bool ended = TRY(browse_directories(console, *image, *partition - 1));
        if (ended) return {};
    }
}

}  // namespace korvu::console
