#include "console/remote_prompts.hpp"

#include <system_error>

#include "console/confirm.hpp"
#include "console/terminal.hpp"
#include "console/text.hpp"
#include "core/ascii.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "ssh/helper_cache.hpp"
#include "transfer/job_store.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;

bool is_cancel_word(std::string_view answer) { return answer == "q" || answer == "Q"; }

// Decimal digits with an optional single "+", within 1..max.
std::optional<std::uint64_t> parse_bounded(std::string_view text, std::uint64_t max) {
    auto n = parse_menu_number(text);
    if (!n || *n == 0 || *n > max) return std::nullopt;
    return n;
}

Result<void> flush_prompt(MenuConsole& console, std::string_view prompt) {
    TRY_V(console.out.write(prompt));
    TRY_V(console.out.flush());
    if (&console.out != &standard_output()) TRY_V(standard_output().flush());
    return {};
}

// Trimmed, with "q"/"Q", an empty answer and end of input all cancelling.
PromptAnswer prompt_required(MenuConsole& console, std::string_view prompt) {
    auto line = TRY(read_remote_line(console, prompt));
    if (!line) return std::optional<std::string>();
    std::string_view answer = trim_text(*line);
    if (answer.empty() || is_cancel_word(answer)) return std::optional<std::string>();
    return std::optional<std::string>(std::string(answer));
}

std::string_view usb_link_transport_text(const std::optional<protocol::UsbTransport>& transport) {
    if (!transport) return "unknown";
    switch (*transport) {
        case protocol::UsbTransport::bulk_only: return "Bulk-Only";
        case protocol::UsbTransport::uas: return "UAS";
        case protocol::UsbTransport::unknown: break;
    }
    return "unknown transport";
}

}  // namespace

fs::path absolute_from_current_dir(const fs::path& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? path : cwd / path;
}

PromptAnswer read_input_line(MenuConsole& console) { return read_console_line(console, "input must be UTF-8"); }

PromptAnswer read_remote_line(MenuConsole& console, std::string_view prompt) {
    TRY_V(flush_prompt(console, prompt));
    return read_input_line(console);
}

PromptAnswer prompt_with_default(MenuConsole& console, std::string_view prompt, std::string_view default_answer) {
    auto line = TRY(read_remote_line(console, prompt));
    if (!line) return std::optional<std::string>();
    std::string_view answer = trim_text(*line);
    if (is_cancel_word(answer)) return std::optional<std::string>();
    if (answer.empty()) return std::optional<std::string>(std::string(default_answer));
    return std::optional<std::string>(std::string(answer));
}

PromptAnswer prompt_line_or_cancel(MenuConsole& console, std::string_view prompt) {
    return read_remote_line(console, prompt);
}

Result<std::optional<std::size_t>> prompt_line_or_return(MenuConsole& console, std::string_view prompt,
                                                         std::size_t count) {
    for (;;) {
        auto line = TRY(read_remote_line(console, prompt));
        if (!line) return std::optional<std::size_t>();
        std::string_view answer = trim_text(*line);
        if (is_cancel_word(answer)) return std::optional<std::size_t>();
        if (auto n = parse_bounded(answer, count)) return std::optional<std::size_t>(static_cast<std::size_t>(*n));
        TRY_V(console.out.write(fmt::format("Choose a number from 1 to {}, or q.\n", count)));
    }
}

Result<bool> parse_yes_no(MenuConsole& console, std::string_view prompt) {
    auto answer = TRY(prompt_with_default(console, prompt, "n"));
    return answer && (*answer == "y" || *answer == "Y" || *answer == "yes" || *answer == "YES");
}

Result<std::optional<bool>> prompt_yes_no(MenuConsole& console, std::string_view prompt, DefaultAnswer default_answer) {
    const bool default_yes = default_answer == DefaultAnswer::yes;
    auto answer = TRY(prompt_with_default(console, prompt, default_yes ? "y" : "n"));
    if (!answer) return std::optional<bool>();
    std::string lower = ascii_lower(*answer);
    if (lower == "y" || lower == "yes") return std::optional<bool>(true);
    if (lower == "n" || lower == "no") return std::optional<bool>(false);
    return std::optional<bool>(default_yes);
}

