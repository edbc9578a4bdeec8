/*
 * Reads that hash what they deliver, writes that hash and count what they store, and read loops
 * that repeat after a retryable interruption.
 */
#include "engine/streams.hpp"

#include "engine/engine_errors.hpp"

namespace korvu::engine {

Result<std::size_t> HashingSourceReader::read(std::span<std::uint8_t> out) {
    auto n = TRY(inner_.read(out));
    // A short read fills only the first n bytes, so the rest of the buffer must stay out of the
    // digest.
    digest_.update(out.first(n));
    return n;
}

Result<void> StoredImageWriter::write_all(std::span<const std::uint8_t> bytes) {
    TRY_V(write_file(bytes));
    hash(bytes);
    return {};
}

Result<void> StoredImageWriter::write_file(std::span<const std::uint8_t> bytes) {
    // platform::File::write_all already retries short and interrupted writes and turns a zero-byte write
    // into a write-zero error.
    while (true) {
        auto r = file_.write_all(bytes);
        if (r) break;
        if (is_retryable_interruption(r.error())) continue;
        return fail(std::move(r).error());
    }
    // Reached only once the whole span is written, so a failed write moves neither the counter nor
    // the writeback position.
    counter_->fetch_add(bytes.size(), std::memory_order_relaxed);
    behind_.wrote(bytes.size());
    return {};
}

Result<std::size_t> read_once_retrying(image::ByteReader& in, std::span<std::uint8_t> out) {
    while (true) {
        auto r = in.read(out);
        if (r) return *r;
        if (!is_retryable_interruption(r.error())) return fail(std::move(r).error());
    }
}

Result<std::size_t> read_retrying(image::ByteReader& in, std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        auto n = TRY(read_once_retrying(in, out.subspan(filled)));
        // Zero means the source ended, so a count below out.size() tells the caller it ran out
        // early.
        if (n == 0) break;
        filled += n;
    }
    return filled;
}

}  // namespace korvu::engine
