#include "engine/decode_source.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/engine_errors.hpp"
#include "engine/buffer.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/lz4_reader.hpp"
#include "image/file_position.hpp"
#include "core/thread_name.hpp"

namespace korvu::engine {
namespace {

// Reads the stored file at its current position, counting; a broken pipe is the end of input.
class CountingFileReader final : public image::ByteReader {
public:
    CountingFileReader(platform::File& file, SharedCounter counter) : file_(file), counter_(std::move(counter)) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto r = file_.read(out);
        if (!r) {
            if (r.error().os_code() == EPIPE) return 0;
            return fail(std::move(r).error());
        }
        counter_->fetch_add(*r, std::memory_order_relaxed);
        return *r;
    }

private:
    platform::File& file_;
    SharedCounter counter_;
};

class GzipSource final : public image::ByteReader {
public:
    explicit GzipSource(std::unique_ptr<image::ByteReader> in) : in_(std::move(in)), buffer_(32768) {}
    ~GzipSource() override {
        if (ready_) inflateEnd(&z_);
    }

    Result<void> init() {
        if (inflateInit2(&z_, 15 + 16) != Z_OK) return fail(ErrorKind::other, "gzip decoder could not be initialised");
        ready_ = true;
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty() || finished_) return 0;
        const uInt cap = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
        z_.next_out = out.data();
        z_.avail_out = cap;
        while (z_.avail_out == cap) {
            if (z_.avail_in == 0) {
                auto n = TRY(read_once_retrying(*in_, buffer_));
                if (n == 0) {
                    if (member_done_) {
                        finished_ = true;
                        return 0;
                    }
                    return fail(ErrorKind::unexpected_eof, "gzip stream ended inside a member");
                }
                z_.next_in = buffer_.data();
                z_.avail_in = static_cast<uInt>(n);
            }
            if (member_done_) {
                // Bytes after a complete member must form the next member.
                inflateReset(&z_);
                member_done_ = false;
            }
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                member_done_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return failf(ErrorKind::invalid_data, "corrupt gzip stream: {}", z_.msg ? z_.msg : "inflate failed");
            }
        }
        return cap - z_.avail_out;
    }

private:
    std::unique_ptr<image::ByteReader> in_;
    std::vector<std::uint8_t> buffer_;
    z_stream z_{};
    bool ready_ = false;
    bool member_done_ = false;
    bool finished_ = false;
};

class ZstdSource final : public image::ByteReader {
public:
    explicit ZstdSource(std::unique_ptr<image::ByteReader> in) : in_(std::move(in)), buffer_(ZSTD_DStreamInSize()) {}
    ~ZstdSource() override { ZSTD_freeDStream(ds_); }

    Result<void> init() {
        ds_ = ZSTD_createDStream();
        if (!ds_) return fail(ErrorKind::other, "Zstandard decoder could not be created");
        std::size_t r = ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, kRestoreZstdWindowLog);
        if (ZSTD_isError(r)) return failf(ErrorKind::other, "Zstandard decoder: {}", ZSTD_getErrorName(r));
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        while (ob.pos == 0) {
            if (zin_.pos == zin_.size) {
                auto n = TRY(read_once_retrying(*in_, buffer_));
                if (n == 0) {
                    if (!frame_complete_)
                        return fail(ErrorKind::unexpected_eof, "Zstandard stream ended inside a frame");
                    return 0;
                }
                zin_.src = buffer_.data();
                zin_.size = n;
                zin_.pos = 0;
            }
            std::size_t r = ZSTD_decompressStream(ds_, &ob, &zin_);
            if (ZSTD_isError(r)) return failf(ErrorKind::invalid_data, "corrupt Zstandard stream: {}", ZSTD_getErrorName(r));
            frame_complete_ = r == 0;
        }
        return ob.pos;
    }

private:
    std::unique_ptr<image::ByteReader> in_;
    std::vector<std::uint8_t> buffer_;
    ZSTD_inBuffer zin_{nullptr, 0, 0};
    ZSTD_DStream* ds_ = nullptr;
    bool frame_complete_ = true;
};

// Concatenated Zstandard frames decoded on a pool of workers and delivered in stored order. Frame bounds
// are found on the stored bytes; a frame whose decoded size is not declared, or that is too large to hold
// in memory, hands the rest of the stream to the streaming decoder. Decoded bytes, errors and their order
// are those of the streaming decoder.
class ParallelZstdSource final : public image::ByteReader {
public:
    static constexpr std::size_t kFrameLimit = 8 * 1048576 + 65536;    // stored bytes of one frame
    static constexpr std::uint64_t kDecodedLimit = 16 * 1048576;       // decoded bytes of one frame

