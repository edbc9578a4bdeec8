#include "ssh/helper_io.hpp"

#include <atomic>

#include "protocol/helper_records.hpp"

#include <algorithm>
#include <array>
#include <thread>


namespace korvu::ssh {
namespace {

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    return lossy_utf8_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string lossy_text(std::span<const std::uint8_t> bytes) { return lossy_utf8(bytes); }

bool sudo_asks_for_password(std::string_view message) {
    constexpr std::string_view kWhite = " \t\r\n";
    constexpr std::string_view kLine = "sudo: a password is required";
    const auto end = message.find_last_not_of(kWhite);
    if (end == std::string_view::npos) return false;
    message = message.substr(0, end + 1);
    if (!message.ends_with(kLine) || message.size() == kLine.size()) return false;
    return kWhite.find(message[message.size() - kLine.size() - 1]) != std::string_view::npos;
}

void post_event(const StatusChannel& status, SshSessionEvent event) {
    if (!status || !*status) return;
    if (event.at == Clock::time_point{}) event.at = Clock::now();
    try {
        (*status)(event);
    } catch (...) {
        // A receiver that fails is a receiver that is gone.
    }
}

std::uint64_t wait_retry_backoff(const StatusChannel& status, std::uint8_t attempt, std::uint8_t attempts) {
    const unsigned n = std::max<unsigned>(attempt, 1);
    const std::uint64_t delay = 1ull << std::min(n - 1, 4u);
    post_event(status, {.kind = SshSessionEvent::Kind::retry_scheduled,
                        .attempt = attempt,
                        .attempts = attempts,
                        .delay_seconds = delay,
                        .flag = true});
    return delay;
}

Result<void> retry_ssh_operation(const StatusChannel& status, std::uint8_t attempt, std::uint8_t attempts,
                                 const CancelFlag& cancel) {
    const auto until = Clock::now() + std::chrono::seconds(wait_retry_backoff(status, attempt, attempts));
    for (;;) {
        if (is_set(cancel)) return fail(ErrorKind::interrupted, "SSH retry cancelled");
        const auto now = Clock::now();
        if (now >= until) return {};
        std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, until - now));
    }
}

Result<void> send_request_with_timeout(SshChannel& channel, const HelperFrame& frame, const CancelFlag& cancel) {
    std::vector<std::uint8_t> bytes;
    TRY_V(protocol::encode_helper_frame(frame.kind, frame.request_id, frame.payload, bytes));
    return channel.write_all(bytes, StepWatch::limit(kStepLimit, cancel));
}

std::optional<Error> ReceiveWatch::check() const {
    if (is_set(cancel)) return Error(ErrorKind::interrupted, cancel_message);
    if (is_set(extra)) return Error(ErrorKind::interrupted, extra_message);
    if (deadline && Clock::now() > *deadline) return Error(ErrorKind::timed_out, "SSH operation timed out");
    return std::nullopt;
}

namespace {

// Fills `out` from `held` on; counts in messages are from `base` on (bytes of the frame before `out`).
Result<void> pump_into(SshChannel& channel, std::span<std::uint8_t> out, std::size_t held, std::size_t base,
                       const StallPolicy& policy, const StatusChannel& status, const ReceiveWatch& watch) {
    std::uint8_t stalls = 0;
    const std::size_t wanted = out.size();
    auto read_start = Clock::now();
    while (held < wanted) {
        if (auto stop = watch.check()) return fail(*stop);
        auto n = channel.read_slice(out.subspan(held));
        if (!n) {
            if (n.error().kind() == ErrorKind::interrupted) continue;
            return fail(n.error());
        }
        if (*n > 0) {
            held += *n;
            if (stalls > 0) post_event(status, {.kind = SshSessionEvent::Kind::receive_resumed});
            stalls = 0;
            read_start = Clock::now();
            continue;
        }
        if (channel.eof())
            return failf(ErrorKind::unexpected_eof, "SSH frame closed after {} of {} bytes", base + held, base + wanted);
        if (Clock::now() - read_start < policy.per_read) continue;
        if (stalls >= policy.retries) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(policy.per_read).count();
            const std::string limit = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
            return failf(ErrorKind::timed_out, "SSH read stalled for {}; exhausted {} retries after {} of {} frame bytes",
                         limit, policy.retries, base + held, base + wanted);
        }
        ++stalls;
        // The back-off has no cancel flag of its own; the surrounding receive stays cancellable through it.
        const auto until = Clock::now() + std::chrono::seconds(wait_retry_backoff(status, stalls, policy.retries));
        while (Clock::now() < until) {
            if (auto stop = watch.check()) return fail(*stop);
            std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, until - Clock::now()));
        }
        post_event(status, {.kind = SshSessionEvent::Kind::receive_stalled, .attempt = stalls, .attempts = policy.retries});
        read_start = Clock::now();
    }
    return {};
}

}  // namespace

