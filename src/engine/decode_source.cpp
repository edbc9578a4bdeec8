#include "engine/decode_source.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include <libdeflate.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "core/pipeline.hpp"
#include "engine/buffer.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/engine_errors.hpp"
#include "engine/frame_encoder.hpp"
#include "engine/lz4_reader.hpp"
#include "image/codec.hpp"
#include "image/file_position.hpp"
#include "image/lz4_frame_walk.hpp"

namespace korvu::engine {
namespace {

// Reads the stored file at its current position, counting; a broken pipe is the end of input.
class CountingFileReader final : public image::ByteReader {
public:
    CountingFileReader(platform::File& file, SharedCounter counter) : file_(file), counter_(std::move(counter)) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        auto r = file_.read(out);
        if (!r) {
            if (r.error().kind() == ErrorKind::pipe_broken) return 0;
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
    // `member_boundary`: earlier members were decoded elsewhere, so the input may also end right here.
    enum class Start { stream_start, member_boundary };

    explicit GzipSource(std::unique_ptr<image::ByteReader> in, Start start = Start::stream_start)
        : in_(std::move(in)), buffer_(32768), member_done_(start == Start::member_boundary) {}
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
    bool member_done_;
    z_stream z_{};
    bool ready_ = false;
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

// Frames decoded on a pool of workers and delivered in stored order. A subclass cuts frames off the stored
// stream and decodes one per worker context. Whatever it cannot bound or does not decode exactly as expected
// goes, from that frame's start on, to the serial decoder of the format, so the bytes delivered and the
// errors raised are the serial decoder's.
class ParallelFrameSource : public LendingSource {
public:
    ~ParallelFrameSource() override { stop(); }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (out.empty()) return 0;
        if (!TRY(advance())) return serial_ ? serial_->read(out) : 0;
        std::size_t n = std::min(out.size(), current_->output.size() - delivered_);
        std::memcpy(out.data(), current_->output.data() + delivered_, n);
        delivered_ += n;
        return n;
    }

    Result<std::optional<std::span<const std::uint8_t>>> lend(std::size_t max) override {
        using Lent = std::optional<std::span<const std::uint8_t>>;
        if (!TRY(advance())) return Lent{};
        std::size_t n = std::min(max, current_->output.size() - delivered_);
        const std::span<const std::uint8_t> bytes(current_->output.data() + delivered_, n);
        delivered_ += n;
        current_->lent_through = ++lent_;
        return Lent{bytes};
    }

    void on_reuse(Returns returns) override { returns_ = std::move(returns); }

    void decode_ahead() override {
        if (reads_at_offsets()) (void)fill();
    }

private:
    // Makes the current frame one with bytes left to deliver; false when the rest comes from the serial
    // decoder or there is no more.
    Result<bool> advance() {
        while (true) {
            if (serial_) return false;
            if (current_ && delivered_ < current_->output.size()) return true;
            if (current_) {
                in_flight_ -= current_->stored_length + current_->decoded_length;
                current_ = nullptr;
                ++next_deliver_;
            }
            TRY_V(fill());
            if (next_deliver_ == next_submit_) {
                if (cut_error_) return fail(std::move(*cut_error_));
                if (serial_offset_) {
                    TRY_V(switch_to_serial(*serial_offset_));
                    continue;
                }
                return false;
            }
            ring_.pool().wait(next_deliver_);
            Slot& slot = ring_[next_deliver_];
            if (slot.serial_from_here) {
                TRY_V(switch_to_serial(slot.stored_offset));
                continue;
            }
            if (slot.error) return fail(std::move(*slot.error));
            counter_->fetch_add(slot.stored_length, std::memory_order_relaxed);
            current_ = &slot;
            delivered_ = 0;
        }
    }

protected:
    struct Slot {
        ByteBuffer input;
        std::uint64_t stored_offset = 0;
        std::size_t stored_length = 0;
        std::uint64_t decoded_length = 0;  // expected
        ByteBuffer output;
        std::optional<Error> error;
        bool serial_from_here = false;
        std::uint64_t lent_through = 0;  // the number of the last block lent out of this slot
    };
    class WorkerCodec {
    public:
        virtual ~WorkerCodec() = default;
        // Fills slot.output with exactly slot.decoded_length bytes, or sets serial_from_here.
        virtual void decode(Slot& slot) = 0;
    };
    enum class Cut { frame, serial, end };

    // The frames in flight, and the buffers the slots keep, each stay within two thirds of the budget. A
    // slot a worker, and two more for the frames being delivered and cut: the frames in flight are counted
    // by their real sizes (a stored frame is mostly far smaller than the worst case of a chunk), so that the
    // budget rather than a worst-case slot size sets how many workers decode at once.
    static constexpr std::size_t kBudget = kPipelineBudget / 3 * 2;

    ParallelFrameSource(platform::File& file, SharedCounter counter, unsigned workers)
        : file_(file), counter_(std::move(counter)), ring_(std::max<std::size_t>(3, workers + 2)),
          workers_(workers), kept_(ring_.depth()) {}

    // Called by the subclass destructor: the workers use the subclass.
    void stop() { ring_.stop(); }

    // Coordinator side: fill `slot` with the next frame (offset, length, expected decoded length, bytes), or
    // say that the serial decoder takes over at serial_offset(), or that the stream has ended.
    virtual Result<Cut> cut(Slot& slot, std::uint64_t& serial_offset) = 0;
    virtual std::unique_ptr<WorkerCodec> make_codec() = 0;
    // Whether cut() reads the file at offsets only, never through its position.
    virtual bool reads_at_offsets() const { return false; }
    // The serial decoder of the format, reading the file from `offset` (a frame boundary) on.
    virtual Result<std::unique_ptr<image::ByteReader>> make_serial(platform::File& file, SharedCounter counter,
                                                                   std::uint64_t offset) = 0;

    platform::File& file_;
    SharedCounter counter_;

private:
    Result<void> fill() {
        // Larger frames than ours are admitted while the bytes in flight stay within the budget (one at least).
        while (!cut_error_ && !serial_offset_ && !ended_ && next_submit_ - next_deliver_ < ring_.depth() &&
               (next_submit_ == next_deliver_ || in_flight_ < kBudget)) {
            // A slot's earlier frame may have been lent out: the caller must be done with it first. Frames
            // already decoded are delivered meanwhile; only with none left is it waited for.
            const std::uint64_t lent = ring_[next_submit_].lent_through;
            if (lent > 0 && returns_.done && !returns_.done(lent)) {
                if (next_submit_ != next_deliver_) break;
                returns_.wait(lent);
            }
            Slot& slot = ring_.acquire(next_submit_);
            // A slot keeps its buffers from frame to frame while all the slots' buffers stay within the
            // budget; past it, it gets buffers the size of its next frame.
            if (kept_total_ > kBudget) {
                slot.input.release();
                slot.output.release();
            }
            std::uint64_t offset = 0;
            auto cut_result = cut(slot, offset);
            if (cut_result && *cut_result == Cut::frame) {
                // Room for the decoded bytes (and one more, to see a member run past them) is made here, so
                // that the workers never change what a slot holds and the count above stays exact.
                slot.output.reset(static_cast<std::size_t>(slot.decoded_length) + 1);
            }
            keep(slot);
            if (!cut_result) {
                cut_error_ = std::move(cut_result).error();
                break;
            }
            if (*cut_result == Cut::serial) serial_offset_ = offset;
            if (*cut_result == Cut::end) ended_ = true;
            if (*cut_result != Cut::frame) break;
            slot.serial_from_here = false;
            slot.error.reset();
            in_flight_ += slot.stored_length + slot.decoded_length;
            // The workers start with the first frame: an input refused at its first frame costs no threads.
            if (next_submit_ == 0) ring_.add_pool("korvu-decode", workers_, [this] { return decode_job(); });
            ring_.pool().submit(next_submit_);
            ++next_submit_;
        }
        return {};
    }

    // Counts what `slot` holds now among the buffers the slots keep.
    void keep(Slot& slot) {
        std::size_t& kept = kept_[next_submit_ % kept_.size()];
        kept_total_ -= kept;
        kept = slot.input.capacity() + slot.output.capacity();
        kept_total_ += kept;
    }

    Result<void> switch_to_serial(std::uint64_t offset) {
        TRY(file_.seek(offset));
        serial_ = TRY(make_serial(file_, counter_, offset));
        return {};
    }

    // A worker of the pool: its codec context is made with its first frame.
    WorkerPool::Job decode_job() {
        return [this, codec = std::shared_ptr<WorkerCodec>()](std::uint64_t item) mutable {
            Slot& slot = ring_[item];
            try {
                if (!codec) codec = make_codec();
                codec->decode(slot);
            } catch (const std::bad_alloc&) {
                slot.error = Error(ErrorKind::other, "out of memory while decoding a frame");
            }
        };
    }

    StageRing<Slot> ring_;
    unsigned workers_;
    std::optional<Error> cut_error_;
    std::optional<std::uint64_t> serial_offset_;
    bool ended_ = false;
    std::uint64_t next_submit_ = 0;
    std::uint64_t next_deliver_ = 0;
    std::uint64_t in_flight_ = 0;  // stored and decoded bytes of the frames submitted and not yet delivered
    std::vector<std::size_t> kept_;  // per slot: the capacity of its buffers
    std::size_t kept_total_ = 0;
    Slot* current_ = nullptr;
    std::size_t delivered_ = 0;
    std::unique_ptr<image::ByteReader> serial_;
    Returns returns_;
    std::uint64_t lent_ = 0;  // blocks lent so far
};

// Concatenated Zstandard frames: bounds come from the frame headers on the stored bytes; a frame without a
// declared decoded size, or too large to hold, goes to the streaming decoder with the rest.
class ParallelZstdSource final : public ParallelFrameSource {
public:
    static constexpr std::size_t kFrameLimit = 8 * 1048576 + 65536;    // stored bytes of one frame
    static constexpr std::uint64_t kDecodedLimit = 16 * 1048576;       // decoded bytes of one frame

