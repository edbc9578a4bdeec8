/*
 * Streams disk ranges as chunk frames in three stages: a producer thread reads the disk, one or
 * two encoder threads build the frames, and the calling thread writes them. Chunks are dealt to
 * the encoders in rotation and collected in the same rotation, which keeps them in order without
 * sequence numbers. The producer also reads further stream requests, so one pipeline can serve
 * several in a row. Two budgets limit the memory in flight, and their reservations travel with the
 * buffers. Errors and the end pass through the same queues; closing queues and budgets is what
 * wakes and stops the threads.
 */
#include "helper/stream_pipeline.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "core/pipeline.hpp"
#include "core/thread_name.hpp"
#include "helper/buffer_budget.hpp"
#include "protocol/data_payload.hpp"

namespace korvu::helper {

using protocol::FrameKind;
using protocol::StreamDeviceRequest;

namespace {

constexpr std::uint64_t kMiB = 1048576;
// Chunks below this size are charged as if they had it; see the charge in produce_request.
constexpr std::uint64_t kEncodingFloor = 4 * kMiB;

// A chunk frame is built where its bytes are: the frame header and the chunk offset, then the payload. The
// raw bytes are read behind room for the longest head, so a raw chunk's frame is its read buffer itself.
constexpr std::size_t kChunkHeadBytes = protocol::kFrameHeaderBytes + 8;
constexpr std::size_t kRawAt = kChunkHeadBytes + protocol::data_payload_head_bytes(true);

// Owns the chunk's buffer together with its reservations, so dropping a job anywhere gives up the
// memory and its charge at once.
struct ChunkJob {
    std::uint32_t id = 0;
    protocol::ReadDeviceRequest read;  // offset and length of this chunk
    protocol::ByteBuffer raw;          // the chunk's bytes from kRawAt on
    std::optional<std::vector<std::uint8_t>> ack;  // only on a request's first chunk
    bool last = false;
    // Where the whole request ends on the disk, not this chunk; the writer sends it in the end
    // frame.
    std::uint64_t end = 0;
    BufferReservation encoding;
    BufferReservation reading;
};
struct ErrorItem {
    std::uint32_t id = 0;
    Error error;
};
struct EndItem {};
using PipelineJob = std::variant<ChunkJob, ErrorItem, EndItem>;

// Travels in front of the request's first chunk in the same output queue and does not count as a
// turn of the rotation.
struct AckOut {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> payload;
};
struct ChunkOut {
    std::uint32_t id = 0;
    protocol::ByteBuffer frame;  // the whole kind-138 frame from `begin` on
    // Not zero when a raw chunk's head is shorter than the room left for it; the bytes before it
    // are not part of the frame.
    std::size_t begin = 0;
    bool read_buffer = false;    // the frame stands in the chunk's read buffer
    bool last = false;
    std::uint64_t end = 0;
    BufferReservation encoding;
    BufferReservation reading;
};
using PipelineOutput = std::variant<AckOut, ChunkOut, ErrorItem, EndItem>;

// A raw buffer on its way back to the producer, with the part of the encoding charge that covers
// its capacity.
struct RecycledBuffer {
    protocol::ByteBuffer buffer;
    BufferReservation reservation;
};

// State shared by the threads. It is filled before they start and lives in prepare_stream's frame,
// so they must be joined before that returns. The first request fixes budgets, shape and encoder
// count for the requests that follow.
struct Pipeline {
    unsigned encoders = 1;
    PipelineShape shape;
    std::shared_ptr<RemoteBufferBudget> encoding_budget;
    std::shared_ptr<RemoteBufferBudget> read_budget;
    std::vector<std::unique_ptr<BoundedQueue<PipelineJob>>> inputs;
    std::vector<std::unique_ptr<BoundedQueue<PipelineOutput>>> outputs;
    std::unique_ptr<BoundedQueue<RecycledBuffer>> recycle;
    StreamContext* context = nullptr;
    StreamRequest first;
};

// The frame header and the chunk offset before the payload that ends `frame`, which starts at `begin`.
Result<void> write_chunk_head(protocol::ByteBuffer& frame, std::size_t begin, std::uint32_t id, std::uint64_t offset) {
    // Counts the offset field and the payload but not the frame header: a payload of 100 bytes
    // gives 108.
    const std::uint64_t length = frame.size() - begin - protocol::kFrameHeaderBytes;
    if (length > protocol::kFramePayloadLimit)
        return fail(ErrorKind::invalid_input, "SSH helper frame exceeds limit");
    const auto header = protocol::frame_header(FrameKind::StreamChunk, id, static_cast<std::uint32_t>(length));
    std::uint8_t* at = frame.data() + begin;
    std::memcpy(at, header.data(), header.size());
    // Big-endian, highest byte first: offset 258 ends in the bytes 01 02.
    for (int i = 0; i < 8; ++i) at[header.size() + i] = static_cast<std::uint8_t>(offset >> (56 - 8 * i));
    return {};
}

// Chunk j goes to encoder j modulo the count; Error and End travel the same rotation.
class Producer {
public:
    explicit Producer(Pipeline& p) : p_(p) {}