    ParallelZstdSource(platform::File& file, SharedCounter counter, std::uint64_t start, unsigned workers)
        : file_(file), counter_(std::move(counter)), start_offset_(start), slots_(workers + 2) {
        for (unsigned i = 0; i < workers; ++i)
            threads_.emplace_back([this, i](std::stop_token stop) { run(stop, i); });
    }
    ~ParallelZstdSource() override {
        for (auto& t : threads_) t.request_stop();
        cv_.notify_all();
        threads_.clear();
    }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        while (true) {
            if (streaming_) return streaming_->read(out);
            if (current_ && delivered_ < current_->output.size()) {
                std::size_t n = std::min(out.size(), current_->output.size() - delivered_);
                std::memcpy(out.data(), current_->output.data() + delivered_, n);
                delivered_ += n;
                return n;
            }
            if (current_) {
                current_->busy = false;
                current_ = nullptr;
                ++next_deliver_;
            }
            TRY_V(fill());
            if (next_deliver_ == next_submit_) {
                if (fallback_offset_) {
                    TRY(file_.seek(*fallback_offset_));
                    auto stream = std::make_unique<ZstdSource>(std::make_unique<CountingFileReader>(file_, counter_));
                    TRY_V(stream->init());
                    streaming_ = std::move(stream);
                    continue;
                }
                return 0;
            }
            Slot& slot = wait(next_deliver_ % slots_.size());
            if (slot.error) return fail(std::move(*slot.error));
            counter_->fetch_add(slot.stored_length, std::memory_order_relaxed);
            current_ = &slot;
            delivered_ = 0;
        }
    }