    ParallelZstdSource(platform::File& file, SharedCounter counter, std::uint64_t start, unsigned workers)
        : ParallelFrameSource(file, std::move(counter), workers), start_offset_(start) {}
    ~ParallelZstdSource() override { stop(); }

private:
    class Codec final : public WorkerCodec {
    public:
        Codec() : dctx_(ZSTD_createDCtx()) {
            if (!dctx_) throw std::bad_alloc();
            ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kRestoreZstdWindowLog);
        }
        ~Codec() override { ZSTD_freeDCtx(dctx_); }
        void decode(Slot& slot) override {
            slot.output.reset(static_cast<std::size_t>(slot.decoded_length));
            std::size_t r = ZSTD_decompressDCtx(dctx_, slot.output.data(), slot.output.size(), slot.input.data(),
                                                slot.stored_length);
            if (ZSTD_isError(r) || r != slot.decoded_length) slot.serial_from_here = true;
        }

    private:
        ZSTD_DCtx* dctx_;
    };

    std::unique_ptr<WorkerCodec> make_codec() override { return std::make_unique<Codec>(); }
    bool reads_at_offsets() const override { return true; }

    Result<std::unique_ptr<image::ByteReader>> make_serial(platform::File& file, SharedCounter counter,
                                                           std::uint64_t) override {
        auto stream = std::make_unique<ZstdSource>(std::make_unique<CountingFileReader>(file, std::move(counter)));
        TRY_V(stream->init());
        return stream;
    }