    void run() {
        StreamRequest current = p_.first;
        for (;;) {
            auto produced = produce_request(current);
            // Tested before the error, because a failed send also returns one and there is no
            // encoder left to take it.
            if (stopped_) return;  // the encoders are gone: nobody is left to tell
            if (produced) {
                send(ErrorItem{produced->id, produced->error});
                return;
            }
            // The budget's closed flag doubles as the stop signal: closing the budget during
            // shutdown also ends a wait for the next request, which could otherwise block the
            // join.
            auto next = next_stream_request(*p_.context, current.id, &p_.encoding_budget->closed_flag());
            if (!next) {
                send(ErrorItem{next.error().id, next.error().error});
                return;
            }
            if (!*next) {
                send(EndItem{});
                return;
            }
            current = std::move(**next);
        }
    }

private:
    // Error and End use the slot of the next chunk, where the writer will look next: after chunks
    // 0 to 4 with two encoders, j_ is 5 and End goes to encoder 1. Returns false when that encoder
    // no longer receives.
    bool send(PipelineJob job) { return p_.inputs[j_ % p_.encoders]->push(std::move(job)); }

    // A request failure, or nothing once the request's chunks are all queued.
    std::optional<RequestError> produce_request(const StreamRequest& r) {
        auto failed = [&](Error e) { return std::optional(RequestError{r.id, std::move(e)}); };
        const StreamDeviceRequest& s = r.request;
        // The budgets were sized from the first request. Both values are optional, so a missing
        // one differs from a given one even if the sizes would agree.
        if (s.remote_buffer_mib != p_.first.request.remote_buffer_mib)
            return failed(Error(ErrorKind::other, "remote buffer cannot change within a stream pipeline"));
        // While the pipeline runs, the handle table and the frame reader are used by this thread
        // alone; the calling thread is busy writing and the encoders touch neither.
        auto entry = p_.context->handles.entries.find(s.read.handle_id);
        if (entry == p_.context->handles.entries.end())
            return failed(Error(ErrorKind::not_found, "remote disk handle is not open"));
        // Applies the device's capacity and the request's own limits, which prepare_stream leaves
        // out of its first check.
        if (auto ok = helper_validate_stream_request(s, entry->second.disk->capacity(),
                                                     entry->second.disk->sector_size(), r.limits);
            !ok)
            return failed(ok.error());
        if (auto ok = protocol::check_codec_level(s.read.codec, s.read.level); !ok) return failed(ok.error());

        const std::uint64_t end = s.read.offset + s.total_length;
        for (std::uint64_t offset = s.read.offset; offset < end;) {
            // The last chunk may be shorter: 10 MiB read in steps of 4 MiB gives 4, 4 and 2 MiB.
            const std::uint64_t length = std::min<std::uint64_t>(end - offset, s.read.length);
            // A short chunk is charged like a full one of the first request: with 4 MiB chunks, a
            // final one of 2 MiB still reserves 4 MiB.
            auto reading = p_.read_budget->reserve(std::max(length, p_.shape.chunk_bytes));
            if (!reading) return failed(reading.error());
            const std::uint64_t m = std::max(length, kEncodingFloor);
            // A reservation for the encoding step, cut down by the encoder once the real size is
            // known. A 2 MiB chunk counts as 4 and reserves 33 MiB; an 8 MiB chunk reserves 65
            // MiB.
            const std::uint64_t charge = 8 * m + kMiB;
            protocol::ByteBuffer buffer;
            BufferReservation encoding;
            // The head room in front of the bytes is not part of the buffer's size for reuse.
            if (auto recycled = p_.recycle->try_pop(); recycled && recycled->buffer.capacity() - kRawAt <= m) {
                // Only the difference is reserved, since the buffer brings its own charge. It
                // cannot go below zero: that charge equals the buffer's capacity, at most m plus
                // the head room, while `charge` is 8 m plus 1 MiB.
                auto rest = p_.encoding_budget->reserve(charge - recycled->reservation.bytes());
                if (!rest) return failed(rest.error());
                encoding = std::move(recycled->reservation);
                encoding.merge(std::move(*rest));
                buffer = std::move(recycled->buffer);
            } else {
                // An oversized buffer is dropped before reserving; otherwise the producer could
                // wait for room that it holds itself.
                recycled.reset();
                auto fresh = p_.encoding_budget->reserve(charge);
                if (!fresh) return failed(fresh.error());
                encoding = std::move(*fresh);
            }
            buffer.clear();
            buffer.resize(kRawAt + static_cast<std::size_t>(length));
            ChunkJob job;
            job.id = r.id;
            job.read = s.read;
            job.read.offset = offset;
            job.read.length = static_cast<std::uint32_t>(length);
            auto got = read_open_disk(p_.context->handles, job.read, buffer.bytes().subspan(kRawAt));
            if (!got) return failed(got.error());
            // The range was checked against the capacity, so fewer bytes than asked are an error
            // and not a normal end.
            if (*got != length) return failed(Error(ErrorKind::unexpected_eof, "short prepared source read"));
            // The acknowledgement is attached only after the first read has succeeded, so a
            // request whose first read fails gets an error without one.
            if (offset == s.read.offset) {
                auto ack = protocol::encode_json_payload(s);
                if (!ack) return failed(ack.error());
                job.ack = std::move(*ack);
            }
            job.raw = std::move(buffer);
            job.last = offset + length == end;
            job.end = end;
            job.encoding = std::move(encoding);
            job.reading = std::move(*reading);
            if (!send(std::move(job))) {
                stopped_ = true;
                return failed(Error(ErrorKind::interrupted, "stream encoder stopped"));
            }
            offset += length;
            // Runs on across requests and is not reset, because the writer's counter does the same
            // and the two must stay in step.
            ++j_;
        }
        return std::nullopt;
    }