Result<std::optional<ssh::SecretText>> read_hidden_line(MenuConsole& console, std::string_view prompt) {
    TRY_V(flush_prompt(console, prompt));
    PromptAnswer line = [&]() -> PromptAnswer {
        ConsoleEchoGuard echo = disable_console_echo();
        if (echo.state() == ConsoleEchoGuard::State::failure)
            return fail(echo.error() ? *echo.error() : Error(ErrorKind::other, "could not turn console echo off"));
        PromptAnswer read = read_input_line(console);
        std::lock_guard lock(console.in.mutex());
        console.in.wipe_consumed();
        return read;
    }();
    if (!line) return fail(line.error());
    std::optional<ssh::SecretText> secret;
    if (*line) secret.emplace(std::move(**line));
    // The typed Enter was not echoed.
    TRY_V(console.out.write("\n"));
    TRY_V(console.out.flush());
    return secret;
}

Result<std::optional<ConnectionSecrets>> prompt_ssh_secret(MenuConsole& console, const ssh::AuthReference& auth) {
    ConnectionSecrets secrets;
    if (!ssh::is_private_key(auth)) {
        auto password = TRY(read_hidden_line(console, "SSH password (input is hidden): "));
        if (!password) return std::optional<ConnectionSecrets>();
        secrets.password = std::move(password);
    } else {
        auto phrase = TRY(read_hidden_line(console, "Key passphrase (blank if none): "));
        if (!phrase) return std::optional<ConnectionSecrets>();
        if (!phrase->view().empty()) secrets.passphrase = std::move(phrase);
    }
    return std::optional<ConnectionSecrets>(std::move(secrets));
}

Result<std::optional<ConnectionRequest>> prompt_ssh_connection(MenuConsole& console, const fs::path& directory) {
    using Out = std::optional<ConnectionRequest>;
    ConnectionRequest request;
    ssh::SshEndpointConfig& e = request.endpoint;

    auto host = TRY(prompt_required(console, "SSH host (q to cancel): "));
    if (!host) return Out();
    e.host = std::move(*host);

    auto port = TRY(prompt_with_default(console, "SSH port [22] (q to cancel): ", "22"));
    if (!port) return Out();
    auto port_value = parse_bounded(*port, 65535);
    if (!port_value) return fail(ErrorKind::invalid_input, "SSH port must be 1\u201365535");
    e.port = static_cast<std::uint16_t>(*port_value);

    auto user = TRY(prompt_required(console, "SSH username (q to cancel): "));
    if (!user) return Out();
    e.username = std::move(*user);

    auto method =
        TRY(prompt_with_default(console, "Authentication password/key [password] (q to cancel): ", "password"));
    if (!method || (*method != "password" && *method != "key")) return Out();
    if (*method == "key") {
        auto key = TRY(prompt_required(console, "Private key path (q to cancel): "));
        if (!key) return Out();
        // Made absolute here: a saved job must name the same file from any working directory.
        e.auth = ssh::PrivateKeyAuth{path_to_utf8(absolute_from_current_dir(path_from_utf8(*key)))};
    } else {
        e.auth = ssh::PasswordAuth{};
    }

    auto ignore =
        TRY(prompt_yes_no(console, "Advanced: ignore server host-key verification? [y/N] (q to cancel): ",
                                    DefaultAnswer::no));
    if (!ignore) return Out();
    e.ignore_host_key_verification = *ignore;

    auto cipher =
        TRY(prompt_with_default(console, "Cipher auto/aes128-gcm/aes256-gcm/chacha [auto] (q to cancel): ", "auto"));
    if (!cipher) return Out();
    if (*cipher == "auto")
        e.cipher = ssh::SshCipherChoice::automatic;
    else if (*cipher == "aes128-gcm")
        e.cipher = ssh::SshCipherChoice::aes128_gcm;
    else if (*cipher == "aes256-gcm" || *cipher == "aes-gcm")
        e.cipher = ssh::SshCipherChoice::aes256_gcm;
    else if (*cipher == "chacha")
        e.cipher = ssh::SshCipherChoice::cha_cha20_poly1305;
    else
        return Out();

    e.known_hosts_path = (directory / "work" / "known_hosts.json").string();

    auto secrets = TRY(prompt_ssh_secret(console, e.auth));
    if (!secrets) return Out();
    request.secrets = std::move(*secrets);
    return Out(std::move(request));
}

