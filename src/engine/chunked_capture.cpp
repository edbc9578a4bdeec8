#include "engine/chunked_capture.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "core/pipeline.hpp"
#include "engine/engine_errors.hpp"
#include "engine/frame_encoder.hpp"
#include "platform/process.hpp"

namespace korvu::engine {
namespace {

std::atomic<unsigned> g_workers{0};

struct Slot {
    ByteBuffer input;        // the chunk at `at`; encoded in place, the frame then fills it from offset 0 on
    std::size_t at = 0;
    std::size_t length = 0;
    bool in_place = false;
    ByteBuffer frame;        // the frame when not encoded in place
    Sha256Digest digest{};
    std::optional<Error> error;
    std::optional<Error> read_error;  // the chunk's read failed (the pooled form)

    std::span<const std::uint8_t> chunk() const { return {input.data() + at, length}; }
    std::span<const std::uint8_t> frame_bytes() const { return in_place ? input.span() : frame.span(); }
};

Result<void> encode_slot(FrameEncoder& encoder, Slot& slot) {
    slot.digest = sha256(slot.chunk());
    if (slot.in_place) {
        TRY_V(encoder.encode_in_place(slot.input, slot.length, slot.at));
        return {};
    }
    return encoder.encode(slot.chunk(), slot.frame);
}

// The frames written so far, the progress events and the cancel checks, all on the calling thread.
class CaptureRecord {
public:
    CaptureRecord(StoredImageWriter& writer, std::uint64_t declared_size, const OperationControl& control)
        : declared_size_(declared_size), control_(control), stored_end_(writer.stored_bytes()) {}

