/*
 * Gives positioned reads and writes on top of a disk that has one shared position, by seeking
 * before each transfer. Calls that interleave on the same disk would move each other's position.
 */
#include "disk/raw_disk_source.hpp"

namespace korvu::disk {

namespace {

// A cancellation can also carry the interrupted kind, and must end the write instead of being
// retried.
bool retryable(const Error& e) { return e.kind() == ErrorKind::interrupted && !e.is_cancelled(); }

}  // namespace

Result<void> RawDiskSource::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    TRY_V(disk_.seek(storage::SeekFrom::start(offset)));
    // One seek, then reads that follow on from each other.
    return read_exact_with([this](std::uint64_t, std::span<std::uint8_t> buf) { return disk_.read(buf); }, offset,
                           out);
}

Result<std::uint64_t> RawDiskSource::size() {
    const std::uint64_t position = TRY(disk_.stream_position());
    const std::uint64_t end = TRY(disk_.seek(storage::SeekFrom::end(0)));
    // The old position is restored only if the seek to the end succeeded.
    TRY_V(disk_.seek(storage::SeekFrom::start(position)));
    return end;
}

Result<void> RawDiskSource::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    TRY_V(disk_.seek(storage::SeekFrom::start(offset)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = disk_.write(bytes.subspan(done));
        if (!n) {
            if (retryable(n.error())) continue;
            return fail(std::move(n).error());
        }
        // Without this, a disk that accepts nothing would keep the loop running forever.
        if (*n == 0) return fail(ErrorKind::write_zero, "destination accepted zero bytes");
        done += *n;
    }
    return {};
}

}  // namespace korvu::disk
