#include "ssh/connection.hpp"

#include <fcntl.h>  // the open flags that the SFTP client takes

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/utf.hpp"
#include "platform/file.hpp"

namespace korvu::ssh {
namespace fs = std::filesystem;

namespace {

constexpr const char* kKeyExchange =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256,ext-info-c,ext-info-s,"
    "kex-strict-c-v00@openssh.com,kex-strict-s-v00@openssh.com";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr std::size_t kOutputCap = 8192;
constexpr std::size_t kUploadChunk = 65536;
// One read never asks for more than a whole frame.
constexpr std::size_t kMaxReadSlice = 17u << 20;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Waits briefly between polls of a non-blocking call that reported "again".
void pause_slice() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // namespace

Error flatten_io_error(const Error& error) {
    if (error.os_code()) return error;
    return Error(error.kind(), error.message());
}

Error ssh_error_to_io(std::string_view message, int os_code) {
    std::string text(message.empty() ? std::string_view("SSH client failure") : message);
    ErrorKind kind = ErrorKind::other;
    if (contains(text, "refused")) kind = ErrorKind::connection_refused;
    else if (contains(text, "reset by peer")) kind = ErrorKind::connection_reset;
    else if (contains(text, "Broken pipe")) kind = ErrorKind::pipe_broken;
    else if (contains(text, "aborted")) kind = ErrorKind::connection_aborted;
    else if (contains(text, "imeout") || contains(text, "timed out")) kind = ErrorKind::timed_out;
    else if (contains(text, "disconnected") || contains(text, "closed") || contains(text, "Received EOF") ||
             contains(text, "Socket error") || contains(text, "channel")) {
        kind = ErrorKind::connection_reset;
    }
    Error e(kind, std::move(text));
    if (os_code != 0) e.with_os_code(os_code);
    return e;
}

Error sftp_error_to_io(std::string_view message) { return Error(ErrorKind::other, std::string(message)); }

std::string host_key_fingerprint(std::span<const std::uint8_t, 32> digest) {
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "SHA256:";
    std::size_t i = 0;
    for (; i + 3 <= digest.size(); i += 3) {
        unsigned v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // 32 = 30 + 2: two bytes left, three digits and no padding.
    unsigned v = (digest[i] << 16) | (digest[i + 1] << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    return out;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

// ---------------------------------------------------------------------------------------------- channel

// The library session, shared by the connection and its channels: it is freed after the last of them.
// Disconnecting frees the library's channels, so every live channel is released first and forgotten.
struct SessionCore {
    ssh_session session = nullptr;
    std::set<SshChannel::Impl*> channels;
    ~SessionCore();
    void release_channels();
};

struct SshChannel::Impl {
    std::shared_ptr<SessionCore> core;
    ssh_session session = nullptr;
    ssh_channel channel = nullptr;
    bool eof = false;
    std::optional<int> exit_status;

    ~Impl() { release(); }
    void release() {
        if (!channel) return;
        core->channels.erase(this);
        ssh_channel_free(channel);
        channel = nullptr;
    }
};

SessionCore::~SessionCore() {
    release_channels();
    if (session) ssh_free(session);
}

void SessionCore::release_channels() {
    auto live = std::move(channels);
    channels.clear();
    for (SshChannel::Impl* c : live) {
        if (c->channel) ssh_channel_free(c->channel);
        c->channel = nullptr;
    }
}

SshChannel::SshChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshChannel::~SshChannel() = default;

Result<std::size_t> SshChannel::read_slice(std::span<std::uint8_t> out, ChannelStream stream) {
    if (!impl_->channel) return fail(ErrorKind::connection_reset, "SSH channel is closed");
    const int is_stderr = stream == ChannelStream::errors ? 1 : 0;
    int avail = ssh_channel_poll(impl_->channel, is_stderr);
    if (avail == 0) avail = ssh_channel_poll_timeout(impl_->channel, static_cast<int>(kSlice.count()), is_stderr);
    if (avail == SSH_ERROR) return fail(ssh_error_to_io(ssh_get_error(impl_->session)));
    if (avail == SSH_EOF) {
        impl_->eof = true;
        return std::size_t{0};
    }
    if (avail <= 0 || out.empty()) return std::size_t{0};
    // Bytes are waiting, so the read returns at once with what is there, up to `out`. Asking for all of `out`
    // lets the library open the channel window that far, so the server keeps sending while a large frame is
    // taken in instead of waiting on window adjustments every 1.2 MB.
    const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), kMaxReadSlice));
    int n = ssh_channel_read(impl_->channel, out.data(), want, is_stderr);
    if (n == SSH_ERROR) return fail(ssh_error_to_io(ssh_get_error(impl_->session)));
    if (n == 0 && ssh_channel_is_eof(impl_->channel)) impl_->eof = true;
    return static_cast<std::size_t>(std::max(n, 0));
}

bool SshChannel::eof() const { return impl_->eof; }

Result<std::string> SshChannel::collect_until_eof(std::size_t cap, const StepWatch& watch) {
    std::string output;
    std::array<std::uint8_t, 4096> buf{};
    auto take = [&](std::size_t n) {
        std::size_t room = cap - std::min(cap, output.size());
        output.append(reinterpret_cast<const char*>(buf.data()), std::min(room, n));
    };
    while (!eof()) {
        if (auto stop = watch.check()) return fail(*stop);
        for (ChannelStream stream : {ChannelStream::errors, ChannelStream::output}) take(TRY(read_slice(buf, stream)));
    }
    // The end may have been seen while the other stream still held data.
    for (ChannelStream stream : {ChannelStream::errors, ChannelStream::output}) {
        for (;;) {
            auto n = TRY(read_slice(buf, stream));
            if (n == 0) break;
            take(n);
        }
    }
    return output;
}

Result<void> SshChannel::write_all(std::span<const std::uint8_t> bytes, const StepWatch& watch) {
    if (!impl_->channel) return fail(ErrorKind::connection_reset, "SSH channel is closed");
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (auto stop = watch.check()) return fail(*stop);
        // Writes of at most 32 KiB keep each blocking wait for window space short.
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - done, 32768));
        int n = ssh_channel_write(impl_->channel, bytes.data() + done, piece);
        if (n == SSH_ERROR) return fail(ssh_error_to_io(ssh_get_error(impl_->session)));
        if (n == 0) {
            pause_slice();
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> SshChannel::send_eof() {
    if (!impl_->channel) return fail(ErrorKind::connection_reset, "SSH channel is closed");
    if (ssh_channel_send_eof(impl_->channel) == SSH_ERROR) return fail(ssh_error_to_io(ssh_get_error(impl_->session)));
    return {};
}

std::optional<int> SshChannel::exit_status() {
    if (impl_->exit_status) return impl_->exit_status;
    if (!impl_->channel) return std::nullopt;
    int status = ssh_channel_get_exit_status(impl_->channel);
    if (status >= 0) impl_->exit_status = status;
    return impl_->exit_status;
}

void SshChannel::close() {
    if (impl_->channel) {
        ssh_channel_close(impl_->channel);
        impl_->release();
    }
}

// ------------------------------------------------------------------------------------------- connection

struct SshConnection::Impl {
    std::shared_ptr<SessionCore> core = std::make_shared<SessionCore>();
    ssh_session session = nullptr;
    bool ended = false;

    Error error() const { return ssh_error_to_io(session ? ssh_get_error(session) : "SSH session is gone"); }

    // Repeats a non-blocking call while it reports "again", within the watch.
    template <class Call>
    Result<int> nonblocking(Call call, int again, const StepWatch& watch) {
        ssh_set_blocking(session, 0);
        int rc;
        for (;;) {
            rc = call();
            if (rc != again) break;
            if (auto stop = watch.check()) {
                ssh_set_blocking(session, 1);
                return fail(*stop);
            }
            pause_slice();
        }
        ssh_set_blocking(session, 1);
        return rc;
    }
};

SshConnection::SshConnection() : impl_(std::make_unique<Impl>()) {}
SshConnection::~SshConnection() = default;

Result<std::unique_ptr<SshConnection>> SshConnection::connect(const ConnectSettings& settings, const StepWatch& watch,
                                                              bool* no_common_cipher) {
    std::unique_ptr<SshConnection> conn(new SshConnection());
    ssh_session s = ssh_new();
    if (!s) return fail(ErrorKind::other, "could not create an SSH session");
    conn->impl_->session = s;
    conn->impl_->core->session = s;
    bool no_config = false;
    unsigned int port = settings.port;
    int nodelay = 1;
    long timeout = static_cast<long>(kStepLimit.count());
    std::uint64_t rekey_bytes = 1ull << 30;
    // libssh takes this limit in seconds; the same number in milliseconds overflows there into a rekey
    // after nearly every packet, which held a bulk read to a sixth of the link.
    std::uint32_t rekey_seconds = 3600u;
    const std::string cipher = settings.cipher;
    if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_HOST, settings.host.c_str()) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_PORT, &port) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_USER, settings.username.c_str()) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, cipher.c_str()) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, cipher.c_str()) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeys) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, kMacs) < 0 || ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, kMacs) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "no") < 0 ||
        ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay) < 0 || ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) < 0) {
        return fail(conn->impl_->error());
    }
    auto rc = conn->impl_->nonblocking([&] { return ssh_connect(s); }, SSH_AGAIN, watch);
    if (!rc) return fail(rc.error());
    if (*rc != SSH_OK) {
        std::string text = ssh_get_error(s);
        if (no_common_cipher) *no_common_cipher = contains(text, "no match for method encryption");
        return fail(ssh_error_to_io(text));
    }
    // The library has no keep-alive interval of its own: TCP keep-alive notices a dead peer.
    if (socket_t fd = ssh_get_fd(s); fd != SSH_INVALID_SOCKET) {
        asio::io_context ctx;
        asio::ip::tcp::socket sock(ctx);
        std::error_code ec;
        sock.assign(asio::ip::tcp::v4(), fd, ec);
        if (!ec) {
            sock.set_option(asio::socket_base::keep_alive(true), ec);
            sock.release(ec);
        }
    }
    return conn;
}

