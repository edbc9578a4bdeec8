#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/streams.hpp"
#include "core/error.hpp"

namespace korvu::console {

// The menu's console: the one shared reader of standard input and a writer for prompts and lists.
struct MenuConsole {
    LineReader& in;
    OutputStream& out;
};

// Writes the prompt, flushes, and reads one line of at most 4096 bytes with its line feed. nullopt at end of
// input. An over-long line is consumed and refused ("input line exceeds 4096 bytes"); a line that is not
// UTF-8 is refused ("menu input must be UTF-8"). No trimming.
// One bounded UTF-8 line from the console; nullopt at the end of input.
Result<std::optional<std::string>> read_console_line(MenuConsole& console, std::string_view not_utf8_message);
Result<std::optional<std::string>> read_menu_line(MenuConsole& console, std::string_view prompt);

// The trimmed answer, the default for an empty answer, or nullopt (cancelled) for end of input, "q" or "Q".
Result<std::optional<std::string>> prompt_menu_line_with_default(MenuConsole& console, std::string_view prompt,
                                                                 std::string_view default_answer);

// A number 1..count, asked again until it is one; nullopt for "0", "q", "Q" or end of input.
Result<std::optional<std::size_t>> prompt_list_choice(MenuConsole& console, std::string_view prompt,
                                                      std::size_t count);

// Block size in bytes; nullopt when the user cancelled or gave a size that is not 1, 2, 4, 8 or 16 MiB.
Result<std::optional<std::uint64_t>> prompt_menu_block_size(MenuConsole& console);

enum class YesNo { yes, no, cancelled };
// Default yes; an unrecognised answer prints "Enter y, n, or q." and asks again.
Result<YesNo> prompt_yes_no_default_yes(MenuConsole& console, std::string_view prompt);

// Title and summary, then the default-No "Proceed?" question, during which a Ctrl+C ends the process with
// status 130. A yes also drops any Ctrl+C left pending from the prompts before, so it cannot cancel the
// operation about to start.
Result<bool> confirm_menu_operation(MenuConsole& console, std::string_view title, std::string_view summary);

// A decimal number with an optional single leading "+" (no sign otherwise), up to 2^64-1.
std::optional<std::uint64_t> parse_menu_number(std::string_view text);

// Image files of a folder, sorted by the bytes of their names: entries that are not directories or links and
// whose lower-cased name ends in a supported image extension. At most 10,000 entries and 200 images.
Result<std::vector<std::filesystem::path>> list_image_folder(const std::filesystem::path& folder);

// Non-empty, not "." or "..", no "/", "\" or ":".
bool is_plain_file_name(std::string_view name);

}  // namespace korvu::console
