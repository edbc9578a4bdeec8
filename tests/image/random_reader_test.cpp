/*
 * Tests random access to decoded image data, and the collector that keeps the first and last bytes
 * of a decoded stream. The reader tests build images with the standard command-line compressors,
 * one frame per 4 MiB chunk, plus a seek index and metadata. open_image_source_by_path ties these
 * together, and reads then decode the chunk under the current position. Several tests damage the
 * stored bytes while keeping index and metadata consistent, so that opening succeeds and the fault
 * has to be caught on read. The edge tests feed the same data in different piece sizes and expect
 * the same result.
 */
#include "image/random_reader.hpp"

#include <gtest/gtest.h>

#include <random>

#include "image/image_set.hpp"
#include "support/image_fixtures.hpp"

namespace korvu::image {
namespace {

using korvu::test_support::Bytes;
using korvu::test_support::ImageTempDir;
using korvu::test_support::ToolImage;
using korvu::test_support::image_have_tool;
using korvu::test_support::image_make_tool_image;
using korvu::test_support::image_pattern;
using korvu::test_support::image_read_file;
using korvu::test_support::image_run_filter;
using korvu::test_support::image_write_file;

// 4 * 1024 * 1024 bytes, the decoded size of a full chunk in these images. Offsets around it
// exercise the step from one chunk to the next.
constexpr std::uint64_t MiB4 = 4194304;

void require_tools() {
    for (const char* tool : {"gzip", "zstd", "lz4", "python3", "dd"})
        if (!image_have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
}

// Codec numbers follow ImageFormat, which a test below checks by casting: 1 is gzip, 2 is
// Zstandard, and other values fall through to LZ4.
const char* suffix(int codec) { return codec == 1 ? ".gz" : codec == 2 ? ".zst" : ".lz4"; }
const char* decompress(int codec) { return codec == 1 ? "gzip -dc" : codec == 2 ? "zstd -q -dc" : "lz4 -q -dc"; }

// Reads from the current position to the end. One read may return less than step, as it stops at a
// chunk boundary, so just the n bytes delivered are appended.
Bytes read_all(ImageRandomReader& reader, std::size_t step) {
    Bytes out;
    Bytes buf(step);
    for (;;) {
        auto n = reader.read(buf);
        EXPECT_TRUE(n.has_value()) << n.error().message();
        // EXPECT_TRUE above does not leave the function, so a failed read has to end the loop here
        // too; the data gathered so far is returned.
        if (!n || *n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return out;
}

TEST(ImageRandomReader, ReadsStandardToolImagesLikeDd) {
    require_tools();
    // 2 * 4194304 + 12345 = 8400953 bytes, which gives two full chunks and a short third one.
    const Bytes source = image_pattern(2 * MiB4 + 12345, 11);
    ImageTempDir dir;
    image_write_file(dir / "source", source);
    for (int codec : {1, 2, 3}) {
        for (bool hashed : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "codec " << codec << " hashed " << hashed);
            // The h or u keeps the hashed and unhashed images of a codec apart in the shared
            // directory, as in diskh.dd.gz and disku.dd.gz.
            const fs::path image = dir / (std::string("disk") + (hashed ? "h" : "u") + ".dd" + suffix(codec));
            const ToolImage made = image_make_tool_image(image, source, codec, hashed);
            ASSERT_EQ(made.chunks.size(), 3u);
            // The concatenated frames are one stream to the standard tool.
            if (hashed) {
                EXPECT_EQ(image_run_filter(decompress(codec), made.stored), source);
            }

            auto reader = open_image_source_by_path(image);
            ASSERT_TRUE(reader.has_value()) << reader.error().message();
            EXPECT_EQ(reader->decoded_length(), source.size());
            EXPECT_EQ(reader->format(), static_cast<ImageFormat>(codec));
            // The step does not divide the chunk size: after four reads of 1000003 bytes, 194292
            // are left in the first chunk, so the fifth read comes back short.
            EXPECT_EQ(read_all(*reader, 1000003), source);

            // From MiB4 - 7, 300 bytes take 7 from the first chunk and 293 from the second, so
            // read_exact has to join two reads. The last offset ends at 12300 of the final chunk's
            // 12345 bytes.
            for (std::uint64_t offset : {std::uint64_t{0}, MiB4 - 7, MiB4, 2 * MiB4 + 12000}) {
                const std::uint64_t count = 300;
                // skip_bytes and count_bytes make dd take skip and count in bytes instead of
                // blocks. It reads the uncompressed source, which makes it an independent
                // reference.
                const Bytes dd = image_run_filter(
                    fmt::format("dd if='{}' iflag=skip_bytes,count_bytes skip={} count={} status=none",
                                (dir / "source").string(), offset, count),
                    {});
                ASSERT_TRUE(reader->seek(SeekFrom::start(offset)).has_value());
                Bytes got(count);
                ASSERT_TRUE(reader->read_exact(got).has_value());
                EXPECT_EQ(got, dd) << "offset " << offset;
            }
        }
    }
}

TEST(ImageRandomReader, PositionsAndChunkBoundaries) {
    require_tools();
    const Bytes source = image_pattern(MiB4 + 100, 5);
    ImageTempDir dir;
    image_make_tool_image(dir / "d.zst", source, 2, true);
    auto reader = open_image_source_by_path(dir / "d.zst");
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    Bytes buf(10);

    ASSERT_EQ(*reader->seek(SeekFrom::end(-3)), source.size() - 3);
    // Three bytes remain for a buffer of ten, so the read is short; the zero that follows marks
    // the end.
    EXPECT_EQ(*reader->read(buf), 3u);
    EXPECT_EQ(*reader->read(buf), 0u);

    ASSERT_TRUE(reader->seek(SeekFrom::end(-1)).has_value());
    EXPECT_EQ(*reader->read(buf), 1u);
    EXPECT_EQ(buf[0], source.back());

    // Seeking past the end is allowed and is not clamped. A read there reports the end instead of
    // failing.
    ASSERT_EQ(*reader->seek(SeekFrom::start(std::uint64_t{1} << 63)), std::uint64_t{1} << 63);
    EXPECT_EQ(*reader->read(buf), 0u);

    ASSERT_TRUE(reader->seek(SeekFrom::start(5)).has_value());
    // 5 - 6 would be below zero. The refused seek must leave the position at 5.
    auto back = reader->seek(SeekFrom::current(-6));
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().message(), "seek position is out of range");
    EXPECT_EQ(back.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(reader->current_position(), 5u);
    ASSERT_TRUE(reader->seek(SeekFrom::start(UINT64_MAX)).has_value());
    // UINT64_MAX + 1 would wrap round to 0, so the seek must fail instead of landing at the start.
    // The next line tries one byte before the start, counted from the end.
    EXPECT_FALSE(reader->seek(SeekFrom::current(1)).has_value());
    EXPECT_FALSE(reader->seek(SeekFrom::end(-static_cast<std::int64_t>(source.size()) - 1)).has_value());

    // A read never crosses a chunk boundary.
    ASSERT_TRUE(reader->seek(SeekFrom::start(MiB4 - 4)).has_value());
    // Four bytes are left in the first chunk, so a ten-byte request returns 4 and the next read
    // starts in the second chunk.
    EXPECT_EQ(*reader->read(buf), 4u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4, source.begin() + MiB4 - 4));
    EXPECT_EQ(*reader->read(buf), 10u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), source.begin() + MiB4));
    // Zero here comes from the empty buffer and not from the end: 90 bytes are still unread.
    EXPECT_EQ(*reader->read(std::span<std::uint8_t>()), 0u);
}

TEST(ImageRandomReader, FlippedByteRefusedBeforeAnyByteOfItsChunk) {
    require_tools();
    // Noise is stored uncompressed by every tool, so a flipped byte survives decoding wherever the codec has
    // no checksum of its own, and is then caught by the chunk's SHA-256.
    Bytes source(MiB4 + 5000);
    // A fixed seed gives the same noise on each run.
    std::mt19937 rng(9);
    for (auto& b : source) b = static_cast<std::uint8_t>(rng());
    // The two rows with a command switch off the codec's own checksum, so the chunk's SHA-256 is
    // the one check left to notice the change and the exact message can be tested. gzip has no
    // such row because its format carries a CRC-32 in each member.
    const struct {
        int codec;
        const char* command;  // nullptr: the default tool command
        const char* message;  // nullptr: the decoder's own error is enough
    } cases[] = {
        {1, nullptr, nullptr},
        {2, nullptr, nullptr},
        {2, "zstd -q -c --no-check", "seek-indexed chunk failed length or SHA-256 validation"},
        {3, nullptr, nullptr},
        {3, "lz4 -q -c --no-frame-crc", "seek-indexed chunk failed length or SHA-256 validation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "codec " << c.codec << " " << (c.command ? c.command : "default"));
        ImageTempDir dir;
        const fs::path image = dir / (std::string("n.img") + suffix(c.codec));
        ToolImage made = image_make_tool_image(image, source, c.codec, true);
        if (c.command) {
            // Rebuild with the given command.
            ToolImage custom;
            // Compresses each piece by itself so that it becomes an independent frame: the first
            // covers 4194304 bytes and the second the remaining 5000.
            for (std::size_t off = 0; off < source.size(); off += MiB4) {
                const auto piece = std::span(source).subspan(off, std::min<std::size_t>(MiB4, source.size() - off));
                const Bytes framed = image_run_filter(c.command, piece);
                // custom.stored.size() is the offset of this frame only until the frame is
                // appended, so the entry must be built first.
                korvu::test_support::ToolChunk ch{custom.stored.size(), framed.size(), off,
                                             static_cast<std::uint32_t>(piece.size()), sha256_hex(piece)};
                custom.chunks.push_back(ch);
                custom.stored.insert(custom.stored.end(), framed.begin(), framed.end());
            }
            custom.stored_sha256 = sha256_hex(custom.stored);
            custom.original_sha256 = sha256_hex(source);
            made = custom;
            image_write_file(image, made.stored);
            // The index and metadata written earlier describe the default frames. Both must be
            // rebuilt from the new chunks, or opening would refuse the image before the damage is
            // reached.
            image_write_file(seek_index_path(image), korvu::test_support::image_pack_seek(made, c.codec, true, source.size()));
            image_write_file(metadata_sidecar_path(image),
                             korvu::test_support::image_tool_metadata(made, c.codec, true, source.size()));
        }
        const auto& second = made.chunks[1];
        Bytes stored = made.stored;
        // One bit changes in the middle of the second frame and the length stays the same, so the
        // index still fits the file.
        stored[second.stored_offset + second.stored_length / 2] ^= 0x01;
        image_write_file(image, stored);

        auto reader = open_image_source_by_path(image);
        // Opening succeeds although the stored bytes no longer match their recorded hash; the
        // damage comes to light when its chunk is read.
        ASSERT_TRUE(reader.has_value()) << reader.error().message();
        Bytes first(100);
        ASSERT_TRUE(reader->read_exact(first).has_value());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), source.begin()));

