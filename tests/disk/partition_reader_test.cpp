/*
 * Checks PartitionReader, a bounded read-only window onto an image that several readers share.
 * make_image wraps a MemoryImage in a SharedImageReader and keeps a raw pointer to it, through
 * which tests count reads or switch on a failure. Readers are then created over byte ranges and
 * read, moved and written to. The tests pin down the window limits, independent positions over one
 * shared image, a budget on bytes read, and the lasting failure after an exception.
 */
#include "disk/partition_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace korvu::disk {
namespace {

// Decoded image bytes in memory (a position of its own, as an image reader has); can be told to throw.
class MemoryImage final : public SeekableReader {
public:
    // `max_read` caps what a single read returns, which imitates a source that delivers short
    // reads.
    explicit MemoryImage(std::uint64_t size, std::size_t max_read = SIZE_MAX) : size_(size), max_read_(max_read) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (throw_on_read) throw std::runtime_error("decoder failure");
        // Returning here also keeps size_ - position_ below from wrapping when a seek has gone
        // past the end.
        if (position_ >= size_) return 0;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), size_ - position_, max_read_}));
        // Large images serve the budget tests, which look at counts only.
        if (size_ <= (1 << 20))
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((position_ + i) % 251);
        position_ += n;
        // Counts only reads that got past both early exits; a throw or a read at the image end
        // leaves it unchanged.
        ++reads;
        return n;
    }
    Result<std::uint64_t> seek(StreamSeek to) override {
        switch (to.origin) {
            case SeekOrigin::start: position_ = to.from_start; break;
            // A negative offset works through unsigned wraparound: size 100 with -3 gives 97.
            // There is no range check, so a bad target from the caller goes unnoticed here.
            case SeekOrigin::end: position_ = size_ + static_cast<std::uint64_t>(to.relative); break;
            case SeekOrigin::current: position_ += static_cast<std::uint64_t>(to.relative); break;
        }
        return position_;
    }
    bool throw_on_read = false;
    int reads = 0;

private:
    std::uint64_t size_;
    std::size_t max_read_;
    std::uint64_t position_ = 0;
};

// `image` does not own anything; it stays valid only while some holder of the shared reader is
// alive.
struct Fixture {
    MemoryImage* image;
    std::shared_ptr<SharedImageReader> shared;
};

Fixture make_image(std::uint64_t size, std::size_t max_read = SIZE_MAX) {
    auto image = std::make_unique<MemoryImage>(size, max_read);
    // The pointer has to be taken before the move below, which empties the unique_ptr.
    MemoryImage* raw = image.get();
    return {raw, std::make_shared<SharedImageReader>(std::move(image))};
}

TEST(PartitionReaderTest, RangeAgainstImageBounds) {
    auto f = make_image(10000);
    // Ending exactly at 10000 is allowed, and so is an empty range at the very end. The last row
    // wraps: 2^64 - 1 plus 2 gives 1, which would look in range, so overflow is reported
    // separately.
    struct Case {
        std::uint64_t offset, length;
        const char* message;
    } cases[] = {
        {1000, 9000, nullptr},
        {0, 0, nullptr},
        {10000, 0, nullptr},
        {1000, 9001, "partition reader range exceeds image bounds"},
        {~std::uint64_t{0}, 2, "reader range overflow"},
    };
    for (const Case& c : cases) {
        auto r = PartitionReader::create(f.shared, c.offset, c.length);
        if (c.message) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
            EXPECT_EQ(r.error().message(), c.message);
        } else {
            EXPECT_TRUE(r) << r.error().message();
        }
    }
}

TEST(PartitionReaderTest, ReadsInsideThePartitionOnly) {
    auto f = make_image(10000);
    auto reader = *PartitionReader::create(f.shared, 1000, 500);
    std::vector<std::uint8_t> buf(800);
    EXPECT_EQ(*reader.read(std::span(buf).first(100)), 100u);
    // Partition offset 0 is image byte 1000, and the image holds each position modulo 251, so 247
    // is expected here.
    EXPECT_EQ(buf[0], 1000 % 251);
    EXPECT_EQ(*reader.stream_position(), 100u);
    EXPECT_EQ(*reader.read(buf), 400u);  // only what is left
    EXPECT_EQ(buf[0], 1100 % 251);
    EXPECT_EQ(*reader.read(buf), 0u);
    EXPECT_EQ(*reader.read(std::span(buf).first(0)), 0u);
}

TEST(PartitionReaderTest, EveryReadSeeksTheSharedImageFirst) {
    auto f = make_image(10000);
    auto a = *PartitionReader::create(f.shared, 0, 5000);
    auto b = *PartitionReader::create(f.shared, 5000, 5000);
    std::uint8_t x = 0;
    ASSERT_EQ(*a.read(std::span(&x, 1)), 1u);
    EXPECT_EQ(x, 0);
    ASSERT_EQ(*b.read(std::span(&x, 1)), 1u);
    EXPECT_EQ(x, 5000 % 251);
    // Reader b has left the image at 5001. Without a fresh seek this read would return 5001 % 251
    // = 232 instead of byte 1.
    ASSERT_EQ(*a.read(std::span(&x, 1)), 1u);
    EXPECT_EQ(x, 1);
}