Result<HostKeyRecord> SshConnection::server_host_key() {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(impl_->session, &key) != SSH_OK || !key) return fail(impl_->error());
    unsigned char* hash = nullptr;
    size_t len = 0;
    int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
    HostKeyRecord record;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    record.algorithm = type ? type : "unknown";
    ssh_key_free(key);
    if (rc != 0 || len != 32) {
        if (hash) ssh_clean_pubkey_hash(&hash);
        return fail(ErrorKind::other, "could not hash the server's host key");
    }
    std::array<std::uint8_t, 32> digest{};
    std::copy(hash, hash + 32, digest.begin());
    ssh_clean_pubkey_hash(&hash);
    record.fingerprint = host_key_fingerprint(digest);
    return record;
}

std::string SshConnection::negotiated_cipher() {
    const char* name = ssh_get_cipher_out(impl_->session);
    return name ? name : "";
}

Result<void> SshConnection::authenticate_password(std::string_view password, const StepWatch& watch) {
    std::string pw(password);
    auto rc = impl_->nonblocking([&] { return ssh_userauth_password(impl_->session, nullptr, pw.c_str()); },
                                 SSH_AUTH_AGAIN, watch);
    std::fill(pw.begin(), pw.end(), '\0');
    if (!rc) return fail(rc.error());
    if (*rc == SSH_AUTH_SUCCESS) return {};
    if (*rc == SSH_AUTH_ERROR) return fail(impl_->error());
    return fail(ErrorKind::permission_denied, "SSH password authentication failed");
}