    Result<Cut> cut(Slot& slot, std::uint64_t& serial_offset) override {
        if (pending_len_ - pending_pos_ < kFrameLimit && !file_eof_) TRY_V(refill());
        const std::uint8_t* p = pending_.data() + pending_pos_;
        const std::size_t avail = pending_len_ - pending_pos_;
        if (avail == 0) return Cut::end;
        std::size_t frame = ZSTD_findFrameCompressedSize(p, avail);
        unsigned long long decoded = ZSTD_getFrameContentSize(p, avail);
        if (ZSTD_isError(frame) || decoded == ZSTD_CONTENTSIZE_UNKNOWN || decoded == ZSTD_CONTENTSIZE_ERROR ||
            decoded > kDecodedLimit) {
            serial_offset = start_offset_ + consumed_;
            return Cut::serial;
        }
        slot.input.reset(frame);
        std::memcpy(slot.input.data(), p, frame);
        slot.stored_offset = start_offset_ + consumed_;
        slot.stored_length = frame;
        slot.decoded_length = decoded;
        pending_pos_ += frame;
        consumed_ += frame;
        return Cut::frame;
    }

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
            // At offsets: the position of the handle is not this source's until the serial decoder takes over.
            auto n = file_.read_at(start_offset_ + consumed_ + pending_len_,
                                   std::span(pending_.data() + pending_len_, pending_.size() - pending_len_));
            if (!n) {
                if (n.error().kind() == ErrorKind::pipe_broken) break;
                if (is_retryable_interruption(n.error())) continue;
                return fail(std::move(n).error());
            }
            if (*n == 0) break;
            pending_len_ += *n;
        }
        if (pending_len_ < pending_.size()) file_eof_ = true;
        return {};
    }

    std::uint64_t start_offset_;
    ByteBuffer pending_;
    std::size_t pending_pos_ = 0;
    std::size_t pending_len_ = 0;
    std::uint64_t consumed_ = 0;
    bool file_eof_ = false;
};

