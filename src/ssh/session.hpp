#pragma once

// An SSH session to one remote machine with the carried helper started on it, and the transport that a
// job reads through it: opening (bounds, helper checks, cipher attempts, retries), set-up (connect,
// host key, authentication, remote directory, upload, launch, capabilities), health and close.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "ssh/connection.hpp"
#include "ssh/endpoint_config.hpp"
#include "protocol/helper_records.hpp"
#include "ssh/helper_io.hpp"
#include "ssh/host_key.hpp"
#include "ssh/runtime.hpp"

namespace korvu::ssh {

// A secret held only in memory; its bytes are overwritten with zeros whenever it is dropped.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText& operator=(const SecretText& other) {
        if (this != &other) {
            wipe();
            text_ = other.text_;
        }
        return *this;
    }
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    ~SecretText() { wipe(); }
    const std::string& view() const { return text_; }
    void wipe();

private:
    std::string text_;
};

struct PasswordSecret {
    SecretText password;
};
struct KeySecret {
    std::string key_path;
    std::optional<SecretText> passphrase;
};
using SshAuthSecret = std::variant<PasswordSecret, KeySecret>;

using SudoPasswordQuestion = std::function<std::optional<SecretText>(const std::string& host, const std::string& user)>;

struct SshConnectRequest {
    std::string host;
    std::string username;
    std::string known_hosts_path;
    SshAuthSecret auth;
    std::shared_ptr<HostKeyQuestionFn> host_key_question;
    std::shared_ptr<SudoPasswordQuestion> sudo_password_question;
    CancelFlag cancel;
    std::uint16_t port = 22;
    bool ignore_host_key_verification = false;
    SshCipherChoice cipher = SshCipherChoice::automatic;
};

enum class TransferCompression { automatic, none, gzip, zstd, lz4 };
struct TransferOptions {
    TransferCompression compression = TransferCompression::lz4;
    std::int32_t compression_level = 0;
    std::uint64_t chunk_size = 4u << 20;
    bool checksum = true;
};

using protocol::HelperCapabilities;

// What the session was opened for, besides the helper itself.
struct PurposeFile {
    std::string path;
};
struct PurposeSpeedTest {
    std::uint8_t seconds = 5;
};
struct PurposeInventory {};
using SessionPurpose = std::variant<PurposeInventory, PurposeFile, PurposeSpeedTest>;

enum class HealthState { connected, closed };
struct HealthSnapshot {
    HealthState state = HealthState::connected;
    std::string host_key_algorithm;
    std::string host_key_fingerprint;
    std::string cipher;
    std::optional<std::string> reason;
};

class SshSession;
struct SshTransport;
struct OpenTransportArgs;
Result<SshTransport> open_ssh_transport(const OpenTransportArgs& args);
using SessionHandle = std::shared_ptr<SshSession>;

// The session's helper-channel lock, held across waits and handed on by moving the guard.
class HelperChannelGuard {
public:
    HelperChannelGuard() = default;
    explicit HelperChannelGuard(SshSession* session) : session_(session) {}
    HelperChannelGuard(HelperChannelGuard&& o) noexcept : session_(std::exchange(o.session_, nullptr)) {}
    HelperChannelGuard& operator=(HelperChannelGuard&& o) noexcept {
        if (this != &o) {
            release();
            session_ = std::exchange(o.session_, nullptr);
        }
        return *this;
    }
    ~HelperChannelGuard() { release(); }
    bool held() const { return session_ != nullptr; }
    void release();

private:
    SshSession* session_ = nullptr;
};

class SshSession {
public:
    ~SshSession();
    SshSession(const SshSession&) = delete;
    SshSession& operator=(const SshSession&) = delete;

    // Closes once: raises the session's own shutdown flag (never the job's cancel flag), wipes the sudo
    // passwords, wakes waiters, removes the remote directory and disconnects (2 s each).
    Result<void> close(std::string_view reason);
    bool is_connected() const;
    HealthSnapshot health_snapshot() const;
    void remember_sudo_password(SecretText password);
    std::optional<SecretText> remembered_sudo_password() const;
    // Whether a request with this secret would authenticate the same way (keyed digest, never the secret).
    bool same_auth_secret(const SshAuthSecret& auth) const;

    // Whether an open session may serve `endpoint`: same host, port, user, cipher choice, host-key bypass,
    // authentication method (and key path), known-hosts path, and a known-hosts file whose digest is still
    // the one recorded at connection time (a digest that cannot be computed, then or now, means no reuse).
    bool matches_endpoint(const SshEndpointConfig& endpoint) const;

