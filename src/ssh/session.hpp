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
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "ssh/connection.hpp"
#include "ssh/endpoint_config.hpp"
#include "protocol/data_payload.hpp"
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

// The helper runs as the login user or through sudo (with a password when one is given).
enum class HelperPrivilege { user, sudo };

enum class SlowUsbRole { remote_source, local_destination };
// The console's question before a copy from (or to) a disk on a USB 2.0-or-slower link.
struct SlowUsbQuestion {
    std::string host;
    std::string serial;
    std::optional<std::string> model;
    std::uint64_t usb_speed_kbps = 0;
    SlowUsbRole role = SlowUsbRole::remote_source;
    std::optional<protocol::UsbTransport> active_transport;
};
// True means go on.
using SlowUsbQuestionFn = std::function<bool(const SlowUsbQuestion&)>;

struct SshConnectRequest {
    std::string host;
    std::string username;
    std::string known_hosts_path;
    SshAuthSecret auth;
    std::shared_ptr<HostKeyQuestionFn> host_key_question;
    std::shared_ptr<SudoPasswordQuestion> sudo_password_question;
    std::shared_ptr<SlowUsbQuestionFn> slow_usb_question;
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

// `recovering` only in a snapshot taken while the session's connection is being recovered.
enum class HealthState { connected, closed, recovering };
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

// What outlives the single connections of one endpoint: the recovery lock, the credentials and pinned
// host key to reconnect with, and the slot with the newest replacement session. The first session of an
// endpoint owns it; replacements only point back at it, so the slot never keeps its own owner alive.
struct RecoveryState {
    RecoveryState() = default;
    RecoveryState(const RecoveryState&) = delete;
    RecoveryState& operator=(const RecoveryState&) = delete;
    ~RecoveryState();

    std::mutex lock;
    bool poisoned = false;  // under `lock`
    std::atomic<bool> recovering{false};
    CancelFlag cancel;
    std::filesystem::path helper_path;
    StatusChannel status;
    // The key accepted by the first connection: every reconnect must present exactly this key.
    std::optional<HostKeyRecord> pinned;
    std::mutex credentials_mutex;
    std::optional<SshConnectRequest> credentials;  // absent once the session was closed for good
    std::mutex slot_mutex;
    SessionHandle replacement;
    std::weak_ptr<SshSession> owner;  // the first session
};

// Drops the state's replacement session and wipes the stored credentials (the release of the last
// reference to an endpoint's recovery state).
void release_session_owner(RecoveryState& state);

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

    // Closes the session now in force (the newest replacement after a reconnect, else `session`) with
    // "SSH session closed"; the close's failure, if any.
    static Result<void> shutdown(const SessionHandle& session);
    // The session now in force for `session`'s endpoint (see `current_session`).
    static SessionHandle current(const SessionHandle& session);

    // Whether a request would authenticate the same way: a password when one is requested, else a private key
    // with an equal path (both absent, or equal component by component, "\" and "/" both separators).
    bool same_auth_method(bool password_requested, const std::optional<std::string>& key_path) const;

    // Whether an open session may serve an endpoint: same host, port, user, cipher choice and host-key
    // bypass (the endpoint's authentication and known-hosts members are not read), the same known-hosts
    // path whose file still has the digest recorded at connection time, and a helper file at `helper_path`
    // with the session's helper identity. A file that cannot be read means no reuse.
    bool matches_endpoint(const SshEndpointConfig& endpoint, const std::filesystem::path& known_hosts_path,
                          const std::filesystem::path& helper_path) const;

    const std::string& remote_directory() const { return remote_directory_; }
    const std::string& known_hosts_digest() const { return known_hosts_digest_; }
    const std::string& helper_identity() const { return helper_identity_; }
    const std::string& helper_architecture() const { return architecture_; }
    const std::shared_ptr<SessionRuntime>& runtime() const { return runtime_; }
    bool closed_signal() const { return closed_signal_.load(); }
    // Runs `work` on the runtime with the session's connection (for remote steps of later operations).
    Result<void> with_connection(std::function<Result<void>(SshConnection&)> work, const CancelFlag& watch = {});

    // Starts the uploaded helper again on a new exec channel and checks its capabilities against those of
    // the first launch.
    Result<std::unique_ptr<SshChannel>> start_helper(HelperPrivilege privilege,
                                                     const std::optional<SecretText>& sudo_password,
                                                     HelperCapabilities* caps_out = nullptr);

