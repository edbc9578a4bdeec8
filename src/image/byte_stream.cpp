/*
 * Implements the file and memory ends of the image byte streams. The full-fill loop sits on the
 * virtual read, so a reader supplies only single reads, which may be short.
 */
#include "image/byte_stream.hpp"

#include <cstring>

#include "image/file_position.hpp"

namespace korvu::image {

Result<void> ByteReader::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = read(out.subspan(done));
        if (!n) {
            // An interrupted read is tried again at the same place, but a cancellation also
            // arrives as this kind and must get out of the loop.
            if (n.error().kind() == ErrorKind::interrupted && !n.error().is_cancelled()) continue;
            return Unexpected(std::move(n).error());
        }
        if (*n == 0) return fail(ErrorKind::unexpected_eof, "unexpected end of data");
        done += *n;
    }
    return {};
}

Result<std::size_t> FileByteReader::read(std::span<std::uint8_t> out) { return read_some(file_, out); }

Result<std::size_t> SpanByteReader::read(std::span<std::uint8_t> out) {
    // `pos_` never passes the size, so the subtraction cannot wrap. At the end `n` is 0 and the
    // copy is skipped, as an empty span may hold a null pointer.
    std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    if (n) std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

Result<void> VectorByteWriter::write_all(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void> FileByteWriter::write_all(std::span<const std::uint8_t> bytes) { return file_.write_all(bytes); }

Result<void> HashingFileWriter::write_all(std::span<const std::uint8_t> bytes) {
    // The file goes first, so a failed write leaves digest and count unchanged.
    TRY_V(file_.write_all(bytes));
    digest_.update(bytes);
    written_ += bytes.size();
    return {};
}

}  // namespace korvu::image
