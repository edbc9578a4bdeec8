/*
 * Runs captures and restores end to end on real files. Source bytes go through create_image or
 * capture_chunked into a stored image; the image, its seek index and its metadata are read back,
 * and restore_image or a command-line decoder must return the source. Where the worker count
 * matters, the same work runs with one worker and again with more, and bytes, events or error
 * texts are compared between the runs. Images damaged on purpose, and a reader that fails on a
 * chosen call, cover the error paths.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "engine/chunked_capture.hpp"
#include "engine/image_creation.hpp"
#include "engine/restore.hpp"
#include "image/image_set.hpp"
#include "image/seek_index.hpp"
#include "support/engine_fixtures.hpp"
#include "support/worker_count.hpp"

namespace korvu::engine {
namespace {

using image::ImageFormat;
using namespace test_support;

constexpr std::uint64_t kBlock = 1048576;

struct FormatCase {
    ImageFormat format;
    const char* extension;
    const char* tool;  // independent decoder: "<tool> <image>" writes the decoded bytes
};

// The tool text goes unquoted into a shell command, which is why it can carry its own options.
const FormatCase kFormats[] = {
    {ImageFormat::raw, ".dd", "cat"},
    {ImageFormat::gzip, ".dd.gz", "gzip -dc"},
    {ImageFormat::zstandard, ".dd.zst", "zstd -q -dc"},
    {ImageFormat::lz4, ".dd.lz4", "lz4 -q -dc"},
};

TEST(ImageRoundTrip, EveryFormatAndSizeRestoresAndDecodesWithTheStandardTools) {
    // The tools run from the shell later on, where a missing one would look like a wrong decode,
    // so the test is skipped up front.
    for (const char* tool : {"gzip", "zstd", "lz4", "cmp"})
        if (!have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    // Empty, one byte, exactly one chunk, one byte over a chunk, and 9437185 bytes, which is two
    // full chunks and a shorter third.
    const std::uint64_t sizes[] = {0, 1, 4194304, 4194305, 9 * 1048576 + 1};
    TempDir dir;
    for (std::uint64_t size : sizes) {
        const auto source = dir / ("source-" + std::to_string(size));
        write_bytes(source, mixed_bytes(size, static_cast<std::uint32_t>(size)));
        for (const auto& f : kFormats) {
            SCOPED_TRACE(testing::Message() << "size " << size << " format " << f.extension);
            const auto serial = dir / ("serial-" + std::to_string(size) + f.extension);
            const auto parallel = dir / ("parallel-" + std::to_string(size) + f.extension);
            CancelFlag cancel;
            EngineProgressSink sink;
            // The lambda is called at once and exists to bound the worker-count override: it
            // covers this capture and ends before the next one sets its own.
            Result<CaptureSummary> a = [&] {
                test_support::ScopedWorkerCount one(1);
                return create_image(source, serial, f.format, kBlock, cancel, sink);
            }();
            ASSERT_TRUE(a) << a.error().message();
            Result<CaptureSummary> b = [&] {
                test_support::ScopedWorkerCount four(4);
                return create_image(source, parallel, f.format, kBlock, cancel, sink);
            }();
            ASSERT_TRUE(b) << b.error().message();
            EXPECT_EQ(a->source_bytes_read, size);
            EXPECT_EQ(a->stored_bytes, fs::file_size(serial));
            EXPECT_EQ(a->logical_image_bytes, a->stored_bytes);
            EXPECT_EQ(a->format, f.format);
            EXPECT_FALSE(a->artifact_path);
            // Serial and parallel encodings are byte-identical, seek index included.
            EXPECT_EQ(read_bytes(serial), read_bytes(parallel));
            EXPECT_EQ(a->image_sha256, b->image_sha256);
            if (f.format != ImageFormat::raw) {
                EXPECT_EQ(read_bytes(image::seek_index_path(serial)), read_bytes(image::seek_index_path(parallel)));
                auto index = image::open_seek_index(serial);
                ASSERT_TRUE(index) << index.error().message();
                // Chunks are counted by rounding up: 4194305 gives 8388608 / 4194304 = 2, and
                // 9437185 gives 3. Size 0 would give 0 by that formula, but an empty source still
                // has one chunk in the index.
                EXPECT_EQ(index->chunks.size(), size == 0 ? 1 : (size + 4194303) / 4194304);
            } else {
                EXPECT_FALSE(fs::exists(image::seek_index_path(serial)));
            }
            auto meta = image::load_image_metadata(serial);
            ASSERT_TRUE(meta && *meta);
            EXPECT_EQ((*meta)->original_size, size);
            EXPECT_EQ((*meta)->stored_sha256, *a->image_sha256);

            const auto restored = dir / ("restored-" + std::to_string(size) + f.extension + ".out");
            auto r = restore_image(serial, restored, kBlock, image::VerificationMode::require, cancel, sink);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(r->verified);
            EXPECT_FALSE(r->verification_skipped);
            EXPECT_EQ(r->output_bytes, size);
            EXPECT_EQ(r->format, f.format);
            EXPECT_EQ(run_shell("cmp -s " + quoted(source) + " " + quoted(restored)), 0);
            // The same name serves for each case; the shell's > empties it first, so no bytes of
            // an earlier decode survive.
            const auto by_tool = dir / "by-tool";
            EXPECT_EQ(run_shell(std::string(f.tool) + " " + quoted(serial) + " > " + quoted(by_tool)), 0);
            EXPECT_EQ(run_shell("cmp -s " + quoted(source) + " " + quoted(by_tool)), 0);
            fs::remove(restored);
        }
    }
    for (const auto& name : dir.entries()) EXPECT_EQ(name.find(".incomplete"), std::string::npos) << name;
}

TEST(ImageRoundTrip, ChunksAreContiguousAndCarryTheirDigests) {
    TempDir dir;
    const auto source = dir / "source";
    const auto bytes = mixed_bytes(4194305, 7);
    write_bytes(source, bytes);
    CancelFlag cancel;
    EngineProgressSink sink;
    const auto out = dir / "x.lz4";
    ASSERT_TRUE(create_image(source, out, ImageFormat::lz4, kBlock, cancel, sink));
    auto index = image::open_seek_index(out);
    ASSERT_TRUE(index) << index.error().message();
    ASSERT_EQ(index->chunks.size(), 2u);
    const auto& c0 = index->chunks[0];
    const auto& c1 = index->chunks[1];
    EXPECT_EQ(c0.stored_offset, 0u);
    // The first frame starts at 0, the second where the first ends, and the second ends with the
    // file, so the index leaves no gap, overlap or trailing bytes.
    EXPECT_EQ(c1.stored_offset, c0.stored_length);
    EXPECT_EQ(c1.stored_offset + c1.stored_length, fs::file_size(out));
    EXPECT_EQ(c0.decoded_length, 4194304u);
    EXPECT_EQ(c1.decoded_offset, 4194304u);
    EXPECT_EQ(c1.decoded_length, 1u);
    // The digest covers the chunk's decoded bytes, not its frame: here the single source byte at
    // offset 4194304.
    EXPECT_EQ(c1.sha256, sha256(std::span(bytes).subspan(4194304)));
    // An LZ4 frame opens with a four-byte magic, so FLG is at offset 4 and BD at 5, counted from
    // the start of each frame. The second frame is therefore looked up at its stored_offset plus 4
    // and plus 5.
    const auto stored = read_bytes(out);
    // FLG 0x74 (independent blocks, block and content checksums), BD 0x70 for the full chunk, 0x40 for 1 byte.
    EXPECT_EQ(stored[4], 0x74);
    EXPECT_EQ(stored[5], 0x70);
    EXPECT_EQ(stored[c1.stored_offset + 4], 0x74);
    EXPECT_EQ(stored[c1.stored_offset + 5], 0x40);
}

TEST(ImageRoundTrip, GzipMembersHaveTheFixedHeader) {
    TempDir dir;
    const auto source = dir / "source";
    write_bytes(source, mixed_bytes(1000, 3));
    CancelFlag cancel;
    EngineProgressSink sink;
    const auto out = dir / "x.gz";
    ASSERT_TRUE(create_image(source, out, ImageFormat::gzip, kBlock, cancel, sink));
    const auto stored = read_bytes(out);
    // A gzip header has a timestamp field and a flag for a file name. Holding these ten bytes
    // fixed keeps them from making two captures of the same data differ, which the serial and
    // parallel comparison in the first test relies on.
    const std::vector<std::uint8_t> header(stored.begin(), stored.begin() + 10);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff}));
}

}  // namespace
}  // namespace korvu::engine

namespace korvu::engine {
namespace {

// Zstandard streams not cut by us: one large frame, a frame without a declared size, a cut stream and a
// corrupt frame decode (or fail) the same way serially and on the worker pool.
TEST(ImageRoundTrip, ForeignZstandardStreamsDecodeTheSameSeriallyAndInParallel) {
    if (!have_tool("zstd")) GTEST_SKIP() << "zstd is not installed";
    TempDir dir;
    const auto source = dir / "src";
    // 17825795 bytes: four full chunks and a shorter fifth in our own image, so the chunk at index
    // 2 used below exists.
    const auto bytes = mixed_bytes(17 * 1048576 + 3, 9);
    write_bytes(source, bytes);
    // Given a file, zstd can record the content size in the frame header; reading from a pipe, as
    // on the next line, it cannot know the size in advance.
    ASSERT_EQ(run_shell("zstd -q -c " + quoted(source) + " > " + quoted(dir / "one-frame.zst")), 0);
    ASSERT_EQ(run_shell("cat " + quoted(source) + " | zstd -q -c > " + quoted(dir / "no-size.zst")), 0);
    // Our own frames followed by the tool's frame, then variants that break.
    CancelFlag cancel;
    EngineProgressSink sink;
    ASSERT_TRUE(create_image(source, dir / "ours.zst", ImageFormat::zstandard, kBlock, cancel, sink));
    auto ours = read_bytes(dir / "ours.zst");
    auto cut = ours;
    cut.resize(cut.size() - 100);
    write_bytes(dir / "cut.zst", cut);
    auto corrupt = ours;
    auto index = image::open_seek_index(dir / "ours.zst");
    ASSERT_TRUE(index);
    // XOR with a nonzero value always changes the byte: the magic's first byte 0x28 becomes 0x72.
    // The two frames before it stay intact.
    corrupt[index->chunks[2].stored_offset] ^= 0x5a;  // the magic of the third frame
    write_bytes(dir / "corrupt.zst", corrupt);
    // Each part decodes to the whole source, so the two joined give it twice: 2 x 17825795 =
    // 35651590 bytes.
    auto mixed = ours;
    auto tool = read_bytes(dir / "one-frame.zst");
    mixed.insert(mixed.end(), tool.begin(), tool.end());
    write_bytes(dir / "mixed.zst", mixed);

    struct Case {
        const char* file;
        std::size_t copies;  // the decoded output is this many copies of the source
        bool fails;
    };
    const Case cases[] = {
        {"one-frame.zst", 1, false}, {"no-size.zst", 1, false}, {"mixed.zst", 2, false},
        {"cut.zst", 0, true},        {"corrupt.zst", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Slot 0 is the single-worker run and slot 1 the pooled one. Both stay empty when the
        // restore succeeds, so the comparison after the loop holds for good files too.
        std::optional<std::string> errors[2];
        for (unsigned workers : {1u, 6u}) {
            test_support::ScopedWorkerCount count(workers);
            const auto out = dir / ("out-" + std::to_string(workers));
            // The files written above have no metadata sidecar, so there is no recorded digest to
            // verify against; the errors under test come from the decoder.
            auto r = restore_image(dir / c.file, out, kBlock, image::VerificationMode::skip, cancel, sink);
            if (c.fails) {
                ASSERT_FALSE(r);
                errors[workers == 1 ? 0 : 1] = r.error().message();
                EXPECT_FALSE(fs::exists(out));
                continue;
            }
            ASSERT_TRUE(r) << r.error().message();
            auto got = read_bytes(out);
            ASSERT_EQ(got.size(), c.copies * bytes.size());
            for (std::size_t k = 0; k < c.copies; ++k)
                EXPECT_EQ(std::memcmp(bytes.data(), got.data() + k * bytes.size(), bytes.size()), 0);
            // The names out-1 and out-6 come back in the next case, and the failing cases require
            // that no such file exists, so a leftover would break them.
            fs::remove(out);
        }
        EXPECT_EQ(errors[0], errors[1]);
    }
}

}  // namespace
}  // namespace korvu::engine

namespace korvu::engine {
namespace {

// The capture loop as the disk pipeline uses it: a hashing reader in front, its own cancel and progress
// closures, and more chunks than there are slots in flight.
TEST(ChunkedCapture, HashingSourceReaderAndClosuresSeriallyAndInParallel) {
    // Seven full chunks and one of 17 bytes, eight in all, which is where the counts of 8 below
    // come from.
    const auto bytes = mixed_bytes(7 * 4194304 + 17, 21);
    std::vector<std::uint8_t> frames[2];
    std::vector<std::vector<ProgressEvent>> events(2);
    for (unsigned workers : {1u, 2u}) {
        test_support::ScopedWorkerCount count(workers);
        TempDir dir;
        auto file = platform::File::create_new(dir / "out");
        ASSERT_TRUE(file);
        StoredImageWriter writer(*file, make_counter());
        image::SpanByteReader span(bytes);
        HashingSourceReader source(span);
        int asked = 0;
        auto& seen = events[workers == 1 ? 0 : 1];
        // The cancel closure counts its calls and returns false, since asked starts at 0 and only
        // rises. Seeing exactly 8 later means that cancellation is polled as many times as there
        // are chunks, at either worker count.
        OperationControl control{[&] { return ++asked < 0; }, [&](const ProgressEvent& e) { seen.push_back(e); }};
        auto r = capture_chunked(source, bytes.size(), writer, ImageFormat::lz4, control);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(asked, 8);
        EXPECT_EQ(r->bytes_captured, bytes.size());
        ASSERT_EQ(r->chunks.size(), 8u);
        EXPECT_EQ(r->chunks.back().decoded_length, 17u);
        // The reader hashes what passes through it, so this also shows that the chunks were read
        // in source order, once each, even with two workers.
        EXPECT_EQ(source.finish(), sha256_hex(bytes));
        file->close();
        frames[workers == 1 ? 0 : 1] = read_bytes(dir / "out");
        EXPECT_EQ(writer.stored_bytes(), frames[workers == 1 ? 0 : 1].size());
    }
    EXPECT_EQ(frames[0], frames[1]);
    EXPECT_EQ(events[0], events[1]);
    ASSERT_EQ(events[0].size(), 8u);
    EXPECT_EQ(events[0].back().done, bytes.size());
    EXPECT_EQ(events[0].back().extra, frames[0].size());
}

// Fails its `fail_at`-th read (counted from 1) and counts every read asked of it.
class FailingReader final : public image::ByteReader {
public:
    FailingReader(image::ByteReader& inner, int fail_at) : inner_(inner), fail_at_(fail_at) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Counts before comparing, so the failing call is included. The failure is not sticky: a
        // later read would go to the inner reader and raise the count, which is how calls() shows
        // reading past the failure.
        if (++calls_ == fail_at_) return fail(ErrorKind::other, "injected read failure");
        return inner_.read(out);
    }
    int calls() const { return calls_.load(); }

private:
    image::ByteReader& inner_;
    int fail_at_;
    std::atomic<int> calls_{0};
};

// Reading ahead of the encoders changes nothing a caller sees: a failed read comes after every chunk before it
// was written and reported, and the source is not read past it.
TEST(ChunkedCapture, AFailedReadComesAfterTheChunksBeforeItAndEndsTheReading) {
    const auto bytes = mixed_bytes(7 * 4194304 + 17, 23);
    for (int fail_at : {1, 3, 8}) {
        SCOPED_TRACE(fail_at);
        std::vector<std::vector<ProgressEvent>> events;
        std::vector<std::uint64_t> stored;
        for (unsigned workers : {1u, 2u, 5u}) {
            SCOPED_TRACE(workers);
            test_support::ScopedWorkerCount count(workers);
            TempDir dir;
            auto file = platform::File::create_new(dir / "out");
            ASSERT_TRUE(file);
            StoredImageWriter writer(*file, make_counter());
            image::SpanByteReader span(bytes);
            HashingSourceReader hashing(span);
            // The failing reader is the outer one, so the failed read never reaches the hashing
            // reader or the span beneath it.
            FailingReader source(hashing, fail_at);
            auto& seen = events.emplace_back();
            OperationControl control{[] { return false; }, [&](const ProgressEvent& e) { seen.push_back(e); }};
            auto r = capture_chunked(source, bytes.size(), writer, ImageFormat::zstandard, control);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "injected read failure");
            EXPECT_EQ(source.calls(), fail_at);
            // Each chunk takes one read and reports one event, so a failure at read 3 leaves
            // exactly 2 events, and a failure at read 1 leaves none.
            ASSERT_EQ(seen.size(), static_cast<std::size_t>(fail_at - 1));
            stored.push_back(writer.stored_bytes());
            file->close();
            EXPECT_EQ(read_bytes(dir / "out").size(), writer.stored_bytes());
        }
        EXPECT_EQ(events[0], events[1]);
        EXPECT_EQ(events[0], events[2]);
        EXPECT_EQ(stored[0], stored[1]);
        EXPECT_EQ(stored[0], stored[2]);
    }
}

}  // namespace
}  // namespace korvu::engine

namespace korvu::engine {
namespace {

// gzip members are inflated on the pool when the seek index gives their bounds; whatever surprises the
// parallel path leaves the rest to the serial decoder, so both give the same bytes and the same errors.
TEST(ImageRoundTrip, GzipMembersFromTheIndexDecodeLikeTheSerialDecoder) {
    TempDir dir;
    const auto source = dir / "src";
    const auto bytes = mixed_bytes(5 * 4194304 + 77, 13);
    write_bytes(source, bytes);
    CancelFlag cancel;
    EngineProgressSink sink;
    const auto good = dir / "good.gz";
    ASSERT_TRUE(create_image(source, good, ImageFormat::gzip, kBlock, cancel, sink));
    auto index = image::open_seek_index(good);
    ASSERT_TRUE(index);
    // Copies the image with its metadata and seek index under the new name, so a damaged copy
    // still has an index beside it. A change must keep the file's length, or that index would no
    // longer give the member bounds.
    auto copy_set = [&](const std::string& name, const std::function<void(std::vector<std::uint8_t>&)>& change) {
        auto stored = read_bytes(good);
        change(stored);
        write_bytes(dir / name, stored);
        fs::copy_file(image::metadata_sidecar_path(good), image::metadata_sidecar_path(dir / name));
        fs::copy_file(image::seek_index_path(good), image::seek_index_path(dir / name));
        return dir / name;
    };
    // A corrupt deflate block in the third member, and one in the last member's trailer.
    const auto corrupt = copy_set("corrupt.gz", [&](auto& b) { b[index->chunks[2].stored_offset + 20] ^= 0xff; });
    // A gzip member ends with a four-byte checksum and a four-byte little-endian length. The third
    // byte from the end is the length's second byte, so the 77 of the last member turns into 77 +
    // 256 = 333 while the data and checksum stay right.
    const auto trailer = copy_set("trailer.gz", [&](auto& b) { b[b.size() - 3] ^= 0x01; });
    struct Case {
        fs::path image;
        image::VerificationMode mode;
        bool fails;
    };
    // The good image runs with verification on and off. The damaged ones use skip, so the error
    // comes from decoding and not from the stored digest.
    const Case cases[] = {
        {good, image::VerificationMode::require, false},
        {good, image::VerificationMode::skip, false},
        {corrupt, image::VerificationMode::skip, true},
        {trailer, image::VerificationMode::skip, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image.filename().string());
        std::optional<std::string> errors[2];
        for (unsigned workers : {1u, 4u}) {
            test_support::ScopedWorkerCount count(workers);
            const auto out = dir / "out";
            auto r = restore_image(c.image, out, kBlock, c.mode, cancel, sink);
            if (c.fails) {
                ASSERT_FALSE(r);
                errors[workers == 1 ? 0 : 1] = r.error().message();
                continue;
            }
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(read_bytes(out), bytes);
            fs::remove(out);
        }
        EXPECT_EQ(errors[0], errors[1]);
    }
}

}  // namespace
}  // namespace korvu::engine
