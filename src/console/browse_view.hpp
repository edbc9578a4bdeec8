#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "browser/browse.hpp"
#include "browser/image_browser.hpp"
#include "console/command_line.hpp"
#include "console/streams.hpp"

namespace korvu::console {

// The header line, then one line per partition, or "No recognized partitions are present.".
Result<void> print_image_partitions(const browser::ImageBrowser& image, OutputStream& out);

// "Directory: {}" and one numbered line per entry, or "Empty directory.".
Result<void> print_directory_listing(std::string_view path, const std::vector<browser::BrowseEntry>& entries,
                                     OutputStream& out);

// "Unsupported(...)" keeps the reason quoted; the other kinds print their variant name.
std::string filesystem_debug_text(const browser::BrowsedFilesystem& filesystem);

Result<void> browse_image_to_console(const std::string& image_path, const BrowseOptions& options, OutputStream& out);
Result<void> run_browse_image_command(const std::string& image_path, const Args& options);

}  // namespace korvu::console