    // Starts the helper through sudo, asking the console for a password when sudo needs one; a wrong
    // password is asked again (three tries).
    Result<std::unique_ptr<SshChannel>> start_helper_with_sudo();

    // Takes the helper-channel lock within 5 s, racing the closed signal ("SSH session is disconnected") and,
    // when given, the cancel flag ("SSH operation cancelled").
    Result<HelperChannelGuard> lock_helper_channel(const CancelFlag& cancel = {});

    // Runs the uploaded helper once in its USB preparation mode with `request` (the compact JSON of the
    // preparation request): as root directly, else through sudo, asking for a password when sudo wants one.
    Result<void> prepare_usb_transport(std::string request);

    // The recovery state of this session's endpoint (owned by the first session, shared by replacements).
    std::shared_ptr<RecoveryState> recovery() const;
    // The endpoint's first session (which owns the recovery state); null once it is gone.
    SessionHandle origin() const;
    bool owns_recovery() const { return recovery_owned_ != nullptr; }
    const std::string& host() const { return host_; }
    const std::string& username() const { return username_; }
    std::uint16_t port() const { return port_; }
    const StatusChannel& status() const { return status_; }
    const CancelFlag& cancel_flag() const { return cancel_; }
    const std::shared_ptr<SlowUsbQuestionFn>& slow_usb_question() const { return slow_usb_question_; }
    const std::shared_ptr<SudoPasswordQuestion>& sudo_password_question() const { return sudo_question_; }
    // The password given once by the job for sudo, taken on first use.
    void supply_sudo_password(SecretText password);
    std::optional<SecretText> take_supplied_sudo_password();
    void forget_remembered_sudo_password();

private:
    friend struct SessionBuilder;
    friend Result<SshTransport> open_ssh_transport(const OpenTransportArgs& args);
    SshSession() = default;
    void start_health();
    void transport_watchdog();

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
    std::shared_ptr<SlowUsbQuestionFn> slow_usb_question_;
    CancelFlag cancel_;
    std::shared_ptr<RecoveryState> recovery_owned_;
    std::weak_ptr<RecoveryState> recovery_;
    std::weak_ptr<SshSession> origin_;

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

enum class SeekFrom { start, end, current };

// The device-stream side of a transport (plan, pending request, receive worker); defined with the reader.
struct TransportStream;

struct SshTransport {
    SessionHandle session;
    // The endpoint's first session, which owns the recovery state; equal to `session` until a reconnect.
    SessionHandle origin;
    std::unique_ptr<SshChannel> helper_channel;
    HelperCapabilities capabilities;
    std::optional<std::string> negotiated_cipher;
    HostKeyRecord accepted_host_key;
    std::optional<std::string> notice;
    std::optional<std::uint64_t> file_size;
    std::optional<std::string> remote_file;
    std::vector<protocol::RemoteDisk> inventory;  // empty also when the helper refused to list (permission)
    // The disk this transport's helper opened, and the inventory record it was opened as.
    std::optional<protocol::DeviceOpened> opened_disk;
    std::optional<protocol::RemoteDisk> disk_record;
    std::uint32_t next_request_id = 3;
    TransferOptions options;
    // The compression in use; unresolved (automatic) until the first block decided it.
    TransferCompression resolved_compression = TransferCompression::lz4;
    bool usb_prepared = false;
    std::optional<std::uint8_t> speed_test;
    CancelFlag cancel;
    Clock::time_point created_at{};
    // Held for the life of a source transport's helper channel: one source transport per session at a time.
    HelperChannelGuard operation_guard;

    SshTransport();
    SshTransport(SshTransport&&) noexcept;
    SshTransport& operator=(SshTransport&&) noexcept;
    ~SshTransport();

    // Sequential reads from the read position; 0 at the end of the source. A broken connection is
    // recovered and the source proved unchanged before the read goes on.
    Result<std::size_t> read(std::span<std::uint8_t> out);
    // "remote seek is outside the supported range" below 0 or past 2^64 - 1; past the end is allowed.
    Result<std::uint64_t> seek(SeekFrom whence, std::int64_t offset);
    std::uint64_t position() const { return position_; }
    // Source size and logical sector size (0 for a file).
    std::uint64_t source_size() const;
    std::uint32_t logical_sector_size() const;
    // Data payload bytes received on this transport, the running receive worker's included (saturating).
    std::uint64_t received_bytes() const;
    // The block that the last read fetched, taken (and emptied) by the image job's capturing reader.
    std::optional<protocol::VerifiedDataBlock> take_last_data_response();

