#include "console/menu_items.hpp"
#include "console/text.hpp"

namespace korvu::console {

namespace fs = std::filesystem;

Result<std::optional<fs::path>> choose_menu_source_image(MenuConsole& console, std::string_view list_error_prefix,
                                                         std::string_view prompt) {
    auto folder = TRY(prompt_menu_line_with_default(console, "Source image folder [./images] (q to cancel): ",
                                                    "./images"));
    if (!folder) return std::optional<fs::path>();
    auto images = list_image_folder(*folder);
    if (!images) {
        TRY_V(console.out.write(fmt::format("{}: {}\n", list_error_prefix, plain_text(images.error().message()))));
        return std::optional<fs::path>();
    }
    if (images->empty()) {
        TRY_V(console.out.write("No supported regular image files found.\n"));
        return std::optional<fs::path>();
    }
    std::string list;
    for (std::size_t i = 0; i < images->size(); ++i)
        list += fmt::format("{}) {}\n", i + 1, quoted_text((*images)[i].filename().string()));
    TRY_V(console.out.write(list));
    auto choice = TRY(prompt_list_choice(console, prompt, images->size()));
    if (!choice) return std::optional<fs::path>();
    return std::optional<fs::path>((*images)[*choice - 1]);
}

}  // namespace korvu::console
