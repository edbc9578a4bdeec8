// The transport as a byte source: positioned block requests, device streams (bounded, continuous and
// pipelined, with the optional receive worker), the cached block, the automatic compression choice and
// the recovery of a broken connection under a running read.

#include <algorithm>
#include <limits>

#include "core/pipeline.hpp"
#include "image/frame_buffer.hpp"
#include "ssh/remote_source.hpp"
#include "ssh/stream_receive.hpp"

namespace korvu::ssh {

// The receive worker's frames, taken from its queue ahead of the reader and decoded on a small pool; the
// reader gets them in stream order, each as its serial decode would have given it, and a receive error or
// the queue's end at the place where the queue gave it.
struct DecodeAhead {
    static constexpr std::size_t kDepth = 3;
    static constexpr unsigned kWorkers = 2;

    struct Slot {
        StreamPlan at;  // the plan as it stands at this frame
        std::vector<std::uint8_t> payload;
        std::optional<Error> received_error;
        bool queue_ended = false;
        std::optional<Result<protocol::VerifiedDataBlock>> block;
    };

    explicit DecodeAhead(const StreamPlan& plan) : next(plan), slots(kDepth) {
        pool.emplace("ssh-frame-decode", kWorkers, kDepth, [this]() -> WorkerPool::Job {
            return [this](std::uint64_t item) {
                Slot& slot = slots[item % kDepth];
                try {
                    slot.block = decode_stream_chunk(
                        HelperFrame{FrameKind::StreamChunk, slot.at.request_id, std::move(slot.payload)}, slot.at);
                } catch (const std::bad_alloc&) {
                    slot.block = Result<protocol::VerifiedDataBlock>(
                        fail(ErrorKind::other, "out of memory while decoding a stream frame"));
                }
            };
        });
    }
    ~DecodeAhead() { pool.reset(); }  // before the slots its jobs fill

    // Takes what the queue has, waiting only when nothing is in hand, up to the depth and the plan's end.
    void top_up(FrameQueue& queue) {
        while (!stopped && taken - handed < kDepth && next.next < next.end) {
            bool nothing = false;
            std::optional<Result<std::vector<std::uint8_t>>> item;
            if (taken == handed) {
                item = queue.pop();
            } else {
                item = queue.pop_until(Clock::time_point{}, &nothing);
                if (nothing) return;
            }
            Slot& slot = slots[taken % kDepth];
            slot = Slot{next, {}, std::nullopt, false, std::nullopt};
            if (!item) {
                slot.queue_ended = stopped = true;
            } else if (!*item) {
                slot.received_error = item->error();
                stopped = true;
            } else {
                slot.payload = std::move(**item);
                pool->submit(taken);
                next.next += std::min<std::uint64_t>(next.end - next.next, next.chunk_length);
            }
            ++taken;
        }
    }
    bool in_hand() const { return taken > handed; }
    // The oldest frame in hand, once decoded.
    Slot& oldest() {
        pool->wait(handed);
        return slots[handed % kDepth];
    }
    void hand_out() { ++handed; }

