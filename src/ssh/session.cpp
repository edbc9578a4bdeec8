#include "ssh/session.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/thread_name.hpp"
#include "platform/file.hpp"
#include "ssh/helper_file.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/remote_source.hpp"
#include "ssh/usb_prepare.hpp"

namespace korvu::ssh {
namespace fs = std::filesystem;
using Kind = SshSessionEvent::Kind;

// ------------------------------------------------------------------------------------------ small parts

void SecretText::wipe() {
    OPENSSL_cleanse(text_.data(), text_.capacity());
    text_.clear();
}

bool is_connection_loss(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::connection_refused:
        case ErrorKind::connection_reset:
        case ErrorKind::connection_aborted:
        case ErrorKind::not_connected:
        case ErrorKind::pipe_broken:
        case ErrorKind::timed_out:
        case ErrorKind::unexpected_eof: return true;
        default: return false;
    }
}

Result<void> validate_sudo_password(std::string_view password) {
    if (password.empty() || password.size() > 16384 || password.find_first_of(std::string_view("\0\n\r", 3)) !=
                                                            std::string_view::npos) {
        return fail(ErrorKind::invalid_input, "remote sudo password is empty or exceeds its bound");
    }
    return {};
}

namespace {

// The key of the secret digests: random, drawn once per process, never stored.
const std::array<std::uint8_t, 32>& digest_key() {
    static const std::array<std::uint8_t, 32> key = [] {
        std::array<std::uint8_t, 32> k{};
        if (!random_bytes(k)) k = sha256(std::string_view("korvu fallback digest key"));
        return k;
    }();
    return key;
}

std::array<std::uint8_t, 32> keyed_digest(std::string_view text) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), digest_key().data(), static_cast<int>(digest_key().size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &len);
    return out;
}

std::string key_file_state(const std::string& key_path) {
    auto kind = platform::lookup_no_follow(key_path);
    if (!kind) return "missing";
    if (*kind != platform::FileKind::regular) return "invalid";
    auto file = platform::File::open_existing_regular(key_path);
    if (!file) return "unreadable";
    auto size = file->size();
    if (!size || *size > 4'194'304) return "invalid";
    Sha256 hash;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = file->read(buf);
        if (!n) return "invalid";
        if (*n == 0) break;
        hash.update(std::span(buf.data(), *n));
    }
    return digest_hex(hash.finish());
}

std::array<std::uint8_t, 32> auth_identity_digest(const SshAuthSecret& auth) {
    SecretText identity;
    if (const auto* pw = std::get_if<PasswordSecret>(&auth)) {
        identity = SecretText("password:" + pw->password.view());
    } else {
        const auto& key = std::get<KeySecret>(auth);
        identity = SecretText(fmt::format("key:{}:{}:{}", key.key_path, key.passphrase ? key.passphrase->view() : "",
                                          key_file_state(key.key_path)));
    }
    return keyed_digest(identity.view());
}

// The first launch after the upload reports its capability faults in words of its own.
enum class HelperLaunch { first, again };

// The launch of the uploaded helper on a new exec channel and its capabilities exchange; runs on the
// runtime. `expected_arch` is what the capabilities must report.
Result<std::unique_ptr<SshChannel>> launch_helper(SshConnection& conn, const std::string& remote_dir,
                                                  HelperPrivilege privilege, const std::optional<SecretText>& password,
                                                  const std::string& expected_arch, HelperLaunch launch,
                                                  const CancelFlag& cancel, const StatusChannel& status,
                                                  HelperCapabilities* caps_out = nullptr,
                                                  std::optional<Clock::time_point> overall = std::nullopt) {
    const bool use_sudo = privilege == HelperPrivilege::sudo;
    const bool first_launch = launch == HelperLaunch::first;
    auto step = [&] {
        StepWatch w = StepWatch::limit(kStepLimit, cancel);
        if (overall && *overall < *w.deadline) w.deadline = overall;
        return w;
    };
    const std::string helper = shell_quote(remote_dir + "/helper");
    std::string command;
    if (!use_sudo) command = fmt::format("{} 2>&1", helper);
    else if (!password) command = fmt::format("LC_ALL=C /usr/bin/sudo -n -- {} 2>&1", helper);
    // -k: cached credentials would make sudo skip the password, and the password line would reach the helper.
    else command = fmt::format("LC_ALL=C /usr/bin/sudo -S -p '' -k -- {} 2>&1", helper);
    auto channel = TRY(conn.open_session_channel(step()));
    TRY_V(conn.exec(*channel, command, step()));
    if (use_sudo && password) {
        SecretText line(password->view() + "\n");
        TRY_V(channel->write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.view().data()), line.view().size()),
                                 step()));
    }
    ReceiveWatch watch;
    watch.cancel = cancel;
    watch.deadline = overall;
    {
        std::vector<std::uint8_t> bytes;
        TRY_V(protocol::encode_helper_frame(FrameKind::Capabilities, 1, {}, bytes));
#if KORVU_TEST_HOOKS
        if (input_after_exit()) (void)channel->exit_status();
#endif
        // A sudo that refuses ends without reading and may have closed the channel before this write: what it
        // printed says why.
        if (auto sent = channel->write_all(bytes, step()); !sent) {
            auto said = receive_frame(*channel, watch, status);
            return fail(said ? std::move(sent.error()) : std::move(said.error()));
        }
    }
    auto reply = TRY(receive_frame(*channel, watch, status));
    if (reply.kind != FrameKind::CapabilitiesReply || reply.request_id != 1) {
        return fail(ErrorKind::invalid_data, first_launch ? "remote helper returned invalid capability data"
                                                          : "invalid helper capabilities response");
    }
    auto caps = TRY(protocol::decode_json_payload<HelperCapabilities>(reply.payload));
    const bool arch_ok = expected_arch == "armv7l" && first_launch ? caps.architecture == "arm"
                                                                   : caps.architecture == expected_arch;
    if (!arch_ok) {
        return fail(ErrorKind::invalid_data, first_launch ? "remote helper returned invalid architecture capability"
                                                          : "remote helper architecture changed");
    }
    if (caps_out) *caps_out = caps;
    return channel;
}