Result<void> SshConnection::authenticate_key(const fs::path& key_path, const std::string* passphrase,
                                             const StepWatch& watch) {
    ssh_key key = nullptr;
    // The library takes a narrow name: the UTF-8 one (on POSIX the native bytes).
    const std::string key_name = path_to_utf8(key_path);
    int rc = ssh_pki_import_privkey_file(key_name.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr,
                                         nullptr, &key);
    if (rc != SSH_OK || !key) {
        return failf(ErrorKind::other, "could not load the private key {} (missing, unreadable or wrong pass phrase)",
                     key_name);
    }
    // The library picks the RSA signature hash from the server's announced signature algorithms.
    auto auth = impl_->nonblocking([&] { return ssh_userauth_publickey(impl_->session, nullptr, key); },
                                   SSH_AUTH_AGAIN, watch);
    ssh_key_free(key);
    if (!auth) return fail(auth.error());
    if (*auth == SSH_AUTH_SUCCESS) return {};
    if (*auth == SSH_AUTH_ERROR) return fail(impl_->error());
    return fail(ErrorKind::permission_denied, "SSH public-key authentication failed");
}

Result<std::unique_ptr<SshChannel>> SshConnection::open_session_channel(const StepWatch& watch) {
    ssh_channel c = ssh_channel_new(impl_->session);
    if (!c) return fail(impl_->error());
    auto impl = std::make_unique<SshChannel::Impl>();
    impl->core = impl_->core;
    impl->session = impl_->session;
    impl->channel = c;
    impl_->core->channels.insert(impl.get());
    auto rc = impl_->nonblocking([&] { return ssh_channel_open_session(c); }, SSH_AGAIN, watch);
    if (!rc) return fail(rc.error());
    if (*rc != SSH_OK) return fail(impl_->error());
    return std::unique_ptr<SshChannel>(new SshChannel(std::move(impl)));
}

Result<void> SshConnection::exec(SshChannel& channel, std::string_view command, const StepWatch& watch) {
    std::string text(command);
    auto rc = impl_->nonblocking([&] { return ssh_channel_request_exec(channel.impl_->channel, text.c_str()); },
                                 SSH_AGAIN, watch);
    if (!rc) return fail(rc.error());
    if (*rc != SSH_OK) return fail(impl_->error());
    return {};
}

