#include "ssh/stream_receive.hpp"

#include <array>

#include "core/thread_name.hpp"

namespace korvu::ssh {
namespace {

constexpr std::uint32_t kChunkFrameSlack = 65'664;
constexpr std::uint32_t kEndMarkerCap = 128;

ReceiveWatch stream_watch(const CancelFlag& cancel, const CancelFlag& stop) {
    ReceiveWatch w;
    w.cancel = cancel;
    w.cancel_message = "SSH operation cancelled";
    w.extra = stop;
    w.extra_message = "wire receive cancelled";
    return w;
}

std::uint32_t chunk_cap(const StreamPosition& at) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(at.chunk_size + kChunkFrameSlack, kFrameLimit));
}

}  // namespace

Result<HelperFrame> exchange_request(SshChannel& channel, const HelperFrame& request, const CancelFlag& cancel,
                                     const StatusChannel& status) {
    TRY_V(send_request_with_timeout(channel, request, cancel));
    return receive_with_cancel(channel, cancel, status);
}

Result<HelperFrame> exchange_request_cancellable(SshChannel& channel, const HelperFrame& request,
                                                 const CancelFlag& cancel, const CancelFlag& extra,
                                                 const StatusChannel& status) {
    TRY_V(send_request_with_timeout(channel, request, cancel));
    ReceiveWatch w;
    w.cancel = cancel;
    w.extra = extra;
    return receive_frame(channel, w, status);
}

Result<HelperFrame> receive_with_timeout(SshChannel& channel, Clock::duration timeout, const CancelFlag& cancel,
                                         const StatusChannel& status) {
    ReceiveWatch w;
    w.cancel = cancel;
    const auto now = Clock::now();
    if (timeout < Clock::time_point::max() - now) w.deadline = now + timeout;
    return receive_frame(channel, w, status);
}

Result<std::vector<std::uint8_t>> check_stream_chunk_frame(HelperFrame frame, const StreamPosition& at) {
    auto payload = TRY(decode_helper_response(std::move(frame), FrameKind::StreamChunk, at.request_id));
    const std::uint64_t bound = std::min(at.end - at.position, at.chunk_size) + 65'600;
    if (payload.size() <= 17 || payload.size() > bound || protocol::read_u64_be(payload) != at.position) {
        return fail(ErrorKind::invalid_data, "invalid device stream offset or frame bound");
    }
    return payload;
}

Result<void> check_stream_end_marker(HelperFrame frame, const StreamPosition& at) {
    auto payload = TRY(decode_helper_response(std::move(frame), FrameKind::StreamEnd, at.request_id));
    if (payload.size() != 8 || protocol::read_u64_be(payload) != at.end) {
        return fail(ErrorKind::invalid_data, "invalid device stream end marker");
    }
    return {};
}

Result<void> receive_end_marker(SshChannel& channel, const StreamPosition& at, const CancelFlag& cancel) {
    ReceiveWatch w;
    w.cancel = cancel;
    return check_stream_end_marker(TRY(receive_frame(channel, w, {}, kEndMarkerCap)), at);
}

Result<std::vector<std::uint8_t>> receive_stream_frame(SshChannel& channel, const StreamPosition& at,
                                                       const CancelFlag& cancel, const CancelFlag& stop) {
    return check_stream_chunk_frame(TRY(receive_frame(channel, stream_watch(cancel, stop), {}, chunk_cap(at))), at);
}

Result<void> receive_stream_end_marker(SshChannel& channel, const StreamPosition& at, const CancelFlag& cancel,
                                       const CancelFlag& stop) {
    return check_stream_end_marker(TRY(receive_frame(channel, stream_watch(cancel, stop), {}, kEndMarkerCap)), at);
}

Result<std::uint64_t> drain_stream_frames(SshChannel& channel, StreamPosition& at,
                                          std::optional<Clock::duration> timeout, const CancelFlag& cancel) {
    ReceiveWatch w;
    w.cancel = cancel;
    const auto now = Clock::now();
    if (timeout && *timeout < Clock::time_point::max() - now) w.deadline = now + *timeout;
    std::uint64_t drained = 0;
    while (at.position < at.end) {
        auto payload = TRY(check_stream_chunk_frame(TRY(receive_frame(channel, w, {}, chunk_cap(at))), at));
        drained += payload.size();
        at.advance();
    }
    TRY_V(check_stream_end_marker(TRY(receive_frame(channel, w, {}, kEndMarkerCap)), at));
    return drained;
}

