#include <thread>

#include "ssh/helper_file.hpp"
#include "ssh/remote_source.hpp"

namespace korvu::ssh {
namespace {

using Kind = SshSessionEvent::Kind;

std::string_view kind_camel(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::not_found: return "NotFound";
        case ErrorKind::permission_denied: return "PermissionDenied";
        case ErrorKind::invalid_input: return "InvalidInput";
        case ErrorKind::invalid_data: return "InvalidData";
        case ErrorKind::unsupported: return "Unsupported";
        case ErrorKind::interrupted: return "Interrupted";
        case ErrorKind::timed_out: return "TimedOut";
        case ErrorKind::connection_refused: return "ConnectionRefused";
        case ErrorKind::connection_reset: return "ConnectionReset";
        case ErrorKind::connection_aborted: return "ConnectionAborted";
        case ErrorKind::pipe_broken: return "BrokenPipe";
        case ErrorKind::unexpected_eof: return "UnexpectedEof";
        case ErrorKind::would_block: return "WouldBlock";
        case ErrorKind::resource_busy: return "ResourceBusy";
        case ErrorKind::write_zero: return "WriteZero";
        case ErrorKind::already_exists: return "AlreadyExists";
        case ErrorKind::not_connected: return "NotConnected";
        case ErrorKind::not_a_directory: return "NotADirectory";
        case ErrorKind::other: return "Other";
    }
    return "Other";
}

// The first `max` code points of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t max) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == max) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

// Marks the lock poisoned unless the holder leaves normally.
struct PoisonGuard {
    RecoveryState& state;
    bool done = false;
    ~PoisonGuard() {
        if (!done) state.poisoned = true;
    }
};

struct RecoveringFlag {
    std::atomic<bool>& flag;
    explicit RecoveringFlag(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~RecoveringFlag() { flag.store(false); }
};

}  // namespace

RecoveryState::~RecoveryState() { release_session_owner(*this); }

void release_session_owner(RecoveryState& state) {
    SessionHandle replacement;
    {
        std::lock_guard lock(state.slot_mutex);
        replacement = std::move(state.replacement);
    }
    replacement.reset();
    std::lock_guard lock(state.credentials_mutex);
    // The request's secrets overwrite themselves with zeros as they are dropped.
    state.credentials.reset();
}

void post_connection_problem(const StatusChannel& status, const Error& error) {
    const std::string os = error.os_code() ? fmt::format("Some({})", *error.os_code()) : std::string("None");
    std::string text = fmt::format("{} (kind {}, OS code {})", error.message(), kind_camel(error.kind()), os);
    post_event(status, {.kind = Kind::connection_problem, .text = first_chars(text, 4096)});
}

Result<void> check_session_cancelled(const SessionHandle& session, const CancelFlag& stop) {
    if (is_set(session->cancel_flag()) || is_set(stop)) return fail(ErrorKind::interrupted, "SSH operation cancelled");
    return {};
}

Result<SessionHandle> recover_ssh_connection(const SessionHandle& session, const CancelFlag& stop) {
    auto state = session->recovery();
    if (!state) return fail(ErrorKind::interrupted, "SSH session was closed");
    auto cancelled = [&] { return is_set(state->cancel) || is_set(session->cancel_flag()) || is_set(stop); };
    auto cancel_error = [] { return fail(ErrorKind::interrupted, "SSH operation cancelled"); };

    std::unique_lock lock(state->lock, std::defer_lock);
    for (;;) {
        if (cancelled()) return cancel_error();
        if (lock.try_lock()) break;
        std::this_thread::sleep_for(kSlice);
    }
    if (state->poisoned) return fail(ErrorKind::other, "SSH recovery lock poisoned");
    PoisonGuard poison{*state};

    SessionHandle in_force = current_session(session);
    if (in_force != session && in_force->is_connected()) {
        poison.done = true;
        return in_force;
    }
    RecoveringFlag recovering(state->recovering);
    auto finish = [&](auto result) {
        poison.done = true;
        return result;
    };

    auto digest = read_helper_identity_file(state->helper_path);
    if (!digest) return finish(Result<SessionHandle>(fail(digest.error())));
    if (*digest != session->helper_identity()) {
        return finish(Result<SessionHandle>(fail(ErrorKind::invalid_data, "SSH helper changed before reconnect")));
    }
    (void)in_force->close("SSH connection recovery");
    const std::string old_dir = shell_quote(in_force->remote_directory());
    const StatusChannel& status = state->status;

    std::optional<Error> last;
    for (std::uint8_t n = 1; n <= 5; ++n) {
        if (cancelled()) return finish(Result<SessionHandle>(cancel_error()));
        const auto until = Clock::now() + std::chrono::seconds(wait_retry_backoff(status, n, 5));
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, until - Clock::now()));
            if (cancelled()) return finish(Result<SessionHandle>(cancel_error()));
        }
        post_event(status, {.kind = Kind::reconnect_attempt, .attempt = n, .attempts = 5});
        std::optional<SshConnectRequest> request;
        {
            std::lock_guard guard(state->credentials_mutex);
            request = state->credentials;
        }
        if (!request) return finish(Result<SessionHandle>(fail(ErrorKind::interrupted, "SSH session was closed")));

        OpenTransportArgs args;
        args.request = &*request;
        args.helper_path = state->helper_path;
        args.options = TransferOptions{TransferCompression::lz4, 0, 4u << 20, true};
        args.pinned = state->pinned;
        args.cancel = state->cancel;
        args.status = status;
        args.recovery = state;
        auto opened = open_ssh_transport(args);
        if (!opened) {
            if (!is_connection_loss(opened.error().kind())) return finish(Result<SessionHandle>(fail(opened.error())));
            post_connection_problem(status, opened.error());
            last = opened.error();
            continue;
        }
        SessionHandle fresh = opened->session;
        { SshTransport drop = std::move(*opened); }
        if (cancelled()) return finish(Result<SessionHandle>(cancel_error()));

        const CancelFlag cancel = state->cancel;
        auto cleanup = fresh->with_connection([&](SshConnection& conn) {
            return run_remote_command(
                conn, fmt::format("rm -f -- {}/helper && (test ! -d {} || rmdir -- {})", old_dir, old_dir, old_dir),
                cancel);
        });
        if (cleanup) {
            if (auto c = check_session_cancelled(fresh, stop); !c) return finish(Result<SessionHandle>(fail(c.error())));
            {
                std::lock_guard guard(state->slot_mutex);
                state->replacement = fresh;
            }
            post_event(status, {.kind = Kind::reconnected});
            return finish(Result<SessionHandle>(fresh));
        }
        post_connection_problem(status, cleanup.error());
        if (!is_connection_loss(cleanup.error().kind())) return finish(Result<SessionHandle>(fail(cleanup.error())));
        (void)fresh->close("SSH recovery cleanup failed");
        last = cleanup.error();
    }
    return finish(Result<SessionHandle>(fail(*last)));
}

}  // namespace korvu::ssh