bool sudo_refused_password(const Error& e) {
    const std::string text = ascii_lower(e.message());
    return text.find("sudo: a password is required") != std::string::npos ||
           text.find("incorrect password attempt") != std::string::npos ||
           text.find("sorry, try again") != std::string::npos;
}

// Bytes for the remote process's standard input, all written within one step limit; the channel keeps a
// local failure as it is and maps the SSH client's own.
Result<void> write_helper_input(SshChannel& channel, std::span<const std::uint8_t> bytes, const CancelFlag& cancel) {
    return channel.write_all(bytes, StepWatch::limit(kStepLimit, cancel));
}

Result<UsbPreparationOutcome> send_usb_preparation_request(SshConnection& conn, const std::string& command,
                                                           const std::string& request,
                                                           const std::optional<SecretText>& password,
                                                           const CancelFlag& cancel, bool* password_refused = nullptr) {
    if (request.size() > kUsbRequestMaxBytes) {
        return fail(ErrorKind::invalid_input, "USB preparation request exceeds limit");
    }
    auto channel = TRY(conn.open_session_channel(StepWatch::limit(kStepLimit, cancel)));
    TRY_V(conn.exec(*channel, command, StepWatch::limit(kStepLimit, cancel)));
    if (password) {
        SecretText line(password->view() + "\n");
        TRY_V(channel->write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.view().data()), line.view().size()),
                                 StepWatch::limit(kStepLimit, cancel)));
        // Nothing but the password line goes to sudo before the helper has said it is ready.
        constexpr std::string_view kReady = "KORVU_USB_PREPARE_READY_V1\n";
        std::string ready;
        const StepWatch watch = StepWatch::limit(kStepLimit, cancel);
        std::array<std::uint8_t, 27> buf{};
        std::string diagnostics;
        std::array<std::uint8_t, 512> err{};
        while (ready.size() < kReady.size() && !channel->eof()) {
            if (auto stop = watch.check()) return fail(*stop);
            auto n = TRY(channel->read_slice(std::span(buf).first(kReady.size() - ready.size())));
            ready.append(reinterpret_cast<const char*>(buf.data()), n);
            // A wrong password makes sudo wait for another one in silence on standard output; its retry text
            // on standard error ends the wait at once instead of after the step limit.
            auto e = TRY(channel->read_slice(err, ChannelStream::errors));
            if (diagnostics.size() < 4096) diagnostics.append(reinterpret_cast<const char*>(err.data()), e);
            if (sudo_refused_password(Error(ErrorKind::other, diagnostics))) {
                if (password_refused) *password_refused = true;
                return UsbPreparationOutcome{UsbFailed{}};
            }
        }
        if (ready != kReady) return UsbPreparationOutcome{UsbFailed{}};
    }
    SecretText framed;
    {
        std::string bytes(4, '\0');
        const auto len = static_cast<std::uint32_t>(request.size());
        bytes[0] = static_cast<char>(len >> 24);
        bytes[1] = static_cast<char>(len >> 16);
        bytes[2] = static_cast<char>(len >> 8);
        bytes[3] = static_cast<char>(len);
        bytes += request;
        framed = SecretText(std::move(bytes));
    }
#if KORVU_TEST_HOOKS
    if (input_after_exit()) (void)channel->exit_status();
#endif
    auto sent = write_helper_input(
        *channel, std::span(reinterpret_cast<const std::uint8_t*>(framed.view().data()), framed.view().size()), cancel);
    framed.wipe();
    if (sent) sent = channel->send_eof();
    // A command that ends without reading its input ("sudo -n" wanting a password) may have closed the channel
    // before the request went out: what it printed and its exit status still say why.
    auto output = channel->collect_until_eof(8192, StepWatch::limit(kStepLimit, cancel));
    if (!output) return fail(sent ? std::move(output.error()) : std::move(sent.error()));
    auto outcome = classify_usb_preparation_outcome(channel->exit_status(), *output, password.has_value());
    if (!sent && std::holds_alternative<UsbPrepared>(outcome)) return fail(std::move(sent.error()));
    return outcome;
}

Result<void> usb_outcome_result(const UsbPreparationOutcome& outcome) {
    if (std::holds_alternative<UsbPrepared>(outcome)) return {};
    if (const auto* refused = std::get_if<UsbRefused>(&outcome)) return fail(ErrorKind::other, refused->text);
    return fail(ErrorKind::permission_denied, "remote USB transport preparation failed");
}

// One run of the preparation mode: without a password as root directly (sudo cannot want a password there)
// or else through "sudo -n"; with a password through "sudo -S -k". `password_refused` tells that sudo took
// the password for a wrong one.
Result<UsbPreparationOutcome> usb_attempt(SshConnection& conn, const std::string& helper, const std::string& request,
                                          const std::optional<SecretText>& password, const CancelFlag& cancel,
                                          bool* password_refused) {
    if (password) {
        return send_usb_preparation_request(
            conn, fmt::format("LC_ALL=C /usr/bin/sudo -S -p '' -k -- {} --prepare-usb-transport", helper), request,
            password, cancel, password_refused);
    }
    if (run_remote_command(conn, "test \"$(/usr/bin/id -u)\" = 0", cancel)) {
        auto o = TRY(send_usb_preparation_request(conn, fmt::format("exec {} --prepare-usb-transport", helper),
                                                  request, std::nullopt, cancel));
        if (std::holds_alternative<UsbPasswordRequired>(o)) return UsbPreparationOutcome{UsbFailed{}};
        return o;
    }
    return send_usb_preparation_request(
        conn, fmt::format("LC_ALL=C /usr/bin/sudo -n -- {} --prepare-usb-transport", helper), request, std::nullopt,
        cancel);
}

// Where the preparation's sudo password comes from: the session's slots (none during the set-up), then the
// console's question, which is put once more after a wrong password.
struct UsbPasswordSource {
    std::function<std::optional<SecretText>()> slot;
    std::shared_ptr<SudoPasswordQuestion> question;
    std::string host;
    std::string user;
    std::function<void()> forget;
    std::function<void(SecretText)> remember;
    StatusChannel status;
};

using UsbAttempt = std::function<Result<UsbPreparationOutcome>(const std::optional<SecretText>&, bool*)>;