Result<void> pump_helper_responses(SshChannel& channel, std::vector<std::uint8_t>& out, std::size_t wanted,
                                   const StallPolicy& policy, const StatusChannel& status, const ReceiveWatch& watch) {
    const std::size_t held = out.size();
    out.resize(wanted);
    return pump_into(channel, out, held, 0, policy, status, watch);
}

Result<HelperFrame> receive_with_cancel(SshChannel& channel, const CancelFlag& cancel, const StatusChannel& status,
                                        std::uint32_t payload_cap) {
    ReceiveWatch watch;
    watch.cancel = cancel;
    return receive_frame(channel, watch, status, payload_cap);
}

Result<HelperFrame> receive_frame(SshChannel& channel, const ReceiveWatch& watch, const StatusChannel& status,
                                  std::uint32_t payload_cap) {
    std::vector<std::uint8_t> header;
    TRY_V(pump_helper_responses(channel, header, 12, {}, status, watch));
    if (header[0] != 0x00 || header[1] != 0x01) {
        // Not the protocol: collect what the channel says, for at most 1 s and 8 KiB.
        std::vector<std::uint8_t> text = header;
        const auto until = Clock::now() + std::chrono::seconds(1);
        std::array<std::uint8_t, 512> buf{};
        while (text.size() < 8192 && Clock::now() < until && !channel.eof()) {
            auto n = channel.read_slice(std::span(buf).first(std::min<std::size_t>(512, 8192 - text.size())));
            if (!n) break;
            text.insert(text.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        std::string shown = lossy_utf8(text);
        std::replace(shown.begin(), shown.end(), '\n', ' ');
        if (shown.find("GLIBC_") != std::string::npos && shown.find("not found") != std::string::npos) {
            return failf(ErrorKind::unsupported, "helper libc is incompatible with the remote host: {}", shown);
        }
        return failf(ErrorKind::invalid_data, "invalid helper output: {}", shown);
    }
    const std::uint32_t len = (std::uint32_t(header[8]) << 24) | (std::uint32_t(header[9]) << 16) |
                              (std::uint32_t(header[10]) << 8) | header[11];
    if (len > std::min(payload_cap, kFrameLimit)) {
        return fail(ErrorKind::invalid_data, "helper response exceeds frame limit");
    }
    // The payload is read into its own buffer, which becomes the frame's: no copy after the read.
    std::vector<std::uint8_t> payload(len);
    TRY_V(pump_into(channel, payload, 0, header.size(), {}, status, watch));
    return protocol::decode_helper_frame_parts(std::span<const std::uint8_t, protocol::kFrameHeaderBytes>(header.data(), 12),
                                               std::move(payload));
}

Result<std::vector<std::uint8_t>> decode_helper_response(HelperFrame frame, FrameKind kind, std::uint32_t id) {
    if (frame.request_id != id) return fail(ErrorKind::invalid_data, "invalid remote helper response id");
    if (frame.kind == FrameKind::Error) return fail(protocol::decode_helper_error(frame.payload));
    if (frame.kind != kind) return fail(ErrorKind::invalid_data, "invalid remote helper response kind");
    return std::move(frame.payload);
}

#if KORVU_TEST_HOOKS
namespace {
std::atomic<bool> after_exit{false};
}
void set_input_after_exit(bool on) { after_exit.store(on); }
bool input_after_exit() { return after_exit.load(); }
#endif

}  // namespace korvu::ssh
