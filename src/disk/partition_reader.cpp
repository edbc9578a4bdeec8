/*
 * Presents a byte range of a shared image as a read-only, seekable stream with its own cursor.
 * create checks the range against the image's length, and seeks stay within the range. Reads are
 * also charged to a budget that seeking back does not refund, so rereading the same bytes uses it
 * up as well.
 */
#include "disk/partition_reader.hpp"

#include <algorithm>
#include <limits>

namespace korvu::disk {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

Unexpected read_only() { return fail(ErrorKind::permission_denied, "image browsing is read-only"); }

// base + delta inside [0, limit], or nullopt.
std::optional<std::uint64_t> offset_within(std::uint64_t base, std::int64_t delta, std::uint64_t limit) {
    // Checks before adding or subtracting, so nothing wraps: base 100 with delta -30 gives 70,
    // while delta -101 gives nullopt.
    if (delta >= 0) {
        auto d = static_cast<std::uint64_t>(delta);
        if (base > u64_max - d || base + d > limit) return std::nullopt;
        return base + d;
    }
    // -(INT64_MIN) does not fit in int64, so negate in unsigned arithmetic.
    std::uint64_t d = ~static_cast<std::uint64_t>(delta) + 1;
    if (d > base) return std::nullopt;
    return base - d;
}

}  // namespace

Result<PartitionReader> PartitionReader::create(std::shared_ptr<SharedImageReader> reader, std::uint64_t offset,
                                                std::uint64_t length) {
    if (offset > u64_max - length) return fail(ErrorKind::invalid_data, "reader range overflow");
    // Seeking to the end yields the image length. It also moves the shared position, which read
    // does not rely on.
    const std::uint64_t image_length =
        TRY(reader->with_reader([](SeekableReader& r) { return r.seek(StreamSeek::end(0)); }));
    if (image_length < offset + length)
        return fail(ErrorKind::invalid_data, "partition reader range exceeds image bounds");
    return PartitionReader(std::move(reader), offset, length);
}

Result<std::size_t> PartitionReader::read(std::span<std::uint8_t> out) {
    // A spent budget is an error while bytes remain, because returning 0 would look like the end
    // of the partition.
    if (cursor_ < length_ && !out.empty() && consumed_ >= budget_)
        return fail(ErrorKind::invalid_data, "filesystem read exceeds its bounded safety budget");
    const std::uint64_t left = length_ > cursor_ ? length_ - cursor_ : 0;
    const std::uint64_t allowance = budget_ > consumed_ ? budget_ - consumed_ : 0;
    // With 100 bytes left in the range, 50 left in the budget and a 200-byte buffer, k is 50.
    // Short reads are therefore normal.
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), left, allowance}));
    if (k == 0) return 0;
    if (offset_ > u64_max - cursor_) return fail(ErrorKind::invalid_data, "partition read offset overflow");
    const std::uint64_t at = offset_ + cursor_;
    // The seek is repeated for each read, within the same callback, because other users of the
    // shared reader may have moved its position.
    const std::size_t n = TRY(reader_->with_reader([&](SeekableReader& r) -> Result<std::size_t> {
        TRY_V(r.seek(StreamSeek::start(at)));
        return r.read(out.first(k));
    }));
    if (cursor_ > u64_max - n) return fail(ErrorKind::invalid_data, "partition cursor overflow");
    if (consumed_ > u64_max - n) return fail(ErrorKind::invalid_data, "partition read budget overflow");
    cursor_ += n;
    consumed_ += n;
    return n;
}

Result<std::uint64_t> PartitionReader::seek(StreamSeek to) {
    std::optional<std::uint64_t> target;
    switch (to.origin) {
        case SeekOrigin::start:
            if (to.from_start <= length_) target = to.from_start;
            break;
        case SeekOrigin::end:
            target = offset_within(length_, to.relative, length_);
            break;
        case SeekOrigin::current:
            target = offset_within(cursor_, to.relative, length_);
            break;
    }
    // A target equal to length_ is allowed and makes the next read return 0. A refused seek leaves
    // the cursor where it was.
    if (!target) return fail(ErrorKind::invalid_data, "seek outside partition bounds");
    cursor_ = *target;
    return cursor_;
}

Result<std::uint64_t> PartitionReader::stream_position() const {
    if (cursor_ > length_) return fail(ErrorKind::invalid_data, "seek outside partition bounds");
    return cursor_;
}

// Fills the whole buffer or fails, and moves the stream's cursor. After a failure the cursor stays
// behind the bytes already read.
Result<void> PartitionReader::read_at(std::uint64_t position, std::span<std::uint8_t> out) {
    if (position > length_) return fail(ErrorKind::invalid_data, "seek outside partition bounds");
    cursor_ = position;
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = read(out.subspan(done));
        if (!n) {
            // An interrupted read is retried from the same place unless it was cancelled, which
            // must reach the caller.
            if (n.error().kind() == ErrorKind::interrupted && !n.error().is_cancelled()) continue;
            return fail(std::move(n).error());
        }
        if (*n == 0) return fail(ErrorKind::unexpected_eof, "partition ended before the requested bytes were read");
        done += *n;
    }
    return {};
}

Result<std::size_t> PartitionReader::write(std::span<const std::uint8_t>) { return read_only(); }

Result<void> PartitionReader::write_all(std::span<const std::uint8_t> bytes) {
    // Writing nothing succeeds here, whereas write refuses even an empty span.
    if (bytes.empty()) return {};
    return read_only();
}

}  // namespace korvu::disk