Result<void> drive_usb_preparation(const UsbAttempt& attempt, const UsbPasswordSource& source) {
    auto first = TRY(attempt(std::nullopt, nullptr));
    if (!std::holds_alternative<UsbPasswordRequired>(first)) return usb_outcome_result(first);
    const bool can_ask = source.question && *source.question;
    auto ask = [&]() -> Result<SecretText> {
        std::optional<SecretText> answer = (*source.question)(source.host, source.user);
        // The console's prompt offers a blank line as the way to cancel.
        if (!answer || answer->view().empty()) {
            return fail(ErrorKind::permission_denied, "remote USB transport preparation was cancelled");
        }
        TRY_V(validate_sudo_password(answer->view()));
        return std::move(*answer);
    };
    std::optional<SecretText> password;
    bool from_slot = false;
    if (source.slot) {
        password = source.slot();
        from_slot = password.has_value();
    }
    if (!password) {
        if (!can_ask) {
            return fail(ErrorKind::permission_denied,
                        "remote sudo authentication is required, but no password prompt is available");
        }
        password = TRY(ask());
    } else {
        TRY_V(validate_sudo_password(password->view()));
    }
    for (bool asked_again = false;;) {
        bool refused = false;
        auto outcome = TRY(attempt(password, &refused));
        if (std::holds_alternative<UsbPrepared>(outcome)) {
            if (source.remember) source.remember(std::move(*password));
            return {};
        }
        if (!refused) return usb_outcome_result(outcome);
        password.reset();
        if (source.forget) source.forget();
        if (asked_again || !can_ask) {
            if (from_slot) {
                post_event(source.status, {.kind = Kind::sudo_authentication_failed});
                return fail(ErrorKind::permission_denied, "remote sudo authentication failed");
            }
            return usb_outcome_result(outcome);
        }
        asked_again = true;
        from_slot = false;
        password = TRY(ask());
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------- session

namespace {
struct SetupResult;
}

struct SessionBuilder {
    static SessionHandle build_ssh_session(SetupResult& done, const OpenTransportArgs& args, std::string remote_dir,
                                           std::shared_ptr<SessionRuntime> runtime, const CancelFlag& cancel,
                                           std::string identity, std::string arch);
    static SessionHandle make(SshSession* raw) {
        // The last release may happen on a runtime thread, which cannot wait for the runtime's own steps:
        // such a release is handed to a thread outside the runtime.
        return SessionHandle(raw, [](SshSession* s) {
            if (s->runtime_ && s->runtime_->on_runtime_thread()) {
                release_on_own_thread([s] { delete s; });
            } else {
                delete s;
            }
        });
    }
    static SshSession* blank() { return new SshSession(); }
};

SshSession::~SshSession() {
    (void)close("SSH session closed");
    std::lock_guard lock(health_thread_mutex_);
    if (health_thread_.joinable()) health_thread_.join();
    OPENSSL_cleanse(auth_digest_.data(), auth_digest_.size());
    // The connection must go before the runtime that runs it.
    if (connection_ && runtime_) {
        auto conn = std::move(connection_);
        (void)runtime_->run<int>([conn = std::move(conn)]() mutable -> Result<int> {
            conn.reset();
            return 0;
        });
    }
}

void SshSession::start_health() {
    std::weak_ptr<SshConnection> weak = connection_;
    auto ended = ended_;
    // The runtime looks at the connection every 100 ms between steps; the health thread reads the flag.
    auto probe = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weak_probe = probe;
    std::weak_ptr<SessionRuntime> weak_rt = runtime_;
    *probe = [weak, ended, weak_probe, weak_rt] {
        auto conn = weak.lock();
        if (!conn) return;
        if (!conn->poll_alive()) {
            ended->store(true);
            return;
        }
        auto rt = weak_rt.lock();
        auto next = weak_probe.lock();
        if (rt && next) rt->post_after(std::chrono::milliseconds(100), [next] { (*next)(); });
    };
    runtime_->post_after(std::chrono::milliseconds(100), [probe] { (*probe)(); });
    health_thread_ = std::thread([this, probe] {
        set_current_thread_name("korvu-ssh-health");
        transport_watchdog();
    });
}

void SshSession::transport_watchdog() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (shutdown_.load()) return;
        if (!ended_->load()) continue;
        {
            std::lock_guard lock(remembered_mutex_);
            remembered_.reset();
        }
        {
            std::lock_guard lock(supplied_mutex_);
            supplied_.reset();
        }
        {
            std::lock_guard lock(health_mutex_);
            health_.state = HealthState::closed;
            health_.reason = "SSH transport was closed";
        }
        closed_signal_.store(true);
        post_event(status_, {.kind = Kind::session_closed});
        return;
    }
}

Result<void> SshSession::close(std::string_view reason) {
    if (closed_.exchange(true)) return {};
    shutdown_.store(true);
    {
        std::lock_guard lock(remembered_mutex_);
        remembered_.reset();
    }
    {
        std::lock_guard lock(supplied_mutex_);
        supplied_.reset();
    }
    closed_signal_.store(true);
    {
        std::lock_guard lock(health_mutex_);
        health_.state = HealthState::closed;
    }
    post_event(status_, {.kind = Kind::session_closed});
    Result<void> outcome;
    if (connection_ && runtime_) {
        auto conn = connection_;
        const std::string dir = shell_quote(remote_directory_);
        const std::string why(reason);
        outcome = runtime_->run<void>([conn, dir, why]() -> Result<void> {
            Result<void> cleanup;
            if (conn->alive()) {
                const auto until = Clock::now() + kCloseLimit;
                auto r = conn->run_collect(fmt::format("rm -f -- {}/helper && rmdir -- {}", dir, dir), {}, kCloseLimit,
                                           until);
                if (!r) cleanup = fail(r.error());
                else if (!r->exit_status || *r->exit_status != 0) {
                    cleanup = failf(ErrorKind::other, "remote command failed (status {}); diagnostics: {}",
                                    r->exit_status ? fmt::format("Some({})", *r->exit_status) : "None",
                                    lossy_text(std::span(reinterpret_cast<const std::uint8_t*>(r->output.data()),
                                                         r->output.size())));
                }
            }
            auto disconnected = conn->disconnect(why);
            if (!cleanup) return cleanup;
            return disconnected;
        });
    }
    {
        std::lock_guard lock(health_thread_mutex_);
        if (health_thread_.joinable() && health_thread_.get_id() != std::this_thread::get_id()) health_thread_.join();
    }
    return outcome;
}

