#include "engine/chunked_capture.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/thread_name.hpp"
#include "engine/engine_errors.hpp"
#include "engine/frame_encoder.hpp"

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
        set_current_thread_name(fmt::format("korvu-encode-{}", n));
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
    unsigned hw = std::thread::hardware_concurrency();
    return std::clamp(hw, 1u, 16u);
}

void set_engine_worker_count(unsigned workers) { g_workers.store(std::min(workers, 16u)); }

Result<ChunkedCaptureResult> capture_chunked(image::ByteReader& source, std::uint64_t declared_size,
                                             StoredImageWriter& writer, image::ImageFormat format,
                                             const CaptureControl& control) {
    ChunkedCaptureResult result;
    auto record = [&](const Slot& slot, std::uint64_t decoded_offset) -> Result<void> {
        std::uint64_t stored_offset = writer.stored_bytes();
        TRY_V(writer.write_all(slot.frame));
        result.chunks.push_back(image::SeekChunk{stored_offset, writer.stored_bytes() - stored_offset,
                                                 decoded_offset, static_cast<std::uint32_t>(slot.length),
                                                 slot.digest});
        return {};
    };
    auto report = [&] {
        if (control.progress)
            control.progress({writer.stored_bytes(), result.bytes_captured, declared_size, false,
                              OperationStage::write_image});
    };
    auto cancelled = [&] { return control.cancel_requested && control.cancel_requested(); };

    if (declared_size == 0) {
        Slot slot;
        FrameEncoder encoder(format);
        TRY_V(encode_slot(encoder, slot));
        TRY_V(record(slot, 0));
    } else {
        const unsigned workers = engine_worker_count();
        const std::uint64_t chunk_total = (declared_size + kChunkBytes - 1) / kChunkBytes;
        const std::size_t slot_count =
            static_cast<std::size_t>(std::min<std::uint64_t>(workers <= 1 ? 1 : workers + 1, chunk_total));
        std::vector<Slot> slots(slot_count);
        std::optional<EncodePool> pool;
        std::optional<FrameEncoder> inline_encoder;
        if (workers <= 1) {
            inline_encoder.emplace(format);
        } else {
            pool.emplace(std::min<unsigned>(workers, static_cast<unsigned>(slot_count)), format, slots);
        }

        std::uint64_t next_read = 0;     // chunk index
        std::uint64_t next_write = 0;    // chunk index
        std::uint64_t bytes_read = 0;
        std::optional<Error> pending;    // a failure of reading chunk `next_read`; earlier chunks go first
        while (true) {
            while (!pending && bytes_read < declared_size && next_read - next_write < slot_count) {
                if (cancelled()) return fail(operation_cancelled());
                if (next_read >= image::seek_index_chunk_limit) {
                    pending = Error(ErrorKind::invalid_data, "compressed image exceeds the seek index chunk limit");
                    break;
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
                if (pool) {
                    pool->submit(next_read % slot_count);
                } else {
                    slot.error.reset();
                    auto r = encode_slot(*inline_encoder, slot);
                    if (!r) slot.error = std::move(r).error();
                }
                ++next_read;
            }
            if (next_write == next_read) break;
            Slot& slot = pool ? pool->wait(next_write % slot_count) : slots[next_write % slot_count];
            if (slot.error) return fail(std::move(*slot.error));
            TRY_V(record(slot, result.bytes_captured));
            result.bytes_captured += slot.length;
            ++next_write;
            report();
        }
        if (pending) return fail(std::move(*pending));
    }

    std::uint8_t probe[1];
    auto extra = TRY(read_once_retrying(source, probe));
    if (extra != 0) return fail(ErrorKind::invalid_data, "source grew beyond its declared capture size");
    return result;
}

}  // namespace korvu::engine