    StreamPlan next;  // the plan at the next frame to take
    std::uint64_t taken = 0;
    std::uint64_t handed = 0;
    bool stopped = false;  // the queue gave its end or an error: nothing follows
    std::vector<Slot> slots;
    std::optional<WorkerPool> pool;
};

struct TransportStream {
    std::optional<StreamPlan> plan;
    struct Pending {
        protocol::StreamDeviceRequest request;
        std::uint32_t id = 0;
    };
    std::optional<Pending> pending;
    std::unique_ptr<WireConsumer> worker;
    std::unique_ptr<DecodeAhead> ahead;  // the worker's frames being decoded
    std::shared_ptr<std::atomic<std::uint64_t>> worker_bytes;
    // The speed test's frames, its buffered data and its stall count.
    std::unique_ptr<SpeedTestReader> speed_reader;
    std::vector<std::uint8_t> speed_data;
    std::size_t speed_at = 0;
    Clock::time_point last_speed_data{};
    std::uint8_t speed_retries = 0;
};

namespace {

using image::TransportCodec;
constexpr std::uint64_t kStreamWindow = 64u << 20;
constexpr std::uint64_t kFrameSlack = 65'664;
constexpr std::uint64_t kMaxBlock = 16u << 20;
constexpr std::uint32_t kSpeedTestRequestId = 3;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct CodecChoice {
    TransportCodec codec = TransportCodec::raw;
    std::int32_t level = 0;
};

Result<CodecChoice> codec_of(TransferCompression c, std::int32_t level) {
    switch (c) {
        case TransferCompression::none: return CodecChoice{TransportCodec::raw, 0};
        case TransferCompression::gzip: return CodecChoice{TransportCodec::gzip, level};
        case TransferCompression::zstd: return CodecChoice{TransportCodec::zstd, level};
        case TransferCompression::lz4: return CodecChoice{TransportCodec::lz4, 0};
        case TransferCompression::automatic: break;
    }
    return fail(ErrorKind::invalid_input, "Auto must be resolved before sending a block");
}

bool any_cancel(const SshTransport& t) {
    return is_set(t.cancel) || (t.session && is_set(t.session->cancel_flag()));
}

TransportStream& stream_of(SshTransport& t) {
    if (!t.stream_) t.stream_ = std::make_unique<TransportStream>();
    return *t.stream_;
}

// Sends one frame and waits for one reply on the runtime, watching the session's and the job's flags.
Result<HelperFrame> channel_exchange(SshTransport& t, HelperFrame request) {
    if (!t.helper_channel) return fail(ErrorKind::not_connected, "SSH channel is closed");
    SshChannel* channel = t.helper_channel.get();
    return t.session->runtime()->run<HelperFrame>(
        [channel, request = std::move(request), cancel = t.session->cancel_flag(), stop = t.cancel,
         status = t.session->status()]() { return exchange_request_cancellable(*channel, request, cancel, stop, status); });
}

Result<void> channel_send(SshTransport& t, HelperFrame request) {
    if (!t.helper_channel) return fail(ErrorKind::not_connected, "SSH channel is closed");
    SshChannel* channel = t.helper_channel.get();
    return t.session->runtime()->run<void>([channel, request = std::move(request), cancel = t.session->cancel_flag()]() {
        return send_request_with_timeout(*channel, request, cancel);
    });
}

Result<HelperFrame> channel_receive(SshTransport& t, std::uint32_t cap, std::optional<Clock::time_point> deadline,
                                    std::string_view closed_message, ErrorKind closed_kind) {
    if (!t.helper_channel) return fail(closed_kind, std::string(closed_message));
    SshChannel* channel = t.helper_channel.get();
    ReceiveWatch w;
    w.cancel = t.session->cancel_flag();
    w.extra = t.cancel;
    w.deadline = deadline;
    return t.session->runtime()->run<HelperFrame>(
        [channel, w, status = t.session->status(), cap]() { return receive_frame(*channel, w, status, cap); });
}

std::uint32_t chunk_cap(std::uint64_t length) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(length + kFrameSlack, kFrameLimit));
}

Result<protocol::VerifiedDataBlock> positioned_request(SshTransport& t, std::uint64_t offset, std::uint32_t length,
                                                       CodecChoice choice) {
    const std::uint32_t id = t.next_request_id++;
    HelperFrame request;
    request.request_id = id;
    if (t.opened_disk) {
        protocol::ReadDeviceRequest r{t.opened_disk->handle_id, t.opened_disk->source_id,
                                      t.opened_disk->prefix_fingerprint, offset, length,
                                      static_cast<std::uint8_t>(choice.codec), choice.level, t.options.checksum};
        request.kind = FrameKind::ReadDevice;
        request.payload = TRY(protocol::encode_json_payload(r));
    } else {
        if (!t.remote_file) return fail(ErrorKind::other, "remote file path is unavailable");
        request.kind = FrameKind::RemoteFileRead;
        request.payload = TRY(protocol::encode_helper_path(*t.remote_file));
        protocol::append_u64_be(offset, request.payload);
        for (int shift = 24; shift >= 0; shift -= 8) request.payload.push_back(static_cast<std::uint8_t>(length >> shift));
        request.payload.push_back(static_cast<std::uint8_t>(choice.codec));
        const auto level = static_cast<std::uint32_t>(choice.level);
        for (int shift = 24; shift >= 0; shift -= 8) request.payload.push_back(static_cast<std::uint8_t>(level >> shift));
        request.payload.push_back(t.options.checksum ? 1 : 0);
    }
    auto reply = TRY(channel_exchange(t, std::move(request)));
    if (reply.request_id != id) return fail(ErrorKind::invalid_data, "remote response ID mismatch");
    if (reply.kind == FrameKind::DataReply) {
        t.received_ = saturating_add(t.received_, reply.payload.size());
        return verify_data_response(reply.payload, choice.codec, t.options.checksum, length, offset, choice.level);
    }
    if (reply.kind == FrameKind::Error) {
        // The helper's error text is bounded and cleaned like every other error frame.
        auto decoded = decode_helper_response(std::move(reply), FrameKind::DataReply, id);
        return fail(decoded.error());
    }
    return fail(ErrorKind::invalid_data, "invalid remote data response");
}

Result<protocol::StreamDeviceRequest> stream_request(const SshTransport& t, std::uint64_t offset, std::uint32_t length,
                                                     std::uint64_t total, CodecChoice choice) {
    protocol::StreamDeviceRequest r;
    r.read = protocol::ReadDeviceRequest{t.opened_disk->handle_id, t.opened_disk->source_id,
                                         t.opened_disk->prefix_fingerprint, offset, length,
                                         static_cast<std::uint8_t>(choice.codec), choice.level, t.options.checksum};
    r.total_length = total;
    TRY_V(image::validate_bounded_stream_request(r, t.opened_disk->size_bytes, t.opened_disk->logical_sector_bytes,
                                                 t.continuous_streaming_ ? image::StreamSpan::continuous
                                                                         : image::StreamSpan::bounded));
    return r;
}

