#include "console/streams.hpp"

#include <cstring>

namespace korvu::console {

BufferedWriter::BufferedWriter(WriteSome sink, std::size_t capacity) : sink_(std::move(sink)), capacity_(capacity) {}

Result<void> BufferedWriter::write_through(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = TRY(sink_(text));
        if (n == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        text.remove_prefix(n);
    }
    return {};
}

Result<void> BufferedWriter::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) return write_through(text);
    if (buffer_.size() + text.size() > capacity_) {
        std::string pending = std::move(buffer_);
        buffer_.clear();
        TRY_V(write_through(pending));
        if (text.size() >= capacity_) return write_through(text);
    }
    buffer_.append(text);
    return {};
}

Result<void> BufferedWriter::flush() {
    std::lock_guard lock(mutex_);
    std::string pending = std::move(buffer_);
    buffer_.clear();
    return write_through(pending);
}

Result<void> StringOutput::write(std::string_view t) {
    if (fail_with) return Unexpected(*fail_with);
    text.append(t);
    return {};
}

Result<void> StringOutput::flush() {
    if (fail_with) return Unexpected(*fail_with);
    return {};
}

OutputStream& standard_output() {
    static BufferedWriter out(
        [](std::string_view text) { return platform::write_standard(platform::StandardStream::output, text); }, 8192);
    return out;
}

OutputStream& standard_error() {
    static BufferedWriter err(
        [](std::string_view text) { return platform::write_standard(platform::StandardStream::error, text); }, 0);
    return err;
}

LineReader::LineReader(ReadSome source, std::size_t capacity) : source_(std::move(source)), buffer_(capacity) {}

Result<bool> LineReader::fill() {
    if (eof_) return false;
    const std::size_t n = TRY(source_(buffer_));
    if (n == 0) {
        eof_ = true;
        return false;
    }
    pos_ = 0;
    len_ = n;
    return true;
}

Result<LineRead> LineReader::read_line(std::size_t limit) {
    LineRead out;
    std::size_t count = 0;
    bool too_long = false;
    bool any = false;
    // One allocation up front, so a secret line leaves no copy behind in a freed smaller buffer.
    if (limit <= kMaxInputLine) out.bytes.reserve(limit);
    for (;;) {
        if (pos_ == len_) {
            bool more = TRY(fill());
            if (!more) break;
        }
        const char* start = buffer_.data() + pos_;
        std::size_t avail = len_ - pos_;
        const void* nl = std::memchr(start, '\n', avail);
        std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
        any = true;
        if (!too_long) {
            if (count + take > limit) {
                too_long = true;
                out.bytes.clear();
                out.bytes.shrink_to_fit();
            } else {
                out.bytes.append(start, take);
            }
        }
        count += take;
        pos_ += take;
        if (nl) break;
    }
    if (!any) {
        out.status = LineRead::Status::end_of_input;
        return out;
    }
    if (too_long) {
        out.status = LineRead::Status::too_long;
        return out;
    }
    out.status = LineRead::Status::line;
    if (!out.bytes.empty() && out.bytes.back() == '\n') out.bytes.pop_back();
    if (!out.bytes.empty() && out.bytes.back() == '\r') out.bytes.pop_back();
    return out;
}

void LineReader::wipe_consumed() {
    volatile char* p = buffer_.data();
    for (std::size_t i = 0; i < pos_; ++i) p[i] = 0;
    // Bytes past the current fill are left over from an earlier, longer one.
    for (std::size_t i = len_; i < buffer_.size(); ++i) p[i] = 0;
}

#if KORVU_TEST_HOOKS
bool LineReader::buffer_contains(std::string_view bytes) const {
    return std::string_view(buffer_.data(), buffer_.size()).find(bytes) != std::string_view::npos;
}
#endif

LineReader& standard_input() {
    static LineReader in;
    return in;
}

}  // namespace korvu::console
