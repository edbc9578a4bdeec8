#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/sha256.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/frame_encoder.hpp"
#include "image/byte_stream.hpp"
#include "support/engine_fixtures.hpp"
#include "support/worker_count.hpp"

namespace korvu::engine {
namespace {

using image::ImageFormat;
using namespace test_support;

// Encoding a chunk over itself gives the frame the copying form gives, whatever the data. A frame that would
// run into the unread input or past the buffer (random data gives a frame larger than its chunk) finishes in
// a buffer of its own, which then replaces the chunk's.
TEST(InPlaceGzip, GivesTheFramesOfTheCopyingForm) {
    constexpr std::size_t kDefault = FrameEncoder::kInPlaceOffset;
    constexpr std::size_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> chunk;
        std::size_t offset;
        std::size_t capacity;  // 0: what in_place_capacity() asks for beyond the offset
        bool stays;            // the frame is left in the chunk's own buffer
    };
    const Case cases[] = {
        {"empty", {}, kDefault, 0, true},
        {"one byte", {0x42}, kDefault, 0, true},
        {"zeros", std::vector<std::uint8_t>(kChunkBytes, 0), kDefault, 0, true},
        {"mixed", mixed_bytes(kChunkBytes, 3), kDefault, 0, true},
        {"random", noise_bytes(kChunkBytes, 1), kDefault, 0, true},
        {"random, odd length", noise_bytes(kChunkBytes - 12345, 2), kDefault, 0, true},
        {"zeros, little room", std::vector<std::uint8_t>(kMiB, 0), 16, 0, true},
        {"random, no room for the header", noise_bytes(kMiB, 3), 4, 0, false},
        {"random, frame longer than the buffer", noise_bytes(kMiB - 16, 4), 16, kMiB, false},
    };
    FrameEncoder copying(ImageFormat::gzip);
    FrameEncoder in_place(ImageFormat::gzip);  // reused from case to case, as the workers do
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer expected;
        ASSERT_TRUE(copying.encode(c.chunk, expected));

        ByteBuffer buffer(c.capacity ? c.capacity
                                     : c.offset + FrameEncoder::in_place_capacity(c.chunk.size()) - kDefault);
        if (!c.chunk.empty()) std::memcpy(buffer.data() + c.offset, c.chunk.data(), c.chunk.size());
        const std::uint8_t* const own = buffer.data();
        auto length = in_place.encode_in_place(buffer, c.chunk.size(), c.offset);
        ASSERT_TRUE(length) << length.error().message();
        EXPECT_EQ(*length, buffer.size());
        EXPECT_EQ(buffer.data() == own, c.stays);
        ASSERT_EQ(buffer.size(), expected.size());
        EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), expected.size()), 0);
    }
}

TEST(InPlaceGzip, RefusesOtherFormatsAndChunksOutsideTheBuffer) {
    ByteBuffer buffer(FrameEncoder::in_place_capacity(1024));
    FrameEncoder zstd(ImageFormat::zstandard);
    EXPECT_FALSE(zstd.encode_in_place(buffer, 1024));
    EXPECT_FALSE(FrameEncoder::encodes_in_place(ImageFormat::zstandard));
    EXPECT_FALSE(FrameEncoder::encodes_in_place(ImageFormat::lz4));
    EXPECT_TRUE(FrameEncoder::encodes_in_place(ImageFormat::gzip));
    FrameEncoder gzip(ImageFormat::gzip);
    EXPECT_FALSE(gzip.encode_in_place(buffer, buffer.capacity()));
}

// Fails its `fail_at`-th read (counted from 1).
class FailingReader final : public image::ByteReader {
public:
    FailingReader(image::ByteReader& inner, int fail_at) : inner_(inner), fail_at_(fail_at) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (++calls_ == fail_at_) return fail(ErrorKind::other, "injected read failure");
        return inner_.read(out);
    }

private:
    image::ByteReader& inner_;
    int fail_at_;
    std::atomic<int> calls_{0};
};

// A gzip capture with the running source digest beside it (the digest must take each chunk before its
// encoder writes over it): the same frames, digest, progress and failures at every worker count, more
// workers than chunks included.
TEST(InPlaceGzip, CaptureWithASourceDigestMatchesTheSerialForm) {
    // Random chunks, whose frames soon reach the chunk's bytes, with the text-like kind between them.
    auto bytes = noise_bytes(6 * kChunkBytes + 17, 31);
    const auto text = mixed_bytes(kChunkBytes, 32);
    std::copy(text.begin(), text.end(), bytes.begin() + 2 * kChunkBytes);
    for (int fail_at : {0, 1, 4, 7}) {
        SCOPED_TRACE(fail_at);
        std::vector<std::vector<ProgressEvent>> events;
        std::vector<std::vector<std::uint8_t>> stored;
        for (unsigned workers : {1u, 3u, 16u}) {
            SCOPED_TRACE(workers);
            test_support::ScopedWorkerCount count(workers);
            TempDir dir;
            auto file = platform::File::create_new(dir / "out");
            ASSERT_TRUE(file);
            StoredImageWriter writer(*file, make_counter());
            image::SpanByteReader span(bytes);
            FailingReader source(span, fail_at);
            auto& seen = events.emplace_back();
            OperationControl control{[] { return false; }, [&](const ProgressEvent& e) { seen.push_back(e); }};
            Sha256 digest;
            auto r = capture_chunked(source, bytes.size(), writer, ImageFormat::gzip, control, &digest);
            if (fail_at == 0) {
                ASSERT_TRUE(r) << r.error().message();
                EXPECT_EQ(r->chunks.size(), 7u);
                EXPECT_EQ(digest_hex(digest.finish()), sha256_hex(bytes));
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().message(), "injected read failure");
                EXPECT_EQ(seen.size(), static_cast<std::size_t>(fail_at - 1));
            }
            file->close();
            stored.push_back(read_bytes(dir / "out"));
            EXPECT_EQ(stored.back().size(), writer.stored_bytes());
        }
        EXPECT_EQ(events[0], events[1]);
        EXPECT_EQ(events[0], events[2]);
        EXPECT_EQ(stored[0], stored[1]);
        EXPECT_EQ(stored[0], stored[2]);
    }
}

}  // namespace
}  // namespace korvu::engine