void join_worker_into(SshTransport& t, TransportStream& s, Result<void>* outcome) {
    s.ahead.reset();
    if (!s.worker) return;
    auto joined = s.worker->join();
    t.received_ = saturating_add(t.received_, s.worker_bytes->load());
    s.worker_bytes->store(0);
    s.worker.reset();
    if (joined) {
        t.helper_channel = std::move(*joined);
    } else if (outcome && *outcome) {
        *outcome = fail(joined.error());
    }
}

Result<protocol::VerifiedDataBlock> stream_branch(SshTransport& t, std::uint64_t offset, std::uint64_t length,
                                                  CodecChoice choice) {
    TransportStream& s = stream_of(t);
    const std::uint64_t end = t.stream_boundary_.value_or(t.source_size());
    if (offset >= end) {
        t.stream_failed_ = true;
        return fail(ErrorKind::unexpected_eof, "read beyond planned stream extent");
    }
    const auto chunk = static_cast<std::uint32_t>(std::min(end - offset, length));

    if (s.plan) {
        const auto& p = *s.plan;
        const bool same = offset == p.next && chunk == std::min<std::uint64_t>(p.end - offset, p.chunk_length) &&
                          choice.codec == p.codec && choice.level == p.level;
        if (!same) {
            if (auto ended = t.end_device_stream(); !ended) {
                t.stream_failed_ = true;
                return fail(ended.error());
            }
        }
    }
    auto failed = [&](Error e) -> Result<protocol::VerifiedDataBlock> {
        t.stream_failed_ = true;
        return fail(std::move(e));
    };
    if (!s.plan && s.pending) {
        const auto& r = s.pending->request.read;
        if (r.offset == offset && r.length == chunk && r.codec == static_cast<std::uint8_t>(choice.codec) &&
            r.level == choice.level) {
            auto pending = std::move(*s.pending);
            s.pending.reset();
            auto ack = channel_receive(t, 1u << 20, std::nullopt, "SSH channel closed", ErrorKind::other);
            if (!ack) return failed(ack.error());
            if (auto ok = check_stream_acknowledgement(*ack, pending.id, pending.request); !ok) return failed(ok.error());
            s.plan = StreamPlan{offset, offset + pending.request.total_length, chunk, pending.id,
                                choice.codec, choice.level, t.options.checksum};
        } else if (auto ended = t.end_device_stream(); !ended) {
            return failed(ended.error());
        }
    }
    if (!s.plan) {
        if (!t.opened_disk) return failed(Error(ErrorKind::other, "stream requires a disk handle"));
        const std::uint64_t total = t.continuous_streaming_ ? end - offset : std::min(end - offset, kStreamWindow);
        auto request = stream_request(t, offset, chunk, total, choice);
        if (!request) return failed(request.error());
        auto body = protocol::encode_json_payload(*request);
        if (!body) return failed(body.error());
        const std::uint32_t id = t.next_request_id++;
        auto ack = exchange_helper_request(
            t, HelperFrame{t.continuous_streaming_ ? FrameKind::ContinuousStream : FrameKind::BoundedStream, id,
                           std::move(*body)});
        if (!ack) return failed(ack.error());
        if (auto ok = check_stream_acknowledgement(*ack, id, *request); !ok) return failed(ok.error());
        s.plan = StreamPlan{offset, offset + total, chunk, id, choice.codec, choice.level, t.options.checksum};
        const std::uint64_t plan_end = s.plan->end;
        if (t.pipelining_ && !t.continuous_streaming_ && plan_end < end) {
            // The next window is asked for now; its acknowledgement follows this stream's end frame.
            const std::uint64_t next_total = std::min(end - plan_end, kStreamWindow);
            const auto next_chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(next_total, chunk));
            auto next = stream_request(t, plan_end, next_chunk, next_total, choice);
            if (!next) return failed(next.error());
            auto next_body = protocol::encode_json_payload(*next);
            if (!next_body) return failed(next_body.error());
            const std::uint32_t next_id = t.next_request_id++;
            if (auto sent = channel_send(t, HelperFrame{FrameKind::BoundedStream, next_id, std::move(*next_body)}); !sent) {
                return failed(sent.error());
            }
            s.pending = TransportStream::Pending{*next, next_id};
        }
    }

    StreamPlan& plan = *s.plan;
    const std::uint64_t this_chunk = std::min<std::uint64_t>(plan.end - plan.next, plan.chunk_length);
    Result<protocol::VerifiedDataBlock> block = fail(ErrorKind::other, "wire receiver stopped early");
    if (!s.worker) {
        const std::uint64_t slots = t.receive_buffer_bytes_ / (this_chunk + kFrameSlack);
        if (slots >= 4) {
            if (!t.helper_channel) return failed(Error(ErrorKind::other, "SSH stream closed"));
            s.worker_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
            StreamPosition at{plan.next, plan.end, plan.chunk_length, plan.request_id};
            // The frames being decoded ahead come out of the same receive buffer.
            const std::uint64_t queued = std::min<std::uint64_t>(slots - 3, 256);
            s.worker = std::make_unique<WireConsumer>(
                t.session->runtime(), std::move(t.helper_channel), at, t.session->cancel_flag(), s.worker_bytes,
                static_cast<std::size_t>(queued > DecodeAhead::kDepth ? queued - DecodeAhead::kDepth : 1));
            s.ahead = std::make_unique<DecodeAhead>(plan);
        }
    }
    if (s.worker) {
        s.ahead->top_up(s.worker->frames());
        if (!s.ahead->in_hand()) return failed(Error(ErrorKind::other, "wire receiver stopped early"));
        DecodeAhead::Slot& slot = s.ahead->oldest();
        if (slot.queue_ended) return failed(Error(ErrorKind::other, "wire receiver stopped early"));
        if (slot.received_error) return failed(*slot.received_error);
        block = std::move(*slot.block);
        s.ahead->hand_out();
    } else {
        auto frame = channel_receive(t, chunk_cap(this_chunk), std::nullopt, "SSH channel closed", ErrorKind::not_connected);
        if (!frame) return failed(frame.error());
        if (frame->kind == FrameKind::StreamChunk) t.received_ = saturating_add(t.received_, frame->payload.size());
        block = decode_stream_chunk(std::move(*frame), plan);
    }
    if (!block) return failed(block.error());
    plan.next += this_chunk;
    if (plan.next >= plan.end) {
        Result<void> closing;
        if (s.worker) {
            join_worker_into(t, s, &closing);
        } else {
            auto end_frame = channel_receive(t, 128, std::nullopt, "SSH channel closed", ErrorKind::not_connected);
            if (!end_frame) closing = fail(end_frame.error());
            else closing = check_stream_end_frame(*end_frame, plan);
        }
        s.plan.reset();
        if (!closing) return failed(closing.error());
    }
    return block;
}