        ASSERT_TRUE(reader->seek(SeekFrom::start(MiB4)).has_value());
        // The 0xEE filling shows whether a failed read has put unverified bytes into the caller's
        // buffer.
        Bytes buf(64, 0xEE);
        // The second attempt shows that the rejected chunk was not kept as if it were good, and
        // that the first failure did not move the position.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = reader->read(buf);
            ASSERT_FALSE(r.has_value());
            if (c.message) {
                EXPECT_EQ(r.error().message(), c.message);
                EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
            }
            EXPECT_EQ(buf, Bytes(64, 0xEE));
            EXPECT_EQ(reader->current_position(), MiB4);
        }
        // The good chunk is still served.
        ASSERT_TRUE(reader->seek(SeekFrom::start(10)).has_value());
        // The failure must not stick to the reader: after a seek, the intact first chunk is still
        // readable.
        ASSERT_TRUE(reader->read_exact(first).has_value());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), source.begin() + 10));
    }
}

TEST(ImageRandomReader, Lz4FrameShorterThanItsIndexEntry) {
    require_tools();
    const Bytes source = image_pattern(70000, 2);
    ImageTempDir dir;
    const fs::path image = dir / "s.lz4";
    ToolImage made = image_make_tool_image(image, source, 3, true);
    // Four bytes are added behind the complete frame and counted in the chunk's stored length.
    // Index, metadata and file size are then made to agree, so opening has nothing to object to
    // and the decoder must see that the frame ends before its range does.
    made.stored.insert(made.stored.end(), {0, 0, 0, 0});
    made.chunks[0].stored_length += 4;
    made.stored_sha256 = sha256_hex(made.stored);
    image_write_file(image, made.stored);
    image_write_file(seek_index_path(image), korvu::test_support::image_pack_seek(made, 3, true, source.size()));
    image_write_file(metadata_sidecar_path(image), korvu::test_support::image_tool_metadata(made, 3, true, source.size()));
    auto reader = open_image_source_by_path(image);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    Bytes buf(10);
    auto r = reader->read(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "seek-indexed LZ4 frame length does not match its index");
}