void close_aborted_stream_input(std::unique_ptr<SshChannel> channel) {
    if (!channel) return;
    // The helper's request loop ends with its input, and with it the helper process of this channel.
    (void)channel->send_eof();
    channel->close();
}

WireConsumer::WireConsumer(std::shared_ptr<SessionRuntime> runtime, std::unique_ptr<SshChannel> channel,
                           StreamPosition at, CancelFlag cancel, std::shared_ptr<std::atomic<std::uint64_t>> received,
                           std::size_t queue_items)
    : runtime_(std::move(runtime)),
      channel_(std::move(channel)),
      at_(at),
      cancel_(std::move(cancel)),
      received_(std::move(received)),
      queue_(std::make_shared<FrameQueue>(std::max<std::size_t>(queue_items, 1))) {
    thread_ = std::thread([this] {
        set_current_thread_name("ssh-frame-receive");
        run();
    });
}

WireConsumer::~WireConsumer() {
    (void)stop();
    if (channel_) {
        // A channel left behind (a failed stream) is released where the client library runs.
        auto left = std::shared_ptr<SshChannel>(std::move(channel_));
        (void)runtime_->run<int>([left]() mutable -> Result<int> {
            left.reset();
            return 0;
        });
    }
}

void WireConsumer::run() {
    auto finish = [&](Result<std::unique_ptr<SshChannel>> r) {
        result_ = std::move(r);
        queue_->close_sender();
    };
    SshChannel* channel = channel_.get();
    while (at_.position < at_.end) {
        auto frame = runtime_->run<std::vector<std::uint8_t>>(
            [channel, at = at_, cancel = cancel_, stop = stop_] { return receive_stream_frame(*channel, at, cancel, stop); });
        if (!frame) {
            queue_->push(fail(frame.error()));
            return finish(fail(ErrorKind::other, "wire receive failed"));
        }
        received_->fetch_add(frame->size());
        at_.advance();
        if (at_.position >= at_.end) {
            auto end = runtime_->run<void>(
                [channel, at = at_, cancel = cancel_, stop = stop_] { return receive_stream_end_marker(*channel, at, cancel, stop); });
            if (!end) {
                queue_->push(fail(end.error()));
                return finish(fail(ErrorKind::other, "wire end marker failed"));
            }
        }
        if (!queue_->push(std::move(*frame))) return finish(fail(ErrorKind::interrupted, "wire consumer stopped"));
    }
    finish(std::move(channel_));
}

Result<std::unique_ptr<SshChannel>> WireConsumer::join() {
    if (thread_.joinable()) thread_.join();
    if (!result_) return fail(ErrorKind::other, "wire consumer stopped");
    auto r = std::move(*result_);
    result_.reset();
    return r;
}

Result<std::unique_ptr<SshChannel>> WireConsumer::stop() {
    stop_->store(true);
    queue_->close_receiver();
    return join();
}

Result<HelperFrame> read_speed_test_frame(SshChannel& channel, SpeedTestReader& reader, const CancelFlag& cancel) {
    std::array<std::uint8_t, protocol::kReadScratchBytes> scratch{};
    for (;;) {
        if (auto frame = TRY(reader.buffer.take())) return std::move(*frame);
        const std::size_t want = TRY(reader.buffer.wanted());
        scratch.fill(0);
        const auto until = Clock::now() + std::chrono::milliseconds(100);
        std::size_t n = 0;
        for (;;) {
            if (is_set(cancel)) return fail(ErrorKind::interrupted, "speed test stopped");
            n = TRY(channel.read_slice(std::span(scratch).first(std::min(want, scratch.size()))));
            if (n > 0) break;
            if (channel.eof()) return fail(ErrorKind::unexpected_eof, "speed-test stream closed mid-frame");
            if (Clock::now() >= until) return fail(ErrorKind::would_block, "speed-test stream idle");
        }
        TRY_V(reader.buffer.append(std::span(scratch).first(n)));
    }
}

}  // namespace korvu::ssh