Result<protocol::VerifiedDataBlock> read_device_stream(SshTransport& t, std::uint64_t offset, std::uint64_t length,
                                                       TransferCompression compression) {
    const CodecChoice choice = TRY(codec_of(compression, t.options.compression_level));
    if (t.stream_failed_) return fail(ErrorKind::invalid_data, "device stream failed; reconnect before reading");
    if (!t.device_streaming_ || !t.opened_disk || compression == TransferCompression::automatic) {
        return positioned_request(t, offset, static_cast<std::uint32_t>(length), choice);
    }
    return stream_branch(t, offset, length, choice);
}

// Everything a reconnected transport carries over from the one it replaces.
void carry_over(SshTransport& fresh, SshTransport& old) {
    fresh.position_ = old.position_;
    fresh.remote_buffer_mib_ = old.remote_buffer_mib_;
    fresh.resolved_compression = old.resolved_compression;
    fresh.device_streaming_ = old.device_streaming_;
    fresh.continuous_streaming_ = old.continuous_streaming_;
    fresh.pipelining_ = old.pipelining_;
    fresh.receive_buffer_bytes_ = old.receive_buffer_bytes_;
    fresh.stream_boundary_ = old.stream_boundary_;
    fresh.received_ = old.received_;
    fresh.cancel = old.cancel;
    fresh.force_bulk_ = old.force_bulk_;
    if (!fresh.origin) fresh.origin = old.origin;
}

bool same_opened(const protocol::DeviceOpened& a, const protocol::DeviceOpened& b) {
    return a.source_id == b.source_id && a.prefix_fingerprint == b.prefix_fingerprint && a.size_bytes == b.size_bytes &&
           a.logical_sector_bytes == b.logical_sector_bytes;
}

// The disk record of the transport's inventory that names the opened disk.
std::optional<protocol::RemoteDisk> reopen_record(const SshTransport& t) {
    if (!t.opened_disk) return std::nullopt;
    for (const auto& d : t.inventory) {
        if (d.source_id == t.opened_disk->source_id && d.prefix_fingerprint == t.opened_disk->prefix_fingerprint) return d;
    }
    return std::nullopt;
}

}  // namespace

SshTransport::SshTransport() = default;
SshTransport::SshTransport(SshTransport&&) noexcept = default;

SshTransport& SshTransport::operator=(SshTransport&& other) noexcept {
    if (this != &other) {
        // The old stream, channel and lock go first, while the session they belong to is still held.
        this->~SshTransport();
        new (this) SshTransport(std::move(other));
    }
    return *this;
}

SshTransport::~SshTransport() {
    if (stream_) stream_->ahead.reset();
    if (stream_ && stream_->worker) {
        (void)stream_->worker->stop();
        stream_->worker.reset();
    }
    if (helper_channel && session && session->runtime()) {
        auto channel = std::shared_ptr<SshChannel>(std::move(helper_channel));
        (void)session->runtime()->run<int>([channel]() mutable -> Result<int> {
            channel->close();
            channel.reset();
            return 0;
        });
    }
    operation_guard.release();
}

