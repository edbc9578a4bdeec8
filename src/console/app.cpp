/*
 * Turns one command line into one action and an exit status. run_main calls dispatch, which parses
 * the words into a Command variant and visits it to call the matching function; builds with
 * KORVU_REMOTE try the remote commands before that. Errors travel back as Result values and are
 * printed in one place, in run_main.
 */
#include "console/app.hpp"

#include <variant>

#include "console/browse_view.hpp"
#include "console/ctrl_c.hpp"
#include "console/disk_commands.hpp"
#include "console/disk_views.hpp"
#include "console/host.hpp"
#include "console/file_commands.hpp"
#include "console/menu.hpp"
#include "console/overloaded.hpp"
#include "console/progress_printer.hpp"
#if KORVU_REMOTE
#include "console/remote_commands.hpp"
#endif
#include "console/streams.hpp"
#include "console/text.hpp"

namespace korvu::console {
namespace {

// The handler is installed first because the menu context carries its flag.
Result<void> run_interactive_menu() {
    auto flag = TRY(install_ctrl_c_handler());
    ProgressPrinter printer;
    auto checks = make_progress_sink(printer);
    MenuContext context{MenuConsole{standard_input(), standard_output()}, flag, checks, program_inventory_source()};
    TRY_V(run_menu(context));
    // A progress output error is kept in the sink, so it has to be asked for even when the menu
    // succeeded. If the menu itself fails, that error is returned instead.
    if (checks.error()) return Unexpected(*checks.error());
    return {};
}

Result<void> dispatch(const Args& args) {
#if KORVU_REMOTE
    // Remote-transfer commands are offered the arguments first.
    SshParse remote = parse_ssh_command(args);
    if (const auto* error = std::get_if<SshCommandError>(&remote)) return fail(ErrorKind::invalid_input, error->message);
    // If neither alternative is held, the words were no remote command and ordinary parsing
    // follows.
    if (const auto* command = std::get_if<SshCommand>(&remote)) return run_ssh_command_main(*command);
#endif
    Command cmd = TRY(parse_command(args));
    // A Command alternative without a matching lambda does not compile, and all lambdas must
    // return the same type.
    return std::visit(
        Overloaded{
            [](const command::Version&) -> Result<void> { return standard_output().write(kVersionText); },
            [](const command::Help&) -> Result<void> { return standard_output().write(kUsageText); },
            [](const command::Menu&) { return run_interactive_menu(); },
            [](const command::List& c) {
                return run_list_command(program_inventory_source(), disk_listing_from(c.show_all), standard_output());
            },
            [](const command::BrowseImage& c) { return run_browse_image_command(c.image, c.options); },
            [](const command::CloneDisks& c) { return run_clone_disks_command(c.source, c.destination, c.options); },
            [](const command::CreateDiskImage& c) {
                return run_create_disk_image_command(c.source, c.output, c.options);
            },
            [](const command::RestoreImageToDisk& c) {
                return run_restore_image_to_disk_command(c.image, c.destination, c.options);
            },
            [](const command::BenchmarkFile& c) { return run_benchmark_file_command(c.input, c.options); },
            [](const command::CreateImage& c) { return run_create_image_command(c.input, c.output, c.options); },
            [](const command::RestoreImage& c) { return run_restore_image_command(c.input, c.output, c.options); },
        },
        cmd);
}

}  // namespace

int run_main(const Args& args) {
    Result<void> outcome = dispatch(args);
    // A report that never reached standard output is a failure, not a success.
    Result<void> flushed = standard_output().flush();
    // An error from the command takes precedence over a failed flush.
    if (outcome && !flushed) outcome = Unexpected(flushed.error());
    if (outcome) return 0;
    // Messages can carry names read from disks and images.
    (void)standard_error().write(fmt::format("Error: {}\n", plain_text(outcome.error().message())));
    return 1;
}

}  // namespace korvu::console
