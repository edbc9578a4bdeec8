/*
 * Serves a disk as a byte stream that ends after a fixed count. The other reading methods all go
 * through read, which lowers remaining_; read_buf adds the retry and read_buf_exact the loop.
 */
#include "storage/bounded_disk_reader.hpp"

#include <algorithm>

namespace korvu::storage {

namespace {

// A cancellation also has the interrupted kind; only a plain interruption is worth another try.
bool retryable(const Error& e) { return e.kind() == ErrorKind::interrupted && e.marker() == ErrorMarker::none; }

}  // namespace

Result<std::size_t> BoundedDiskReader::read(std::span<std::uint8_t> buffer) {
    if (remaining_ == 0) return std::size_t{0};
    std::size_t request = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
    if (request == 0) return std::size_t{0};
    auto count = TRY(disk_.read(buffer.first(request)));
    // The request is not empty and bytes are still due, so a zero count means the device ended
    // early. Passed on as 0, it would look like the normal end.
    if (count == 0) return fail(ErrorKind::unexpected_eof, "device ended before reported geometry");
    remaining_ -= count;
    return count;
}

Result<void> BoundedDiskReader::read_exact(std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    return read_buf_exact(buffer, filled);
}

Result<std::size_t> BoundedDiskReader::read_buf(std::span<std::uint8_t> buffer, std::size_t& filled) {
    if (filled > buffer.size()) return fail(ErrorKind::invalid_input, "filled length exceeds the buffer");
    for (;;) {
        auto count = read(buffer.subspan(filled));
        if (count) {
            filled += *count;
            return *count;
        }
        if (!retryable(count.error())) return Unexpected(std::move(count).error());
    }
}

Result<void> BoundedDiskReader::read_buf_exact(std::span<std::uint8_t> buffer, std::size_t& filled) {
    if (filled > buffer.size()) return fail(ErrorKind::invalid_input, "filled length exceeds the buffer");
    while (filled < buffer.size()) {
        // With 512 bytes remaining and a 1024-byte buffer, the first pass sets filled to 512 and
        // the second fails here. Without this test read_buf would keep returning 0 and the loop
        // would not end.
        if (remaining_ == 0) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        TRY_V(read_buf(buffer, filled));
    }
    return {};
}

}  // namespace korvu::storage