TEST(PartitionReaderTest, SeekRules) {
    auto f = make_image(10000);
    auto reader = *PartitionReader::create(f.shared, 100, 1000);
    // The rows share one reader and depend on their order. After current(-500) reaches 0,
    // current(-1) is refused, and current(1000) then lands on 1000, so a refused seek leaves the
    // position alone. The INT64 extremes must be refused without the sum wrapping into range.
    struct Case {
        StreamSeek to;
        std::int64_t result;  // -1: refused
    } cases[] = {
        {StreamSeek::start(1000), 1000}, {StreamSeek::start(1001), -1},        {StreamSeek::end(0), 1000},
        {StreamSeek::end(-1000), 0},     {StreamSeek::end(-1001), -1},         {StreamSeek::end(1), -1},
        {StreamSeek::start(500), 500},   {StreamSeek::current(-500), 0},       {StreamSeek::current(-1), -1},
        {StreamSeek::current(1000), 1000}, {StreamSeek::current(INT64_MIN), -1}, {StreamSeek::current(INT64_MAX), -1},
    };
    for (const Case& c : cases) {
        auto r = reader.seek(c.to);
        if (c.result < 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "seek outside partition bounds");
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, static_cast<std::uint64_t>(c.result));
        }
    }
    ASSERT_TRUE(reader.seek(StreamSeek::start(1000)));
    std::uint8_t x;
    // Position 1000 is the partition end but image byte 1100, where data follows. The 0 therefore
    // comes from the partition limit, and the image is not read.
    EXPECT_EQ(*reader.read(std::span(&x, 1)), 0u);
    EXPECT_EQ(f.image->reads, 0);  // seeking never touches the image
}

// The partition is larger than the budget, so the budget is reached before the end. Sixteen reads
// of 16 MiB use up exactly 256 MiB.
TEST(PartitionReaderTest, BudgetOf256MiB) {
    const std::uint64_t mib = 1 << 20;
    auto f = make_image(300 * mib);
    auto reader = *PartitionReader::create(f.shared, 0, 300 * mib);
    std::vector<std::uint8_t> buf(16 * mib);
    std::uint64_t total = 0;
    while (total < 256 * mib) total += *reader.read(buf);
    EXPECT_EQ(total, 256 * mib);
    auto over = reader.read(buf);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "filesystem read exceeds its bounded safety budget");
    // Seeking back gives nothing back: the budget counts bytes delivered over the reader's life,
    // not the position.
    ASSERT_TRUE(reader.seek(StreamSeek::start(0)));
    EXPECT_EQ(reader.read(buf).error().message(), "filesystem read exceeds its bounded safety budget");
    // At the partition's end a read still reports the end.
    ASSERT_TRUE(reader.seek(StreamSeek::end(0)));
    EXPECT_EQ(*reader.read(buf), 0u);
}

TEST(PartitionReaderTest, LastReadIsCutAtTheBudget) {
    const std::uint64_t mib = 1 << 20;
    auto f = make_image(300 * mib);
    auto reader = *PartitionReader::create(f.shared, 0, 300 * mib);
    std::vector<std::uint8_t> buf(100 * mib);
    EXPECT_EQ(*reader.read(buf), 100 * mib);
    EXPECT_EQ(*reader.read(buf), 100 * mib);
    // 256 - 200 leaves 56 MiB, so the read is shortened rather than refused, although the
    // partition has 100 MiB left.
    EXPECT_EQ(*reader.read(buf), 56 * mib);
    EXPECT_EQ(reader.consumed(), 256 * mib);
}

TEST(PartitionReaderTest, ReadAtFillsTheBufferAcrossShortReads) {
    // With at most 7 bytes per read, filling 50 bytes takes eight reads, seven full ones and one
    // of a single byte.
    auto f = make_image(10000, 7);
    auto reader = *PartitionReader::create(f.shared, 1000, 1000);
    std::vector<std::uint8_t> buf(50);
    ASSERT_TRUE(reader.read_at(900, buf));
    EXPECT_EQ(buf[49], (1000 + 949) % 251);
    // read_at moves the reader's own position: 900 + 50 = 950.
    EXPECT_EQ(*reader.stream_position(), 950u);
    auto past = reader.read_at(1001, buf);
    EXPECT_EQ(past.error().message(), "seek outside partition bounds");
    // Offset 990 is a valid seek, but only 10 of the 50 bytes exist, so the failure is an early
    // end rather than a seek error.
    auto short_read = reader.read_at(990, buf);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind(), ErrorKind::unexpected_eof);
}

TEST(PartitionReaderTest, WritesAreRefused) {
    auto f = make_image(100);
    auto reader = *PartitionReader::create(f.shared, 0, 100);
    std::uint8_t byte = 1;
    auto w = reader.write(std::span(&byte, 1));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(w.error().message(), "image browsing is read-only");
    EXPECT_EQ(reader.write_all(std::span(&byte, 1)).error().message(), "image browsing is read-only");
    // With no bytes to write there is nothing to refuse, so an empty write_all succeeds, as does
    // flush.
    EXPECT_TRUE(reader.write_all({}));
    EXPECT_TRUE(reader.flush());
}

TEST(PartitionReaderTest, ExceptionPoisonsTheSharedReader) {
    auto f = make_image(100);
    auto a = *PartitionReader::create(f.shared, 0, 50);
    auto b = *PartitionReader::create(f.shared, 50, 50);
    std::uint8_t x;
    f.image->throw_on_read = true;
    EXPECT_THROW((void)a.read(std::span(&x, 1)), std::runtime_error);
    // The position may advance only after a read has succeeded, so the exception leaves it at 0.
    EXPECT_EQ(*a.stream_position(), 0u);
    // The image works again from here on, so the errors that follow come from the shared reader
    // remembering the exception.
    f.image->throw_on_read = false;
    // Reader b never saw the exception itself but fails too, because the poisoned state belongs to
    // the shared reader. Creating a new partition reader on it fails the same way.
    for (PartitionReader* r : {&a, &b}) {
        auto after = r->read(std::span(&x, 1));
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error().message(), "image reader lock poisoned");
    }
    EXPECT_EQ(PartitionReader::create(f.shared, 0, 1).error().message(), "image reader lock poisoned");
}

}  // namespace
}  // namespace korvu::disk
