#pragma once

// Frames on the helper's exec channel: sending one request within its limit, receiving one reply with
// cancellation and stall retries, and recognising output that is not the protocol at all.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "protocol/helper_frame.hpp"
#include "ssh/connection.hpp"
#include "ssh/runtime.hpp"

namespace korvu::ssh {

inline constexpr std::uint32_t kFrameLimit = protocol::kFramePayloadLimit;
using protocol::FrameKind;
using protocol::HelperFrame;

struct SshSessionEvent {
    enum class Kind {
        connecting,
        authenticated,
        remote_directory_created,
        helper_installed,
        helper_ready,
        retrying_with_sudo,
        sudo_password_needed,
        sudo_accepted,
        sudo_authentication_failed,
        session_closed,
        receive_stalled,
        receive_resumed,
        reconnect_attempt,
        reconnected,
        connection_problem,
        retry_scheduled,
        operation_started,
        operation_succeeded,
    };
    Kind kind = Kind::connecting;
    std::string text{};
    std::uint8_t attempt = 0;
    std::uint8_t attempts = 0;
    std::uint64_t delay_seconds = 0;
    bool flag = false;
    Clock::time_point at{};
};

// Posting never blocks or fails; a notice without a receiver is dropped.
using StatusChannel = std::shared_ptr<std::function<void(const SshSessionEvent&)>>;
void post_event(const StatusChannel& status, SshSessionEvent event);

// 2^min(n-1, 4) seconds (attempt 0 counts as 1); posts `RetryScheduled`.
std::uint64_t wait_retry_backoff(const StatusChannel& status, std::uint8_t attempt, std::uint8_t attempts);
// Waits out the back-off in 20 ms slices; a set cancel flag ends it with interrupted "SSH retry cancelled".
Result<void> retry_ssh_operation(const StatusChannel& status, std::uint8_t attempt, std::uint8_t attempts,
                                 const CancelFlag& cancel);

Result<void> send_request_with_timeout(SshChannel& channel, const HelperFrame& frame, const CancelFlag& cancel = {});
// One reply frame; a set cancel flag gives interrupted "SSH receive cancelled".
Result<HelperFrame> receive_with_cancel(SshChannel& channel, const CancelFlag& cancel, const StatusChannel& status,
                                        std::uint32_t payload_cap = kFrameLimit);

// What ends a receive early, looked at between 20 ms slices in this order: the cancel flag, the extra
// flag, the deadline.
struct ReceiveWatch {
    CancelFlag cancel;
    std::string cancel_message = "SSH receive cancelled";
    CancelFlag extra;
    std::string extra_message = "SSH operation cancelled";
    std::optional<Clock::time_point> deadline;
    std::optional<Error> check() const;
};
Result<HelperFrame> receive_frame(SshChannel& channel, const ReceiveWatch& watch, const StatusChannel& status,
                                  std::uint32_t payload_cap = kFrameLimit);

struct StallPolicy {
    Clock::duration per_read = kStepLimit;
    std::uint8_t retries = 5;
};
Result<void> pump_helper_responses(SshChannel& channel, std::vector<std::uint8_t>& out, std::size_t wanted,
                                   const StallPolicy& policy, const StatusChannel& status, const ReceiveWatch& watch);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_text(std::span<const std::uint8_t> bytes);

// Whether a failed launch under "sudo -n" shows sudo asking for a password: the message, trimmed, ends with
// the line "sudo: a password is required" ("invalid helper output: ..." shows line feeds as spaces). Sudo may
// print warnings before it, such as a host name it cannot resolve or a drop-in it cannot open.
bool sudo_asks_for_password(std::string_view message);

// The payload of a reply of `kind` to request `id`; an error frame of that request becomes the helper's error
// ("remote helper error: {}"), another id "invalid remote helper response id", another kind "invalid remote
// helper response kind".
Result<std::vector<std::uint8_t>> decode_helper_response(HelperFrame frame, FrameKind kind, std::uint32_t id);

#if KORVU_TEST_HOOKS
// Test seam: a remote command's first input is written only once the command has ended, as by a client
// that was descheduled right after starting it.
void set_input_after_exit(bool on);
bool input_after_exit();
#endif

}  // namespace korvu::ssh