bool SshSession::is_connected() const {
    std::lock_guard lock(health_mutex_);
    return health_.state == HealthState::connected && !ended_->load() && !closed_.load();
}

HealthSnapshot SshSession::health_snapshot() const {
    HealthSnapshot snapshot;
    {
        std::lock_guard lock(health_mutex_);
        snapshot = health_;
    }
    // While the connection is rebuilt, operations started meanwhile see a recoverable state and wait.
    if (auto state = recovery(); state && state->recovering.load() && snapshot.state == HealthState::connected) {
        snapshot.state = HealthState::recovering;
    }
    return snapshot;
}

SessionHandle SshSession::origin() const { return origin_.lock(); }

std::shared_ptr<RecoveryState> SshSession::recovery() const {
    if (recovery_owned_) return recovery_owned_;
    return recovery_.lock();
}

void SshSession::supply_sudo_password(SecretText password) {
    std::lock_guard lock(supplied_mutex_);
    if (closed_.load()) return;
    supplied_ = std::move(password);
}

std::optional<SecretText> SshSession::take_supplied_sudo_password() {
    std::lock_guard lock(supplied_mutex_);
    return std::exchange(supplied_, std::nullopt);
}

void SshSession::forget_remembered_sudo_password() {
    std::lock_guard lock(remembered_mutex_);
    remembered_.reset();
}

void SshSession::remember_sudo_password(SecretText password) {
    std::lock_guard lock(remembered_mutex_);
    if (closed_.load() || ended_->load()) return;  // `password` is wiped as it goes out of scope
    remembered_ = std::move(password);
}

std::optional<SecretText> SshSession::remembered_sudo_password() const {
    std::lock_guard lock(remembered_mutex_);
    return remembered_;
}

namespace {

struct PathParts {
    std::string prefix;
    bool root = false;
    std::vector<std::string_view> names;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

PathParts path_parts(std::string_view s) {
    PathParts p;
    std::size_t i = 0;
    const auto name_end = [&](std::size_t from) {
        while (from < s.size() && !is_separator(s[from])) ++from;
        return from;
    };
    if (s.size() >= 2 && s[1] == ':' && is_ascii_letter(s[0])) {
        p.prefix = {static_cast<char>(s[0] & ~0x20), ':'};
        i = 2;
    } else if (s.size() > 2 && is_separator(s[0]) && is_separator(s[1]) && !is_separator(s[2])) {
        // A network name: the server and share belong to the prefix, and a root follows it.
        const std::size_t server_end = name_end(2);
        const std::size_t share_end = server_end < s.size() ? name_end(server_end + 1) : server_end;
        p.prefix = "//";
        p.prefix.append(s.substr(2, server_end - 2));
        p.prefix += '/';
        if (server_end < s.size()) p.prefix.append(s.substr(server_end + 1, share_end - server_end - 1));
        i = share_end;
        p.root = true;
    }
    if (i < s.size() && is_separator(s[i])) p.root = true;
    while (i < s.size()) {
        while (i < s.size() && is_separator(s[i])) ++i;
        const std::size_t end = name_end(i);
        const std::string_view name = s.substr(i, end - i);
        if (!name.empty() && name != ".") p.names.push_back(name);
        i = end;
    }
    return p;
}

}  // namespace

bool same_path_components(std::string_view a, std::string_view b) {
    const PathParts x = path_parts(a);
    const PathParts y = path_parts(b);
    return x.prefix == y.prefix && x.root == y.root && x.names == y.names;
}

SessionHandle SshSession::current(const SessionHandle& session) { return current_session(session); }

Result<void> SshSession::shutdown(const SessionHandle& session) {
    if (!session) return {};
    return current(session)->close("SSH session closed");
}

bool SshSession::same_auth_method(bool password_requested, const std::optional<std::string>& key_path) const {
    if (password_requested) return auth_method_ == "password";
    if (auth_method_ != "private_key") return false;
    // The session's key path is absent when the request named none.
    const bool recorded = !key_path_.empty();
    if (recorded != key_path.has_value()) return false;
    return !recorded || same_path_components(key_path_, *key_path);
}

bool SshSession::matches_endpoint(const SshEndpointConfig& endpoint, const std::filesystem::path& known_hosts_path,
                                  const std::filesystem::path& helper_path) const {
    if (endpoint.host != host_ || endpoint.port != port_ || endpoint.username != username_ ||
        endpoint.cipher != cipher_ || endpoint.ignore_host_key_verification != bypass_ ||
        !same_path_components(known_hosts_path.string(), known_hosts_path_)) {
        return false;
    }
    // A digest that could not be computed, then or now, means no reuse.
    if (known_hosts_digest_.empty()) return false;
    auto now = ssh::known_hosts_digest(known_hosts_path_);
    if (!now || *now != known_hosts_digest_) return false;
    auto identity = read_helper_identity_file(helper_path);
    return identity && *identity == helper_identity_;
}

bool SshSession::same_auth_secret(const SshAuthSecret& auth) const {
    auto d = auth_identity_digest(auth);
    return CRYPTO_memcmp(d.data(), auth_digest_.data(), d.size()) == 0;
}

Result<void> SshSession::with_connection(std::function<Result<void>(SshConnection&)> work, const CancelFlag& watch) {
    if (!is_connected()) return fail(ErrorKind::not_connected, "SSH session is disconnected");
    auto conn = connection_;
    return runtime_->run<void>([conn, work = std::move(work)]() { return work(*conn); }, watch,
                               "SSH operation cancelled");
}

Result<std::unique_ptr<SshChannel>> SshSession::start_helper(HelperPrivilege privilege,
                                                            const std::optional<SecretText>& password,
                                                            HelperCapabilities* caps_out) {
    if (!is_connected()) return fail(ErrorKind::not_connected, "SSH session is disconnected");
    auto conn = connection_;
    auto pw = password;
    const std::string dir = remote_directory_;
    const std::string arch = architecture_;
    auto cancel = cancel_;
    auto status = status_;
    auto caps = std::make_shared<HelperCapabilities>();
    auto launched = runtime_->run<std::unique_ptr<SshChannel>>(
        [conn, pw, dir, arch, cancel, status, privilege, caps]() -> Result<std::unique_ptr<SshChannel>> {
            // A relaunch is bounded as a whole: a sudo that waits for more input after a wrong password ends here.
            return launch_helper(*conn, dir, privilege, pw, arch, HelperLaunch::again, cancel, status, caps.get(),
                                 Clock::now() + kStepLimit);
        },
        cancel, "SSH operation cancelled");
    if (launched && caps_out) *caps_out = *caps;
    return launched;
}

Result<std::unique_ptr<SshChannel>> SshSession::start_helper_with_sudo() {
    post_event(status_, {.kind = Kind::retrying_with_sudo});
    std::optional<SecretText> password = remembered_sudo_password();
    if (!password) {
        auto direct = start_helper(HelperPrivilege::sudo, std::nullopt);
        if (direct) return direct;
        if (!sudo_asks_for_password(direct.error().message())) return direct;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!password) {
            post_event(status_, {.kind = Kind::sudo_password_needed});
            if (!sudo_question_ || !*sudo_question_) {
                return fail(ErrorKind::permission_denied,
                            "remote sudo authentication is required, but no password prompt is available");
            }
            password = (*sudo_question_)(host_, username_);
            if (!password) return fail(ErrorKind::permission_denied, "remote sudo authentication was cancelled");
            if (auto ok = validate_sudo_password(password->view()); !ok) return fail(ok.error());
        }
        auto launched = start_helper(HelperPrivilege::sudo, password);
        if (launched) {
            post_event(status_, {.kind = Kind::sudo_accepted});
            remember_sudo_password(std::move(*password));
            return launched;
        }
        if (!sudo_refused_password(launched.error())) return launched;
        post_event(status_, {.kind = Kind::sudo_authentication_failed});
        // A wrong password (also one remembered earlier) is asked again.
        password.reset();
        {
            std::lock_guard lock(remembered_mutex_);
            remembered_.reset();
        }
    }
    return fail(ErrorKind::permission_denied, "remote sudo authentication failed");
}

