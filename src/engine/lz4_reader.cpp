/*
 * Decodes an LZ4 image frame by frame, feeding the decoder only the stored bytes of a frame whose
 * extent has already been walked. Between frames `decoder_` is empty and `position_` marks the
 * next frame; start_frame() walks that frame and sets `decoder_`, and read() then refills, decodes
 * and returns output as it comes. When a frame completes, `position_` moves to its end and the
 * decoder is parked in `spare_` for the next one. The reader keeps a pointer to the file, which
 * must outlive it.
 */
#include "engine/lz4_reader.hpp"

#include <lz4frame.h>

#include "engine/buffer.hpp"
#include "engine/engine_errors.hpp"
#include "image/lz4_frame_walk.hpp"

namespace korvu::engine {
namespace {
// A frame up to this size (ours hold 4 MiB chunks) is read whole, so that the decoder takes its blocks
// straight from the input instead of gathering them in its own buffer; a larger one in 1 MiB pieces.
constexpr std::size_t kWholeFrameLimit = 8 * 1048576 + 65536;
constexpr std::size_t kInputBuffer = 1 << 20;
}

struct Lz4FrameReader::Decoder {
    LZ4F_dctx* dctx = nullptr;
    std::uint64_t next = 0;  // next stored offset to feed
    std::uint64_t end = 0;   // walked end of the frame
    ByteBuffer input;
    std::size_t in_pos = 0;
    std::size_t in_len = 0;
    bool checked_header = false;
    // Accepts null, which is what `dctx` still is if creating the context failed.
    ~Decoder() { LZ4F_freeDecompressionContext(dctx); }
};

Lz4FrameReader::Lz4FrameReader(platform::File& file, std::uint64_t length, std::function<bool()> cancel,
                               SharedCounter counter)
    : file_(&file), length_(length), cancel_(std::move(cancel)), counter_(std::move(counter)) {}
Lz4FrameReader::~Lz4FrameReader() = default;
Lz4FrameReader::Lz4FrameReader(Lz4FrameReader&&) noexcept = default;
Lz4FrameReader& Lz4FrameReader::operator=(Lz4FrameReader&&) noexcept = default;

Result<Lz4FrameReader> open_lz4_frame_reader(platform::File& file, std::function<bool()> cancel,
                                             SharedCounter counter) {
    auto length = TRY(file.size());
    if (length == 0) return fail(ErrorKind::invalid_input, "LZ4 stream contains no complete frame");
    return Lz4FrameReader(file, length, std::move(cancel), std::move(counter));
}

// `offset` is not checked here: read() refuses one beyond `length`, and one equal to `length` is
// the end of the stream. `length` is compared with the file's real size only when the end is
// reached.
Lz4FrameReader resume_lz4_frame_reader(platform::File& file, std::uint64_t offset, std::uint64_t length,
                                       std::function<bool()> cancel, SharedCounter counter) {
    Lz4FrameReader reader(file, length, std::move(cancel), std::move(counter));
    reader.position_ = offset;
    return reader;
}

Result<void> Lz4FrameReader::start_frame() {
    if (cancelled()) return fail(operation_cancelled());
    // Walking a frame may take a while, hence the cancel checks on both sides. A failed walk
    // leaves `spare_` untouched.
    auto walked = TRY(image::validate_lz4_frames(*file_, position_, length_));
    if (cancelled()) return fail(operation_cancelled());
    // One context for every frame: a fresh one per frame faulted in and freed its buffers each time.
    auto d = std::move(spare_);
    if (d) {
        // Clears what the last frame left in the context; the fields of the Decoder are set anew
        // below for both paths.
        LZ4F_resetDecompressionContext(d->dctx);
    } else {
        d = std::make_unique<Decoder>();
        if (LZ4F_isError(LZ4F_createDecompressionContext(&d->dctx, LZ4F_VERSION)))
            return fail(ErrorKind::other, "LZ4 decoder could not be created");
    }
    d->next = position_;
    // Without a walked length the end equals the start, so read() has nothing to feed and reports
    // a truncated frame.
    d->end = position_ + walked.value_or(0);
    d->in_pos = 0;
    d->in_len = 0;
    d->checked_header = false;
    const std::uint64_t frame = d->end - d->next;
    // A 5 MiB frame gets a buffer of its full size. A 500 KiB frame and a 20 MiB one both get 1
    // MiB: the first fits, the second is read in pieces.
    d->input.reset(frame > kInputBuffer && frame <= kWholeFrameLimit ? static_cast<std::size_t>(frame) : kInputBuffer);
    decoder_ = std::move(d);
    return {};
}

Result<std::size_t> Lz4FrameReader::read(std::span<std::uint8_t> out) {
    // Returned before any other check, so 0 means the end of the stream only when `out` has room.
    if (out.empty()) return 0;
    if (cancelled()) return fail(operation_cancelled());
    while (true) {
        if (!decoder_) {
            if (at_end_) return 0;
            // The size is read again so that an input that grew or shrank during decoding is not
            // reported as complete.
            if (position_ == length_) {
                auto now = TRY(file_->size());
                if (now != length_)
                    return fail(ErrorKind::invalid_data, "LZ4 input length changed while it was being decoded");
                at_end_ = true;
                return 0;
            }
            if (position_ > length_) return fail(ErrorKind::invalid_input, "LZ4 frame offset exceeds input length");
            TRY_V(start_frame());
            if (cancelled()) return fail(operation_cancelled());
        }
        Decoder& d = *decoder_;
        // Refills only once the buffer is used up. `want` stops at the frame's end, which keeps
        // bytes of the next frame away from the decoder. A short read is fine, as `next` advances
        // by what came.
        if (d.in_pos == d.in_len && d.next < d.end) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(d.input.size(), d.end - d.next));
            auto n = TRY(file_->read_at(d.next, std::span(d.input.data(), want)));
            if (n == 0) return fail(ErrorKind::unexpected_eof, "truncated LZ4 frame");
            d.next += n;
            d.in_pos = 0;
            d.in_len = n;
            // Relaxed order is enough for a running total that no other data depends on.
            if (counter_) counter_->fetch_add(n, std::memory_order_relaxed);
        }
        if (!d.checked_header && d.in_len > 0) {
            // The walk allows a dictionary id; the decoder has no dictionary to offer.
            LZ4F_frameInfo_t info{};
            std::size_t avail = d.in_len - d.in_pos;
            // Consumes the header: `avail` goes in as the bytes on hand and comes back as the
            // bytes taken, so decoding must continue after them.
            std::size_t hint = LZ4F_getFrameInfo(d.dctx, &info, d.input.data() + d.in_pos, &avail);
            if (LZ4F_isError(hint))
                return failf(ErrorKind::invalid_data, "LZ4 decoding failed: {}", LZ4F_getErrorName(hint));
            d.in_pos += avail;
            d.checked_header = true;
            if (info.dictID != 0) return fail(ErrorKind::invalid_data, "LZ4 frames with a dictionary are not supported");
        }
        std::size_t out_size = out.size();
        std::size_t in_size = d.in_len - d.in_pos;
        // Both sizes go in as the room or input offered and come back as the bytes produced or
        // consumed.
        std::size_t hint = LZ4F_decompress(d.dctx, out.data(), &out_size, d.input.data() + d.in_pos, &in_size, nullptr);
        if (LZ4F_isError(hint)) return failf(ErrorKind::invalid_data, "LZ4 decoding failed: {}", LZ4F_getErrorName(hint));
        d.in_pos += in_size;
        if (hint == 0) {
            // The frame is complete; the decoder must have taken exactly the walked bytes.
            if (d.in_pos != d.in_len || d.next != d.end)
                return fail(ErrorKind::unexpected_eof, "LZ4 decoder ended before the validated frame boundary");
            position_ = d.end;
            spare_ = std::move(decoder_);
            // A frame can end without new output, for instance an empty one. Returning 0 would
            // then look like the end of the stream, so the loop goes on to the next frame.
            if (out_size > 0) return out_size;
            if (cancelled()) return fail(operation_cancelled());
            continue;
        }
        if (out_size > 0) return out_size;
        // No output, no input left and the frame still open: without this check the loop would
        // never end.
        if (d.in_pos == d.in_len && d.next == d.end)
            return fail(ErrorKind::unexpected_eof, "truncated LZ4 frame");
    }
}

}  // namespace korvu::engine
