#include "disk/captured_metadata_window.hpp"

#include <algorithm>
#include <cstring>

namespace korvu::disk {

Result<std::size_t> read_captured_metadata_window(CapturedMetadataWindow& window, std::span<std::uint8_t> out) {
    const std::uint64_t p = window.position();
    const std::uint64_t size = window.image_size();
    if (out.empty() || p >= size) return 0;
    std::span<const std::uint8_t> from;
    if (p < window.head().size()) {
        from = window.head().subspan(static_cast<std::size_t>(p));
    } else {
        const std::uint64_t tail_len = window.tail().size();
        const std::uint64_t before_end = size - p;  // bytes from p to the image's end, at least 1
        if (before_end > tail_len)
            return fail(ErrorKind::invalid_data, "GPT metadata probe requested uncaptured image bytes");
        const std::uint64_t index = tail_len - before_end;
        if (index >= tail_len)
            return fail(ErrorKind::unexpected_eof, "captured GPT metadata window is incomplete");
        from = window.tail().subspan(static_cast<std::size_t>(index));
    }
    std::size_t n = std::min(out.size(), from.size());
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - p));
    std::memcpy(out.data(), from.data(), n);
    window.set_position(p + n);
    return n;
}

Result<std::vector<std::uint8_t>> seek_gpt_metadata(CapturedMetadataWindow& window, std::uint64_t offset,
                                                    std::uint64_t length) {
    if (offset > window.image_size())
        return fail(ErrorKind::invalid_input, "GPT metadata seek is outside source bounds");
    if (length > window.image_size() - offset) {
        // The read must fail; find its error without allocating the whole length. Only captured bytes can be
        // copied before it, so this loop is bounded by the head and the tail.
        std::vector<std::uint8_t> scratch(64 * 1024);
        window.set_position(offset);
        for (std::uint64_t done = 0; done < length;) {
            auto chunk = std::span(scratch).first(static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), length - done)));
            auto n = TRY(read_captured_metadata_window(window, chunk));
            if (n == 0) return fail(ErrorKind::unexpected_eof, "source ended before the requested bytes were read");
            done += n;
        }
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    TRY_V(window.read_exact_at(offset, bytes));
    return bytes;
}

Result<void> CapturedMetadataWindow::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > image_size_) return fail(ErrorKind::invalid_input, "GPT metadata seek is outside source bounds");
    position_ = offset;
    return read_exact_with(
        [this](std::uint64_t, std::span<std::uint8_t> buf) { return read_captured_metadata_window(*this, buf); },
        offset, out);
}

}  // namespace korvu::disk