void HelperChannelGuard::release() {
    if (!session_) return;
    std::lock_guard lock(session_->channel_lock_mutex_);
    session_->channel_locked_ = false;
    session_ = nullptr;
}

Result<HelperChannelGuard> SshSession::lock_helper_channel(const CancelFlag& cancel) {
    const auto until = Clock::now() + kStepLimit;
    for (;;) {
        if (closed_signal_.load() || ended_->load()) return fail(ErrorKind::not_connected, "SSH session is disconnected");
        if (is_set(cancel)) return fail(ErrorKind::interrupted, "SSH operation cancelled");
        {
            std::lock_guard lock(channel_lock_mutex_);
            if (!channel_locked_) {
                channel_locked_ = true;
                break;
            }
        }
        if (Clock::now() >= until) return fail(ErrorKind::timed_out, "SSH operation timed out");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    HelperChannelGuard guard(this);
    if (!is_connected()) return fail(ErrorKind::not_connected, "SSH session is disconnected");  // released on return
    return guard;
}

Result<void> prepare_remote_usb_transport(SshConnection& conn, const std::string& helper, const std::string& request,
                                       const std::shared_ptr<SudoPasswordQuestion>& question, const std::string& host,
                                       const std::string& user, const CancelFlag& cancel) {
    UsbPasswordSource source;
    source.question = question;
    source.host = host;
    source.user = user;
    return drive_usb_preparation(
        [&](const std::optional<SecretText>& password, bool* refused) {
            return usb_attempt(conn, helper, request, password, cancel, refused);
        },
        source);
}

Result<void> SshSession::prepare_usb_transport(std::string request) {
    if (!is_connected()) return fail(ErrorKind::not_connected, "SSH session is disconnected");
    auto conn = connection_;
    auto cancel = cancel_;
    const std::string helper = shell_quote(remote_directory_ + "/helper");
    auto body = std::make_shared<const std::string>(std::move(request));
    // Each run is one step on the runtime; the console's question is asked from this thread between them.
    const UsbAttempt attempt = [&](const std::optional<SecretText>& password, bool* refused) {
        auto pw = std::make_shared<const std::optional<SecretText>>(password);
        auto was_refused = std::make_shared<std::atomic<bool>>(false);
        auto outcome = runtime_->run<UsbPreparationOutcome>(
            [conn, helper, body, pw, cancel, was_refused]() -> Result<UsbPreparationOutcome> {
                bool r = false;
                auto o = usb_attempt(*conn, helper, *body, *pw, cancel, &r);
                was_refused->store(r);
                return o;
            },
            cancel, "SSH operation cancelled");
        if (refused) *refused = was_refused->load();
        return outcome;
    };
    UsbPasswordSource source;
    source.slot = [this]() -> std::optional<SecretText> {
        if (auto remembered = remembered_sudo_password()) return remembered;
        return take_supplied_sudo_password();
    };
    source.question = sudo_question_;
    source.host = host_;
    source.user = username_;
    source.forget = [this] { forget_remembered_sudo_password(); };
    source.remember = [this](SecretText password) { remember_sudo_password(std::move(password)); };
    source.status = status_;
    return drive_usb_preparation(attempt, source);
}

Result<SecretText> ask_sudo_password(const SudoPasswordQuestion& question, const std::string& host,
                                     const std::string& user) {
    std::optional<SecretText> answer = question(std::string(host), std::string(user));
    // The console's prompt offers a blank line as the way to cancel.
    if (!answer || answer->view().empty()) {
        return fail(ErrorKind::permission_denied, "remote sudo authentication was cancelled");
    }
    if (auto ok = validate_sudo_password(answer->view()); !ok) return fail(ok.error());  // `answer` is wiped
    return std::move(*answer);
}

// --------------------------------------------------------------------------------------------- opening

namespace {

struct SetupResult {
    std::unique_ptr<SshConnection> connection;
    std::string cipher;
    std::optional<std::string> notice;
    HostKeyRecord key;
    std::unique_ptr<SshChannel> helper;
    HelperCapabilities caps;
    std::optional<std::uint64_t> file_size;
    std::vector<protocol::RemoteDisk> inventory;
    std::optional<protocol::RemoteDisk> selected;
    std::optional<protocol::DeviceOpened> opened;
};

struct SetupArgs {
    StatusChannel status;
    SshConnectRequest request;
    fs::path helper_path;
    std::string architecture;
    std::optional<HostKeyRecord> pinned;
    std::optional<std::string> remote_file;
    std::optional<protocol::RemoteDisk> remote_disk;
    bool force_bulk = false;
    std::optional<std::uint8_t> speed_test;
    std::vector<SshCipherChoice> attempts;
    std::string remote_dir;
    std::shared_ptr<AcceptedKeySlot> accepted;
    CancelFlag cancel;
};

Result<SetupResult> establish_remote_session(const SetupArgs& a) {
    SetupResult out;
    const CancelFlag& cancel = a.cancel;
    auto watch = [&](Clock::duration d = kStepLimit) {
        StepWatch w = StepWatch::limit(d, cancel);
        w.cancel_message = "SSH connection cancelled";
        return w;
    };
    if (a.attempts.empty()) return fail(ErrorKind::unsupported, "no supported SSH cipher");
    std::optional<Error> refused;
    for (std::size_t i = 0; i < a.attempts.size(); ++i) {
        ConnectSettings settings{a.request.host, a.request.port, a.request.username,
                                 std::string(cipher_name(a.attempts[i]))};
        bool no_common = false;
        // The handshake limit covers the TCP connection and the key exchange; the host-key question
        // below is outside it, so a console that takes its time does not run the step out.
        auto conn = SshConnection::connect(settings, watch(), &no_common);
        if (!conn) {
            if (no_common) {
                refused = conn.error();
                continue;
            }
            return fail(conn.error());
        }
        out.connection = std::move(*conn);
        out.cipher = out.connection->negotiated_cipher();
        if (i != 0) out.notice = "Preferred cipher was unavailable; selected the first mutually supported cipher.";
        break;
    }
    if (!out.connection) return fail(*refused);

    // The host key is judged right after the key exchange and before anything is sent for authentication.
    HostKeyHandler handler{a.request.host,  a.request.port,
                           a.request.known_hosts_path, a.pinned,
                           a.request.ignore_host_key_verification, a.request.host_key_question,
                           a.accepted};
    auto presented = TRY(out.connection->server_host_key());
    if (is_set(cancel)) return fail(ErrorKind::interrupted, "SSH connection cancelled");
    if (!check_server_key(handler, presented)) {
        return fail(ErrorKind::permission_denied, "SSH host key was not verified");
    }
    if (is_set(cancel)) return fail(ErrorKind::interrupted, "SSH connection cancelled");

    if (const auto* pw = std::get_if<PasswordSecret>(&a.request.auth)) {
        TRY_V(out.connection->authenticate_password(pw->password.view(), watch()));
    } else {
        const auto& key = std::get<KeySecret>(a.request.auth);
        const std::string* phrase = key.passphrase ? &key.passphrase->view() : nullptr;
        TRY_V(out.connection->authenticate_key(key.key_path, phrase, watch()));
    }
    {
        std::lock_guard lock(a.accepted->mutex);
        if (!a.accepted->key) return fail(ErrorKind::permission_denied, "SSH host key was not verified");
        out.key = *a.accepted->key;
    }
    post_event(a.status, {.kind = Kind::authenticated});

    SshConnection& conn = *out.connection;
    auto arch_test = run_remote_command(
        conn, fmt::format("test \"$(uname -s)\" = Linux && test \"$(uname -m)\" = {}", shell_quote(a.architecture)),
        cancel);
    if (!arch_test) {
        if (is_connection_loss(arch_test.error().kind()) || arch_test.error().kind() == ErrorKind::interrupted) {
            return fail(arch_test.error());
        }
        return fail(ErrorKind::unsupported, "remote Linux architecture does not match the supplied helper binary");
    }
    const std::string dir = shell_quote(a.remote_dir);
    TRY_V(run_remote_command(conn, fmt::format("mkdir -m 700 -- {}", dir), cancel));
    post_event(a.status, {.kind = Kind::remote_directory_created});
    TRY_V(conn.upload(a.helper_path, a.remote_dir + "/helper", cancel));
    TRY_V(run_remote_command(conn, fmt::format("chmod 700 -- {}/helper", dir), cancel));
    post_event(a.status, {.kind = Kind::helper_installed});

    if (a.force_bulk) {
        if (!a.remote_disk) return fail(ErrorKind::invalid_input, "force-bulk requires a selected remote USB disk");
        const auto& c = a.remote_disk->connection;
        if (!c) return fail(ErrorKind::unsupported, "remote USB transport is unknown; refresh inventory");
        if (c->bus != protocol::ConnectionBus::usb) {
            return fail(ErrorKind::permission_denied,
                        "force-bulk is allowed only for positively identified remote USB disks");
        }
        if (!c->active_transport || *c->active_transport == protocol::UsbTransport::unknown) {
            return fail(ErrorKind::unsupported, "remote USB transport is not confirmed; force-bulk is unavailable");
        }
        if (*c->active_transport == protocol::UsbTransport::uas) {
            auto body = TRY(protocol::encode_json_payload(protocol::PrepareUsbTransportRequest{*a.remote_disk}));
            auto prepared = prepare_remote_usb_transport(conn, shell_quote(a.remote_dir + "/helper"),
                                                      std::string(body.begin(), body.end()),
                                                      a.request.sudo_password_question, a.request.host,
                                                      a.request.username, cancel);
            if (!prepared) {
                (void)run_remote_command(conn, fmt::format("rm -f -- {}/helper && rmdir -- {}", dir, dir), cancel);
                return fail(prepared.error());
            }
        }
    }

    out.helper = TRY(launch_helper(conn, a.remote_dir, HelperPrivilege::user, std::nullopt, a.architecture,
                                   HelperLaunch::first, cancel, a.status, &out.caps));
    post_event(a.status, {.kind = Kind::helper_ready});

    auto& channel = *out.helper;
    if (a.speed_test) {
        std::string body = fmt::format("{{\"duration_seconds\":{}}}", *a.speed_test);
        TRY_V(send_request_with_timeout(channel, HelperFrame{FrameKind::SpeedTest, 3, {body.begin(), body.end()}}, cancel));
        auto reply = TRY(receive_with_cancel(channel, cancel, a.status));
        if (reply.request_id != 3) return fail(ErrorKind::invalid_data, "invalid speed-test response id");
        if (reply.kind == FrameKind::Error) return fail(ErrorKind::unsupported, "remote helper does not support network speed testing");
        if (reply.kind != FrameKind::SpeedTestStart || !reply.payload.empty()) {
            return fail(ErrorKind::invalid_data, "invalid speed-test ready response");
        }
    } else if (a.remote_file) {
        auto payload = TRY(protocol::encode_helper_path(*a.remote_file));
        TRY_V(send_request_with_timeout(channel, HelperFrame{FrameKind::RemoteFileSize, 2, std::move(payload)}, cancel));
        auto reply = TRY(receive_with_cancel(channel, cancel, a.status));
        if (reply.request_id != 2 || reply.kind != FrameKind::RemoteFileSizeReply || reply.payload.size() != 8) {
            return fail(ErrorKind::other, "remote helper returned an invalid source stat response");
        }
        std::uint64_t size = 0;
        for (auto b : reply.payload) size = (size << 8) | b;
        out.file_size = size;
    } else {
        TRY_V(send_request_with_timeout(channel, HelperFrame{FrameKind::Inventory, 2, {}}, cancel));
        auto reply = TRY(receive_with_cancel(channel, cancel, a.status));
        auto payload = decode_helper_response(std::move(reply), FrameKind::InventoryReply, 2);
        if (!payload) {
            // Without a selected disk a helper that may not list the disks leaves the inventory empty.
            if (payload.error().kind() != ErrorKind::permission_denied || a.remote_disk) return fail(payload.error());
        } else {
            out.inventory = TRY(protocol::decode_remote_disk_inventory(*payload));
        }
        if (a.remote_disk) {
            out.selected = TRY(select_remote_disk(out.inventory, *a.remote_disk,
                                                  protocol::usb_transport_mode_from(a.force_bulk)));
            TRY_V(confirm_slow_usb(*out.selected, a.request.host, a.request.slow_usb_question));
            auto body = TRY(protocol::encode_json_payload(protocol::OpenDeviceRequest{*out.selected}));
            TRY_V(send_request_with_timeout(channel, HelperFrame{FrameKind::OpenDevice, 3, std::move(body)}, cancel));
            auto opened = TRY(decode_helper_response(TRY(receive_with_cancel(channel, cancel, a.status)),
                                                     FrameKind::DeviceOpenedReply, 3));
            out.opened = TRY(decode_device_opened(opened));
        }
    }
    return out;
}

}  // namespace

Result<void> check_transfer_options(const TransferOptions& o) {
    const bool pow2 = o.chunk_size >= (1u << 20) && o.chunk_size <= (16u << 20) && (o.chunk_size & (o.chunk_size - 1)) == 0;
    if (!pow2) return fail(ErrorKind::invalid_input, "chunk size must be 1, 2, 4, 8, or 16 MiB");
    bool level_ok = false;
    switch (o.compression) {
        case TransferCompression::automatic:
        case TransferCompression::zstd: level_ok = o.compression_level >= -7 && o.compression_level <= 22; break;
        case TransferCompression::none:
        case TransferCompression::lz4: level_ok = o.compression_level == 0; break;
        case TransferCompression::gzip: level_ok = o.compression_level >= 0 && o.compression_level <= 9; break;
    }
    if (!level_ok) return fail(ErrorKind::invalid_input, "compression level is out of range for selected codec");
    return {};
}

// The shared session from a finished set-up: its identity, the recovery state it keeps, and the connection.
SessionHandle SessionBuilder::build_ssh_session(SetupResult& done, const OpenTransportArgs& args,
                                                std::string remote_dir, std::shared_ptr<SessionRuntime> runtime,
                                                const CancelFlag& cancel, std::string identity, std::string arch) {
    const SshConnectRequest& req = *args.request;
    SshSession* raw = SessionBuilder::blank();
    raw->status_ = args.status;
    raw->remote_directory_ = remote_dir;
    raw->host_ = req.host;
    raw->port_ = req.port;
    raw->username_ = req.username;
    raw->auth_method_ = std::holds_alternative<PasswordSecret>(req.auth) ? "password" : "private_key";
    if (const auto* key = std::get_if<KeySecret>(&req.auth)) raw->key_path_ = key->key_path;
    raw->auth_digest_ = auth_identity_digest(req.auth);
    raw->known_hosts_path_ = req.known_hosts_path;
    raw->cipher_ = req.cipher;
    raw->bypass_ = req.ignore_host_key_verification;
    raw->known_hosts_digest_ = known_hosts_digest(req.known_hosts_path).value_or("");
    raw->helper_identity_ = identity;
    raw->architecture_ = arch;
    raw->runtime_ = runtime;
    raw->connection_ = std::shared_ptr<SshConnection>(std::move(done.connection));
    raw->sudo_question_ = req.sudo_password_question;
    raw->slow_usb_question_ = req.slow_usb_question;
    raw->cancel_ = cancel;
    if (args.recovery) {
        raw->recovery_ = args.recovery;
        raw->origin_ = args.recovery->owner;
    } else {
        auto state = std::make_shared<RecoveryState>();
        state->cancel = cancel;
        state->helper_path = args.helper_path;
        state->status = args.status;
        state->pinned = args.pinned ? args.pinned : std::optional<HostKeyRecord>(done.key);
        state->credentials = req;
        raw->recovery_owned_ = state;
        raw->recovery_ = state;
    }
    raw->health_.host_key_algorithm = done.key.algorithm;
    raw->health_.host_key_fingerprint = done.key.fingerprint;
    raw->health_.cipher = done.cipher;
    SessionHandle session = SessionBuilder::make(raw);
    if (raw->recovery_owned_) raw->recovery_owned_->owner = session;
    return session;
}

Result<SshTransport> open_ssh_transport(const OpenTransportArgs& args) {
    const SshConnectRequest& req = *args.request;
    const auto& o = args.options;
    TRY_V(check_transfer_options(o));
    if (args.remote_file && args.remote_disk) return fail(ErrorKind::invalid_input, "select at most one remote source");
    auto bad_text = [](const std::string& s, std::size_t max) {
        return s.empty() || s.size() > max || s.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos;
    };
    if (bad_text(req.host, 255)) return fail(ErrorKind::invalid_input, "SSH host is empty or exceeds its safe bound");
    if (bad_text(req.username, 256)) {
        return fail(ErrorKind::invalid_input, "SSH username is empty or exceeds its safe bound");
    }
    if (const auto* pw = std::get_if<PasswordSecret>(&req.auth)) {
        if (pw->password.view().size() > 16384) return fail(ErrorKind::invalid_input, "SSH password exceeds the 16 KiB limit");
    } else {
        const auto& key = std::get<KeySecret>(req.auth);
        if (key.key_path.size() > 4096 || (key.passphrase && key.passphrase->view().size() > 16384)) {
            return fail(ErrorKind::invalid_input, "SSH key path or passphrase exceeds its bound");
        }
    }
    if (req.port == 0) return fail(ErrorKind::invalid_input, "SSH port must be nonzero");
    if (args.remote_file) TRY_V(protocol::encode_helper_path(*args.remote_file));
    TRY_V(check_helper_file(args.helper_path));
    std::string arch = TRY(check_helper_elf(args.helper_path));
    std::string identity = TRY(read_helper_identity_file(args.helper_path));

    auto runtime = SessionRuntime::create();
    std::array<std::uint8_t, 16> random{};
    if (auto r = random_bytes(random); !r) return fail(ErrorKind::other, r.error().message());
    std::string remote_dir = "/tmp/korvu-ssh-" + hex_lower(random);

    CancelFlag cancel = args.cancel ? args.cancel : req.cancel;
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);

    auto setup = std::make_shared<SetupArgs>();
    setup->status = args.status;
    setup->request = req;
    setup->helper_path = args.helper_path;
    setup->architecture = arch;
    setup->pinned = args.pinned;
    setup->remote_file = args.remote_file;
    setup->remote_disk = args.remote_disk;
    setup->force_bulk = args.usb_prepared;
    setup->speed_test = args.speed_test;
    setup->attempts = cipher_attempts(args.cipher_override.value_or(req.cipher), local_aes_support());
    setup->remote_dir = remote_dir;
    setup->accepted = std::make_shared<AcceptedKeySlot>();
    setup->cancel = cancel;

    // The step holds the runtime: a cancelled caller stops waiting at once and the set-up ends by itself.
    auto result = runtime->run<std::shared_ptr<SetupResult>>(
        [setup, runtime]() -> Result<std::shared_ptr<SetupResult>> {
            auto r = establish_remote_session(*setup);
            if (!r) return fail(r.error());
            return std::make_shared<SetupResult>(std::move(*r));
        },
        cancel, "SSH connection cancelled");
    if (!result) return fail(result.error());
    std::shared_ptr<SetupResult> done = std::move(*result);

    SessionHandle session =
        SessionBuilder::build_ssh_session(*done, args, remote_dir, runtime, cancel, identity, arch);
    SshSession* raw = session.get();

    SshTransport t;
    t.session = session;
    t.origin = raw->recovery_owned_ ? session : raw->origin_.lock();
    if (!t.origin) t.origin = session;
    t.helper_channel = std::move(done->helper);
    t.capabilities = done->caps;
    session->start_health();
    t.negotiated_cipher = done->cipher.empty() ? std::nullopt : std::optional<std::string>(done->cipher);
    t.accepted_host_key = done->key;
    t.notice = done->notice;
    t.file_size = done->file_size;
    if (done->file_size) t.remote_file = args.remote_file;
    t.inventory = std::move(done->inventory);
    t.disk_record = done->selected;
    t.opened_disk = done->opened;
    t.next_request_id = args.speed_test || done->opened ? 4 : 3;
    t.options = o;
    t.resolved_compression = o.compression;
    t.force_bulk_ = args.usb_prepared;
    if (t.opened_disk || t.remote_file) {
        // A source transport keeps the operation lock for as long as its helper channel lives.
        t.operation_guard = TRY(session->lock_helper_channel());
    }
    t.usb_prepared = args.usb_prepared;
    t.speed_test = args.speed_test;
    t.cancel = cancel;
    t.created_at = Clock::now();
    return t;
}

