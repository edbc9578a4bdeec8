#include "console/menu_prompts.hpp"

#include <algorithm>

#include "console/confirm.hpp"
#include "console/ctrl_c.hpp"
#include "core/ascii.hpp"
#include "core/utf.hpp"
#include "engine/engine_errors.hpp"
#include "platform/file.hpp"

namespace korvu::console {

std::optional<std::uint64_t> parse_menu_number(std::string_view word) {
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Result<std::optional<std::string>> read_console_line(MenuConsole& console, std::string_view not_utf8_message) {
    LineRead line;
    {
        std::lock_guard lock(console.in.mutex());
        line = TRY(console.in.read_line(kMaxInputLine));
    }
    switch (line.status) {
        case LineRead::Status::end_of_input: return std::optional<std::string>();
        case LineRead::Status::too_long: return fail(ErrorKind::invalid_input, "input line exceeds 4096 bytes");
        case LineRead::Status::line: break;
    }
    if (!is_valid_utf8(line.bytes)) return fail(ErrorKind::invalid_data, std::string(not_utf8_message));
    return std::optional<std::string>(std::move(line.bytes));
}

Result<std::optional<std::string>> read_menu_line(MenuConsole& console, std::string_view prompt) {
    TRY_V(console.out.write(prompt));
    TRY_V(console.out.flush());
    if (&console.out != &standard_output()) TRY_V(standard_output().flush());
    return read_console_line(console, "menu input must be UTF-8");
}

Result<std::optional<std::string>> prompt_menu_line_with_default(MenuConsole& console, std::string_view prompt,
                                                                 std::string_view default_answer) {
    auto line = TRY(read_menu_line(console, prompt));
    if (!line) return std::optional<std::string>();
    std::string_view answer = trim_text(*line);
    if (answer == "q" || answer == "Q") return std::optional<std::string>();
    if (answer.empty()) return std::optional<std::string>(std::string(default_answer));
    return std::optional<std::string>(std::string(answer));
}

Result<std::optional<std::size_t>> prompt_list_choice(MenuConsole& console, std::string_view prompt,
                                                      std::size_t count) {
    for (;;) {
        auto line = TRY(read_menu_line(console, prompt));
        if (!line) return std::optional<std::size_t>();
        std::string_view answer = trim_text(*line);
        if (answer == "0" || answer == "q" || answer == "Q") return std::optional<std::size_t>();
        auto n = parse_menu_number(answer);
        if (n && *n >= 1 && *n <= count) return std::optional<std::size_t>(static_cast<std::size_t>(*n));
        TRY_V(console.out.write(fmt::format("Enter a number from 1 to {}, or q.\n", count)));
    }
}

Result<std::optional<std::uint64_t>> prompt_menu_block_size(MenuConsole& console) {
    auto answer = TRY(prompt_menu_line_with_default(console, "Block size MiB [4] (q to cancel): ", "4"));
    if (!answer) return std::optional<std::uint64_t>();
    auto n = parse_menu_number(*answer);
    if (n && *n <= UINT32_MAX) {
        auto bytes = engine::validate_block_size_mib(static_cast<std::uint32_t>(*n));
        if (bytes) return std::optional<std::uint64_t>(*bytes);
    }
    TRY_V(console.out.write("Block size must be one of 1, 2, 4, 8, or 16 MiB.\n"));
    return std::optional<std::uint64_t>();
}

Result<YesNo> prompt_yes_no_default_yes(MenuConsole& console, std::string_view prompt) {
    for (;;) {
        auto answer = TRY(prompt_menu_line_with_default(console, prompt, "y"));
        if (!answer) return YesNo::cancelled;
        const std::string lower = ascii_lower(*answer);
        if (lower == "y" || lower == "yes") return YesNo::yes;
        if (lower == "n" || lower == "no") return YesNo::no;
        if (lower == "q") return YesNo::cancelled;
        // Asking again rather than taking an unreadable answer as the default yes.
        TRY_V(console.out.write("Enter y, n, or q.\n"));
    }
}

Result<bool> confirm_menu_operation(MenuConsole& console, std::string_view title, std::string_view summary) {
    ProceedPromptMark mark;
    TRY_V(console.out.write(fmt::format("\n{}\n{}\n", title, summary)));
    auto answer = TRY(prompt_menu_line_with_default(console, "Proceed? [y/N] (q to cancel): ", "n"));
    bool yes = answer && (*answer == "y" || *answer == "Y" || *answer == "yes" || *answer == "YES");
    if (yes) {
        if (auto flag = installed_cancel_flag()) flag->clear();
    }
    return yes;
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\:") == std::string_view::npos;
}

Result<std::vector<std::filesystem::path>> list_image_folder(const std::filesystem::path& folder) {
    static constexpr std::string_view kExtensions[] = {".dd",      ".img",      ".dd.gz",   ".img.gz",  ".dd.zst",
                                                       ".img.zst", ".dd.zstd", ".img.zstd", ".dd.lz4", ".img.lz4"};
    auto entries = TRY(platform::list_directory(folder));
    if (entries.size() > 10000)
        return failf(ErrorKind::invalid_data, "source image folder contains more than {} entries; narrow the folder",
                     10000);
    std::vector<std::string> names;
    for (const auto& e : entries) {
        if (e.is_link || e.kind == platform::FileKind::directory || e.kind == platform::FileKind::link) continue;
        const std::string lower = ascii_lower(e.name);
        bool image = std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](std::string_view ext) {
            return lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0;
        });
        if (!image) continue;
        if (names.size() == 200)
            return failf(ErrorKind::invalid_data,
                         "source image folder contains more than {} supported images; narrow the folder", 200);
        names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::filesystem::path> paths;
    paths.reserve(names.size());
    for (const auto& n : names) paths.push_back(folder / n);
    return paths;
}

}  // namespace korvu::console
