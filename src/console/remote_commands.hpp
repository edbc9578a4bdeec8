#pragma once

// The remote-transfer commands of the command line. They take no secrets and no connection data as
// arguments: everything else is asked on the console.

#include <string>
#include <variant>

#include "console/command_line.hpp"
#include "console/remote_flows.hpp"

namespace korvu::console {

namespace ssh_command {
struct Transfer { NewTransferChoice choice; };
struct ListRemote {};
struct PendingTransfers {};
struct ResumeTransfer { std::string id; };
struct DiscardTransfer { std::string id; };
}  // namespace ssh_command

using SshCommand = std::variant<ssh_command::Transfer, ssh_command::ListRemote, ssh_command::PendingTransfers,
                                ssh_command::ResumeTransfer, ssh_command::DiscardTransfer>;

struct NotSshCommand {};
struct SshCommandError { std::string message; };
using SshParse = std::variant<NotSshCommand, SshCommandError, SshCommand>;

// Pure: opens nothing and prints nothing.
SshParse parse_ssh_command(const Args& args);

Result<void> run_ssh_command(const SshCommand& command, RemoteContext& context);

// The start-up path of a remote-transfer command: the Ctrl+C handler, the executable's directory, then
// run_ssh_command on the program's console.
Result<void> run_ssh_command_main(const SshCommand& command);

}  // namespace korvu::console
