/*
 * Runs the browse-image command: it parses the options, opens the image, prints its partitions
 * and, if one was chosen, lists a directory in it.
 */
#include "console/browse_view.hpp"
#include "core/utf.hpp"

namespace korvu::console {

Result<void> browse_image_to_console(const std::string& image_path, const BrowseOptions& options, OutputStream& out) {
    auto image = TRY(browser::open_image_browser(path_from_utf8(image_path)));
    TRY_V(print_image_partitions(image, out));
    if (!options.partition) return {};
    // Users count partitions from 1 and the browser from 0. parse_browse_options refuses 0, so the
    // subtraction cannot wrap.
    auto entries = TRY(browser::browse_partition(image, *options.partition - 1, options.path,
                                                         browser::AsIsConsent::withheld));
    return print_directory_listing(options.path, entries, out);
}

Result<void> run_browse_image_command(const std::string& image_path, const Args& options) {
    auto parsed = TRY(parse_browse_options(options));
    return browse_image_to_console(image_path, parsed, standard_output());
}

}  // namespace korvu::console