    void record(const Slot& slot) {
        const std::size_t stored = slot.frame_bytes().size();
        result_.chunks.push_back(image::SeekChunk{stored_end_, stored, result_.bytes_captured,
                                                  static_cast<std::uint32_t>(slot.length), slot.digest});
        stored_end_ += stored;
        result_.bytes_captured += slot.length;
    }
    void report() const {
        control_.report({.extra = stored_end_, .done = result_.bytes_captured, .total = declared_size_,
                         .stage = OperationStage::write_image});
    }
    bool cancelled() const { return control_.cancelled(); }
    std::uint64_t captured() const { return result_.bytes_captured; }
    std::size_t chunk_count() const { return result_.chunks.size(); }
    ChunkedCaptureResult take() { return std::move(result_); }

private:
    std::uint64_t declared_size_;
    const OperationControl& control_;
    std::uint64_t stored_end_;  // where the next frame starts once written
    ChunkedCaptureResult result_;
};

// The one read step of both forms: the next chunk of the source, of `remaining` bytes at most, placed for
// the slot's encoding.
Result<void> read_chunk(image::ByteReader& source, Slot& slot, std::uint64_t remaining) {
    slot.length = static_cast<std::size_t>(std::min(kChunkBytes, remaining));
    slot.at = slot.in_place ? FrameEncoder::kInPlaceOffset : 0;
    const std::size_t room = slot.in_place ? FrameEncoder::in_place_capacity(kChunkBytes) : kChunkBytes;
    if (slot.input.capacity() < room) slot.input.reset(room);
    auto filled = TRY(read_retrying(source, std::span(slot.input.data() + slot.at, slot.length)));
    if (filled < slot.length) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
    return {};
}

Error chunk_limit_error() {
    return Error(ErrorKind::invalid_data, "compressed image exceeds the seek index chunk limit");
}

// One chunk read, encoded and written after the other.
Result<void> capture_serial(image::ByteReader& source, std::uint64_t declared_size, StoredImageWriter& writer,
                            image::ImageFormat format, CaptureRecord& record, Sha256* source_digest) {
    Slot slot;
    FrameEncoder encoder(format);
    if (declared_size == 0) {
        TRY_V(encode_slot(encoder, slot));
        TRY_V(writer.write_all(slot.frame));
        record.record(slot);
    }
    while (record.captured() < declared_size) {
        if (record.cancelled()) return fail(operation_cancelled());
        if (record.chunk_count() >= image::seek_index_chunk_limit) return fail(chunk_limit_error());
        TRY_V(read_chunk(source, slot, declared_size - record.captured()));
        if (source_digest) source_digest->update(slot.chunk());
        TRY_V(encode_slot(encoder, slot));
        TRY_V(writer.write_all(slot.frame_bytes()));
        record.record(slot);
        record.report();
    }
    return {};
}

// A worker of the encode pool: one single-threaded codec context of its own.
WorkerPool::Job encode_job(StageRing<Slot>& ring, image::ImageFormat format) {
    auto encoder = std::make_shared<FrameEncoder>(format);
    return [&ring, encoder](std::uint64_t item) {
        Slot& slot = ring[item];
        slot.error.reset();
        try {
            if (auto r = encode_slot(*encoder, slot); !r) slot.error = std::move(r).error();
        } catch (const std::bad_alloc&) {
            slot.error = Error(ErrorKind::other, "out of memory while encoding a frame");
        }
    };
}

// Frames encoded on a pool of workers, one codec context each. The chunks are read in source order on a
// stage of their own, ahead of the encoders and the running source digest (both fed from there as each read
// ends), so that the source's read latency overlaps the waits for the frames; the writes (with the stored
// digest) are stages of the ring too. A chunk encoded over itself goes to its encoder only once the source
// digest has taken it. The cancel checks, the chunk limit and the order in which chunks are taken, written,
// recorded and reported stay here, as in the serial form.
Result<void> capture_parallel(image::ByteReader& source, std::uint64_t declared_size, StoredImageWriter& writer,
                              image::ImageFormat format, CaptureRecord& record, Sha256* source_digest,
                              unsigned workers) {
    const std::uint64_t chunk_total = declared_size / kChunkBytes + (declared_size % kChunkBytes != 0);
    // A slot holds a chunk and its frame (at most a little more than the chunk), or one buffer for both when
    // encoded in place; each encoder of the in-place form then keeps one frame buffer of its own, which the
    // budget pays first. Slots beyond one per encoder keep the encoders busy on the next chunks while a slow
    // chunk holds up the writes: deflate takes several times longer on text than on zeros.
    const bool in_place = FrameEncoder::encodes_in_place(format);
    const std::size_t slot_bytes = in_place ? FrameEncoder::in_place_capacity(kChunkBytes) : 2 * kChunkBytes + 128 * 1024;
    const std::size_t encoder_bytes = in_place ? FrameEncoder::in_place_encoder_bytes(kChunkBytes) : 0;
    // Each encoder needs a slot to work on: as many encoders as pairs of both fit, the rest of the budget slots.
    const std::size_t encoder_room =
        encoder_bytes ? std::min<std::size_t>(workers, std::max<std::size_t>(1, kCaptureBudget / (slot_bytes + encoder_bytes)))
                      : workers;
    const std::size_t slot_count = static_cast<std::size_t>(std::min<std::uint64_t>(
        slots_within(kCaptureBudget - encoder_room * encoder_bytes, slot_bytes, 2, workers + (in_place ? 9 : 3)),
        chunk_total));
    // Set by the first failed read: the reads queued behind it do not run, as a serial reader stops there.
    // `abandoned` is set when the capture ends early: the queued reads and digest steps then do nothing and
    // hand nothing to the pool. Both outlive the ring.
    std::atomic<bool> halted{false};
    std::atomic<bool> abandoned{false};
    StageRing<Slot> ring(slot_count);
    for (auto& slot : ring.slots()) slot.in_place = in_place;
    OrderedStage& reader = ring.add_stage("korvu-capture-read");
    OrderedStage& write_stage = ring.add_stage("korvu-image-write");
    OrderedStage& stored_hasher = ring.add_stage("korvu-stored-sha");
    OrderedStage* hasher = source_digest ? &ring.add_stage("korvu-source-sha") : nullptr;
    WorkerPool& pool = ring.add_pool("korvu-encode", static_cast<unsigned>(std::min(encoder_room, slot_count)),
                                     [&ring, format] { return encode_job(ring, format); });
    // The reading and digest tasks hand chunks to the pool, so they must be over before the ring stops it.
    ScopeExit settle([&] {
        abandoned.store(true);
        reader.wait_completed(reader.posted());
        if (hasher) hasher->wait_completed(hasher->posted());
    });
    // In place, the encoder gets the chunk from the source digest, which must have taken it first.
    const bool hashed_first = in_place && hasher;

    std::uint64_t next_read = 0;   // chunk index
    std::uint64_t next_write = 0;  // chunk index
    std::uint64_t bytes_read = 0;  // bytes of the reads posted (each fills its chunk or fails)
    std::optional<Error> pending;  // failure at chunk `next_read`; every earlier chunk goes first
    while (true) {
        while (!pending && bytes_read < declared_size && next_read - next_write < slot_count) {
            if (record.cancelled()) return fail(operation_cancelled());
            if (next_read >= image::seek_index_chunk_limit) {
                pending = chunk_limit_error();
                break;
            }
            // The slot's previous chunk must be hashed and written before its buffers are reused.
            Slot& slot = ring.acquire(next_read);
            const std::uint64_t remaining = declared_size - bytes_read;
            slot.length = static_cast<std::size_t>(std::min(kChunkBytes, remaining));
            slot.read_error.reset();
            reader.post([&, item = next_read, remaining]() -> Result<void> {
                Slot& s = ring[item];
                if (halted.load() || abandoned.load()) return {};
                auto read = [&]() -> Result<void> {
                    try {
                        return read_chunk(source, s, remaining);
                    } catch (const std::bad_alloc&) {
                        return fail(ErrorKind::other, "out of memory while reading a chunk");
                    }
                }();
                if (!read) {
                    s.read_error = std::move(read).error();
                    halted.store(true);
                    return {};
                }
                if (hasher)
                    hasher->post([&, item]() -> Result<void> {
                        if (abandoned.load()) return {};
                        source_digest->update(ring[item].chunk());
                        if (hashed_first) pool.submit(item);
                        return {};
                    });
                if (!hashed_first) pool.submit(item);
                return {};
            });
            bytes_read += slot.length;
            ++next_read;
        }
        if (next_write == next_read) break;
        // A failed write of an earlier frame ends the capture before anything later is reported.
        if (auto failed = write_stage.failure()) return fail(std::move(*failed));
        // The chunk's read task has run (and, had the read succeeded, handed the chunk to the pool).
        reader.wait_completed(next_write + 1);
        Slot& slot = ring[next_write];
        if (slot.read_error) {
            // Every earlier chunk is written first, and a failure writing one of them comes first.
            TRY_V(ring.drain());
            return fail(std::move(*slot.read_error));
        }
        if (hashed_first) hasher->wait_completed(next_write + 1);
        pool.wait(next_write);
        if (slot.error) {
            // A write of an earlier frame failing comes first in source order.
            TRY_V(write_stage.drain());
            return fail(std::move(*slot.error));
        }
        write_stage.post([&writer, &slot]() -> Result<void> { return writer.write_file(slot.frame_bytes()); });
        stored_hasher.post([&writer, &slot]() -> Result<void> {
            writer.hash(slot.frame_bytes());
            return {};
        });
        record.record(slot);
        ++next_write;
        record.report();
    }
    TRY_V(ring.drain());
    if (pending) return fail(std::move(*pending));
    return {};
}

}  // namespace

unsigned engine_worker_count() {
    unsigned set = g_workers.load();
    if (set) return set;
    // The cores this process may run on, which can be fewer than the machine has.
    return std::clamp(platform::available_processors(), 1u, 16u);
}

void set_engine_worker_count(unsigned workers) { g_workers.store(std::min(workers, 16u)); }

Result<ChunkedCaptureResult> capture_chunked(image::ByteReader& source, std::uint64_t declared_size,
                                             StoredImageWriter& writer, image::ImageFormat format,
                                             const OperationControl& control, Sha256* source_digest) {
    CaptureRecord record(writer, declared_size, control);
    const unsigned workers = engine_worker_count();
    if (declared_size == 0 || workers <= 1) {
        TRY_V(capture_serial(source, declared_size, writer, format, record, source_digest));
    } else {
        TRY_V(capture_parallel(source, declared_size, writer, format, record, source_digest, workers));
    }

    std::uint8_t probe[1];
    auto extra = TRY(read_once_retrying(source, probe));
    if (extra != 0) return fail(ErrorKind::invalid_data, "source grew beyond its declared capture size");
    return record.take();
}

}  // namespace korvu::engine
