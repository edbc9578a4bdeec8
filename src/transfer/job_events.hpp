#pragma once

// What passes between a remote job's worker thread and the console thread: one event type on an
// unbounded many-sender channel whose only receiver is the console, the progress record the jobs fill,
// the outcome of a job, the console questions with their single-use reply channels and bounded wait, and
// the connect request of a job endpoint with those questions bound to the job's channel.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "disk/copy_plan.hpp"
#include "engine/cancel.hpp"
#include "protocol/connection_info.hpp"
#include "protocol/helper_records.hpp"
#include "ssh/connection.hpp"
#include "ssh/endpoint_config.hpp"
#include "ssh/host_key.hpp"
#include "ssh/session.hpp"

namespace korvu::transfer {

// Code 2 is not used.
enum class TransferStage : std::uint8_t {
    finalize_partitions = 0,
    flush_partition_changes = 1,
    verify_image_file_hash = 3,
    verify_decoded_image_contents = 4,
    write_image_metadata_and_index = 5,
    connecting = 6,
    copying = 7,
    finalizing = 8,
    publishing = 9,
};

std::string_view transfer_stage_label(TransferStage stage);

using HostKeyDecision = ssh::HostKeyAnswer;

struct JobProgress {
    // For stages not measured in source bytes: replaces the source counters in the bar, rate and ETA.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> explicit_progress;
    std::optional<std::uint64_t> network_bytes;
    std::optional<std::chrono::steady_clock::time_point> step_started;
    std::optional<std::string> cipher;
    std::uint64_t committed_source_bytes = 0;
    std::uint64_t committed_output_bytes = 0;
    std::uint64_t total_source_bytes = 0;
    TransferStage stage = TransferStage::connecting;

    friend bool operator==(const JobProgress&, const JobProgress&) = default;
};

struct JobPlanSummary {
    // Disk job: the planned extent twice (the second as the destination minimum). Image job: the stream
    // boundary and the planned image length.
    std::uint64_t first_length = 0;
    std::uint64_t second_length = 0;
    disk::CopyPlanKind kind = disk::CopyPlanKind::full_capacity;
    std::optional<disk::CopyPlanFallback> fallback;
    friend bool operator==(const JobPlanSummary&, const JobPlanSummary&) = default;
};

struct SshJobOutcome {
    std::string transfer_id;
    JobPlanSummary plan;
    std::uint64_t source_bytes = 0;
    std::uint64_t output_bytes = 0;
    bool destination_is_image = false;
    friend bool operator==(const SshJobOutcome&, const SshJobOutcome&) = default;
};

// ---------------------------------------------------------------------------------- reply channels

namespace detail {
template <class T>
struct ReplyState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

// The console's end of a question: answers once. A dropped sender without an answer reads as refusal.
template <class T>
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { release(); }

    // False when the asker stopped waiting (timed out) or the answer was already given.
    bool send(T value) {
        if (!state_) return false;
        bool delivered = false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_gone && !state_->value && !state_->sender_gone) {
                state_->value = std::move(value);
                delivered = true;
            }
            state_->sender_gone = true;
        }
        state_->cv.notify_all();
        state_.reset();
        return delivered;
    }
    bool valid() const { return state_ != nullptr; }

private:
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->cv.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver(const ReplyReceiver&) = delete;
    ReplyReceiver& operator=(const ReplyReceiver&) = delete;
    ~ReplyReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    // The answer, or none when the console dropped the question or `limit` passed first; a later answer
    // is then dropped.
    std::optional<T> wait_for(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, limit, [&] { return state_->value.has_value() || state_->sender_gone; });
        state_->receiver_gone = true;
        if (!state_->value) return std::nullopt;
        return std::move(state_->value);
    }

private:
    std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
    auto state = std::make_shared<detail::ReplyState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------- events

enum class UsbSide { remote_source, local_destination };

// What the transport asks before it goes on over a USB link of at most USB 2.0 speed.
struct SlowUsbQuestion {
    UsbSide side = UsbSide::remote_source;
    std::string device;  // shown after "on"
    std::string identification;
    std::string detail;
    std::uint64_t link_speed_kbps = 0;
    std::optional<protocol::UsbTransport> active_transport;
};

struct HostKeyQuestion {
    std::string host;
    std::uint16_t port = 0;
    std::string algorithm;
    std::string fingerprint;
    bool changed = false;
    ReplySender<HostKeyDecision> reply;
};

struct SudoPasswordRequest {
    std::string place;    // shown after "on"
    std::string account;  // shown after "for"
    ReplySender<std::optional<ssh::SecretText>> reply;
};

struct SlowUsbConfirmation {
    SlowUsbQuestion question;
    ReplySender<bool> reply;
};

struct Progress {
    JobProgress progress;
};

inline constexpr std::size_t kMaxInventoryDisks = 128;

struct InventoryResult {
    Result<std::vector<protocol::RemoteDisk>> disks;
};

struct Outcome {
    Result<SshJobOutcome> result;
};

using JobEvent = std::variant<HostKeyQuestion, SudoPasswordRequest, SlowUsbConfirmation, Progress, InventoryResult,
                              Outcome>;

// ---------------------------------------------------------------------------------- event channel