// A chunk's stored range must be used to its end: bytes after the gzip member or the zstd frame (even a
// whole second frame, which a stream decoder would happily append) are refused.
TEST(ImageRandomReader, BytesAfterTheFrameInsideItsRange) {
    require_tools();
    const Bytes source = image_pattern(70000, 2);
    const struct {
        const char* name;
        int codec;
        const char* extra_command;  // compresses nothing into a second frame; nullptr: 4 junk bytes
        const char* message;
    } cases[] = {
        {"gzip junk", 1, nullptr, "gzip stream has trailing data"},
        {"gzip second member", 1, "gzip -c -n", "gzip stream has trailing data"},
        {"zstd junk", 2, nullptr, "Zstandard stream has trailing data"},
        {"zstd second frame", 2, "zstd -q -c", "Zstandard stream has trailing data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageTempDir dir;
        const fs::path image = dir / (std::string("s.img") + suffix(c.codec));
        ToolImage made = image_make_tool_image(image, source, c.codec, true);
        // Compressing empty input gives a valid frame that decodes to nothing. The decoded length
        // and hash would still be right, so the reader can notice it only by checking that the
        // first frame uses up the range.
        const Bytes extra = c.extra_command ? image_run_filter(c.extra_command, {}) : Bytes{'j', 'u', 'n', 'k'};
        made.stored.insert(made.stored.end(), extra.begin(), extra.end());
        // The range has to grow with the data, or the extra bytes would lie outside the chunk and
        // this check would not be tested.
        made.chunks[0].stored_length += extra.size();
        made.stored_sha256 = sha256_hex(made.stored);
        image_write_file(image, made.stored);
        image_write_file(seek_index_path(image), korvu::test_support::image_pack_seek(made, c.codec, true, source.size()));
        image_write_file(metadata_sidecar_path(image), korvu::test_support::image_tool_metadata(made, c.codec, true, source.size()));
        auto reader = open_image_source_by_path(image);
        ASSERT_TRUE(reader.has_value()) << reader.error().message();
        Bytes buf(10);
        auto r = reader->read(buf);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
    }
}

TEST(ImageRandomReader, OpenRefusalsAndRawImages) {
    require_tools();
    ImageTempDir dir;
    const Bytes data = image_pattern(5000, 1);
    const Bytes gz = image_run_filter("gzip -c -n", data);

    image_write_file(dir / "legacy.gz", gz);
    // This image has a checksum file but neither metadata nor index. The error must say what is
    // absent and that the image can still be restored.
    image_write_file(sha256_sidecar_path(dir / "legacy.gz"), sha256_hex(gz) + "\n");
    auto legacy = open_image_source_by_path(dir / "legacy.gz");
    ASSERT_FALSE(legacy.has_value());
    EXPECT_EQ(legacy.error().message(),
              "compressed image has no seek index metadata; legacy images remain restorable; this browser requires "
              "independently framed images with a seek index");

    // A gzip stream named .dd is still gzip.
    image_write_file(dir / "bare.dd", gz);
    EXPECT_FALSE(open_image_source_by_path(dir / "bare.dd").has_value());

    image_make_tool_image(dir / "noseek.gz", data, 1, true);
    // Metadata is still present here, so the message differs from the one above and names the
    // index alone.
    fs::remove(seek_index_path(dir / "noseek.gz"));
    auto noseek = open_image_source_by_path(dir / "noseek.gz");
    ASSERT_FALSE(noseek.has_value());
    EXPECT_EQ(noseek.error().message(),
              "compressed image has no seek index; legacy images remain restorable; this browser requires "
              "independently framed images with a seek index");

    image_make_tool_image(dir / "mismatch.gz", data, 1, true);
    // The index and metadata still describe the generated image, while the file now holds a stream
    // cut one byte short. The mismatch must be refused on opening, before anything is decoded.
    image_write_file(dir / "mismatch.gz", Bytes(gz.begin(), gz.end() - 1));
    EXPECT_EQ(open_image_source_by_path(dir / "mismatch.gz").error().message(),
              "seek index does not match image metadata");

    // A raw image opens without sidecars.
    image_write_file(dir / "raw.img", data);
    auto raw = open_image_source_by_path(dir / "raw.img");
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    EXPECT_EQ(raw->format(), ImageFormat::raw);
    EXPECT_EQ(read_all(*raw, 777), data);

    // Raw metadata is not compared with the file.
    image_write_file(metadata_sidecar_path(dir / "raw.img"),
                     "[image]\nversion=2\ncompression=raw\noriginal_size=1\nstored_size=1\nintegrity=none\n"
                     "created_unix_seconds=1\n");
    auto raw_meta = open_image_source_by_path(dir / "raw.img");
    ASSERT_TRUE(raw_meta.has_value());
    // The metadata claims an original size of 1, but the length must come from the file, which has
    // 5000 bytes.
    EXPECT_EQ(raw_meta->decoded_length(), data.size());

    EXPECT_EQ(open_image_source_by_path(dir / "absent.img").error().kind(), ErrorKind::not_found);
}

TEST(ImageRandomReader, EmptyImage) {
    require_tools();
    ImageTempDir dir;
    for (int codec : {1, 2, 3}) {
        const fs::path image = dir / (std::string("empty") + suffix(codec));
        // Hashes are used for gzip and LZ4 but not for Zstandard, so both kinds of index meet an
        // empty image.
        const ToolImage made = image_make_tool_image(image, {}, codec, codec != 2);
        // An empty image still has one chunk, which decodes to zero bytes.
        ASSERT_EQ(made.chunks.size(), 1u);
        auto reader = open_image_source_by_path(image);
        ASSERT_TRUE(reader.has_value()) << reader.error().message();
        EXPECT_EQ(reader->decoded_length(), 0u);
        Bytes buf(4);
        EXPECT_EQ(*reader->read(buf), 0u);
    }
}

TEST(DecodedImageEdges, LimitHeadAndTail) {
    // The constructor argument is a limit on the total: 60 + 40 fills it exactly, and one more
    // byte is refused without changing the count or the kept bytes.
    DecodedImageEdges small(100);
    EXPECT_TRUE(small.capture_image_edges(Bytes(60, 1)).has_value());
    EXPECT_TRUE(small.capture_image_edges(Bytes(40, 2)).has_value());
    auto over = small.capture_image_edges(Bytes(1, 3));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "decoded image exceeds destination capacity or declared original_size");
    EXPECT_EQ(over.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(small.written(), 100u);
    EXPECT_EQ(small.head().size(), 100u);
    // An image shorter than an edge is kept whole at both ends, so head and tail overlap
    // completely.
    EXPECT_EQ(small.tail().size(), 100u);
    EXPECT_EQ(small.tail()[99], 2);

    const std::size_t E = DecodedImageEdges::edge_bytes;
    const Bytes all = image_pattern(40u << 20, 4);
    // 1 MiB divides the data evenly, 3000001 does not, and E + 5 makes a single piece larger than
    // the edge being kept.
    for (std::size_t step : {std::size_t{1} << 20, std::size_t{3000001}, E + 5}) {
        DecodedImageEdges edges(all.size());
        for (std::size_t off = 0; off < all.size(); off += step)
            ASSERT_TRUE(edges.capture_image_edges(std::span(all).subspan(off, std::min(step, all.size() - off))).has_value());
        EXPECT_EQ(edges.written(), all.size());
        ASSERT_EQ(edges.head().size(), E);
        EXPECT_TRUE(std::equal(edges.head().begin(), edges.head().end(), all.begin()));
        const Bytes tail = edges.tail();
        ASSERT_EQ(tail.size(), E);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(E))) << step;
    }
    // Declared to be all.size() long: the same head and tail, whatever the pieces.
    for (std::size_t step : {std::size_t{1} << 20, std::size_t{3000001}, E + 5}) {
        auto edges = DecodedImageEdges::for_length(all.size());
        for (std::size_t off = 0; off < all.size(); off += step)
            ASSERT_TRUE(edges.capture_image_edges(std::span(all).subspan(off, std::min(step, all.size() - off))).has_value());
        EXPECT_EQ(edges.written(), all.size());
        EXPECT_TRUE(std::equal(edges.head().begin(), edges.head().end(), all.begin()));
        const Bytes tail = edges.tail();
        ASSERT_EQ(tail.size(), E);
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(E))) << step;
        // The declared length is also a limit, so one byte beyond it is refused.
        EXPECT_FALSE(edges.capture_image_edges(Bytes(1, 0)).has_value());
    }
    // Up to E bytes, head and tail are both the whole image. E + 1 is the first length where they
    // differ: the head loses the last byte and the tail loses the first.
    for (std::size_t length : {std::size_t{100}, E, E + 1}) {
        SCOPED_TRACE(length);
        auto edges = DecodedImageEdges::for_length(length);
        const Bytes some = image_pattern(length, 5);
        ASSERT_TRUE(edges.capture_image_edges(std::span(some).first(length / 2)).has_value());
        ASSERT_TRUE(edges.capture_image_edges(std::span(some).subspan(length / 2)).has_value());
        const auto kept = static_cast<std::ptrdiff_t>(std::min(length, E));
        EXPECT_EQ(edges.head(), Bytes(some.begin(), some.begin() + kept));
        EXPECT_EQ(edges.tail(), Bytes(some.end() - kept, some.end()));
    }
    // The limit check has to work at the top of the range without overflowing, and an empty piece
    // is accepted.
    DecodedImageEdges wrap(UINT64_MAX);
    ASSERT_TRUE(wrap.capture_image_edges(Bytes(10, 0)).has_value());
    EXPECT_TRUE(wrap.capture_image_edges({}).has_value());
}

