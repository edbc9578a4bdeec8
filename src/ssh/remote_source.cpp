#include "ssh/remote_source.hpp"

#include "core/ascii.hpp"

namespace korvu::ssh {
namespace {

using Kind = SshSessionEvent::Kind;

TransferOptions inventory_options() {
    return TransferOptions{TransferCompression::lz4, 0, 4u << 20, true};
}

bool sudo_refused(const Error& e) {
    const std::string t = ascii_lower(e.message());
    return t.find("sudo: a password is required") != std::string::npos ||
           t.find("sudo: 1 incorrect password attempt") != std::string::npos ||
           t.find("sorry, try again") != std::string::npos;
}

// Connected, the operation lock within 5 s (cancellable), `OperationStarted`. `lock_busy` tells a lock that
// stayed taken from a lost connection.
Result<HelperChannelGuard> operation_frame(const SessionHandle& s, const CancelFlag& stop, bool& lock_busy) {
    if (!s->is_connected()) return fail(ErrorKind::not_connected, "SSH session is disconnected");
    auto guard = s->lock_helper_channel(stop);
    if (!guard) {
        lock_busy = guard.error().kind() == ErrorKind::timed_out;
        return fail(guard.error());
    }
    post_event(s->status(), {.kind = Kind::operation_started});
    return guard;
}

bool cancelled(const SessionHandle& s, const CancelFlag& stop) { return is_set(s->cancel_flag()) || is_set(stop); }

// Runs `attempt` on the session in force; a connection loss is recovered and the attempt repeated. An
// operation lock still held by another transport after 5 s is no connection loss: recovering would close
// the session under that transport, so the time-out is returned as it is.
template <class T, class F>
Result<T> with_recovery(const SessionHandle& session, const CancelFlag& stop, F&& attempt) {
    SessionHandle s = current_session(session);
    for (;;) {
        if (cancelled(s, stop)) return fail(ErrorKind::interrupted, "SSH operation cancelled");
        bool lock_busy = false;
        auto r = attempt(s, lock_busy);
        if (r) return r;
        if (lock_busy || !is_connection_loss(r.error().kind())) return r;
        post_connection_problem(s->status(), r.error());
        s = TRY(recover_ssh_connection(s, stop));
    }
}

}  // namespace

SessionHandle current_session(const SessionHandle& session) {
    if (!session) return session;
    if (auto state = session->recovery()) {
        std::lock_guard lock(state->slot_mutex);
        if (state->replacement) return state->replacement;
    }
    return session;
}

Result<protocol::RemoteDisk> select_remote_disk(const std::vector<protocol::RemoteDisk>& inventory,
                                                const protocol::RemoteDisk& target, protocol::UsbTransportMode mode) {
    const bool bulk_only = mode == protocol::UsbTransportMode::force_bulk;
    const protocol::RemoteDisk* match = nullptr;
    for (const auto& d : inventory) {
        if (!same_remote_disk_identity(d, target)) continue;
        if (match) {
            return fail(ErrorKind::invalid_data, "remote disk hardware identity is ambiguous after inventory refresh");
        }
        match = &d;
    }
    if (!match) {
        return fail(ErrorKind::invalid_data, "remote disk hardware identity changed since inventory; refresh inventory");
    }
    if (bulk_only && (!match->connection || match->connection->active_transport != protocol::UsbTransport::bulk_only)) {
        return fail(ErrorKind::permission_denied,
                    "remote USB disk did not return as the same uniquely identified Bulk-Only device");
    }
    return *match;
}

Result<void> confirm_slow_usb(const protocol::RemoteDisk& disk, const std::string& host,
                              const std::shared_ptr<SlowUsbQuestionFn>& question) {
    const auto& c = disk.connection;
    if (!c || c->bus != protocol::ConnectionBus::usb || !c->usb_speed_kbps || *c->usb_speed_kbps > 480'000) return {};
    if (!question || !*question) {
        return fail(ErrorKind::permission_denied, "USB 2.0-or-slower source requires explicit confirmation");
    }
    SlowUsbQuestion q{host, disk.serial, disk.model, *c->usb_speed_kbps, SlowUsbRole::remote_source,
                      c->active_transport};
    if (!(*question)(q)) return fail(ErrorKind::permission_denied, "USB 2.0-or-slower source was not confirmed");
    return {};
}

Result<protocol::DeviceOpened> decode_device_opened(std::span<const std::uint8_t> payload) {
    auto opened = TRY(protocol::decode_json_payload<protocol::DeviceOpened>(payload));
    const auto s = opened.logical_sector_bytes;
    if (opened.size_bytes == 0 || s == 0 || (s & (s - 1)) != 0) {
        return fail(ErrorKind::invalid_data, "remote helper returned invalid device geometry");
    }
    return opened;
}

namespace {

struct SourcedPassword {
    SecretText password;
    bool from_slot = false;  // remembered or supplied, not typed at the question just now
};

Result<SourcedPassword> sourced_sudo_password(const SessionHandle& session) {
    if (!session->is_connected()) return fail(ErrorKind::not_connected, "SSH session is disconnected");
    post_event(session->status(), {.kind = Kind::sudo_password_needed});
    if (auto remembered = session->remembered_sudo_password()) return SourcedPassword{std::move(*remembered), true};
    if (auto supplied = session->take_supplied_sudo_password()) return SourcedPassword{std::move(*supplied), true};
    const auto& question = session->sudo_password_question();
    if (question && *question) {
        auto answer = ask_sudo_password(*question, session->host(), session->username());
        if (!answer) {
            post_event(session->status(), {.kind = Kind::sudo_authentication_failed});
            return fail(answer.error());
        }
        return SourcedPassword{std::move(*answer), false};
    }
    post_event(session->status(), {.kind = Kind::sudo_authentication_failed});
    return fail(ErrorKind::permission_denied, "remote sudo password is required");
}

}  // namespace

Result<SecretText> session_sudo_password(const SessionHandle& session) {
    auto sourced = TRY(sourced_sudo_password(session));
    return std::move(sourced.password);
}

Result<SshTransport> prepare_remote_source(const SessionHandle& session, PrepareSourceArgs args) {
    // A password handed in by the caller was not taken from the session's slots.
    bool from_slot = false;
    for (;;) {
        if (!session->is_connected()) return fail(ErrorKind::not_connected, "SSH session is disconnected");
        TRY_V(check_transfer_options(args.options));
        HelperCapabilities caps;
        auto started = session->start_helper(args.use_sudo ? HelperPrivilege::sudo : HelperPrivilege::user,
                                              args.sudo_password, &caps);
        if (!started) {
            const Error& e = started.error();
            if (args.use_sudo && !args.sudo_password && sudo_asks_for_password(e.message())) {
                auto sourced = TRY(sourced_sudo_password(session));
                args.sudo_password = std::move(sourced.password);
                from_slot = sourced.from_slot;
                continue;
            }
            if (args.use_sudo && args.sudo_password && sudo_refused(e)) {
                args.sudo_password.reset();
                session->forget_remembered_sudo_password();
                // A stored password may be out of date: the user is asked. A password the user just typed
                // is not asked for again.
                const auto& question = session->sudo_password_question();
                if (from_slot && question && *question) {
                    args.sudo_password = TRY(ask_sudo_password(*question, session->host(), session->username()));
                    from_slot = false;
                    continue;
                }
                post_event(session->status(), {.kind = Kind::sudo_authentication_failed});
                return fail(ErrorKind::permission_denied, "remote sudo authentication failed");
            }
            return fail(e);
        }
        if (args.sudo_password) {
            session->remember_sudo_password(*args.sudo_password);
            args.sudo_password.reset();
            post_event(session->status(), {.kind = Kind::sudo_accepted});
        }
        if (!session->is_connected()) return fail(ErrorKind::not_connected, "SSH session is disconnected");

        SshTransport t;
        t.session = session;
        t.origin = session->owns_recovery() ? session : session->origin();
        if (!t.origin) t.origin = session;
        t.helper_channel = std::move(*started);
        t.capabilities = caps;
        const auto health = session->health_snapshot();
        t.accepted_host_key = HostKeyRecord{health.host_key_algorithm, health.host_key_fingerprint};
        if (!health.cipher.empty()) t.negotiated_cipher = health.cipher;
        t.next_request_id = 2;
        t.options = args.options;
        t.resolved_compression = args.options.compression;
        t.usb_prepared = args.usb_prepared;
        t.force_bulk_ = args.usb_prepared;
        t.cancel = args.stop ? args.stop : std::make_shared<std::atomic<bool>>(false);
        t.created_at = Clock::now();
        if (args.speed_test || !args.target) return t;

        auto reply = TRY(exchange_helper_request(t, HelperFrame{FrameKind::Inventory, t.next_request_id++, {}}));
        t.inventory = TRY(protocol::decode_remote_disk_inventory(reply.payload));
        auto match =
            TRY(select_remote_disk(t.inventory, *args.target, protocol::usb_transport_mode_from(args.usb_prepared)));
        TRY_V(confirm_slow_usb(match, session->host(), session->slow_usb_question()));
        auto body = TRY(protocol::encode_json_payload(protocol::OpenDeviceRequest{match}));
        auto opened = TRY(exchange_helper_request(t, HelperFrame{FrameKind::OpenDevice, t.next_request_id++, std::move(body)}));
        t.opened_disk = TRY(decode_device_opened(opened.payload));
        t.disk_record = match;
        return t;
    }
}

Result<std::vector<protocol::RemoteDisk>> list_remote_disks(const SessionHandle& session, const CancelFlag& stop) {
    return with_recovery<std::vector<protocol::RemoteDisk>>(
        session, stop, [&](const SessionHandle& s, bool& lock_busy) -> Result<std::vector<protocol::RemoteDisk>> {
            auto guard = TRY(operation_frame(s, stop, lock_busy));
            PrepareSourceArgs args;
            args.options = inventory_options();
            args.stop = stop;
            auto t = TRY(prepare_remote_source(s, args));
            auto reply = exchange_helper_request(t, HelperFrame{FrameKind::Inventory, t.next_request_id++, {}});
            if (!reply && is_helper_permission_denied(reply.error())) {
                post_event(s->status(), {.kind = Kind::retrying_with_sudo});
                { SshTransport drop = std::move(t); }
                args.use_sudo = true;
                t = TRY(prepare_remote_source(s, args));
                reply = exchange_helper_request(t, HelperFrame{FrameKind::Inventory, t.next_request_id++, {}});
            }
            if (!reply) return fail(reply.error());
            auto disks = TRY(protocol::decode_remote_disk_inventory(reply->payload));
            post_event(s->status(), {.kind = Kind::operation_succeeded});
            return disks;
        });
}

Result<SshTransport> open_remote_disk(const SessionHandle& session, const protocol::RemoteDisk& target,
                                      const TransferOptions& options, protocol::UsbTransportMode mode,
                                      const CancelFlag& stop) {
    const bool force_bulk = mode == protocol::UsbTransportMode::force_bulk;
    return with_recovery<SshTransport>(session, stop, [&](const SessionHandle& s, bool& lock_busy) -> Result<SshTransport> {
        auto guard = TRY(operation_frame(s, stop, lock_busy));
        const auto& c = target.connection;
        if (force_bulk && c && c->bus == protocol::ConnectionBus::usb &&
            c->active_transport == protocol::UsbTransport::uas) {
            auto body = TRY(protocol::encode_json_payload(protocol::PrepareUsbTransportRequest{target}));
            TRY_V(s->prepare_usb_transport(std::string(body.begin(), body.end())));
        }
        PrepareSourceArgs args;
        args.target = target;
        args.options = options;
        args.usb_prepared = force_bulk;
        args.stop = stop;
        auto t = prepare_remote_source(s, args);
        if (!t && is_helper_permission_denied(t.error())) {
            post_event(s->status(), {.kind = Kind::retrying_with_sudo});
            args.use_sudo = true;
            t = prepare_remote_source(s, args);
        }
        if (!t) return fail(t.error());
        if (!t->opened_disk) return fail(ErrorKind::invalid_data, "remote disk was not opened");
        post_event(s->status(), {.kind = Kind::operation_succeeded});
        t->operation_guard = std::move(guard);
        return std::move(*t);
    });
}

Result<SshTransport> stat_remote_file(const SessionHandle& session, const std::string& path,
                                      const TransferOptions& options, const CancelFlag& stop) {
    auto field = TRY(protocol::encode_helper_path(path));
    SessionHandle s = current_session(session);
    bool lock_busy = false;
    auto guard = TRY(operation_frame(s, stop, lock_busy));
    PrepareSourceArgs args;
    args.file_path = path;
    args.options = options;
    args.stop = stop;
    auto t = TRY(prepare_remote_source(s, args));
    auto reply = TRY(exchange_helper_request(t, HelperFrame{FrameKind::RemoteFileSize, t.next_request_id++, field}));
    if (reply.payload.size() != 8) return fail(ErrorKind::invalid_data, "invalid remote source stat response");
    t.remote_file = path;
    t.file_size = protocol::read_u64_be(reply.payload);
    t.operation_guard = std::move(guard);
    return t;
}

}  // namespace korvu::ssh