private:
    struct Slot {
        ByteBuffer input;
        std::size_t stored_length = 0;
        std::uint64_t decoded_length = 0;
        ByteBuffer output;
        std::optional<Error> error;
        bool done = false;
        bool busy = false;
    };

    // Cuts frames off the stored stream and queues them until every slot is busy.
    Result<void> fill() {
        while (!fallback_offset_ && !stored_end_ && next_submit_ - next_deliver_ < slots_.size()) {
            if (pending_len_ - pending_pos_ < kFrameLimit && !file_eof_) TRY_V(refill());
            const std::uint8_t* p = pending_.data() + pending_pos_;
            std::size_t avail = pending_len_ - pending_pos_;
            if (avail == 0) {
                stored_end_ = true;
                break;
            }
            std::size_t frame = ZSTD_findFrameCompressedSize(p, avail);
            unsigned long long decoded = ZSTD_getFrameContentSize(p, avail);
            if (ZSTD_isError(frame) && ZSTD_getErrorCode(frame) == ZSTD_error_srcSize_wrong && file_eof_ &&
                avail < kFrameLimit) {
                // The stream ends inside this frame: the streaming decoder reports what it decodes first.
                fallback_offset_ = consumed_offset();
                break;
            }
            if (ZSTD_isError(frame) || decoded == ZSTD_CONTENTSIZE_UNKNOWN || decoded == ZSTD_CONTENTSIZE_ERROR ||
                decoded > kDecodedLimit) {
                fallback_offset_ = consumed_offset();
                break;
            }
            Slot& slot = slots_[next_submit_ % slots_.size()];
            slot.input.reset(frame);
            std::memcpy(slot.input.data(), p, frame);
            slot.stored_length = frame;
            slot.decoded_length = decoded;
            pending_pos_ += frame;
            consumed_ += frame;
            submit(next_submit_ % slots_.size());
            ++next_submit_;
        }
        return {};
    }

    std::uint64_t consumed_offset() const { return start_offset_ + consumed_; }

    Result<void> refill() {
        if (pending_pos_ > 0) {
            std::memmove(pending_.data(), pending_.data() + pending_pos_, pending_len_ - pending_pos_);
            pending_len_ -= pending_pos_;
            pending_pos_ = 0;
        }
        if (pending_.size() < 2 * kFrameLimit) {
            ByteBuffer bigger(2 * kFrameLimit);
            if (pending_len_ > 0) std::memcpy(bigger.data(), pending_.data(), pending_len_);
            pending_ = std::move(bigger);
        }
        while (pending_len_ < pending_.size()) {
            auto n = file_.read(std::span(pending_.data() + pending_len_, pending_.size() - pending_len_));
            if (!n) {
                if (n.error().os_code() == EPIPE) {
                    file_eof_ = true;
                    break;
                }
                if (is_retryable_interruption(n.error())) continue;
                return fail(std::move(n).error());
            }
            if (*n == 0) {
                file_eof_ = true;
                break;
            }
            pending_len_ += *n;
        }
        return {};
    }

    void submit(std::size_t index) {
        {
            std::lock_guard lock(mutex_);
            slots_[index].done = false;
            slots_[index].busy = true;
            queue_.push_back(index);
        }
        cv_.notify_one();
    }

    Slot& wait(std::size_t index) {
        std::unique_lock lock(mutex_);
        done_cv_.wait(lock, [&] { return slots_[index].done; });
        return slots_[index];
    }

    void run(std::stop_token stop, unsigned n) {
        set_current_thread_name(fmt::format("korvu-decode-{}", n));
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        if (dctx) ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kRestoreZstdWindowLog);
        while (true) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, stop, [&] { return !queue_.empty(); });
                if (stop.stop_requested()) break;
                index = queue_.front();
                queue_.pop_front();
            }
            Slot& slot = slots_[index];
            std::optional<Error> error;
            try {
                slot.output.reset(static_cast<std::size_t>(slot.decoded_length));
                if (!dctx) {
                    error = Error(ErrorKind::other, "Zstandard decoder could not be created");
                } else {
                    std::size_t r = ZSTD_decompressDCtx(dctx, slot.output.data(), slot.output.size(),
                                                        slot.input.data(), slot.stored_length);
                    if (ZSTD_isError(r))
                        error = Error(ErrorKind::invalid_data,
                                      fmt::format("corrupt Zstandard stream: {}", ZSTD_getErrorName(r)));
                    else if (r != slot.decoded_length)
                        error = Error(ErrorKind::invalid_data, "corrupt Zstandard stream: frame size mismatch");
                }
            } catch (const std::bad_alloc&) {
                error = Error(ErrorKind::other, "out of memory while decoding a frame");
            }
            {
                std::lock_guard lock(mutex_);
                slot.error = std::move(error);
                slot.done = true;
            }
            done_cv_.notify_all();
        }
        ZSTD_freeDCtx(dctx);
    }

    platform::File& file_;
    SharedCounter counter_;
    std::uint64_t start_offset_ = 0;
    std::vector<Slot> slots_;
    ByteBuffer pending_;
    std::size_t pending_pos_ = 0;
    std::size_t pending_len_ = 0;
    std::uint64_t consumed_ = 0;
    bool file_eof_ = false;
    bool stored_end_ = false;  // every stored byte has been cut into frames
    std::optional<std::uint64_t> fallback_offset_;
    std::uint64_t next_submit_ = 0;
    std::uint64_t next_deliver_ = 0;
    Slot* current_ = nullptr;
    std::size_t delivered_ = 0;
    std::unique_ptr<ZstdSource> streaming_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::condition_variable done_cv_;
    std::deque<std::size_t> queue_;
    std::vector<std::jthread> threads_;
};

}  // namespace

Result<std::unique_ptr<image::ByteReader>> open_decoded_source(platform::File& file, image::ImageFormat format,
                                                               std::function<bool()> cancel,
                                                               SharedCounter stored_counter) {
    if (!stored_counter) stored_counter = make_counter();
    switch (format) {
        case image::ImageFormat::raw: return std::make_unique<CountingFileReader>(file, stored_counter);
        case image::ImageFormat::gzip: {
            auto s = std::make_unique<GzipSource>(std::make_unique<CountingFileReader>(file, stored_counter));
            TRY_V(s->init());
            return s;
        }
        case image::ImageFormat::zstandard: {
            if (unsigned workers = engine_worker_count(); workers > 1) {
                auto start = TRY(image::current_offset(file));
                return std::make_unique<ParallelZstdSource>(file, stored_counter, start, workers);
            }
            auto s = std::make_unique<ZstdSource>(std::make_unique<CountingFileReader>(file, stored_counter));
            TRY_V(s->init());
            return s;
        }
        case image::ImageFormat::lz4: {
            auto r = TRY(open_lz4_frame_reader(file, std::move(cancel), stored_counter));
            return std::make_unique<Lz4FrameReader>(std::move(r));
        }
    }
    return fail(ErrorKind::invalid_input, "unknown image format");
}

}  // namespace korvu::engine