Result<CommandResult> SshConnection::run_collect(std::string_view command, const CancelFlag& cancel,
                                                 Clock::duration step_limit,
                                                 std::optional<Clock::time_point> overall) {
    auto watch_for = [&] {
        StepWatch w = StepWatch::limit(step_limit, cancel);
        if (overall && (!w.deadline || *overall < *w.deadline)) w.deadline = *overall;
        return w;
    };
    auto channel = TRY(open_session_channel(watch_for()));
    TRY_V(exec(*channel, command, watch_for()));
    CommandResult result;
    result.output = TRY(channel->collect_until_eof(kOutputCap, watch_for()));
    result.exit_status = channel->exit_status();
    channel->close();
    return result;
}

Result<void> SshConnection::upload(const fs::path& local, const std::string& remote_path, const CancelFlag& cancel) {
    auto channel = TRY(open_session_channel(StepWatch::limit(kStepLimit, cancel)));
    auto rc = impl_->nonblocking([&] { return ssh_channel_request_sftp(channel->impl_->channel); }, SSH_AGAIN,
                                 StepWatch::limit(kStepLimit, cancel));
    if (!rc) return fail(rc.error());
    if (*rc != SSH_OK) return fail(ErrorKind::other, ssh_get_error(impl_->session));
    // The SFTP session takes the channel over and frees it with itself.
    ssh_channel raw = channel->impl_->channel;
    impl_->core->channels.erase(channel->impl_.get());
    channel->impl_->channel = nullptr;
    sftp_session sftp = sftp_new_channel(impl_->session, raw);
    if (!sftp) {
        ssh_channel_free(raw);
        return fail(ErrorKind::other, ssh_get_error(impl_->session));
    }
    struct SftpGuard {
        sftp_session s;
        sftp_file f = nullptr;
        ~SftpGuard() {
            if (f) sftp_close(f);
            sftp_free(s);
        }
    } guard{sftp};
    auto sftp_fail = [&] { return fail(sftp_error_to_io(ssh_get_error(impl_->session))); };
    if (sftp_init(sftp) != SSH_OK) return sftp_fail();
    guard.f = sftp_open(sftp, remote_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!guard.f) return sftp_fail();
    auto file = TRY(platform::File::open_existing_regular(local));
    std::vector<std::uint8_t> buf(kUploadChunk);
    for (;;) {
        if (is_set(cancel)) return fail(ErrorKind::interrupted, "SSH connection cancelled");
        auto n = TRY(file.read(buf));
        if (n == 0) break;
        // One request per 64 KiB: a single write of 256 KiB ends the SFTP channel in this client.
        if (sftp_write(guard.f, buf.data(), n) != static_cast<ssize_t>(n)) return sftp_fail();
    }
    if (sftp_fsync(guard.f) != 0) return sftp_fail();
    int closed = sftp_close(guard.f);
    guard.f = nullptr;
    if (closed != SSH_OK) return sftp_fail();
    return {};
}

Result<void> SshConnection::disconnect(std::string_view) {
    if (!impl_->session) return {};
    impl_->core->release_channels();
    // The library sends "by application" with its own description; it offers no way to pass ours.
    ssh_disconnect(impl_->session);
    impl_->ended = true;
    return {};
}

bool SshConnection::poll_alive() {
    if (impl_->ended || !impl_->session) return false;
    if (!impl_->core->channels.empty()) {
        ssh_channel c = (*impl_->core->channels.begin())->channel;
        if (c && ssh_channel_poll(c, 0) == SSH_ERROR) impl_->ended = true;
    } else if (ssh_send_ignore(impl_->session, "") == SSH_ERROR) {
        impl_->ended = true;
    }
    const int status = ssh_get_status(impl_->session);
    if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(impl_->session)) impl_->ended = true;
    return !impl_->ended;
}

bool SshConnection::alive() const { return !impl_->ended; }

Error SshConnection::last_error() const { return impl_->error(); }

std::string lossy_utf8_text(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<std::uint8_t>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

Result<void> run_remote_command(SshConnection& conn, std::string_view command, const CancelFlag& cancel) {
    auto r = TRY(conn.run_collect(command, cancel));
    if (r.exit_status && *r.exit_status == 0) return {};
    std::string status = r.exit_status ? fmt::format("Some({})", *r.exit_status) : "None";
    return failf(ErrorKind::other, "remote command failed (status {}); diagnostics: {}", status,
                 lossy_utf8_text(r.output));
}



}  // namespace korvu::ssh
