#include "engine/chunked_capture.hpp"


#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/process.hpp"
#include "platform/thread_name.hpp"
#include "engine/engine_errors.hpp"
#include "engine/frame_encoder.hpp"
#include "engine/ordered_stage.hpp"

namespace korvu::engine {
namespace {

std::atomic<unsigned> g_workers{0};

struct Slot {
    ByteBuffer input;
    std::size_t length = 0;
    ByteBuffer frame;
    Sha256Digest digest{};
    std::optional<Error> error;
    bool done = false;
};

Result<void> encode_slot(FrameEncoder& encoder, Slot& slot) {
    std::span<const std::uint8_t> bytes(slot.input.data(), slot.length);
    slot.digest = sha256(bytes);
    return encoder.encode(bytes, slot.frame);
}

// Workers take slot indexes from a queue; each keeps one single-threaded codec context.
class EncodePool {
public:
    EncodePool(unsigned workers, image::ImageFormat format, std::vector<Slot>& slots) : slots_(slots) {
        threads_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i)
            threads_.emplace_back([this, format, i](std::stop_token stop) { run(stop, format, i); });
    }
    ~EncodePool() {
        for (auto& t : threads_) t.request_stop();
        cv_.notify_all();
    }

    void submit(std::size_t index) {
        {
            std::lock_guard lock(mutex_);
            slots_[index].done = false;
            queue_.push_back(index);
        }
        cv_.notify_one();
    }