namespace detail {
struct EventQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<JobEvent> events;
    std::size_t senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

// A clone of the sending end; every copy is another sender.
class JobEventSender {
public:
    JobEventSender() = default;
    explicit JobEventSender(std::shared_ptr<detail::EventQueue> queue);
    JobEventSender(const JobEventSender& other);
    JobEventSender& operator=(const JobEventSender& other);
    JobEventSender(JobEventSender&& other) noexcept;
    JobEventSender& operator=(JobEventSender&& other) noexcept;
    ~JobEventSender();

    // False (the event dropped) when the console's receiver is gone.
    bool send(JobEvent event) const;
    bool connected() const;

private:
    void release();
    std::shared_ptr<detail::EventQueue> queue_;
};

class JobEventReceiver {
public:
    explicit JobEventReceiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
    JobEventReceiver(JobEventReceiver&&) noexcept = default;
    JobEventReceiver& operator=(JobEventReceiver&&) noexcept = default;
    JobEventReceiver(const JobEventReceiver&) = delete;
    JobEventReceiver& operator=(const JobEventReceiver&) = delete;
    // Dropping the receiver drops the queued events, so a waiting question is refused at once.
    ~JobEventReceiver() { close(); }

    // The next event; none once every sender is gone and the queue is empty.
    std::optional<JobEvent> recv();
    // As recv, but none also when `limit` passes first (then `disconnected()` tells the two apart).
    std::optional<JobEvent> recv_for(std::chrono::steady_clock::duration limit);
    std::optional<JobEvent> try_recv();
    bool disconnected();
    // Stops receiving: later sends fail and the queued events are dropped.
    void close();

private:
    std::shared_ptr<detail::EventQueue> queue_;
};

std::pair<JobEventSender, JobEventReceiver> make_job_event_channel();

// Wraps the record in `Progress`; a console that has gone drops it and the job goes on.
void send_job_progress(const JobEventSender& sender, JobProgress progress);

// ---------------------------------------------------------------------------------- questions

inline constexpr std::chrono::seconds kQuestionWait{600};

// Each sends its question and waits at most 600 s; a console that has gone or does not answer in time
// is a refusal: cancel, no password, no.
HostKeyDecision ask_host_key_decision(const JobEventSender& sender, const ssh::HostKeyQuestion& question);
std::optional<ssh::SecretText> ask_sudo_password(const JobEventSender& sender, const std::string& place,
                                                 const std::string& account);
bool ask_slow_usb_confirmation(const JobEventSender& sender, const SlowUsbQuestion& question);

#if KORVU_TEST_HOOKS
// Shortens the questions' wait (tests only); none puts back 600 s.
void set_question_wait_for_tests(std::optional<std::chrono::steady_clock::duration> wait);
#endif

using SlowUsbQuestionFn = std::function<bool(const SlowUsbQuestion&)>;

// The three console questions a transport may ask, each shared by reference count and each holding its
// own clone of the job's event sender.
struct SshConsoleCallbacks {
    std::shared_ptr<ssh::HostKeyQuestionFn> host_key;
    std::shared_ptr<ssh::SudoPasswordQuestion> sudo_password;
    std::shared_ptr<SlowUsbQuestionFn> slow_usb;
};

SshConsoleCallbacks make_console_callbacks(const JobEventSender& sender);

// ---------------------------------------------------------------------------------- progress context

// "ChaCha20-Poly1305", "AES-128-GCM" or "AES-256-GCM" for those SSH cipher identifiers; none otherwise.
std::optional<std::string> cipher_label(std::string_view negotiated_cipher);

using NetworkCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Shared by the bodies of one job run; every record they send carries the cipher label.
struct ProgressContext {
    std::optional<std::string> cipher;
    JobEventSender sender;
    NetworkCounter network_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);

    std::uint64_t network() const { return network_bytes ? network_bytes->load(std::memory_order_relaxed) : 0; }
    // A record of this job: network count and cipher label filled in.
    JobProgress progress(TransferStage stage, std::uint64_t committed_source, std::uint64_t committed_output,
                         std::uint64_t total_source) const;
    void send(JobProgress progress) const { send_job_progress(sender, std::move(progress)); }
};

// ---------------------------------------------------------------------------------- connecting

// Secrets held in memory for one job or inventory; wiped when released.
struct JobSecrets {
    std::optional<ssh::SecretText> password;
    std::optional<ssh::SecretText> passphrase;
    void clear() {
        password.reset();
        passphrase.reset();
    }
};

// What a job's transport is opened with.
struct JobConnectRequest {
    ssh::SshConnectRequest request;
    // A resumed job's checkpointed key: any other key is refused during the key exchange, before
    // authentication. Only the fingerprint is recorded, so the algorithm is left empty.
    std::optional<ssh::HostKeyRecord> pinned;
    SshConsoleCallbacks callbacks;
};

// Password authentication needs the password ("password was not supplied", invalid input); key
// authentication takes the key path and the optional pass phrase.
Result<JobConnectRequest> connect_job_endpoint(const ssh::SshEndpointConfig& endpoint, const JobSecrets& secrets,
                                               const JobEventSender& sender, const engine::CancelFlag& stop,
                                               std::optional<std::string> pinned_fingerprint = std::nullopt);

}  // namespace korvu::transfer