Result<std::optional<fs::path>> prompt_helper_path(MenuConsole& console, const fs::path& executable) {
    using Out = std::optional<fs::path>;
    auto line = TRY(read_remote_line(console, "Linux helper path [bundled/default] (q to cancel): "));
    if (!line) return Out();
    std::string_view answer = trim_text(*line);
    if (is_cancel_word(answer)) return Out();
    if (answer.empty()) return Out(TRY(ssh::carried_helper_path(executable)));
    return Out(absolute_from_current_dir(path_from_utf8(answer)));
}

Result<ssh::HostKeyAnswer> decide_host_key_trust(MenuConsole& console, const ssh::HostKeyQuestion& q) {
    TRY_V(console.out.write(fmt::format("\nSSH server identity: {}:{}\nKey algorithm: {}\nSHA-256 fingerprint: {}\n",
                                        plain_text(q.host), q.port, plain_text(q.algorithm),
                                        plain_text(q.fingerprint))));
    if (q.changed) {
        TRY_V(console.out.write("WARNING: the saved host key changed. The connection is blocked; verify the change "
                                "with the server owner.\n"));
        TRY_V(console.out.flush());
        return ssh::HostKeyAnswer::cancel;
    }
    TRY_V(console.out.write("Verify this fingerprint with the server administrator before trusting it.\n"));
    auto line = TRY(read_remote_line(console, "Trust once, remember, or cancel [t/r/c]: "));
    if (!line) return ssh::HostKeyAnswer::cancel;
    std::string answer = ascii_lower(trim_text(*line));
    if (answer == "t" || answer == "trust once") return ssh::HostKeyAnswer::trust_once;
    if (answer == "r" || answer == "remember") return ssh::HostKeyAnswer::remember;
    return ssh::HostKeyAnswer::cancel;
}

Result<bool> confirm_slow_remote_usb(MenuConsole& console, const SlowUsbQuestion& q) {
    const char* side = q.side == UsbSide::remote_source ? "Remote source" : "Local destination";
    TRY_V(console.out.write(fmt::format("\n{} USB device on {} reports {:.1f} Mbps ({}).\n", side,
                                        plain_text(q.device), static_cast<double>(q.link_speed_kbps) / 1000.0,
                                        usb_link_transport_text(q.active_transport))));
    TRY_V(console.out.write("USB 2.0 speed is at most 480 Mbps; cloning may be slow.\n"));
    return parse_yes_no(console, "Continue with this USB device? [y/N] (q to cancel): ");
}

std::string describe_disk_connection(const std::optional<protocol::ConnectionInfo>& connection) {
    if (!connection) return "Unknown interface";
    std::string speed = connection->usb_speed_kbps
                            ? fmt::format("{:.1f} Mbps", static_cast<double>(*connection->usb_speed_kbps) / 1000.0)
                            : std::string("speed unknown");
    std::string_view transport = "transport unknown";
    if (connection->active_transport == protocol::UsbTransport::bulk_only) transport = "Bulk-Only";
    if (connection->active_transport == protocol::UsbTransport::uas) transport = "UAS";
    return fmt::format("{}, {}", speed, transport);
}

Result<fs::path> executable_directory(const fs::path& executable) {
    fs::path dir = executable.parent_path();
    if (dir.empty()) return fail(ErrorKind::invalid_input, "executable has no parent directory");
    return dir;
}

#if KORVU_TEST_HOOKS
namespace {
std::filesystem::path& executable_override() {
    static std::filesystem::path path;
    return path;
}
}  // namespace

void set_program_executable_for_tests(fs::path path) { executable_override() = std::move(path); }
#endif

Result<fs::path> program_executable_path() {
#if KORVU_TEST_HOOKS
    if (!executable_override().empty()) return executable_override();
#endif
    return fs::path(TRY(platform::executable_path()));
}

std::string pending_ssh_job_count_text(const fs::path& directory) {
    // Counting changes nothing: a state root that was never made holds no saved transfer.
    transfer::SshJobStore store{directory, directory / "work" / "transfers"};
    auto kind = platform::lookup_no_follow(store.state_root);
    if (!kind && kind.error().kind() == ErrorKind::not_found) return "0";
    auto jobs = transfer::scan_pending_ssh_jobs(store);
    if (!jobs) return "unavailable";
    return std::to_string(jobs->size());
}

}  // namespace korvu::console