std::uint64_t SshTransport::source_size() const {
    if (opened_disk) return opened_disk->size_bytes;
    return file_size.value_or(0);
}

std::uint32_t SshTransport::logical_sector_size() const { return opened_disk ? opened_disk->logical_sector_bytes : 0; }

std::uint64_t SshTransport::received_bytes() const {
    std::uint64_t worker = stream_ && stream_->worker_bytes ? stream_->worker_bytes->load() : 0;
    return saturating_add(received_, worker);
}

std::optional<protocol::VerifiedDataBlock> SshTransport::take_last_data_response() {
    return std::exchange(last_data_response_, std::nullopt);
}

Result<std::uint64_t> SshTransport::seek(SeekFrom whence, std::int64_t offset) {
    using I = __int128;
    I base = 0;
    if (whence == SeekFrom::start) {
        base = static_cast<I>(static_cast<std::uint64_t>(offset));
        offset = 0;
    } else if (whence == SeekFrom::end) {
        base = static_cast<I>(source_size());
    } else {
        base = static_cast<I>(position_);
    }
    const I target = base + offset;
    if (target < 0 || target > static_cast<I>(std::numeric_limits<std::uint64_t>::max())) {
        return fail(ErrorKind::invalid_input, "remote seek is outside the supported range");
    }
    position_ = static_cast<std::uint64_t>(target);
    return position_;
}

Result<void> SshTransport::set_stream_boundary(std::uint64_t offset) {
    const std::uint32_t sector = logical_sector_size();
    if (!opened_disk || offset == 0 || offset > source_size() || sector == 0 || offset % sector != 0) {
        return fail(ErrorKind::invalid_input, "invalid stream copy boundary");
    }
    TRY_V(end_device_stream());
    stream_boundary_ = offset;
    return {};
}

Result<void> SshTransport::set_remote_buffer_mib(std::uint32_t mib) {
    if (mib < 64 || mib > 512) return fail(ErrorKind::invalid_input, "remote buffer must be 64\u2013512 MiB");
    if (mib != 256 && !capabilities.configurable_stream_buffer) {
        return fail(ErrorKind::unsupported, "helper does not support adjustable remote buffers; update the helper");
    }
    TRY_V(end_device_stream());
    remote_buffer_mib_ = mib;
    return {};
}

Result<void> SshTransport::enable_device_streaming(bool on) {
    if (on && !capabilities.device_streaming) return fail(ErrorKind::unsupported, "helper does not support device streaming");
    TRY_V(end_device_stream());
    device_streaming_ = on;
    return {};
}

Result<void> SshTransport::set_receive_buffer_mib(std::uint32_t mib) {
    if (mib > 500) return fail(ErrorKind::invalid_input, "receive buffer exceeds 500 MiB");
    TRY_V(end_device_stream());
    receive_buffer_bytes_ = std::uint64_t{mib} << 20;
    return {};
}

Result<void> SshTransport::enable_continuous_streaming(bool on) {
    if (on && !capabilities.continuous_device_streaming) {
        return fail(ErrorKind::unsupported, "helper does not support continuous streaming");
    }
    TRY_V(end_device_stream());
    continuous_streaming_ = on;
    return {};
}

Result<void> SshTransport::enable_stream_pipelining(bool on) {
    TRY_V(end_device_stream());
    pipelining_ = on;
    return {};
}

namespace {

Result<void> drain_device_stream(SshTransport& t, Clock::time_point deadline) {
    if (t.stream_failed_) return fail(ErrorKind::other, "device stream failed; reconnect before reading");
    if (!t.stream_) return {};
    TransportStream& s = *t.stream_;
    auto failed = [&](Error e) -> Result<void> {
        t.stream_failed_ = true;
        return fail(std::move(e));
    };
    if (!s.worker && !s.plan) return {};
    if (!s.worker) {
        if (!t.helper_channel) return failed(Error(ErrorKind::not_connected, "SSH channel closed"));
        StreamPlan& plan = *s.plan;
        while (plan.next < plan.end) {
            const std::uint64_t chunk = std::min<std::uint64_t>(plan.end - plan.next, plan.chunk_length);
            auto frame = channel_receive(t, chunk_cap(chunk), deadline, "SSH channel closed", ErrorKind::not_connected);
            if (!frame) return failed(frame.error());
            auto payload = check_stream_chunk_frame(std::move(*frame), plan);
            if (!payload) return failed(payload.error());
            t.received_ = saturating_add(t.received_, payload->size());
            plan.next += chunk;
        }
        auto end_frame = channel_receive(t, 128, deadline, "SSH channel closed", ErrorKind::not_connected);
        if (!end_frame) return failed(end_frame.error());
        if (auto ok = check_stream_end_frame(*end_frame, plan); !ok) return failed(ok.error());
        s.plan.reset();
        return {};
    }
    if (s.ahead) {
        // Frames already taken from the queue are dropped like the rest; what the queue gave at its end counts.
        for (; s.ahead->in_hand(); s.ahead->hand_out()) {
            DecodeAhead::Slot& slot = s.ahead->oldest();
            if (slot.received_error) return failed(*slot.received_error);
        }
        const bool ended = s.ahead->stopped;
        s.ahead.reset();
        if (ended) {
            Result<void> joined;
            join_worker_into(t, s, &joined);
            s.plan.reset();
            if (!joined) return failed(joined.error());
            return {};
        }
    }
    for (;;) {
        bool timed_out = false;
        auto item = s.worker->frames().pop_until(deadline, &timed_out);
        if (timed_out) return failed(Error(ErrorKind::timed_out, "stream drain timed out"));
        if (!item) break;
        if (!*item) return failed(item->error());
    }
    Result<void> joined;
    join_worker_into(t, s, &joined);
    s.plan.reset();
    if (!joined) return failed(joined.error());
    return {};
}

}  // namespace