    Pipeline& p_;
    std::uint64_t j_ = 0;
    bool stopped_ = false;
};

// Raw chunks become their frame in place; compressed ones are encoded into this encoder's scratch buffer and
// copied once into a frame of their exact size, so that a waiting frame holds only what it needs.
Result<ChunkOut> encode_chunk(ChunkJob& c, protocol::ByteBuffer& scratch, unsigned cpus) {
    const auto raw = std::span<const std::uint8_t>(c.raw.bytes()).subspan(kRawAt);
    const std::size_t head = kChunkHeadBytes + protocol::data_payload_head_bytes(c.read.checksum);
    ChunkOut out;
    out.id = c.id;
    if (c.read.codec == 0) {
        // Placed so that the head ends exactly at kRawAt, where the bytes already lie. With a
        // checksum this is 0; without one the frame starts further in.
        out.begin = kRawAt - head;
        TRY_V(protocol::encode_data_payload_into(raw, 0, c.read.level, c.read.checksum, cpus, c.raw,
                                                 out.begin + kChunkHeadBytes));
        out.frame = std::move(c.raw);
        out.read_buffer = true;
    } else {
        // The payload is put behind kChunkHeadBytes of free space, which is copied along and
        // filled in by write_chunk_head.
        TRY_V(protocol::encode_data_payload_into(raw, c.read.codec, c.read.level, c.read.checksum, cpus,
                                                 scratch, kChunkHeadBytes));
        out.frame.resize(scratch.size());
        std::memcpy(out.frame.data(), scratch.data(), scratch.size());
    }
    // Comes last because the header holds the payload length, which is known only after encoding.
    TRY_V(write_chunk_head(out.frame, out.begin, c.id, c.read.offset));
    return out;
}

void encode_stream_chunk(Pipeline& p, unsigned index) {
    auto& input = *p.inputs[index];
    auto& output = *p.outputs[index];
    // Kept across chunks so that its memory can be reused.
    protocol::ByteBuffer scratch;
    while (auto job = input.pop()) {
        // Error and End wait their turn behind earlier chunks, so the writer sends what was read
        // before a failure first. The loop goes on afterwards and ends when the producer closes
        // the queue.
        if (!std::holds_alternative<ChunkJob>(*job)) {
            PipelineOutput passed = std::holds_alternative<EndItem>(*job)
                                        ? PipelineOutput(EndItem{})
                                        : PipelineOutput(std::move(std::get<ErrorItem>(*job)));
            if (!output.push(std::move(passed))) return;
            continue;
        }
        ChunkJob& c = std::get<ChunkJob>(*job);
        // Passed on before encoding, so the client gets the acknowledgement without waiting for
        // the compression, and also when the encoding fails.
        if (c.ack) {
            PipelineOutput ack = AckOut{c.id, std::move(*c.ack)};
            if (!output.push(std::move(ack))) return;
        }
        auto fail_chunk = [&](Error e) {
            PipelineOutput err = ErrorItem{c.id, std::move(e)};
            return output.push(std::move(err));
        };
        // Must be taken before encode_chunk, which moves the buffer away for a raw chunk.
        const std::uint64_t capacity = c.raw.capacity();
        auto encoded = encode_chunk(c, scratch, p.context->available_cpus);
        if (!encoded) {
            if (!fail_chunk(encoded.error())) return;
            continue;
        }
        ChunkOut& chunk = *encoded;
        // The buffer may have more capacity than was asked for; the split below needs a
        // reservation that covers all of it.
        if (c.encoding.bytes() < capacity) {
            if (!fail_chunk(Error(ErrorKind::other, "raw buffer exceeds reservation"))) return;
            continue;
        }
        // From here on the charge is the payload's actual size plus a fixed slack instead of the
        // worst case.
        std::uint64_t held = chunk.frame.size() - chunk.begin - kChunkHeadBytes + kEncodingSlackBytes;
        if (chunk.read_buffer) {
            // The read buffer is the frame now and stays charged until it is written. It is not recycled: a
            // buffer coming back charged while the producer waits for room could hold that room for good.
            held = std::max<std::uint64_t>(held, capacity);
        } else {
            // The charge for the capacity goes along with the buffer. If the recycling queue does
            // not take it, both are simply dropped, so the result of try_push does not matter.
            RecycledBuffer back{std::move(c.raw), c.encoding.split(capacity)};
            p.recycle->try_push(std::move(back));
        }
        // Returns the surplus to the budget, which may be what the producer is waiting for to read
        // the next chunk.
        if (auto shrunk = c.encoding.shrink_to(held); !shrunk) {
            if (!fail_chunk(shrunk.error())) return;
            continue;
        }
        // encode_chunk fills in just the id and the frame; the end marks and the reservations are
        // handed over here.
        chunk.last = c.last;
        chunk.end = c.end;
        chunk.encoding = std::move(c.encoding);
        chunk.reading = std::move(c.reading);
        PipelineOutput out = std::move(chunk);
        if (!output.push(std::move(out))) return;
    }
}

RequestResult<void> write_stream(Pipeline& p, protocol::FrameSink& out) {
    const std::uint32_t first_id = p.first.id;
    // A broken output belongs to no single request, so it is reported under the id that started
    // the pipeline.
    auto write_failed = [&](const Error& e) { return request_failure(first_id, e); };
    for (std::uint64_t k = 0;;) {
        auto item = p.outputs[k % p.encoders]->pop();
        // A queue that closes without Error or End means that a worker left early, for instance
        // through an exception.
        if (!item) return request_failure(first_id, Error(ErrorKind::other, "stream encoder stopped early"));
        if (auto* ack = std::get_if<AckOut>(&*item)) {
            if (auto w = protocol::write_helper_frame(out, FrameKind::StreamAck, ack->id, ack->payload); !w)
                return write_failed(w.error());
            if (auto f = out.flush(); !f) return write_failed(f.error());
        } else if (auto* chunk = std::get_if<ChunkOut>(&*item)) {
            if (auto w = out.write_all(chunk->frame.bytes().subspan(chunk->begin)); !w) return write_failed(w.error());
            // The end frame shares the flush of the last chunk. It carries the end offset: a start
            // of 4096 and a total of 8192 give 12288.
            if (chunk->last) {
                std::vector<std::uint8_t> end;
                protocol::append_u64_be(chunk->end, end);
                if (auto w = protocol::write_helper_frame(out, FrameKind::StreamEnd, chunk->id, end); !w)
                    return write_failed(w.error());
            }
            if (auto f = out.flush(); !f) return write_failed(f.error());
            // Advances for chunks only; after an acknowledgement the next item is expected from
            // the same encoder.
            ++k;
        } else if (auto* err = std::get_if<ErrorItem>(&*item)) {
            return request_failure(err->id, err->error);
        } else {
            return {};
        }
    }
}

// A thread body that records an escaped exception instead of ending the process.
template <class Body>
std::thread start_worker(const char* name, bool& panicked, Body body) {
    // `panicked` is held by reference, so it must outlive the thread, and it is read only after
    // the join, which makes a plain bool enough.
    return std::thread([name, &panicked, body = std::move(body)]() mutable {
        set_current_thread_name(name);
        try {
            body();
        } catch (...) {
            panicked = true;
        }
    });
}

RequestResult<void> run_stream_pipeline(Pipeline& p, protocol::FrameSink& out) {
    // Each encoder sends here and closes its sender once, hence the second argument; the queues
    // below have a single sender.
    p.recycle = std::make_unique<BoundedQueue<RecycledBuffer>>(p.encoders + 2, p.encoders);
    for (unsigned i = 0; i < p.encoders; ++i) {
        // Inputs hold one job, so chunks mostly wait in the output queues, already encoded and
        // with a reduced charge.
        p.inputs.push_back(std::make_unique<BoundedQueue<PipelineJob>>(1, 1));
        p.outputs.push_back(std::make_unique<BoundedQueue<PipelineOutput>>(p.shape.queue_depth, 1));
    }
    std::vector<std::thread> encoders;
    // Two flags suffice because prepare_stream refuses encoder counts other than 1 and 2.
    std::array<bool, 2> encoder_panicked{};
    bool producer_panicked = false;
    std::thread producer;
    std::optional<Error> start_failure;
    auto stop_everything = [&] {
        // Closing the budgets wakes a producer that waits for room. Closing the output receivers
        // makes the encoders' pushes fail; they return and close their inputs, which in turn stops
        // a producer blocked in send.
        p.encoding_budget->close();
        p.read_budget->close();
        for (auto& q : p.outputs) q->close_receiver();
    };
    try {
        for (unsigned i = 0; i < p.encoders; ++i) {
            encoders.push_back(start_worker("device-chunk-encode", encoder_panicked[i], [&p, i] {
                // Runs on an exception as well, so the neighbouring stages see closed queues
                // instead of waiting for good.
                ScopeExit done([&] {
                    p.inputs[i]->close_receiver();
                    p.outputs[i]->close_sender();
                    p.recycle->close_sender();
                });
                encode_stream_chunk(p, i);
            }));
        }
        producer = start_worker("device-chunk-producer", producer_panicked, [&p] {
            ScopeExit done([&] {
                for (auto& q : p.inputs) q->close_sender();
                p.recycle->close_receiver();
            });
            Producer(p).run();
        });
    } catch (const std::system_error& e) {
        // A thread that fails to start must not leave by exception: destroying the threads already
        // running without a join would end the process.
        start_failure = Error::from_os(e.code().value());
    }
    RequestResult<void> result;
    if (start_failure) {
        // Threads already running find their queues closed and end.
        for (auto& q : p.inputs) q->close_sender();
        result = request_failure(p.first.id, *start_failure);
    } else {
        result = write_stream(p, out);
    }
    // Must precede the joins: after a failed write, the workers may still be blocked on full
    // queues or an exhausted budget.
    stop_everything();
    // Not joinable when a thread failed to start.
    if (producer.joinable()) producer.join();
    for (auto& t : encoders) t.join();
    const bool panicked =
        producer_panicked || encoder_panicked[0] || encoder_panicked[1];
    // Replaces the writer's result, which would merely say that an encoder stopped early.
    if (panicked) return request_failure(p.first.id, Error(ErrorKind::other, "device chunk worker panicked"));
    return result;
}

}  // namespace

PipelineShape pipeline_shape(const StreamDeviceRequest& first, unsigned encoders) {
    PipelineShape s;
    s.budget_bytes = first.remote_buffer_mib ? std::uint64_t{*first.remote_buffer_mib} * kMiB : kDefaultRemoteBufferBytes;
    // At least 1, so that the division below is defined.
    s.chunk_bytes = std::max<std::uint64_t>(first.read.length, 1);
    const std::uint64_t per = s.budget_bytes / s.chunk_bytes;
    // The budget's worth of chunks is shared among the encoders, from 1 to 512 for each: 64 MiB
    // with 4 MiB chunks is 16, so two encoders get 8. With 64 MiB chunks it is 1, fewer than two
    // encoders, and the depth is 1.
    s.queue_depth = per < encoders ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(512, per / encoders));
    return s;
}