    Slot& wait(std::size_t index) {
        std::unique_lock lock(mutex_);
        done_cv_.wait(lock, [&] { return slots_[index].done; });
        return slots_[index];
    }

private:
    void run(std::stop_token stop, image::ImageFormat format, unsigned n) {
        platform::set_current_thread_name(fmt::format("korvu-encode-{}", n));
        FrameEncoder encoder(format);
        while (true) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, stop, [&] { return !queue_.empty(); });
                if (stop.stop_requested()) return;
                index = queue_.front();
                queue_.pop_front();
            }
            Slot& slot = slots_[index];
            std::optional<Error> error;
            try {
                auto r = encode_slot(encoder, slot);
                if (!r) error = std::move(r).error();
            } catch (const std::bad_alloc&) {
                error = Error(ErrorKind::other, "out of memory while encoding a frame");
            }
            {
                std::lock_guard lock(mutex_);
                slot.error = std::move(error);
                slot.done = true;
            }
            done_cv_.notify_all();
        }
    }

    std::vector<Slot>& slots_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::condition_variable done_cv_;
    std::deque<std::size_t> queue_;
    std::vector<std::jthread> threads_;  // last: stopped and joined before the rest is destroyed
};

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
                                             const CaptureControl& control, Sha256* source_digest) {
    ChunkedCaptureResult result;
    std::uint64_t stored_end = writer.stored_bytes();  // where the next frame starts once written
    auto record = [&](const Slot& slot) {
        result.chunks.push_back(image::SeekChunk{stored_end, slot.frame.size(), result.bytes_captured,
                                                 static_cast<std::uint32_t>(slot.length), slot.digest});
        stored_end += slot.frame.size();
        result.bytes_captured += slot.length;
    };
    auto report = [&] {
        if (control.progress)
            control.progress({stored_end, result.bytes_captured, declared_size, false, OperationStage::write_image});
    };
    auto cancelled = [&] { return control.cancel_requested && control.cancel_requested(); };

    const unsigned workers = engine_worker_count();
    if (declared_size == 0 || workers <= 1) {
        // The serial design: one chunk read, encoded and written after the other.
        Slot slot;
        FrameEncoder encoder(format);
        if (declared_size == 0) {
            TRY_V(encode_slot(encoder, slot));
            TRY_V(writer.write_all(slot.frame));
            record(slot);
        }
        while (result.bytes_captured < declared_size) {
            if (cancelled()) return fail(operation_cancelled());
            if (result.chunks.size() >= image::seek_index_chunk_limit)
                return fail(ErrorKind::invalid_data, "compressed image exceeds the seek index chunk limit");
            slot.length = static_cast<std::size_t>(std::min(kChunkBytes, declared_size - result.bytes_captured));
            if (slot.input.size() < slot.length) slot.input.reset(kChunkBytes);
            auto filled = TRY(read_retrying(source, std::span(slot.input.data(), slot.length)));
            if (filled < slot.length) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
            if (source_digest) source_digest->update(std::span(slot.input.data(), slot.length));
            TRY_V(encode_slot(encoder, slot));
            TRY_V(writer.write_all(slot.frame));
            record(slot);
            report();
        }
    } else {
        const std::uint64_t chunk_total = declared_size / kChunkBytes + (declared_size % kChunkBytes != 0);
        const std::size_t slot_count = static_cast<std::size_t>(std::min<std::uint64_t>(workers + 3, chunk_total));
        std::vector<Slot> slots(slot_count);
        OrderedStage hasher("korvu-source-sha");
        OrderedStage write_stage("korvu-image-write");
        OrderedStage stored_hasher("korvu-stored-sha");
        EncodePool pool(std::min<unsigned>(workers, static_cast<unsigned>(slot_count)), format, slots);

        std::uint64_t next_read = 0;   // chunk index
        std::uint64_t next_write = 0;  // chunk index
        std::uint64_t bytes_read = 0;
        std::optional<Error> pending;  // failure at chunk `next_read`; every earlier chunk goes first
        while (true) {
            while (!pending && bytes_read < declared_size && next_read - next_write < slot_count) {
                if (cancelled()) return fail(operation_cancelled());
                if (next_read >= image::seek_index_chunk_limit) {
                    pending = Error(ErrorKind::invalid_data, "compressed image exceeds the seek index chunk limit");
                    break;
                }
                if (next_read >= slot_count) {
                    // The slot's previous chunk must be hashed and written before its buffers are reused.
                    if (source_digest) hasher.wait_completed(next_read - slot_count + 1);
                    write_stage.wait_completed(next_read - slot_count + 1);
                    stored_hasher.wait_completed(next_read - slot_count + 1);
                }
                Slot& slot = slots[next_read % slot_count];
                slot.length = static_cast<std::size_t>(std::min(kChunkBytes, declared_size - bytes_read));
                if (slot.input.size() < slot.length) slot.input.reset(kChunkBytes);
                auto filled = read_retrying(source, std::span(slot.input.data(), slot.length));
                if (!filled) {
                    pending = std::move(filled).error();
                    break;
                }
                if (*filled < slot.length) {
                    pending = Error(ErrorKind::unexpected_eof, "failed to fill whole buffer");
                    break;
                }
                bytes_read += slot.length;
                if (source_digest)
                    hasher.post([source_digest, &slot]() -> Result<void> {
                        source_digest->update(std::span(slot.input.data(), slot.length));
                        return {};
                    });
                pool.submit(next_read % slot_count);
                ++next_read;
            }
            if (next_write == next_read) break;
            // A failed write of an earlier frame ends the capture before anything later is reported.
            if (auto failed = write_stage.failure()) return fail(std::move(*failed));
            Slot& slot = pool.wait(next_write % slot_count);
            if (slot.error) {
                // A write of an earlier frame failing comes first in source order.
                TRY_V(write_stage.drain());
                return fail(std::move(*slot.error));
            }
            write_stage.post([&writer, &slot]() -> Result<void> { return writer.write_file(slot.frame); });
            stored_hasher.post([&writer, &slot]() -> Result<void> {
                writer.hash(slot.frame);
                return {};
            });
            record(slot);
            ++next_write;
            report();
        }
        TRY_V(write_stage.drain());
        TRY_V(stored_hasher.drain());
        TRY_V(hasher.drain());
        if (pending) return fail(std::move(*pending));
    }

    std::uint8_t probe[1];
    auto extra = TRY(read_once_retrying(source, probe));
    if (extra != 0) return fail(ErrorKind::invalid_data, "source grew beyond its declared capture size");
    return result;
}

}  // namespace korvu::engine
