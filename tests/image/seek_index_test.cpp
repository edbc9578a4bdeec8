/*
 * Pins the seek index byte layouts and the checks made when an index is encoded, parsed, matched
 * with image metadata or opened from disk. A small consistent index is the starting point: the
 * tests compare its encoding with bytes packed in Python, or spoil it to provoke a given refusal.
 * Parsing judges the header, the chunk count and the total length, while the metadata check judges
 * the bounds of the chunks, so an index has to get through both. The tables compare exact message
 * texts, so rewording an error or changing the order of the checks can break them.
 */
#include "image/seek_index.hpp"

#include <gtest/gtest.h>

#include "image/image_set.hpp"
#include "support/image_fixtures.hpp"

namespace korvu::image {
namespace {

using korvu::test_support::Bytes;
using korvu::test_support::ImageTempDir;
using korvu::test_support::image_python_bytes;
using korvu::test_support::image_write_file;

// A chunk with another one after it must decode to this full size; only the last may be shorter.
// The metadata table refuses a first chunk of MiB4 - 1 bytes and accepts a last chunk of 1 byte.
constexpr std::uint64_t MiB4 = 4194304;

// Consecutive byte values make a shifted or reversed digest visible in the golden comparison.
// digest_of(1) gives 1 to 32, the same as range(1, 33) in the Python script, and digest_of(100)
// gives 100 to 131.
Sha256Digest digest_of(std::uint8_t fill) {
    Sha256Digest d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(fill + i);
    return d;
}

// The two chunks tile both address ranges without a gap: 200 + 100 stored bytes fill the stored
// length of 300, and 4194304 + 5 decoded bytes fill the original size. The refusal rows rely on
// this index being valid before they change it. A new number here must also go into the golden
// scripts and into the patched values further down.
SeekIndex two_chunk_index(bool hashed) {
    SeekIndex index;
    index.hashed = hashed;
    index.codec = 2;
    index.stored_length = 300;
    index.original_size = MiB4 + 5;
    if (hashed) {
        index.stored_sha256 = std::string(64, 'a');
        // Upper-case digits in the third group check that the writer takes either case. The digest
        // is stored as 32 raw bytes, so the case is lost on the way.
        index.original_sha256 = "0123456789abcdef0123456789abcdef0123456789ABCDEF0123456789abcdef";
    }
    // The values are stored offset, stored length, decoded offset, decoded length and digest. A
    // hashless index needs nullopt here, because the encoder refuses a chunk digest in that
    // layout.
    index.chunks.push_back({0, 200, 0, static_cast<std::uint32_t>(MiB4), hashed ? std::optional(digest_of(1)) : std::nullopt});
    index.chunks.push_back({200, 100, MiB4, 5, hashed ? std::optional(digest_of(100)) : std::nullopt});
    return index;
}

// Each layout is written to memory, through a byte writer and to a file, and the three results
// must be identical. The parser is then fed the golden bytes, not the encoder's output, so a
// mistake shared by writer and parser can't cancel itself out.
TEST(SeekIndexWriters, GoldenBytesOfBothLayouts) {
    // Packed by python's struct module, not by the writer under test.
    const Bytes hashed = image_python_bytes(R"(
import struct, sys
d1 = bytes(range(1, 33)); d2 = bytes(range(100, 132))
out = b'KRSEEK01' + struct.pack('<BQQ', 2, 300, 4194309)
out += bytes.fromhex('aa' * 32) + bytes.fromhex('0123456789abcdef' * 4)
out += struct.pack('<Q', 2)
out += struct.pack('<QQQI', 0, 200, 0, 4194304) + d1
out += struct.pack('<QQQI', 200, 100, 4194304, 5) + d2
sys.stdout.buffer.write(out)
)");
    // This layout has a flags byte after the codec and carries neither the two image digests nor
    // the chunk digests. The '<' in the format makes struct pack little-endian without padding.
    const Bytes hashless = image_python_bytes(R"(
import struct, sys
out = b'KRSEEK02' + struct.pack('<BBQQQ', 2, 0, 300, 4194309, 2)
out += struct.pack('<QQQI', 0, 200, 0, 4194304)
out += struct.pack('<QQQI', 200, 100, 4194304, 5)
sys.stdout.buffer.write(out)
)");
    // The hashed header is 8 + 1 + 8 + 8 + 32 + 32 + 8 = 97 bytes and a chunk is 8 + 8 + 8 + 4 +
    // 32 = 60. Without digests, but with the flags byte, these become 34 and 28. The same sums
    // give the offsets patched in MessagesTable: codec at 8, original size at 17, chunk count at
    // 89.
    ASSERT_EQ(hashed.size(), 97u + 60 * 2);
    ASSERT_EQ(hashless.size(), 34u + 28 * 2);
    for (bool h : {true, false}) {
        const Bytes& golden = h ? hashed : hashless;
        const SeekIndex index = two_chunk_index(h);
        Bytes encoded;
        ASSERT_TRUE(encode_seek_index(index, encoded).has_value());
        EXPECT_EQ(encoded, golden) << "hashed=" << h;

        Bytes via_writer;
        VectorByteWriter writer(via_writer);
        ASSERT_TRUE(write_seek_index(index, writer).has_value());
        EXPECT_EQ(via_writer, golden);

        // Declared inside the loop so that each layout gets its own directory; create_new would
        // otherwise meet the file "s" of the first pass.
        ImageTempDir dir;
        auto file = platform::File::create_new(dir / "s");
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(write_seek_index_to_file(index, *file).has_value());
        file->close();
        EXPECT_EQ(korvu::test_support::image_read_file(dir / "s"), golden);

        SpanByteReader reader(golden);
        auto parsed = parse_seek_index(reader, golden.size());
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        SeekIndex expected = index;
        // Digest texts come back lower-case.
        if (h) expected.original_sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
        EXPECT_EQ(*parsed, expected);
    }
}

// Each row changes one field of a fresh valid index, so the message can have only that cause. The
// encoder refuses digests in a hashless index instead of dropping them, and a chunk digest counts
// as soon as the optional is filled. The digest text must have 64 characters, all of them hex: one
// row shortens it to 63, another puts in a 'g'.
TEST(SeekIndexWriters, Refusals) {
    const struct {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, so a row must reach
        // everything it changes through the argument.
        void (*mutate)(SeekIndex&);
        bool hashed;
        const char* message;
    } cases[] = {
        {"raw codec", [](SeekIndex& i) { i.codec = 0; }, true, "raw images do not have seek indexes"},
        {"hashless digest text", [](SeekIndex& i) { i.stored_sha256 = std::string(64, 'a'); }, false,
         "hashless seek index contains SHA-256 values"},
        {"hashless chunk digest", [](SeekIndex& i) { i.chunks[1].sha256 = Sha256Digest{}; }, false,
         "hashless seek index contains SHA-256 values"},
        {"short digest", [](SeekIndex& i) { i.stored_sha256.pop_back(); }, true, "seek index hash is invalid"},
        {"non-hex digest", [](SeekIndex& i) { i.original_sha256[5] = 'g'; }, true, "seek index hash is invalid"},
        {"chunk without digest", [](SeekIndex& i) { i.chunks[0].sha256.reset(); }, true,
         "seek index chunk is missing its SHA-256"},
    };
    for (const auto& c : cases) {
        SeekIndex index = two_chunk_index(c.hashed);
        c.mutate(index);
        Bytes out;
        auto r = encode_seek_index(index, out);
        // ASSERT, because error() is read next and a successful result has none to give.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
    }
    EXPECT_EQ(seek_codec_for_format(ImageFormat::raw).error().message(), "raw images do not have seek indexes");
    // These numbers are the codec byte on disk, so changing one would make existing indexes
    // unreadable or misread.
    EXPECT_EQ(*seek_codec_for_format(ImageFormat::lz4), 3);
    EXPECT_EQ(*seek_codec_for_format(ImageFormat::gzip), 1);
}

Bytes encoded(const SeekIndex& index) {
    Bytes out;
    // EXPECT is used because the ASSERT macros return without a value and so can't be used in a
    // function that returns Bytes.
    EXPECT_TRUE(encode_seek_index(index, out).has_value());
    return out;
}

TEST(ParseSeekIndex, MessagesTable) {
    const Bytes good = encoded(two_chunk_index(true));
    const Bytes good_hashless = encoded(two_chunk_index(false));
    // Takes the bytes by value, so the good encodings stay intact for the other rows.
    auto patched = [](Bytes b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    // Overwrites 8 bytes in little-endian order: 1000001 is 0xF4241 and becomes 41 42 0F followed
    // by five zero bytes. Calls can be nested to change two fields, as the row above the limit
    // does.
    auto count = [](Bytes b, std::size_t at, std::uint64_t n) {
        for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
        return b;
    };
    Bytes longer = good;
    longer.push_back(0);
    // The total is separate from the data so that a row can single out one check. Three chunks
    // need 97 + 180 = 277 bytes; passing that total leaves the count as the only thing to refuse.
    // The row above the limit first raises the original size, so that the size no longer restricts
    // the count. It and the row with zero chunks keep a total of 217, which fits neither count,
    // and still expect the count message: the count is judged before the length.
    const struct {
        const char* name;
        Bytes data;
        std::uint64_t total;
        const char* message;
    } cases[] = {
        {"magic", patched(good, 7, '3'), good.size(), "seek index has an unsupported format"},
        {"codec 0", patched(good, 8, 0), good.size(), "seek index codec is unsupported"},
        {"codec 4", patched(good, 8, 4), good.size(), "seek index codec is unsupported"},
        {"flags", patched(good_hashless, 9, 1), good_hashless.size(), "seek index contains unsupported integrity flags"},
        {"zero chunks", count(good, 89, 0), good.size(), "seek index chunk count is out of bounds"},
        // original_size 4 MiB + 5 allows two chunks, not three.
        {"too many for size", count(good, 89, 3), 97 + 180, "seek index chunk count is out of bounds"},
        {"above the limit", count(count(good, 17, UINT64_MAX), 89, 1000001), good.size(),
         "seek index chunk count is out of bounds"},
        {"one byte more", longer, longer.size(), "seek index length does not match its chunk count"},
        {"one byte less", Bytes(good.begin(), good.end() - 1), good.size() - 1,
         "seek index length does not match its chunk count"},
        {"hashless one byte less", Bytes(good_hashless.begin(), good_hashless.end() - 1), good_hashless.size() - 1,
         "seek index length does not match its chunk count"},
        {"truncated header", Bytes(good.begin(), good.begin() + 20), good.size(), "unexpected end of data"},
    };
    for (const auto& c : cases) {
        // The row with the truncated header has 20 bytes, which end inside the original size at 17
        // to 24, while its total claims the full length. The error therefore comes from the reader
        // running dry, not from the length check.
        SpanByteReader reader(c.data);
        auto r = parse_seek_index(reader, c.total);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // An empty image may have one chunk.
    SeekIndex empty;
    // Cutting a size of 0 into 4 MiB pieces gives no chunk at all, so the count bound must make
    // room for this one. Its 15 stored bytes decode to nothing.
    empty.hashed = false;
    empty.codec = 3;
    empty.stored_length = 15;
    empty.chunks.push_back({0, 15, 0, 0, std::nullopt});
    const Bytes e = encoded(empty);
    SpanByteReader reader(e);
    EXPECT_EQ(*parse_seek_index(reader, e.size()), empty);
}

// Builds metadata that agrees with the index, so that a row can then break one side. The cast
// works because codec numbers and ImageFormat values coincide. The original digest is a fixed text
// instead of a copy, which is why good() puts the same text into its index.
ImageMetadata metadata_for(const SeekIndex& index) {
    ImageMetadata m;
    m.compression = static_cast<ImageFormat>(index.codec);
    m.stored_size = index.stored_length;
    m.original_size = index.original_size;
    m.hashless = !index.hashed;
    m.version = index.hashed ? 1 : 2;
    m.stored_sha256 = index.stored_sha256;
    m.original_sha256 = index.hashed ? std::string(64, '0') : "";
    return m;
}

TEST(CheckSeekIndexAgainstMetadata, Table) {
    auto good = [] {
        SeekIndex i = two_chunk_index(true);
        i.original_sha256 = std::string(64, '0');
        return i;
    };
    // The expected messages show the order of the checks. Totals, codec and digests are compared
    // with the metadata first; index, metadata and file length must all say 300. Then each chunk
    // is judged: a gap, a wrong offset, a short first chunk or a missing digest is a bounds error.
    // Next comes the reach of the chunk, where 200 + 101 = 301 passes the file and 4194304 + 6
    // passes the size. Last comes coverage, where 200 + 90 = 290 falls short of 300.
    const struct {
        const char* name;
        void (*mutate)(SeekIndex& index, ImageMetadata& meta, std::uint64_t& length);
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"good", [](SeekIndex&, ImageMetadata&, std::uint64_t&) {}, nullptr},
        {"last chunk of one byte", [](SeekIndex& i, ImageMetadata& m, std::uint64_t&) {
             // Both sizes move together, otherwise the metadata comparison would refuse the index
             // before the chunk is looked at.
             i.chunks[1].decoded_length = 1; i.original_size = m.original_size = MiB4 + 1; }, nullptr},
        {"codec", [](SeekIndex&, ImageMetadata& m, std::uint64_t&) { m.compression = ImageFormat::gzip; },
         "seek index does not match image metadata"},
        {"file length", [](SeekIndex&, ImageMetadata&, std::uint64_t& l) { l = 301; },
         "seek index does not match image metadata"},
        {"stored size", [](SeekIndex&, ImageMetadata& m, std::uint64_t&) { m.stored_size = 299; },
         "seek index does not match image metadata"},
        {"original size", [](SeekIndex& i, ImageMetadata&, std::uint64_t&) { i.original_size += 1; },
         "seek index does not match image metadata"},
        {"digest", [](SeekIndex& i, ImageMetadata&, std::uint64_t&) { i.stored_sha256[0] = 'b'; },
         "seek index does not match image metadata"},
        {"hashless metadata", [](SeekIndex&, ImageMetadata& m, std::uint64_t&) { m.hashless = true; },
         "seek index does not match image metadata"},
        {"short middle chunk", [](SeekIndex& i, ImageMetadata&, std::uint64_t&) { i.chunks[0].decoded_length = MiB4 - 1; },
         "seek index contains invalid chunk bounds"},
        {"stored too long", [](SeekIndex& i, ImageMetadata&, std::uint64_t&) { i.chunks[0].stored_length = 4259841; },
         "seek index contains invalid chunk bounds"},
        {"gap", [](SeekIndex& i, ImageMetadata&, std::uint64_t&) { i.chunks[1].stored_offset = 201; },
         "seek index contains invalid chunk bounds"},
        {"decoded offset", [](SeekIndex& i, ImageMetadata&, std::uint64_t&) { i.chunks[1].decoded_offset = 1; },
         "seek index contains invalid chunk bounds"},
        {"missing digest", [](SeekIndex& i, ImageMetadata&, std::uint64_t&) { i.chunks[1].sha256.reset(); },
         "seek index contains invalid chunk bounds"},
        {"past the file", [](SeekIndex& i, ImageMetadata&, std::uint64_t&) { i.chunks[1].stored_length = 101; },
         "seek index chunk exceeds image bounds"},
        {"past the size", [](SeekIndex& i, ImageMetadata&, std::uint64_t&) { i.chunks[1].decoded_length = 6; },
         "seek index chunk exceeds image bounds"},
        {"ends 10 bytes early", [](SeekIndex& i, ImageMetadata&, std::uint64_t&) { i.chunks[1].stored_length = 90; },
         "seek index does not cover the complete image"},
        {"missing last chunk", [](SeekIndex& i, ImageMetadata&, std::uint64_t&) { i.chunks.pop_back(); },
         "seek index does not cover the complete image"},
    };
    for (const auto& c : cases) {
        SeekIndex index = good();
        ImageMetadata meta = metadata_for(index);
        std::uint64_t length = 300;
        c.mutate(index, meta, length);
        auto r = check_seek_index_against_metadata(index, meta, length);
        if (!c.message) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
            // On success the check returns the decoded size, here MiB4 + 5 or MiB4 + 1.
            EXPECT_EQ(*r, index.original_size);
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
        }
    }
}

// An image that decodes to nothing may have no chunks if its file is empty too, or exactly one
// chunk that starts at 0, has stored bytes and spans the whole file. Rows that add up are still
// refused: 1 + 12 reaches 13 but does not start at 0, and 6 + 7 reaches 13 with two chunks.
TEST(CheckSeekIndexAgainstMetadata, EmptyImage) {
    const struct {
        const char* name;
        std::vector<SeekChunk> chunks;
        std::uint64_t length;
        const char* message;
    } cases[] = {
        {"one empty frame", {{0, 13, 0, 0, std::nullopt}}, 13, nullptr},
        {"no chunks, empty file", {}, 0, nullptr},
        {"no chunks, bytes stored", {}, 13, "seek index does not cover the complete image"},
        {"decodes to bytes", {{0, 13, 0, 1, std::nullopt}}, 13, "seek index chunk exceeds image bounds"},
        {"past the file", {{0, 14, 0, 0, std::nullopt}}, 13, "seek index chunk exceeds image bounds"},
        {"not at zero", {{1, 12, 0, 0, std::nullopt}}, 13, "seek index contains invalid chunk bounds"},
        {"zero stored", {{0, 0, 0, 0, std::nullopt}}, 0, "seek index contains invalid chunk bounds"},
        {"two chunks", {{0, 6, 0, 0, std::nullopt}, {6, 7, 0, 0, std::nullopt}}, 13,
         "seek index contains invalid chunk bounds"},
        {"short of the file", {{0, 10, 0, 0, std::nullopt}}, 13, "seek index does not cover the complete image"},
    };
    for (const auto& c : cases) {
        SeekIndex index;
        index.hashed = false;
        index.codec = 1;
        // Index, metadata and file length get the same value, so the metadata comparison passes
        // and the chunk rules decide.
        index.stored_length = c.length;
        index.chunks = c.chunks;
        ImageMetadata meta = metadata_for(index);
        auto r = check_seek_index_against_metadata(index, meta, c.length);
        if (!c.message) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, 0u);
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
    }
}

// The image itself is never created, so opening depends on the index file alone.
TEST(OpenSeekIndex, BoundedRegularFile) {
    ImageTempDir dir;
    const fs::path image = dir / "disk.img.zst";
    EXPECT_EQ(open_seek_index(image).error().kind(), ErrorKind::not_found);

    const Bytes good = encoded(two_chunk_index(false));
    image_write_file(seek_index_path(image), good);
    auto ok = open_seek_index(image);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(*ok, two_chunk_index(false));

    // Growing the valid file to one byte over the limit leaves its start intact, so the size is
    // what gets it refused.
    fs::resize_file(seek_index_path(image), seek_index_file_limit + 1);
    EXPECT_EQ(open_seek_index(image).error().message(), "seek index must be a bounded regular file");
    // The file has to go first, since a directory can't be created under a name already taken by a
    // file.
    fs::remove(seek_index_path(image));
    fs::create_directory(seek_index_path(image));
    EXPECT_EQ(open_seek_index(image).error().message(), "seek index must be a bounded regular file");
}

TEST(OpenSeekIndex, LinkRefused) {
    ImageTempDir dir;
    const fs::path image = dir / "disk.img.zst";
    // The link target is a valid index of acceptable size, so the refusal can come only from the
    // link.
    image_write_file(dir / "x", encoded(two_chunk_index(false)));
    fs::create_symlink(dir / "x", seek_index_path(image));
    EXPECT_EQ(open_seek_index(image).error().message(), "seek index must be a bounded regular file");
}

}  // namespace
}  // namespace korvu::image