    Result<void> set_stream_boundary(std::uint64_t offset);
    Result<void> set_remote_buffer_mib(std::uint32_t mib);
    Result<void> enable_device_streaming(bool on);
    Result<void> set_receive_buffer_mib(std::uint32_t mib);
    Result<void> enable_continuous_streaming(bool on);
    Result<void> enable_stream_pipelining(bool on);
    // Drains (bounded) or restarts the helper (continuous) so that the channel is free for requests again.
    Result<void> end_device_stream();
    // Stops the receive worker, closes the helper channel and releases the operation lock; the transport
    // then refuses requests ("SSH channel is closed") until it is replaced.
    void abort_device_stream();

    // Recovers the session after `failure` and replaces this transport by one on the same source, proved
    // unchanged, that carries the read position, options and counters on.
    Result<void> reconnect_after(const Error& failure);
    // A speed-test transport: the helper's test data, its stall retries and its restart after a reconnect.
    Result<std::size_t> read_speed_test(std::span<std::uint8_t> out);
    Result<std::size_t> restart_speed_test_after(const Error& failure);

    // Fields of the reader (kept public for the stream and recovery code of this folder).
    std::uint64_t position_ = 0;
    std::uint64_t received_ = 0;
    std::uint32_t remote_buffer_mib_ = 256;
    std::uint64_t receive_buffer_bytes_ = 0;
    bool device_streaming_ = false;
    bool continuous_streaming_ = false;
    bool pipelining_ = false;
    bool force_bulk_ = false;
    std::optional<std::uint64_t> stream_boundary_;
    bool stream_failed_ = false;
    std::optional<protocol::VerifiedDataBlock> cached_block_;
    std::optional<protocol::VerifiedDataBlock> last_data_response_;
    std::unique_ptr<TransportStream> stream_;
};

struct OpenTransportArgs {
    const SshConnectRequest* request = nullptr;
    std::optional<std::string> remote_file;
    // The disk to re-identify and open during the set-up (with `usb_prepared`, switched to Bulk-Only first).
    std::optional<protocol::RemoteDisk> remote_disk;
    std::filesystem::path helper_path;
    TransferOptions options;
    bool usb_prepared = false;
    std::optional<SshCipherChoice> cipher_override;
    std::optional<HostKeyRecord> pinned;
    std::optional<std::uint8_t> speed_test;
    CancelFlag cancel;
    StatusChannel status;
    bool disk_purpose = true;
    // A reconnect: the new session joins this recovery state instead of owning one.
    std::shared_ptr<RecoveryState> recovery;
};

// One attempt, no retries.
Result<SshTransport> open_ssh_transport(const OpenTransportArgs& args);

// The USB preparation mode of the uploaded helper `helper` (quoted) on a connection: as root directly, else
// through sudo, asking `question` for a password when sudo wants one. Runs on the session's runtime.
Result<void> prepare_remote_usb_transport(SshConnection& conn, const std::string& helper, const std::string& request,
                                       const std::shared_ptr<SudoPasswordQuestion>& question, const std::string& host,
                                       const std::string& user, const CancelFlag& cancel);

// Chunk size a power of two of 1..16 MiB, and a level that suits the compression.
Result<void> check_transfer_options(const TransferOptions& options);
// The retrying wrapper that jobs use (connection-loss kinds only, five retries, back-off 1..16 s), with
// the switch to ChaCha20-Poly1305 when the helper has no AES hardware under the automatic choice.
Result<SshTransport> negotiate_cipher_and_start(OpenTransportArgs args);

bool is_connection_loss(ErrorKind kind);

// Sudo password bounds: 1..16,384 bytes without NUL, LF or CR.
Result<void> validate_sudo_password(std::string_view password);
// The console's answer to the sudo password question, within its bounds.
Result<SecretText> ask_sudo_password(const SudoPasswordQuestion& question, const std::string& host,
                                     const std::string& user);

// Whether two paths name the same file by their components: a drive or network prefix, a root, and the
// names between separators ("\" and "/" alike; repeated separators and "." add nothing).
bool same_path_components(std::string_view a, std::string_view b);

}  // namespace korvu::ssh
