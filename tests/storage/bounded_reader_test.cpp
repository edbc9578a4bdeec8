/*
 * Checks a reader that hands out a fixed number of bytes from a disk and then reports the end. The
 * fake disk shares a state object with the test, which uses it to shorten reads, queue failures,
 * compare bytes, count reads and see whether the disk was closed. Plain reads may return less than
 * asked, while the exact reads repeat them until the buffer is full or an error stops them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "storage/bounded_disk_reader.hpp"
#include "support/storage_fake_disk.hpp"

namespace korvu::storage {
namespace {

using test_support::FakeDiskState;
using test_support::make_fake_raw_disk;

TEST(BoundedDiskReader, DeliversExactlyRemainingThenEnds) {
    struct Case {
        std::uint64_t remaining;
        std::size_t buffer;
        // The expected result of each read in turn. A final 0 is the normal end: 2048 bytes
        // through a 1024-byte buffer give 1024, 1024, 0.
        std::vector<std::size_t> counts;
    } cases[] = {
        {0, 512, {0}},                       // nothing to deliver
        {1024, 4096, {1024, 0}},             // buffer larger than what remains
        {2048, 1024, {1024, 1024, 0}},
    };
    for (const auto& c : cases) {
        auto state = std::make_shared<FakeDiskState>();
        BoundedDiskReader reader(make_fake_raw_disk(state, 8192, 512, false), c.remaining);
        std::vector<std::uint8_t> buf(c.buffer);
        for (std::size_t expected : c.counts) {
            auto n = reader.read(buf);
            ASSERT_TRUE(n) << n.error().message();
            EXPECT_EQ(*n, expected);
        }
        // With nothing left to deliver, the reader must answer without touching the disk.
        if (c.remaining == 0) {
            EXPECT_EQ(state->reads, 0);
        }
    }
}

TEST(BoundedDiskReader, DeviceEndingEarlyIsAnError) {
    auto state = std::make_shared<FakeDiskState>();
    RawDisk disk = make_fake_raw_disk(state, 4096, 512, false);
    // The fake disk now returns 0 bytes although 1024 are still due. That is an error and not a
    // normal end, since treating it as one would pass off a cut-off copy as complete.
    state->short_read = 0;
    BoundedDiskReader reader(std::move(disk), 1024);
    std::vector<std::uint8_t> buf(512);
    auto n = reader.read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(n.error().message(), "device ended before reported geometry");
    // A failed read takes nothing off the count.
    EXPECT_EQ(reader.remaining(), 1024u);
}

TEST(BoundedDiskReader, PartialSectorRequestFailsWithAlignment) {
    auto state = std::make_shared<FakeDiskState>();
    BoundedDiskReader reader(make_fake_raw_disk(state, 4096, 512, false), 4096);
    // 100 bytes is not a multiple of the 512-byte sector. As 4096 bytes remain, the limit does not
    // shorten the request, and the disk's own alignment rule refuses it.
    std::vector<std::uint8_t> buf(100);
    auto n = reader.read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "disk I/O must be sector aligned and remain within device capacity");
}

TEST(BoundedDiskReader, ExactReadBeyondRemainingFillsWhatRemainsThenFails) {
    auto state = std::make_shared<FakeDiskState>();
    constexpr std::size_t mib = 1 << 20;
    // The disk holds 8 MiB but the reader may deliver only 4, so it is the limit and not the disk
    // that ends the read.
    BoundedDiskReader reader(make_fake_raw_disk(state, 8 * mib, 4096, false), 4 * mib);
    std::vector<std::uint8_t> buf(8 * mib);
    // Reports how many bytes arrived even when the call fails, so the caller can still use the
    // first 4 MiB.
    std::size_t filled = 0;
    auto r = reader.read_buf_exact(buf, filled);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
    EXPECT_EQ(filled, 4 * mib);
    EXPECT_EQ(buf[4 * mib - 1], state->bytes[4 * mib - 1]);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(BoundedDiskReader, ExactReadAssemblesShortReadsAndRetriesInterruptions) {
    auto state = std::make_shared<FakeDiskState>();
    RawDisk disk = make_fake_raw_disk(state, 8192, 512, false);
    // At 512 bytes a read, the 2048-byte buffer needs four successful reads in addition to the
    // interrupted one.
    state->short_read = 512;
    state->read_failures.push_back(Error(ErrorKind::interrupted, "interrupted system call"));
    BoundedDiskReader reader(std::move(disk), 8192);
    std::vector<std::uint8_t> buf(2048);
    ASSERT_TRUE(reader.read_exact(buf));
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), state->bytes.begin()));
    // Only delivered bytes are counted, so the interrupted attempt does not reduce the 6144 left.
    EXPECT_EQ(reader.remaining(), 8192u - 2048);
}

// Unlike an interruption, a cancellation must reach the caller at once. A read count of 1 shows
// that no second attempt was made.
TEST(BoundedDiskReader, CancellationIsNotRetried) {
    auto state = std::make_shared<FakeDiskState>();
    RawDisk disk = make_fake_raw_disk(state, 8192, 512, false);
    state->read_failures.push_back(Error::cancelled());
    BoundedDiskReader reader(std::move(disk), 8192);
    std::vector<std::uint8_t> buf(512);
    auto r = reader.read_exact(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(state->reads, 1);
}

// The reader owns the disk it was given, so destroying it closes the disk. The test keeps its own
// pointer to the state, which lets it check the flag afterwards.
TEST(BoundedDiskReader, ReleasingTheReaderClosesTheDisk) {
    auto state = std::make_shared<FakeDiskState>();
    {
        BoundedDiskReader reader(make_fake_raw_disk(state, 4096, 512, false), 4096);
        EXPECT_FALSE(state->closed);
    }
    EXPECT_TRUE(state->closed);
}

}  // namespace
}  // namespace korvu::storage
