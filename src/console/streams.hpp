#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/console.hpp"

namespace korvu::console {

// Where console text goes. Writes of one call are never interleaved with another writer's.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual Result<void> write(std::string_view text) = 0;
    virtual Result<void> flush() = 0;
};

// A sink (standard output or error, a descriptor in tests) with an optional buffer (capacity 0 writes
// through at once).
class BufferedWriter final : public OutputStream {
public:
    // One write of a prefix of `text`; returns how many bytes were taken.
    using WriteSome = std::function<Result<std::size_t>(std::string_view text)>;
    BufferedWriter(WriteSome sink, std::size_t capacity);
    Result<void> write(std::string_view text) override;
    Result<void> flush() override;

private:
    Result<void> write_through(std::string_view text);
    WriteSome sink_;
    std::size_t capacity_;
    std::string buffer_;
    std::mutex mutex_;
};

// Collects text in memory; tests use it, and can make every write fail.
class StringOutput final : public OutputStream {
public:
    Result<void> write(std::string_view text) override;
    Result<void> flush() override;
    std::string text;
    std::optional<Error> fail_with;
};

// The process's standard output (8 KiB buffer) and standard error (unbuffered: a progress line or an error
// must reach the console at once).
OutputStream& standard_output();
OutputStream& standard_error();

// Bytes of one line as read, before any end is stripped.
struct LineRead {
    enum class Status { line, end_of_input, too_long };
    Status status = Status::end_of_input;
    std::string bytes;  // without the "\n"; one "\r" before it removed
};

// A buffered reader of lines over a source of bytes (standard input unless told otherwise). Bytes after a line stay buffered for the next reader, so one
// reader must serve every prompt that reads the same input.
class LineReader {
public:
    // One read of at most out.size() bytes; 0 is the end of input.
    using ReadSome = std::function<Result<std::size_t>(std::span<char> out)>;
    explicit LineReader(ReadSome source = platform::read_standard_input, std::size_t capacity = 8192);

    // Reads up to and including the next "\n" or the end of input. The line with its "\n" may hold at most
    // `limit` bytes; a longer one is consumed to its end and reported as too long. End of input before any
    // byte is end_of_input; bytes without a final "\n" form the last line. One trailing "\n" and then one
    // "\r" are removed. A closed standard input counts as end of input.
    Result<LineRead> read_line(std::size_t limit);

    // Overwrites every byte already handed out (and any left from earlier fills) with zeros (after a secret was read); buffered bytes of later
    // lines stay.
    void wipe_consumed();
#if KORVU_TEST_HOOKS
    // Whether the buffer still holds these bytes anywhere (tests only).
    bool buffer_contains(std::string_view bytes) const;
#endif

    // Held by whoever reads a line, so a line is never split between two threads.
    std::mutex& mutex() { return mutex_; }

private:
    Result<bool> fill();
    ReadSome source_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
    std::mutex mutex_;
};

// The one reader of standard input of the whole process.
LineReader& standard_input();

constexpr std::size_t kMaxInputLine = 4096;

}  // namespace korvu::console