Result<void> SshTransport::end_device_stream() {
    if (stream_failed_) return fail(ErrorKind::other, "device stream failed; reconnect before reading");
    if (!stream_) return {};
    TransportStream& s = *stream_;
    if (continuous_streaming_ && (s.plan || s.worker)) {
        // A continuous stream cannot be stopped on the wire: the helper behind it is replaced.
        if (!opened_disk) return fail(ErrorKind::other, "continuous stream requires a disk handle");
        const protocol::RemoteDisk* record = nullptr;
        for (const auto& d : inventory) {
            if (d.source_id != opened_disk->source_id || d.prefix_fingerprint != opened_disk->prefix_fingerprint ||
                d.size_bytes != opened_disk->size_bytes || d.logical_sector_bytes != opened_disk->logical_sector_bytes) {
                continue;
            }
            if (record) return fail(ErrorKind::other, "remote source identity is ambiguous");
            record = &d;
        }
        if (!record) return fail(ErrorKind::other, "remote source identity is no longer known");
        const protocol::RemoteDisk target = *record;
        const protocol::DeviceOpened before = *opened_disk;
        received_ = received_bytes();
        if (s.worker_bytes) s.worker_bytes->store(0);
        abort_device_stream();
        stream_failed_ = true;
        auto fresh = open_remote_disk(session, target, options, protocol::usb_transport_mode_from(force_bulk_), cancel);
        if (!fresh) return fail(fresh.error());
        if (!fresh->opened_disk) return fail(ErrorKind::other, "reopened source handle is missing");
        if (!same_opened(*fresh->opened_disk, before)) {
            return fail(ErrorKind::invalid_data, "remote source changed while restarting continuous stream");
        }
        carry_over(*fresh, *this);
        *this = std::move(*fresh);
        return {};
    }
    const auto deadline = Clock::now() + kStepLimit;
    TRY_V(drain_device_stream(*this, deadline));
    if (s.pending) {
        auto pending = std::move(*s.pending);
        s.pending.reset();
        auto ack = channel_receive(*this, 1u << 20, deadline, "SSH channel closed", ErrorKind::other);
        if (!ack) {
            stream_failed_ = true;
            return fail(ack.error());
        }
        if (auto ok = check_stream_acknowledgement(*ack, pending.id, pending.request); !ok) {
            stream_failed_ = true;
            return fail(ok.error());
        }
        s.plan = StreamPlan{pending.request.read.offset,
                            pending.request.read.offset + pending.request.total_length,
                            pending.request.read.length,
                            pending.id,
                            static_cast<TransportCodec>(pending.request.read.codec),
                            pending.request.read.level,
                            pending.request.read.checksum};
        TRY_V(drain_device_stream(*this, deadline));
    }
    return {};
}

void SshTransport::abort_device_stream() {
    if (stream_) {
        stream_->ahead.reset();
        if (stream_->worker) {
            (void)stream_->worker->stop();
            received_ = saturating_add(received_, stream_->worker_bytes ? stream_->worker_bytes->load() : 0);
            if (stream_->worker_bytes) stream_->worker_bytes->store(0);
            stream_->worker.reset();
        }
        stream_->plan.reset();
        stream_->pending.reset();
    }
    if (helper_channel && session && session->runtime()) {
        auto channel = std::shared_ptr<SshChannel>(std::move(helper_channel));
        (void)session->runtime()->run<int>([channel]() mutable -> Result<int> {
            (void)channel->send_eof();
            channel->close();
            channel.reset();
            return 0;
        });
    }
    operation_guard.release();
}

