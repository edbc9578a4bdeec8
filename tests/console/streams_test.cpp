/*
 * Exercises line reading and buffered writing against real descriptors: pipes, a directory and a
 * device that refuses writes. The reader reports a line, the end of input or an overlong line as a
 * status inside a successful result, and keeps the error channel for failed reads. The writer
 * holds small writes back, so a device failure may only surface at the flush.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "console/streams.hpp"
#include "support/console_pipe_input.hpp"

namespace korvu::console {
namespace {

using test_support::PipeInput;

// Folds status and bytes into one string, so a whole series of reads compares as one vector and
// prints readably on a mismatch.
std::string describe(const LineRead& r) {
    switch (r.status) {
        case LineRead::Status::line: return "line:" + r.bytes;
        case LineRead::Status::end_of_input: return "eof";
        case LineRead::Status::too_long: return "too_long";
    }
    return "?";
}

struct ReadCase {
    std::string name;
    std::string input;
    // One read_line call is made for each entry, so a final "eof" has to be listed to be checked.
    std::vector<std::string> reads;
};

TEST(LineReader, SplitsLinesWithinTheBound) {
    // The bound counts the line feed: 4095 bytes plus a line feed make 4096 and pass, while 4096
    // plus a line feed make 4097 and are too long. Without a line feed, 4096 bytes still fit.
    const std::string a4095(4095, 'a'), a4096(4096, 'a'), a4097(4097, 'a');
    const ReadCase cases[] = {
        {"empty", "", {"eof", "eof"}},
        {"two lines", "1\n2\n", {"line:1", "line:2", "eof"}},
        {"last line without line feed", "1\nq", {"line:1", "line:q", "eof"}},
        {"crlf", "y\r\n", {"line:y", "eof"}},
        {"only one cr stripped", "y\r\r\n", {"line:y\r", "eof"}},
        {"cr at end of input", "y\r", {"line:y", "eof"}},
        {"lone cr in the middle kept", "a\rb\n", {"line:a\rb", "eof"}},
        {"empty line", "\n\n", {"line:", "line:", "eof"}},
        {"4096 with line feed", a4095 + "\n1\n", {"line:" + a4095, "line:1", "eof"}},
        {"4097 with line feed discarded to its end", a4096 + "\n1\n", {"too_long", "line:1", "eof"}},
        {"4096 without line feed", a4096, {"line:" + a4096, "eof"}},
        {"4097 without line feed", a4097, {"too_long", "eof"}},
        {"very long line", std::string(100000, 'x') + "\nok\n", {"too_long", "line:ok", "eof"}},
    };
    for (const auto& c : cases) {
        // The expected reads are the same for both capacities; at 7, nearly all the long inputs
        // exceed the capacity many times over.
        for (std::size_t capacity : {std::size_t{8192}, std::size_t{7}}) {
            PipeInput in(c.input, capacity);
            std::vector<std::string> got;
            for (std::size_t i = 0; i < c.reads.size(); ++i) {
                auto r = in.reader->read_line(kMaxInputLine);
                ASSERT_TRUE(r) << c.name;
                got.push_back(describe(*r));
            }
            EXPECT_EQ(got, c.reads) << c.name << " capacity " << capacity;
        }
    }
}

TEST(LineReader, InvalidDescriptorIsEndOfInput) {
    LineReader reader(test_support::fd_source(-1));
    auto r = reader.read_line(kMaxInputLine);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, LineRead::Status::end_of_input);
}

TEST(LineReader, ReadErrorIsReturned) {
    // A directory can be opened for reading, but read() on it fails, which gives a real OS error
    // without special setup.
    int fd = ::open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    LineReader reader(test_support::fd_source(fd));
    auto r = reader.read_line(kMaxInputLine);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().os_code(), std::nullopt);
}

TEST(BufferedWriter, BuffersUntilFlushAndReportsFailure) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    {
        // The scope ends the writer's life before its descriptor is closed.
        BufferedWriter w(test_support::fd_sink(fds[1]), 16);
        ASSERT_TRUE(w.write("abc"));
        char buf[64];
        // The read end is non-blocking, so an empty pipe returns -1 at once instead of hanging the
        // test.
        EXPECT_LT(::read(fds[0], buf, sizeof buf), 0) << "nothing before flush";
        ASSERT_TRUE(w.write(std::string(20, 'x')));  // larger than the buffer: pending bytes first, then through
        ASSERT_TRUE(w.flush());
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        // Expects 3 + 20 = 23 bytes, in the order they were written.
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "abc" + std::string(20, 'x'));
    }
    ::close(fds[0]);
    ::close(fds[1]);

    // Linux fails writes to this device with ENOSPC. The 7 bytes fit the 8192-byte buffer, so the
    // write succeeds and the flush carries the error.
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    BufferedWriter w(test_support::fd_sink(full), 8192);
    ASSERT_TRUE(w.write("report\n")) << "buffered";
    auto flushed = w.flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().os_code(), ENOSPC);
    ::close(full);
}

}  // namespace
}  // namespace korvu::console
