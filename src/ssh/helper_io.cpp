#include "ssh/helper_io.hpp"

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

std::vector<std::uint8_t> encode_frame(const HelperFrame& frame) {
    const auto len = static_cast<std::uint32_t>(frame.payload.size());
    const std::uint32_t id = frame.request_id;
    std::vector<std::uint8_t> out{0,
                                  1,
                                  frame.kind,
                                  0,
                                  std::uint8_t(id >> 24),
                                  std::uint8_t(id >> 16),
                                  std::uint8_t(id >> 8),
                                  std::uint8_t(id),
                                  std::uint8_t(len >> 24),
                                  std::uint8_t(len >> 16),
                                  std::uint8_t(len >> 8),
                                  std::uint8_t(len)};
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    return out;
}

Result<void> send_request_with_timeout(SshChannel& channel, const HelperFrame& frame, const CancelFlag& cancel) {
    if (frame.payload.size() > kFrameLimit) return fail(ErrorKind::invalid_input, "SSH helper frame exceeds limit");
    auto bytes = encode_frame(frame);
    return channel.write_all(bytes, StepWatch::limit(kStepLimit, cancel));
}

Result<void> pump_helper_responses(SshChannel& channel, std::vector<std::uint8_t>& out, std::size_t wanted,
                                   const StallPolicy& policy, const StatusChannel& status, const CancelFlag& cancel) {
    std::uint8_t stalls = 0;
    std::size_t held = out.size();
    out.resize(wanted);
    auto read_start = Clock::now();
    while (held < wanted) {
        if (is_set(cancel)) return fail(ErrorKind::interrupted, "SSH receive cancelled");
        auto n = channel.read_slice(std::span(out).subspan(held));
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
        if (channel.eof()) return failf(ErrorKind::unexpected_eof, "SSH frame closed after {} of {} bytes", held, wanted);
        if (Clock::now() - read_start < policy.per_read) continue;
        if (stalls >= policy.retries) {
            return failf(ErrorKind::timed_out, "SSH read stalled for {}s; exhausted {} retries after {} of {} frame bytes",
                         std::chrono::duration_cast<std::chrono::seconds>(policy.per_read).count(), policy.retries,
                         held, wanted);
        }
        ++stalls;
        TRY_V(retry_ssh_operation(status, stalls, policy.retries, cancel));
        post_event(status, {.kind = SshSessionEvent::Kind::receive_stalled, .attempt = stalls, .attempts = policy.retries});
        read_start = Clock::now();
    }
    return {};
}

Result<HelperFrame> receive_with_cancel(SshChannel& channel, const CancelFlag& cancel, const StatusChannel& status,
                                        std::uint32_t payload_cap) {
    std::vector<std::uint8_t> header;
    TRY_V(pump_helper_responses(channel, header, 12, {}, status, cancel));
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
    if (header[3] != 0) return fail(ErrorKind::invalid_data, "nonzero reserved frame flags");
    HelperFrame frame;
    frame.kind = header[2];
    frame.request_id = (std::uint32_t(header[4]) << 24) | (std::uint32_t(header[5]) << 16) |
                       (std::uint32_t(header[6]) << 8) | header[7];
    TRY_V(pump_helper_responses(channel, frame.payload, len, {}, status, cancel));
    return frame;
}

}  // namespace korvu::ssh
