/*
 * Holds the exact-read loop and a memory medium that reads through it. The medium's callback
 * copies what the vector has at the offset and returns zero past its end, which the loop turns
 * into an error. Writes replace existing bytes and never grow the vector.
 */
#include "disk/byte_source.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace korvu::disk {

Result<void> read_exact_with(
    const std::function<Result<std::size_t>(std::uint64_t, std::span<std::uint8_t>)>& read_some,
    std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Tested by subtraction, because offset + done could itself wrap round to a low position.
        if (offset > std::numeric_limits<std::uint64_t>::max() - done)
            return fail(ErrorKind::invalid_input, "read offset overflow");
        auto n = read_some(offset + done, out.subspan(done));
        if (!n) {
            // A cancellation must leave the loop even when its kind is interrupted, or it would be
            // retried.
            if (n.error().kind() == ErrorKind::interrupted && !n.error().is_cancelled()) continue;
            return fail(std::move(n).error());
        }
        if (*n == 0) return fail(ErrorKind::unexpected_eof, "source ended before the requested bytes were read");
        done += *n;
    }
    return {};
}

Result<void> MemoryByteSource::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    return read_exact_with(
        [this](std::uint64_t at, std::span<std::uint8_t> buf) -> Result<std::size_t> {
            if (at >= bytes_.size()) return 0;
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes_.size() - at));
            std::memcpy(buf.data(), bytes_.data() + at, n);
            return n;
        },
        offset, out);
}

Result<void> MemoryByteSource::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // The first test keeps the subtraction from wrapping. With 10 bytes and offset 8, two bytes
    // fit and three are refused before any is copied.
    if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset)
        return fail(ErrorKind::write_zero, "write beyond the end of the memory medium");
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

}  // namespace korvu::disk