// Moved out, the edges are the very bytes head() and tail() give, whether the tail ring wrapped (no declared
// length, or pieces that overrun it) or was filled once in order; nothing is left behind.
TEST(DecodedImageEdges, TakenEdgesAreTheKeptOnes) {
    const std::size_t E = DecodedImageEdges::edge_bytes;
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t step;
        bool declared;
    };
    // At 2 * E + 12345 bytes, 12345 bytes in the middle belong to neither edge and must be
    // dropped. The short rows cover a tail buffer that is not filled.
    const Case cases[] = {
        {"wrapped ring, 1 MiB pieces", E * 2 + 12345, std::size_t{1} << 20, false},
        {"wrapped ring, odd pieces", E * 2 + 12345, 3000001, false},
        {"declared length, 1 MiB pieces", E * 2 + 12345, std::size_t{1} << 20, true},
        {"declared length, pieces over an edge", E * 2 + 12345, E + 5, true},
        {"shorter than an edge", 1000, 333, true},
        {"shorter than an edge, undeclared", 1000, 333, false},
        {"exactly an edge", E, std::size_t{1} << 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes all = image_pattern(c.length, 6);
        // An undeclared stream gets the largest limit and no hint about where its tail will begin.
        auto edges = c.declared ? DecodedImageEdges::for_length(c.length) : DecodedImageEdges(UINT64_MAX);
        for (std::size_t off = 0; off < all.size(); off += c.step)
            ASSERT_TRUE(edges.capture_image_edges(std::span(all).subspan(off, std::min(c.step, all.size() - off))));
        // Both edges hold the same number of bytes: E, or the whole image if it is shorter.
        const auto kept = static_cast<std::ptrdiff_t>(std::min(c.length, E));
        // Taking the head must not disturb the tail, which is taken after it; both are compared
        // with the source before the collector is checked for being empty.
        const Bytes head = edges.take_head();
        const Bytes tail = edges.take_tail();
        EXPECT_EQ(head, Bytes(all.begin(), all.begin() + kept));
        EXPECT_EQ(tail, Bytes(all.end() - kept, all.end()));
        EXPECT_TRUE(edges.head().empty());
        EXPECT_TRUE(edges.tail().empty());
    }
}

}  // namespace
}  // namespace korvu::image
