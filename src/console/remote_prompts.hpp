#pragma once

// The console side of every remote operation: the bounded line prompts, the SSH connection prompts, the
// helper path, hidden secrets and the answers to the questions a running transport asks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "console/menu_prompts.hpp"
#include "core/error.hpp"
#include "protocol/connection_info.hpp"
#include "ssh/endpoint_config.hpp"
#include "ssh/host_key.hpp"
#include "ssh/session.hpp"
#include "transfer/job_events.hpp"

namespace korvu::console {

// Where the remote flows run: the console, the running executable and its directory (the saved state,
// the known-hosts file and the carried helper's cache live beside it).
struct RemoteContext {
    MenuConsole console;
    std::filesystem::path executable;
    std::filesystem::path directory;
};

// A prompt's answer; nullopt is cancel (the cancel word or end of input), never an error.
using PromptAnswer = Result<std::optional<std::string>>;

// One line of at most 4096 bytes with its line end, one "\n" then one "\r" stripped; nullopt at end of
// input; "input line exceeds 4096 bytes" (invalid input) or "input must be UTF-8" (invalid data).
PromptAnswer read_input_line(MenuConsole& console);
// Writes the prompt, flushes the writer and standard output, then read_input_line.
PromptAnswer read_remote_line(MenuConsole& console, std::string_view prompt);

// Trimmed; "q"/"Q" or end of input cancels; empty gives the default.
PromptAnswer prompt_with_default(MenuConsole& console, std::string_view prompt, std::string_view default_answer);
// The raw line; end of input is nullopt.
PromptAnswer prompt_line_or_cancel(MenuConsole& console, std::string_view prompt);
// A number 1..count asked until given; nullopt for "q"/"Q" or end of input.
Result<std::optional<std::size_t>> prompt_line_or_return(MenuConsole& console, std::string_view prompt,
                                                         std::size_t count);
// Default no; yes only for exactly "y", "Y", "yes" or "YES" (cancel is no).
Result<bool> parse_yes_no(MenuConsole& console, std::string_view prompt);
// Lenient: "y"/"yes" or "n"/"no" in any case, anything else the default; nullopt is cancel.
enum class DefaultAnswer { no, yes };
Result<std::optional<bool>> prompt_yes_no(MenuConsole& console, std::string_view prompt, DefaultAnswer default_answer);

// Echo off on a console while the line is read (other input is read unchanged), restored on every path,
// then a line end written. The line as typed; nullopt at end of input. The reader's buffer is wiped after
// the read so the secret does not linger in it.
Result<std::optional<ssh::SecretText>> read_hidden_line(MenuConsole& console, std::string_view prompt);

// The in-memory secrets of one connection: the SSH password, or the key's pass phrase (none when blank).
using ConnectionSecrets = transfer::JobSecrets;

// Asks the secret of the authentication; nullopt when input ended.
Result<std::optional<ConnectionSecrets>> prompt_ssh_secret(MenuConsole& console, const ssh::AuthReference& auth);

struct ConnectionRequest {
    ssh::SshEndpointConfig endpoint;
    ConnectionSecrets secrets;
};

// Host, port, user, authentication, key path, host-key bypass, cipher, known-hosts path, secret.
Result<std::optional<ConnectionRequest>> prompt_ssh_connection(MenuConsole& console,
                                                               const std::filesystem::path& executable_directory);

// The carried helper (written to its cache) for an empty answer; else the path made absolute.
Result<std::optional<std::filesystem::path>> prompt_helper_path(MenuConsole& console,
                                                                const std::filesystem::path& executable);

// Shows the server identity and asks; a changed key is refused without asking.
Result<ssh::HostKeyAnswer> decide_host_key_trust(MenuConsole& console, const ssh::HostKeyQuestion& question);

using transfer::SlowUsbQuestion;
using transfer::UsbSide;
Result<bool> confirm_slow_remote_usb(MenuConsole& console, const SlowUsbQuestion& question);

// "Unknown interface", or "{:.1} Mbps"/"speed unknown", then ", " and the USB transport.
std::string describe_disk_connection(const std::optional<protocol::ConnectionInfo>& connection);

// The directory of the running executable ("executable has no parent directory" when it has none).
Result<std::filesystem::path> executable_directory(const std::filesystem::path& executable);

// The running program's own file.
Result<std::filesystem::path> program_executable_path();
#if KORVU_TEST_HOOKS
// Makes the program take `path` as its own file, so a test's saved state stays in its own directory;
// empty goes back to the real one.
void set_program_executable_for_tests(std::filesystem::path path);
#endif

// The number of saved transfers beside the executable, or "unavailable".
std::string pending_ssh_job_count_text(const std::filesystem::path& executable_directory);

// A relative path joined to the current directory.
std::filesystem::path absolute_from_current_dir(const std::filesystem::path& path);

}  // namespace korvu::console