// gzip members bounded by the image's checked seek index (gzip members cannot be found without inflating).
// Each member must inflate to exactly its indexed length and end exactly at its indexed end; after the last
// indexed member, or at the first surprise, the multi-member decoder takes over.
class ParallelGzipSource final : public ParallelFrameSource {
public:
    ParallelGzipSource(platform::File& file, SharedCounter counter, std::uint64_t start, unsigned workers,
                       std::vector<image::SeekChunk> frames)
        : ParallelFrameSource(file, std::move(counter), workers), start_(start), position_(start),
          frames_(std::move(frames)) {}
    ~ParallelGzipSource() override { stop(); }

private:
    // A whole member in one call, into room for exactly its indexed length. Only members with the fixed
    // header of our frames are taken here (the serial decoder also checks what other headers carry), and any
    // failure leaves the member to the serial decoder, which raises the error it always has.
    class Codec final : public WorkerCodec {
    public:
        Codec() : d_(libdeflate_alloc_decompressor()) {
            if (!d_) throw std::bad_alloc();
        }
        ~Codec() override { libdeflate_free_decompressor(d_); }
        void decode(Slot& slot) override {
            const auto& header = image::GzipMemberEncoder::header;
            const std::size_t length = static_cast<std::size_t>(slot.decoded_length);
            slot.output.reset(length);
            std::size_t in_used = 0, out_used = 0;
            if (slot.stored_length < sizeof header || slot.input.data()[3] != header[3] ||
                libdeflate_gzip_decompress_ex(d_, slot.input.data(), slot.stored_length, slot.output.data(), length,
                                              &in_used, &out_used) != LIBDEFLATE_SUCCESS ||
                in_used != slot.stored_length || out_used != length)
                slot.serial_from_here = true;
        }

    private:
        libdeflate_decompressor* d_;
    };

    std::unique_ptr<WorkerCodec> make_codec() override { return std::make_unique<Codec>(); }

    Result<std::unique_ptr<image::ByteReader>> make_serial(platform::File& file, SharedCounter counter,
                                                           std::uint64_t offset) override {
        auto stream = std::make_unique<GzipSource>(std::make_unique<CountingFileReader>(file, std::move(counter)),
                                                   offset != start_ ? GzipSource::Start::member_boundary
                                                                    : GzipSource::Start::stream_start);
        TRY_V(stream->init());
        return stream;
    }

    Result<Cut> cut(Slot& slot, std::uint64_t& serial_offset) override {
        if (next_ >= frames_.size() || frames_[next_].stored_offset != position_) {
            serial_offset = position_;
            return Cut::serial;
        }
        const auto& f = frames_[next_];
        slot.input.reset(static_cast<std::size_t>(f.stored_length));
        TRY_V(file_.read_exact_at(f.stored_offset, slot.input.span()));
        slot.stored_offset = f.stored_offset;
        slot.stored_length = static_cast<std::size_t>(f.stored_length);
        slot.decoded_length = f.decoded_length;
        position_ += f.stored_length;
        ++next_;
        return Cut::frame;
    }

    std::uint64_t start_;
    std::uint64_t position_;
    std::vector<image::SeekChunk> frames_;
    std::size_t next_ = 0;
};

// LZ4 frames, each walked on the stored bytes (as the serial reader does), read whole and decoded on a worker
// into room for all its blocks. A frame that does not walk, cannot be read whole, is larger than a slot holds,
// uses a dictionary or does not decode to its end goes, with the rest, to the serial reader, which then
// delivers the same bytes and raises the same error; so does the end of the input (its length check).
class ParallelLz4Source final : public ParallelFrameSource {
public:
    static constexpr std::size_t kFrameLimit = 8 * 1048576 + 65536;  // stored bytes of one frame
    static constexpr std::uint64_t kDecodedLimit = 16 * 1048576;     // room for the decoded bytes of one frame

