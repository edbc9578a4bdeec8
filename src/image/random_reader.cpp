/*
 * Serves an image's decoded bytes from any position, and separately keeps the two ends of a
 * decoded stream as it is written. Opening settles the format and, for compressed images, loads a
 * seek index matched against the metadata. A read then goes straight to the file or through a
 * cache of one decoded chunk that load_chunk fills, while seek just moves the position.
 * DecodedImageEdges holds the start in a plain buffer and the end in a ring.
 */
#include "image/random_reader.hpp"

#include <cstring>
#include <utility>

#include "image/codec.hpp"
#include "image/image_set.hpp"
#include "image/lz4_frame_walk.hpp"
#include "image/path_rules.hpp"

namespace korvu::image {

namespace {

Unexpected bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

}  // namespace

// Without an index the image is raw, so its stored and decoded lengths are the same.
std::uint64_t ImageRandomReader::decoded_length() const { return index_ ? index_->original_size : stored_length_; }

Result<ImageRandomReader> open_image_source(const fs::path& image_path, platform::File file) {
    const auto sidecars = TRY(open_image_set(image_path, VerificationMode::allow_unverified));
    return open_image_source(image_path, std::move(file), sidecars);
}

Result<ImageRandomReader> open_image_source(const fs::path& image_path, platform::File file,
                                            const ImageSidecars& set) {
    ImageRandomReader reader;
    reader.stored_length_ = TRY(file.size());
    // The format recorded in the metadata takes precedence; detection from the file serves images
    // without metadata.
    if (set.has_metadata()) reader.format_ = set.metadata->compression;
    else reader.format_ = TRY(detect_stream_compression(file, image_path));
    TRY_V(file.seek(0));
    if (reader.format_ != ImageFormat::raw) {
        if (!set.has_metadata())
            return bad("compressed image has no seek index metadata; legacy images remain restorable; this browser "
                       "requires independently framed images with a seek index");
        auto index = open_seek_index(image_path);
        if (!index) return Unexpected(map_missing_seek_index_error(std::move(index).error()));
        // The index reaches the reader only after agreeing with the metadata and the actual file
        // size. For raw images index_ stays empty, which is what sends read down the direct path.
        TRY_V(check_seek_index_against_metadata(*index, *set.metadata, reader.stored_length_));
        reader.index_ = std::move(*index);
    }
    reader.file_ = std::move(file);
    return reader;
}

Result<ImageRandomReader> open_image_source_by_path(const fs::path& image_path) {
    auto file = TRY(open_regular_input(image_path));
    return open_image_source(image_path, std::move(file));
}

// Needs index_ to be set; read calls it only in that case. The checks on codec and lengths come
// before the buffer is allocated, so a damaged index cannot ask for an unbounded amount of memory.
Result<void> ImageRandomReader::load_chunk(std::uint64_t k) {
    if (k >= index_->chunks.size()) return bad("seek index does not cover the complete image");
    const SeekChunk& chunk = index_->chunks[k];
    if (chunk.decoded_length > seek_chunk_decoded_bytes) return bad("decoded chunk exceeds the cache bound");
    if (index_->codec < 1 || index_->codec > 3) return bad("raw image does not contain compressed chunks");
    if (chunk.stored_length > seek_chunk_stored_limit) return bad("seek index contains invalid chunk bounds");
    if (index_->codec == 3) {
        // An unsigned sum that wraps ends up smaller than its first term, so this catches an end
        // offset beyond 64 bits.
        if (chunk.stored_offset + chunk.stored_length < chunk.stored_offset)
            return bad("seek-indexed LZ4 frame offset overflow");
        const auto walked =
            TRY(validate_lz4_frames(file_, chunk.stored_offset, chunk.stored_offset + chunk.stored_length));
        if (!walked || *walked != chunk.stored_length) return bad("seek-indexed LZ4 frame length does not match its index");
    }
    std::vector<std::uint8_t> stored(chunk.stored_length);
    TRY_V(file_.read_exact_at(chunk.stored_offset, stored));
    // One spare byte tells an overlong chunk from an exact one: with 4096 bytes expected the cap
    // is 4097, and 4097 decoded bytes fail the length test below.
    const std::size_t cap = std::size_t{chunk.decoded_length} + 1;
    std::vector<std::uint8_t> decoded;
    switch (index_->codec) {
        case 1: decoded = TRY(gzip_decode(stored, cap, StreamMembers::one)); break;
        case 2: decoded = TRY(zstd_decode(stored, cap, 23, StreamMembers::one)); break;
        default: decoded = TRY(lz4_frame_decode(stored, cap)); break;
    }
    bool valid = decoded.size() == chunk.decoded_length;
    // In a hashed index a chunk without a digest counts as invalid, not as unchecked.
    if (valid && index_->hashed) valid = chunk.sha256 && sha256(decoded) == *chunk.sha256;
    if (!valid) return bad("seek-indexed chunk failed length or SHA-256 validation");
    // Replaced only after the checks pass, so a failed load leaves the previous chunk and its
    // number matching each other.
    cache_ = std::move(decoded);
    cached_chunk_ = k;
    return {};
}

Result<std::size_t> ImageRandomReader::read(std::span<std::uint8_t> out) {
    const std::uint64_t end = decoded_length();
    if (out.empty() || position_ >= end) return std::size_t{0};
    if (!index_) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end - position_));
        std::size_t got = 0;
        for (;;) {
            auto n = file_.read_at(position_, out.first(want));
            if (n) {
                got = *n;
                break;
            }
            // An interrupted read is repeated unless it was cancelled. A broken pipe ends the loop
            // with got still 0, which callers see as the end of the data.
            if (n.error().kind() == ErrorKind::interrupted && !n.error().is_cancelled()) continue;
            if (n.error().kind() == ErrorKind::pipe_broken) break;
            return Unexpected(std::move(n).error());
        }
        position_ += got;
        return got;
    }
    // The division relies on chunks before the last decoding to the full size. With 4 MiB chunks,
    // position 10,000,000 falls in chunk 2, at 1,611,392 bytes within it.
    const std::uint64_t k = position_ / seek_chunk_decoded_bytes;
    // An empty cached_chunk_ compares unequal to any number, so the first read always loads.
    if (cached_chunk_ != k) TRY_V(load_chunk(k));
    const std::uint64_t within = position_ - index_->chunks[k].decoded_offset;
    if (within >= cache_.size()) return std::size_t{0};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), cache_.size() - within));
    std::memcpy(out.data(), cache_.data() + within, n);
    position_ += n;
    return n;
}

