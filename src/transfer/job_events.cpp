#include "transfer/job_events.hpp"

namespace korvu::transfer {

std::string_view transfer_stage_label(TransferStage stage) {
    switch (stage) {
        case TransferStage::finalize_partitions: return "Finalize partitions";
        case TransferStage::flush_partition_changes: return "Flush partition changes";
        case TransferStage::verify_image_file_hash: return "Verify image file hash";
        case TransferStage::verify_decoded_image_contents: return "Verify decoded image contents";
        case TransferStage::write_image_metadata_and_index: return "Write image metadata and index";
        case TransferStage::connecting: return "Connecting";
        case TransferStage::copying: return "Copying";
        case TransferStage::finalizing: return "Finalizing";
        case TransferStage::publishing: return "Publishing";
    }
    return "";
}

// ---------------------------------------------------------------------------------- event channel

JobEventSender::JobEventSender(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {
    if (queue_) {
        std::lock_guard lock(queue_->mutex);
        ++queue_->senders;
    }
}

JobEventSender::JobEventSender(const JobEventSender& other) : JobEventSender(other.queue_) {}

JobEventSender& JobEventSender::operator=(const JobEventSender& other) {
    if (this != &other) {
        release();
        queue_ = other.queue_;
        if (queue_) {
            std::lock_guard lock(queue_->mutex);
            ++queue_->senders;
        }
    }
    return *this;
}

JobEventSender::JobEventSender(JobEventSender&& other) noexcept : queue_(std::move(other.queue_)) {}

JobEventSender& JobEventSender::operator=(JobEventSender&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

JobEventSender::~JobEventSender() { release(); }

void JobEventSender::release() {
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->mutex);
        --queue_->senders;
    }
    queue_->cv.notify_all();
    queue_.reset();
}

bool JobEventSender::send(JobEvent event) const {
    if (!queue_) return false;
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->receiver_gone) return false;
        queue_->events.push_back(std::move(event));
    }
    queue_->cv.notify_one();
    return true;
}

bool JobEventSender::connected() const {
    if (!queue_) return false;
    std::lock_guard lock(queue_->mutex);
    return !queue_->receiver_gone;
}

std::optional<JobEvent> JobEventReceiver::recv() {
    std::unique_lock lock(queue_->mutex);
    queue_->cv.wait(lock, [&] { return !queue_->events.empty() || queue_->senders == 0; });
    if (queue_->events.empty()) return std::nullopt;
    JobEvent event = std::move(queue_->events.front());
    queue_->events.pop_front();
    return event;
}

std::optional<JobEvent> JobEventReceiver::recv_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(queue_->mutex);
    queue_->cv.wait_for(lock, limit, [&] { return !queue_->events.empty() || queue_->senders == 0; });
    if (queue_->events.empty()) return std::nullopt;
    JobEvent event = std::move(queue_->events.front());
    queue_->events.pop_front();
    return event;
}

std::optional<JobEvent> JobEventReceiver::try_recv() { return recv_for(std::chrono::steady_clock::duration::zero()); }

bool JobEventReceiver::disconnected() {
    std::lock_guard lock(queue_->mutex);
    return queue_->events.empty() && queue_->senders == 0;
}

void JobEventReceiver::close() {
    if (!queue_) return;
    std::deque<JobEvent> dropped;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->receiver_gone = true;
        dropped.swap(queue_->events);
    }
    // Destroyed outside the lock: dropping a question's reply sender wakes its asker.
}

std::pair<JobEventSender, JobEventReceiver> make_job_event_channel() {
    auto queue = std::make_shared<detail::EventQueue>();
    return {JobEventSender(queue), JobEventReceiver(queue)};
}

void send_job_progress(const JobEventSender& sender, JobProgress progress) {
    (void)sender.send(Progress{std::move(progress)});
}

// ---------------------------------------------------------------------------------- questions

namespace {

std::optional<std::chrono::steady_clock::duration> g_question_wait;
std::mutex g_question_wait_mutex;

std::chrono::steady_clock::duration question_wait() {
    std::lock_guard lock(g_question_wait_mutex);
    return g_question_wait.value_or(kQuestionWait);
}

template <class T, class Event>
std::optional<T> ask(const JobEventSender& sender, Event event, ReplyReceiver<T> receiver) {
    if (!sender.send(std::move(event))) return std::nullopt;
    return receiver.wait_for(question_wait());
}

}  // namespace