    ParallelLz4Source(platform::File& file, SharedCounter counter, std::uint64_t length, std::function<bool()> cancel,
                      unsigned workers)
        : ParallelFrameSource(file, std::move(counter), workers), length_(length), cancel_(std::move(cancel)) {}
    ~ParallelLz4Source() override { stop(); }

private:
    class Codec final : public WorkerCodec {
    public:
        Codec() {
            if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION))) throw std::bad_alloc();
        }
        ~Codec() override { LZ4F_freeDecompressionContext(dctx_); }
        void decode(Slot& slot) override {
            LZ4F_resetDecompressionContext(dctx_);
            slot.output.reset(static_cast<std::size_t>(slot.decoded_length));
            std::size_t in_pos = 0;
            std::size_t out_pos = 0;
            std::size_t hint = 1;
            while (hint != 0) {
                std::size_t in_size = slot.stored_length - in_pos;
                std::size_t out_size = slot.output.size() - out_pos;
                hint = LZ4F_decompress(dctx_, slot.output.data() + out_pos, &out_size, slot.input.data() + in_pos,
                                       &in_size, nullptr);
                if (LZ4F_isError(hint) || (in_size == 0 && out_size == 0 && hint != 0)) {
                    slot.serial_from_here = true;
                    return;
                }
                in_pos += in_size;
                out_pos += out_size;
            }
            if (in_pos != slot.stored_length) {
                slot.serial_from_here = true;
                return;
            }
            slot.output.set_size(out_pos);
        }

    private:
        LZ4F_dctx* dctx_ = nullptr;
    };

    std::unique_ptr<WorkerCodec> make_codec() override { return std::make_unique<Codec>(); }

    Result<std::unique_ptr<image::ByteReader>> make_serial(platform::File& file, SharedCounter counter,
                                                           std::uint64_t offset) override {
        return std::make_unique<Lz4FrameReader>(resume_lz4_frame_reader(file, offset, length_, cancel_, std::move(counter)));
    }

    // Room for every block of the walked frame in `frame`, or nullopt when the serial reader should take it.
    static std::optional<std::uint64_t> decoded_room(std::span<const std::uint8_t> frame) {
        if (frame.size() < 7) return std::nullopt;
        const std::uint8_t flg = frame[4];
        const std::uint8_t bd = frame[5];
        if (flg & 0x01) return std::nullopt;  // a dictionary id: the serial reader refuses it
        const std::uint64_t block_max = std::uint64_t{1} << (8 + 2 * ((bd >> 4) & 0x07));
        std::size_t at = 6 + (flg & 0x08 ? 8 : 0) + 1;
        std::uint64_t blocks = 0;
        while (at + 4 <= frame.size()) {
            const std::uint32_t word = static_cast<std::uint32_t>(frame[at]) | static_cast<std::uint32_t>(frame[at + 1]) << 8 |
                                       static_cast<std::uint32_t>(frame[at + 2]) << 16 |
                                       static_cast<std::uint32_t>(frame[at + 3]) << 24;
            at += 4;
            if (word == 0) return blocks * block_max;
            at += (word & 0x7FFFFFFFu) + (flg & 0x10 ? 4 : 0);
            if (++blocks * block_max > kDecodedLimit) return std::nullopt;
        }
        return std::nullopt;
    }

    Result<Cut> cut(Slot& slot, std::uint64_t& serial_offset) override {
        // Cancellation is left to the caller's loop, as for the other formats: asking here could consume a
        // request that the caller then no longer sees.
        serial_offset = position_;
        if (position_ >= length_) return Cut::serial;
        auto walked = image::validate_lz4_frames(file_, position_, length_);
        if (!walked || !*walked || **walked > kFrameLimit) return Cut::serial;
        const auto frame = static_cast<std::size_t>(**walked);
        slot.input.reset(frame);
        if (!file_.read_exact_at(position_, slot.input.span())) return Cut::serial;
        const auto room = decoded_room(slot.input.span());
        if (!room || *room == 0) return Cut::serial;
        slot.stored_offset = position_;
        slot.stored_length = frame;
        slot.decoded_length = *room;
        position_ += frame;
        return Cut::frame;
    }

    std::uint64_t length_;
    std::function<bool()> cancel_;
    std::uint64_t position_ = 0;
};

}  // namespace

Result<std::unique_ptr<image::ByteReader>> open_decoded_source(platform::File& file, image::ImageFormat format,
                                                               std::function<bool()> cancel,
                                                               SharedCounter stored_counter,
                                                               const std::vector<image::SeekChunk>* frames) {
    if (!stored_counter) stored_counter = make_counter();
    switch (format) {
        case image::ImageFormat::raw: return std::make_unique<CountingFileReader>(file, stored_counter);
        case image::ImageFormat::gzip: {
            if (unsigned workers = engine_worker_count(); workers > 1 && frames && !frames->empty()) {
                auto start = TRY(image::current_offset(file));
                return std::make_unique<ParallelGzipSource>(file, stored_counter, start, workers, *frames);
            }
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
            if (unsigned workers = engine_worker_count(); workers > 1) {
                const auto length = TRY(file.size());
                if (length == 0) return fail(ErrorKind::invalid_input, "LZ4 stream contains no complete frame");
                return std::make_unique<ParallelLz4Source>(file, stored_counter, length, std::move(cancel), workers);
            }
            auto r = TRY(open_lz4_frame_reader(file, std::move(cancel), stored_counter));
            return std::make_unique<Lz4FrameReader>(std::move(r));
        }
    }
    return fail(ErrorKind::invalid_input, "unknown image format");
}

}  // namespace korvu::engine