    const std::string& remote_directory() const { return remote_directory_; }
    const std::string& known_hosts_digest() const { return known_hosts_digest_; }
    const std::string& helper_identity() const { return helper_identity_; }
    const std::string& helper_architecture() const { return architecture_; }
    const std::shared_ptr<SessionRuntime>& runtime() const { return runtime_; }
    bool closed_signal() const { return closed_signal_.load(); }
    // Runs `work` on the runtime with the session's connection (for remote steps of later operations).
    Result<void> with_connection(std::function<Result<void>(SshConnection&)> work, const CancelFlag& watch = {});

    // Starts the uploaded helper again on a new exec channel (directly or through sudo) and checks its
    // capabilities against those of the first launch.
    Result<std::unique_ptr<SshChannel>> start_helper(bool use_sudo, const std::optional<SecretText>& sudo_password);

    // Starts the helper through sudo, asking the console for a password when sudo needs one; a wrong
    // password is asked again (three tries).
    Result<std::unique_ptr<SshChannel>> start_helper_with_sudo();

    // Takes the helper-channel lock within 5 s, racing the closed signal ("SSH session is disconnected") and,
    // when given, the cancel flag ("SSH operation cancelled").
    Result<HelperChannelGuard> lock_helper_channel(const CancelFlag& cancel = {});

    // Runs the uploaded helper once in its USB preparation mode with `request` (the compact JSON of the
    // preparation request): as root directly, else through sudo, asking for a password when sudo wants one.
    Result<void> prepare_usb_transport(std::string request);

private:
    friend struct SessionBuilder;
    friend Result<SshTransport> open_ssh_transport(const OpenTransportArgs& args);
    SshSession() = default;
    void start_health();
    void health_loop();

    StatusChannel status_;
    std::string remote_directory_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::string username_;
    std::string auth_method_;
    std::string key_path_;
    std::string known_hosts_path_;
    SshCipherChoice cipher_ = SshCipherChoice::automatic;
    bool bypass_ = false;
    std::array<std::uint8_t, 32> auth_digest_{};
    std::string known_hosts_digest_;
    std::string helper_identity_;
    std::string architecture_;
    std::shared_ptr<SessionRuntime> runtime_;
    std::shared_ptr<SshConnection> connection_;
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<SudoPasswordQuestion> sudo_question_;
    CancelFlag cancel_;

    mutable std::mutex remembered_mutex_;
    std::optional<SecretText> remembered_;
    mutable std::mutex supplied_mutex_;
    std::optional<SecretText> supplied_;
    mutable std::mutex health_mutex_;
    HealthSnapshot health_;
    std::atomic<bool> shutdown_{false};
    std::atomic<bool> closed_signal_{false};
    std::atomic<bool> closed_{false};
    friend class HelperChannelGuard;
    std::mutex channel_lock_mutex_;
    bool channel_locked_ = false;
    std::mutex health_thread_mutex_;
    std::thread health_thread_;
};

struct SshTransport {
    SessionHandle session;
    std::unique_ptr<SshChannel> helper_channel;
    HelperCapabilities capabilities;
    std::optional<std::string> negotiated_cipher;
    HostKeyRecord accepted_host_key;
    std::optional<std::string> notice;
    std::optional<std::uint64_t> file_size;
    std::vector<protocol::RemoteDisk> inventory;  // empty also when the helper refused to list (permission)
    std::uint32_t next_request_id = 3;
    TransferOptions options;
    bool usb_prepared = false;
    std::optional<std::uint8_t> speed_test;
    CancelFlag cancel;
    Clock::time_point created_at{};

    SshTransport() = default;
    SshTransport(SshTransport&&) = default;
    SshTransport& operator=(SshTransport&&) = default;
    ~SshTransport();
};

struct OpenTransportArgs {
    const SshConnectRequest* request = nullptr;
    std::optional<std::string> remote_file;
    std::filesystem::path helper_path;
    TransferOptions options;
    bool usb_prepared = false;
    std::optional<SshCipherChoice> cipher_override;
    std::optional<HostKeyRecord> pinned;
    std::optional<std::uint8_t> speed_test;
    CancelFlag cancel;
    StatusChannel status;
    bool disk_purpose = true;
};

// One attempt, no retries.
Result<SshTransport> open_ssh_transport(const OpenTransportArgs& args);
// The retrying wrapper that jobs use (connection-loss kinds only, five retries, back-off 1..16 s), with
// the switch to ChaCha20-Poly1305 when the helper has no AES hardware under the automatic choice.
Result<SshTransport> negotiate_cipher_and_start(OpenTransportArgs args);

bool is_connection_loss(ErrorKind kind);

// Sudo password bounds: 1..16,384 bytes without NUL, LF or CR.
Result<void> validate_sudo_password(std::string_view password);

}  // namespace korvu::ssh