Result<std::size_t> SshTransport::read_speed_test(std::span<std::uint8_t> out) {
    using Kind = SshSessionEvent::Kind;
    if (out.empty()) return std::size_t{0};
    if (!stream_) stream_ = std::make_unique<TransportStream>();
    TransportStream& s = *stream_;
    if (s.speed_at < s.speed_data.size()) {
        const std::size_t n = std::min(out.size(), s.speed_data.size() - s.speed_at);
        std::copy_n(s.speed_data.data() + s.speed_at, n, out.data());
        s.speed_at += n;
        return n;
    }
    if (!helper_channel) return fail(ErrorKind::not_connected, "speed-test channel is closed");
    if (!s.speed_reader) {
        s.speed_reader = std::make_unique<SpeedTestReader>(65536);
        s.last_speed_data = Clock::now();
    }
    SshChannel* channel = helper_channel.get();
    SpeedTestReader* reader = s.speed_reader.get();
    auto frame = session->runtime()->run<HelperFrame>([channel, reader, c = cancel, sc = session->cancel_flag()]() {
        auto f = read_speed_test_frame(*channel, *reader, is_set(sc) ? sc : c);
        if (!f && f.error().kind() == ErrorKind::would_block && (is_set(sc) || is_set(c))) {
            return Result<HelperFrame>(fail(ErrorKind::interrupted, "speed test stopped"));
        }
        return f;
    });
    if (!frame) {
        const Error e = frame.error();
        if (e.kind() == ErrorKind::interrupted && any_cancel(*this)) return fail(ErrorKind::other, "SSH read cancelled");
        if (e.kind() == ErrorKind::would_block) {
            if (Clock::now() - s.last_speed_data < kStepLimit) return fail(e);
            if (s.speed_retries >= 5) {
                return failf(ErrorKind::timed_out, "speed-test receive stalled after {} retries", s.speed_retries);
            }
            ++s.speed_retries;
            TRY_V(retry_ssh_operation(session->status(), s.speed_retries, 5, cancel));
            s.last_speed_data = Clock::now();
            post_event(session->status(), {.kind = Kind::receive_stalled, .attempt = s.speed_retries, .attempts = 5});
            return fail(e);
        }
        if (!is_connection_loss(e.kind())) return fail(e);
        return restart_speed_test_after(e);
    }
    s.last_speed_data = Clock::now();
    if (s.speed_retries > 0) {
        s.speed_retries = 0;
        post_event(session->status(), {.kind = Kind::receive_resumed});
    }
    if (frame->request_id != kSpeedTestRequestId) return fail(ErrorKind::invalid_data, "invalid speed-test frame id");
    if (frame->kind == FrameKind::Error) return fail(ErrorKind::other, "remote speed test failed");
    if (frame->kind == FrameKind::SpeedTestEnd && frame->payload.empty()) return std::size_t{0};
    if (frame->kind != FrameKind::SpeedTestData || frame->payload.empty() || frame->payload.size() > 65536) {
        return fail(ErrorKind::invalid_data, "invalid speed-test data frame");
    }
    received_ = saturating_add(received_, frame->payload.size());
    s.speed_data = std::move(frame->payload);
    s.speed_at = 0;
    return read_speed_test(out);
}

Result<std::size_t> SshTransport::restart_speed_test_after(const Error& failure) {
    post_connection_problem(session->status(), failure);
    const std::uint8_t seconds = speed_test.value_or(0);
    abort_device_stream();
    auto recovered = TRY(recover_ssh_connection(session, cancel));
    if (seconds != 5 && seconds != 10 && seconds != 30) {
        return fail(ErrorKind::invalid_input, "unsupported speed test duration");
    }
    auto guard = TRY(recovered->lock_helper_channel(cancel));
    PrepareSourceArgs args;
    args.options = options;
    args.speed_test = true;
    args.stop = cancel;
    auto fresh = TRY(prepare_remote_source(recovered, args));
    auto body = TRY(protocol::encode_json_payload(protocol::SpeedTestRequest{seconds}));
    auto ready = TRY(exchange_helper_request(fresh, HelperFrame{FrameKind::SpeedTest, kSpeedTestRequestId, std::move(body)}));
    if (!ready.payload.empty()) return fail(ErrorKind::invalid_data, "invalid speed-test readiness response");
    guard.release();
    carry_over(fresh, *this);
    fresh.speed_test = speed_test;
    fresh.next_request_id = kSpeedTestRequestId + 1;
    fresh.created_at = Clock::now();
    *this = std::move(fresh);
    return fail(ErrorKind::would_block, "speed test restarted after reconnect");
}

