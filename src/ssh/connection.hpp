#pragma once

// One SSH client connection and its channels. Every member runs on the owning runtime's strand (the SSH
// client library is used by one thread at a time); waits run in slices of at most 20 ms and end with the
// watch's error. The SSH library's types stay inside connection.cpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "ssh/runtime.hpp"

namespace korvu::ssh {

struct HostKeyRecord {
    std::string algorithm;
    std::string fingerprint;
    friend bool operator==(const HostKeyRecord&, const HostKeyRecord&) = default;
};

// "SHA256:" and the unpadded standard Base64 of a SHA-256 digest.
std::string host_key_fingerprint(std::span<const std::uint8_t, 32> digest);

// Quoted for a POSIX shell: single quotes, an embedded quote written as '\''.
std::string shell_quote(std::string_view text);

// The two streams an exec channel delivers.
enum class ChannelStream { output, errors };

class SshChannel {
public:
    ~SshChannel();
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    // Reads up to `out.size()` bytes of the stream within one slice; 0 bytes with `eof()` false means
    // nothing arrived in the slice.
    Result<std::size_t> read_slice(std::span<std::uint8_t> out, ChannelStream stream = ChannelStream::output);
    bool eof() const;
    // Writes all bytes, waiting for window space in slices.
    Result<void> write_all(std::span<const std::uint8_t> bytes, const StepWatch& watch);
    Result<void> send_eof();
    // Standard output and standard error in arrival order until the channel ends, keeping at most `cap`
    // bytes; what was buffered when the end was seen is taken too.
    Result<std::string> collect_until_eof(std::size_t cap, const StepWatch& watch);
    // The exit status once the remote side reported one.
    std::optional<int> exit_status();
    void close();

    struct Impl;

private:
    friend class SshConnection;
    explicit SshChannel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct ConnectSettings {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::string cipher;  // exactly one OpenSSH cipher name
};

struct CommandResult {
    std::optional<int> exit_status;
    std::string output;  // standard output and error in arrival order, at most 8,192 bytes
};

class SshConnection {
public:
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // TCP connection and key exchange within the watch; no authentication yet. `no_common_cipher` is set
    // when the server refused the offered cipher.
    static Result<std::unique_ptr<SshConnection>> connect(const ConnectSettings& settings, const StepWatch& watch,
                                                          bool* no_common_cipher);

    // The server's host key as presented in the key exchange.
    Result<HostKeyRecord> server_host_key();
    std::string negotiated_cipher();

    Result<void> authenticate_password(std::string_view password, const StepWatch& watch);
    Result<void> authenticate_key(const std::filesystem::path& key_path, const std::string* passphrase,
                                  const StepWatch& watch);

    Result<std::unique_ptr<SshChannel>> open_session_channel(const StepWatch& watch);
    Result<void> exec(SshChannel& channel, std::string_view command, const StepWatch& watch);

    // Opens a channel, runs the command and collects its output and exit status until the channel closes.
    Result<CommandResult> run_collect(std::string_view command, const CancelFlag& cancel,
                                      Clock::duration step_limit = kStepLimit,
                                      std::optional<Clock::time_point> overall = std::nullopt);

    // Uploads a local file to `remote_path` over SFTP in 64 KiB writes, flushes it remotely and closes it.
    Result<void> upload(const std::filesystem::path& local, const std::string& remote_path, const CancelFlag& cancel);

    // Sends the disconnect (by application, reason text, language "en") and drops the connection.
    Result<void> disconnect(std::string_view reason);

    // Reads pending packets without waiting; false once the connection has ended.
    bool poll_alive();
    bool alive() const;

    // The SSH library's text for the last failure, mapped to an I/O error.
    Error last_error() const;

private:
    SshConnection();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs one remote shell command; success only with exit status 0, else other "remote command failed (status
// {}); diagnostics: {}" with Some(N) or None and the first 8,192 bytes of output.
Result<void> run_remote_command(SshConnection& conn, std::string_view command, const CancelFlag& cancel);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8_text(std::string_view bytes);

// SSH client failures by the one rule: disconnection and channel breakage are connection reset, the
// client's time-outs are timed out, an underlying I/O failure keeps its kind, all else is other.
Error ssh_error_to_io(std::string_view message, int os_code = 0);
// The same kind with the error's text as message, its other details dropped; an operating-system error stays
// as it is.
Error flatten_io_error(const Error& error);
// A failure of the SFTP client: other, with the client's own description.
Error sftp_error_to_io(std::string_view message);

}  // namespace korvu::ssh