// Codec 0 needs no compression and gets one encoder; others get a second one from four processors
// on.
unsigned stream_encoder_count(std::uint8_t codec, unsigned available_cpus) {
    return codec != 0 && available_cpus >= 4 ? 2 : 1;
}

// Three outcomes: a checked request, an empty optional when the stream should end normally, or a
// failure. A read failure carries the current request's id, a bad new request its own.
RequestResult<std::optional<StreamRequest>> next_stream_request(StreamContext& context, std::uint32_t current_id,
                                                                const std::atomic<bool>* stop) {
    auto read = context.reader.read(stop);
    if (!read) return request_failure(current_id, read.error());
    if (std::holds_alternative<protocol::EndOfFrames>(*read)) return std::optional<StreamRequest>();
    protocol::HelperFrame& frame = std::get<protocol::HelperFrame>(*read);
    if (frame.kind != FrameKind::BoundedStream && frame.kind != FrameKind::ContinuousStream) {
        // The frame is already consumed from the input, so it is kept for the request loop to
        // serve once this stream is done.
        context.parked = std::move(frame);
        return std::optional<StreamRequest>();
    }
    const StreamLimits limits = stream_limits_from(frame.kind == FrameKind::ContinuousStream);
    auto request = protocol::decode_json_payload<StreamDeviceRequest>(frame.payload);
    if (!request) return request_failure(frame.request_id, request.error());
    if (auto ok = check_stream_request_against_handle(context.handles, *request, limits); !ok)
        return request_failure(frame.request_id, ok.error());
    return std::optional(StreamRequest{std::move(*request), frame.request_id, limits});
}