#if KORVU_TEST_HOOKS
void set_question_wait_for_tests(std::optional<std::chrono::steady_clock::duration> wait) {
    std::lock_guard lock(g_question_wait_mutex);
    g_question_wait = wait;
}
#endif

HostKeyDecision ask_host_key_decision(const JobEventSender& sender, const ssh::HostKeyQuestion& question) {
    auto [reply, receiver] = make_reply_channel<HostKeyDecision>();
    HostKeyQuestion event{question.host, question.port, question.algorithm, question.fingerprint, question.changed,
                          std::move(reply)};
    return ask<HostKeyDecision>(sender, std::move(event), std::move(receiver)).value_or(HostKeyDecision::cancel);
}

std::optional<ssh::SecretText> ask_sudo_password(const JobEventSender& sender, const std::string& place,
                                                 const std::string& account) {
    auto [reply, receiver] = make_reply_channel<std::optional<ssh::SecretText>>();
    SudoPasswordRequest event{place, account, std::move(reply)};
    auto answer = ask<std::optional<ssh::SecretText>>(sender, std::move(event), std::move(receiver));
    if (!answer) return std::nullopt;
    return std::move(*answer);
}

bool ask_slow_usb_confirmation(const JobEventSender& sender, const SlowUsbQuestion& question) {
    auto [reply, receiver] = make_reply_channel<bool>();
    SlowUsbConfirmation event{question, std::move(reply)};
    return ask<bool>(sender, std::move(event), std::move(receiver)).value_or(false);
}

SshConsoleCallbacks make_console_callbacks(const JobEventSender& sender) {
    SshConsoleCallbacks callbacks;
    callbacks.host_key = std::make_shared<ssh::HostKeyQuestionFn>(
        [sender](const ssh::HostKeyQuestion& q) { return ask_host_key_decision(sender, q); });
    callbacks.sudo_password = std::make_shared<ssh::SudoPasswordQuestion>(
        [sender](const std::string& host, const std::string& user) { return ask_sudo_password(sender, host, user); });
    callbacks.slow_usb = std::make_shared<SlowUsbQuestionFn>(
        [sender](const SlowUsbQuestion& q) { return ask_slow_usb_confirmation(sender, q); });
    return callbacks;
}

// ---------------------------------------------------------------------------------- progress context

std::optional<std::string> cipher_label(std::string_view negotiated_cipher) {
    if (negotiated_cipher == "chacha20-poly1305@openssh.com") return "ChaCha20-Poly1305";
    if (negotiated_cipher == "aes128-gcm@openssh.com") return "AES-128-GCM";
    if (negotiated_cipher == "aes256-gcm@openssh.com") return "AES-256-GCM";
    return std::nullopt;
}

JobProgress ProgressContext::progress(TransferStage stage, std::uint64_t committed_source,
                                      std::uint64_t committed_output, std::uint64_t total_source) const {
    JobProgress p;
    p.network_bytes = network();
    p.cipher = cipher;
    p.committed_source_bytes = committed_source;
    p.committed_output_bytes = committed_output;
    p.total_source_bytes = total_source;
    p.stage = stage;
    return p;
}

// ---------------------------------------------------------------------------------- connecting

Result<JobConnectRequest> connect_job_endpoint(const ssh::SshEndpointConfig& endpoint, const JobSecrets& secrets,
                                               const JobEventSender& sender, const engine::CancelFlag& stop,
                                               std::optional<std::string> pinned_fingerprint) {
    JobConnectRequest out;
    ssh::SshConnectRequest& r = out.request;
    r.host = endpoint.host;
    r.port = endpoint.port;
    r.username = endpoint.username;
    r.known_hosts_path = endpoint.known_hosts_path;
    r.cipher = endpoint.cipher;
    r.ignore_host_key_verification = endpoint.ignore_host_key_verification;
    if (std::holds_alternative<ssh::PasswordAuth>(endpoint.auth)) {
        if (!secrets.password) return fail(ErrorKind::invalid_input, "password was not supplied");
        r.auth = ssh::PasswordSecret{*secrets.password};
    } else {
        const auto& key = std::get<ssh::PrivateKeyAuth>(endpoint.auth);
        r.auth = ssh::KeySecret{key.key_path, secrets.passphrase};
    }
    out.callbacks = make_console_callbacks(sender);
    r.host_key_question = out.callbacks.host_key;
    r.sudo_password_question = out.callbacks.sudo_password;
    r.cancel = stop.shared();
    if (pinned_fingerprint) out.pinned = ssh::HostKeyRecord{"", std::move(*pinned_fingerprint)};
    return out;
}

}  // namespace korvu::transfer