Result<SshTransport> negotiate_cipher_and_start(OpenTransportArgs args) {
    const CancelFlag cancel = args.cancel ? args.cancel : args.request->cancel;
    auto cancelled = [&] { return is_set(cancel); };
    if (cancelled()) return fail(ErrorKind::interrupted, "SSH connection cancelled");
    std::uint8_t retries = 0;
    for (;;) {
        if (cancelled()) return fail(ErrorKind::interrupted, "SSH connection cancelled");
        post_event(args.status, {.kind = Kind::connecting});
        OpenTransportArgs attempt = args;
        attempt.cipher_override.reset();
        auto opened = open_ssh_transport(attempt);
        if (opened && args.request->cipher == SshCipherChoice::automatic && local_aes_support() &&
            !opened->capabilities.aes_hardware &&
            opened->negotiated_cipher.value_or("") != cipher_name(SshCipherChoice::cha_cha20_poly1305)) {
            HostKeyRecord pin = opened->accepted_host_key;
            { SshTransport drop = std::move(*opened); }
            attempt.cipher_override = SshCipherChoice::cha_cha20_poly1305;
            attempt.pinned = pin;
            opened = open_ssh_transport(attempt);
            if (opened) opened->notice = "Remote helper has no AES hardware; selected ChaCha20-Poly1305.";
        }
        if (opened) {
            if (retries > 0) post_event(args.status, {.kind = Kind::reconnected});
            return opened;
        }
        if (!is_connection_loss(opened.error().kind()) || retries >= 5) return opened;
        post_connection_problem(args.status, opened.error());
        ++retries;
        const auto until = Clock::now() + std::chrono::seconds(wait_retry_backoff(args.status, retries, 5));
        while (Clock::now() < until) {
            if (cancelled()) return fail(ErrorKind::interrupted, "SSH connection cancelled");
            std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, until - Clock::now()));
        }
        post_event(args.status, {.kind = Kind::reconnect_attempt, .attempt = retries, .attempts = 5});
    }
}

}  // namespace korvu::ssh