// Positions past the end are accepted and make read return 0. A failed seek leaves the position as
// it was.
Result<std::uint64_t> ImageRandomReader::seek(SeekFrom target) {
    std::uint64_t base = 0;
    switch (target.origin) {
        case SeekOrigin::start: position_ = target.from_start; return position_;
        case SeekOrigin::end: base = decoded_length(); break;
        case SeekOrigin::current: base = position_; break;
    }
    std::uint64_t next = 0;
    if (target.relative >= 0) {
        const auto d = static_cast<std::uint64_t>(target.relative);
        if (base + d < base) return fail(ErrorKind::invalid_input, "seek position is out of range");
        next = base + d;
    } else {
        // Negating in unsigned arithmetic gives the distance back, 5 for -5, and also works for
        // the most negative value, whose magnitude has no signed form.
        const std::uint64_t d = std::uint64_t{0} - static_cast<std::uint64_t>(target.relative);
        if (d > base) return fail(ErrorKind::invalid_input, "seek position is out of range");
        next = base - d;
    }
    position_ = next;
    return position_;
}

Result<void> DecodedImageEdges::capture_image_edges(std::span<const std::uint8_t> bytes) {
    const std::uint64_t n = bytes.size();
    // Tested before anything is stored, so a refused write changes nothing. The first comparison
    // catches a sum that wraps.
    if (written_ + n < written_ || written_ + n > limit_)
        return fail(ErrorKind::invalid_input, "decoded image exceeds destination capacity or declared original_size");
    // Each edge is reserved whole once, so that it is not regrown (and copied) frame by frame.
    const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(limit_, edge_bytes));
    if (head_.size() < edge_bytes) {
        if (head_.capacity() < most) head_.reserve(most);
        const std::size_t take = std::min(bytes.size(), edge_bytes - head_.size());
        head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    }
    std::span<const std::uint8_t> rest = bytes;
    // For a declared length of 20,000,000, tail_from_ is 3,091,712. A write of 200,000 bytes at
    // offset 3,000,000 then drops its first 91,712 and passes 108,288 on to the ring.
    if (written_ < tail_from_)
        rest = rest.subspan(static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), tail_from_ - written_)));
    // A piece this large pushes out whatever the ring held, so its last edge_bytes replace the
    // content in one copy.
    if (rest.size() >= edge_bytes) {
        ring_.assign(rest.end() - static_cast<std::ptrdiff_t>(edge_bytes), rest.end());
        ring_start_ = 0;
    } else {
        if (!rest.empty() && ring_.capacity() < most) ring_.reserve(most);
        // Until the ring is full, bytes are appended and ring_start_ stays 0. Bytes left over
        // after this step mean it is full, so the loop below may overwrite the oldest ones.
        const std::size_t direct = std::min(rest.size(), edge_bytes - ring_.size());
        ring_.insert(ring_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(direct));
        rest = rest.subspan(direct);
        while (!rest.empty()) {
            // A copy stops at the physical end of the ring and goes on at index 0. From
            // ring_start_ 16,900,000, 10,000 bytes are written as 8,288 and then 1,712, leaving
            // ring_start_ at 1,712.
            const std::size_t part = std::min(rest.size(), edge_bytes - ring_start_);
            std::memcpy(ring_.data() + ring_start_, rest.data(), part);
            ring_start_ = (ring_start_ + part) % edge_bytes;
            rest = rest.subspan(part);
        }
    }
    written_ += n;
    return {};
}

// Meant for after the last write: with head_ emptied, later bytes would start filling it again.
std::vector<std::uint8_t> DecodedImageEdges::take_head() {
    return std::exchange(head_, {});
}

std::vector<std::uint8_t> DecodedImageEdges::take_tail() {
    // A stream that ends where it was declared to fills the ring exactly once, so its bytes are in order.
    std::vector<std::uint8_t> out = ring_start_ == 0 ? std::exchange(ring_, {}) : tail();
    // Needed when tail() made a copy, since the ring itself is then still filled.
    ring_.clear();
    ring_start_ = 0;
    return out;
}

std::vector<std::uint8_t> DecodedImageEdges::tail() const {
    std::vector<std::uint8_t> out;
    out.reserve(ring_.size());
    // The oldest bytes run from ring_start_ to the end and the newer ones lie before it. With
    // ring_start_ at 0, as in a partly filled ring, the second insert adds nothing.
    out.insert(out.end(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_start_), ring_.end());
    out.insert(out.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_start_));
    return out;
}

}  // namespace korvu::image
