/*
 * Turns the first command-line word into a typed SshCommand and runs it against a RemoteContext.
 * Parsing yields one of three answers: not one of these commands, an error text, or a command
 * whose value carries its USB choices or transfer ID. Running checks the job store under the
 * context's directory, then dispatches on the variant to the flow that does the work.
 */
#include "console/remote_commands.hpp"

#include "console/ctrl_c.hpp"
#include "console/overloaded.hpp"
#include "transfer/job_store.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;
using protocol::UsbTransportMode;

constexpr std::string_view kNoArguments = "this SSH command takes no arguments";
constexpr std::string_view kOptions =
    "SSH transfer options are --source-usb-transport auto|bulk and --destination-usb-transport auto|bulk";

// args[0] is the command word, so options are read as name and value pairs from index 1. Both
// spellings of the destination option share one flag, so giving each of them once counts as a
// duplicate and is refused. A bad first option gets the no-arguments text, a later one the list of
// options.
SshParse transfer_command(const Args& args, RemoteDestinationKind kind) {
    NewTransferChoice choice{kind};
    bool source_set = false, destination_set = false;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const std::string& option = args[i];
        const bool source = option == "--source-usb-transport";
        const bool destination = option == "--dest-usb-transport" || option == "--destination-usb-transport";
        if ((!source && !destination) || (source && source_set) || (destination && destination_set))
            return SshCommandError{std::string(i == 1 ? kNoArguments : kOptions)};
        if (i + 1 >= args.size() || (args[i + 1] != "auto" && args[i + 1] != "bulk"))
            return SshCommandError{"USB transport must be auto or bulk"};
        const UsbTransportMode mode = args[i + 1] == "bulk" ? UsbTransportMode::force_bulk : UsbTransportMode::automatic;
        (source ? choice.source_usb : choice.destination_usb) = mode;
        (source ? source_set : destination_set) = true;
    }
    return SshCommand{ssh_command::Transfer{choice}};
}

}  // namespace

SshParse parse_ssh_command(const Args& args) {
    if (args.empty()) return NotSshCommand{};
    const std::string& word = args[0];
    if (word == "ssh-transfer") return transfer_command(args, RemoteDestinationKind::ask);
    if (word == "remote-to-disk") return transfer_command(args, RemoteDestinationKind::disk);
    if (word == "remote-to-image") return transfer_command(args, RemoteDestinationKind::image);
    if (word == "list-remote" || word == "pending-transfers") {
        if (args.size() > 1) return SshCommandError{std::string(kNoArguments)};
        if (word == "list-remote") return SshCommand{ssh_command::ListRemote{}};
        return SshCommand{ssh_command::PendingTransfers{}};
    }
    if (word == "resume-transfer" || word == "discard-transfer") {
        // The size is tested first, so args[1] is read only when it exists.
        if (args.size() != 2 || !transfer::is_transfer_id(args[1]))
            return SshCommandError{"provide one valid 32-character transfer ID"};
        if (word == "resume-transfer") return SshCommand{ssh_command::ResumeTransfer{args[1]}};
        return SshCommand{ssh_command::DiscardTransfer{args[1]}};
    }
    return NotSshCommand{};
}

// The ID is checked again here because an SshCommand can be built without the parser. A malformed
// ID is answered on the console and is not an error result.
Result<void> run_ssh_command(const SshCommand& command, RemoteContext& context) {
    const std::string* id = nullptr;
    if (const auto* r = std::get_if<ssh_command::ResumeTransfer>(&command)) id = &r->id;
    if (const auto* d = std::get_if<ssh_command::DiscardTransfer>(&command)) id = &d->id;
    if (id && !transfer::is_transfer_id(*id))
        return context.console.out.write("Transfer ID must be exactly 32 hexadecimal characters.\n");
    // The opened store is dropped at once; the call makes each command, even a plain listing, end
    // here when the store cannot be opened.
    TRY_V(transfer::SshJobStore::open(context.directory));
    return std::visit(Overloaded{
                          [&](const ssh_command::Transfer& c) { return run_new_transfer(context, c.choice); },
                          [&](const ssh_command::ListRemote&) { return run_list_remote(context); },
                          [&](const ssh_command::PendingTransfers&) { return list_pending_transfers(context); },
                          [&](const ssh_command::ResumeTransfer& c) { return run_resume_transfer(context, c.id); },
                          [&](const ssh_command::DiscardTransfer& c) { return run_discard_transfer(context, c.id); },
                      },
                      command);
}

Result<void> run_ssh_command_main(const SshCommand& command) {
    TRY_V(install_ctrl_c_handler());
    fs::path executable = TRY(program_executable_path());
    // Taken before executable is moved into the context below.
    fs::path directory = executable.parent_path();
    if (directory.empty()) return fail(ErrorKind::invalid_input, "executable has no parent");
    RemoteContext context{MenuConsole{standard_input(), standard_output()}, std::move(executable), std::move(directory)};
    // The result is held so that the console is flushed after success and failure alike; a failed
    // flush does not replace it.
    Result<void> result = run_ssh_command(command, context);
    (void)standard_output().flush();
    return result;
}

}  // namespace korvu::console