Result<bool> SshTransport::cache_block_at_position() {
    for (;;) {
        if (any_cancel(*this)) return fail(ErrorKind::other, "SSH read cancelled");
        const std::uint64_t size = source_size();
        if (position_ >= size) return false;
        if (cached_block_ && position_ >= cached_block_->offset &&
            position_ < cached_block_->offset + cached_block_->bytes->size()) {
            return true;
        }
        const std::uint64_t sector = logical_sector_size();
        const std::uint64_t start = sector ? position_ / sector * sector : position_;
        std::uint64_t length = std::min<std::uint64_t>(options.chunk_size, size - start);
        if (sector) length = length / sector * sector;
        if (length == 0 || length > kMaxBlock) {
            return fail(ErrorKind::invalid_data, "remote source geometry cannot satisfy bounded read");
        }
        Result<protocol::VerifiedDataBlock> block = fail(ErrorKind::other, "no block");
        if (resolved_compression != TransferCompression::automatic) {
            block = read_device_stream(*this, start, length, resolved_compression);
        } else {
            // The first block is fetched raw and with zstd; zstd stays only when it saves a tenth of the time.
            const auto t0 = Clock::now();
            auto raw = read_device_stream(*this, start, length, TransferCompression::none);
            const auto t1 = Clock::now();
            if (raw) {
                auto packed = read_device_stream(*this, start, length, TransferCompression::zstd);
                const auto t2 = Clock::now();
                if (packed) {
                    const auto raw_time = (t1 - t0).count();
                    const auto zstd_time = (t2 - t1).count();
                    const bool zstd_wins = static_cast<__int128>(raw_time) * 100 >= static_cast<__int128>(zstd_time) * 110;
                    resolved_compression = zstd_wins ? TransferCompression::zstd : TransferCompression::none;
                    block = zstd_wins ? std::move(packed) : std::move(raw);
                } else {
                    block = std::move(packed);
                }
            } else {
                block = std::move(raw);
            }
        }
        if (!block) {
            const Error error = block.error();
            if (error.kind() == ErrorKind::interrupted && any_cancel(*this)) {
                return fail(ErrorKind::other, "SSH read cancelled");
            }
            if (!is_connection_loss(error.kind())) return fail(error);
            TRY_V(reconnect_after(error));
            continue;
        }
        // The cache serves reads from the decoded bytes only; the encoded body stays with the last response.
        cached_block_ = protocol::VerifiedDataBlock{block->bytes, block->offset, block->codec, block->level, {},
                                                    block->reusable, block->decoded_sha256};
        last_data_response_ = std::move(*block);
        return true;
    }
}

Result<std::size_t> SshTransport::read(std::span<std::uint8_t> out) {
    if (speed_test) {
        if (any_cancel(*this)) return fail(ErrorKind::other, "SSH read cancelled");
        return read_speed_test(out);
    }
    if (any_cancel(*this)) return fail(ErrorKind::other, "SSH read cancelled");
    if (out.empty()) return std::size_t{0};
    if (!TRY(cache_block_at_position())) return std::size_t{0};
    const auto& b = *cached_block_;
    const std::uint64_t in_block = position_ - b.offset;
    const std::uint64_t n = std::min<std::uint64_t>({b.bytes->size() - in_block, out.size(), source_size() - position_});
    std::copy_n(b.bytes->data() + in_block, n, out.data());
    position_ += n;
    return static_cast<std::size_t>(n);
}

Result<std::optional<std::shared_ptr<const std::vector<std::uint8_t>>>> SshTransport::read_whole_block(std::size_t length) {
    using Block = std::optional<std::shared_ptr<const std::vector<std::uint8_t>>>;
    if (speed_test || length == 0) return Block{};
    if (!TRY(cache_block_at_position())) return Block{};
    const auto& b = *cached_block_;
    if (b.offset != position_ || b.bytes->size() != length || length > source_size() - position_) return Block{};
    position_ += length;
    return Block{b.bytes};
}

Result<void> SshTransport::reconnect_after(const Error& failure) {
    post_connection_problem(session->status(), failure);
    std::optional<protocol::RemoteDisk> record = reopen_record(*this);
    const std::optional<protocol::DeviceOpened> before = opened_disk;
    const std::optional<std::string> path = remote_file;
    const std::uint64_t size = source_size();
    if ((before && !record) || (!before && !path)) {
        return fail(ErrorKind::invalid_data, "remote source identity is unavailable for recovery");
    }
    received_ = received_bytes();
    if (stream_ && stream_->worker_bytes) stream_->worker_bytes->store(0);
    abort_device_stream();
    SessionHandle keep_origin = origin;
    auto recovered = TRY(recover_ssh_connection(session, cancel));
    Result<SshTransport> fresh = fail(ErrorKind::other, "no transport");
    if (before) {
        fresh = open_remote_disk(recovered, *record, options, protocol::usb_transport_mode_from(force_bulk_), cancel);
        if (!fresh) return fail(fresh.error());
        if (!fresh->opened_disk) return fail(ErrorKind::other, "reopened remote source missing");
        if (!same_opened(*fresh->opened_disk, *before)) {
            return fail(ErrorKind::invalid_data, "remote source identity changed during reconnect");
        }
    } else {
        SessionHandle s = recovered;
        for (;;) {
            if (any_cancel(*this)) return fail(ErrorKind::interrupted, "SSH operation cancelled");
            fresh = stat_remote_file(s, *path, options, cancel);
            if (fresh) break;
            if (!is_connection_loss(fresh.error().kind())) return fail(fresh.error());
            post_connection_problem(s->status(), fresh.error());
            s = TRY(recover_ssh_connection(s, cancel));
        }
        if (fresh->source_size() != size) {
            return fail(ErrorKind::invalid_data, "remote file size changed during reconnect");
        }
    }
    carry_over(*fresh, *this);
    if (!fresh->origin) fresh->origin = keep_origin;
    fresh->stream_failed_ = false;
    *this = std::move(*fresh);
    return {};
}

}  // namespace korvu::ssh