RequestResult<void> prepare_stream(const StreamRequest& first, protocol::FrameSink& out, unsigned encoders,
                                   StreamContext& context) {
    if (encoders != 1 && encoders != 2)
        return request_failure(first.id, Error(ErrorKind::other, "invalid stream encoder count"));
    auto entry = context.handles.entries.find(first.request.read.handle_id);
    if (entry == context.handles.entries.end())
        return request_failure(first.id, Error(ErrorKind::not_found, "remote disk handle is not open"));
    // Checked without a capacity and with the continuous limits, since the producer repeats the
    // check with the real ones for each request, this one included.
    if (auto ok = helper_validate_stream_request(first.request, std::nullopt, entry->second.disk->sector_size(),
                                                 StreamLimits::continuous);
        !ok)
        return request_failure(first.id, ok.error());
    Pipeline p;
    p.encoders = encoders;
    p.shape = pipeline_shape(first.request, encoders);
    // Reading and encoding each get a budget of the full size, so neither takes room from the
    // other.
    p.encoding_budget = RemoteBufferBudget::create(p.shape.budget_bytes);
    p.read_budget = RemoteBufferBudget::create(p.shape.budget_bytes);
    p.context = &context;
    p.first = first;
    return run_stream_pipeline(p, out);
}

}  // namespace korvu::helper
