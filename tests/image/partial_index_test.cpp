/*
 * Pins down the index that records which frames of an incomplete image are committed, and the file
 * handling needed to resume from it. The index is a 17-byte header followed by fixed-size records,
 * and a set of committed counters decides how many of them count. The tests build indexes by hand,
 * read them back, append to them, and then prove real encoded frames against the recorded offsets
 * and hashes. The remaining tests cover the files around the index: existing sidecars, file
 * identities kept in a binding string, cleanup and symbolic links. Refusals are compared by exact
 * message, so a change of wording breaks them.
 */
#include "image/partial_index.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/le_bytes.hpp"
#include "engine/frame_encoder.hpp"
#include "image/resumable_files.hpp"
#include "support/image_fixtures.hpp"

namespace korvu::image {
namespace {

using korvu::test_support::Bytes;
using korvu::test_support::ImageTempDir;
using korvu::test_support::image_bytes;
using korvu::test_support::image_pattern;
using korvu::test_support::image_read_file;
using korvu::test_support::image_write_file;

// Source bytes in a full frame. Every record except the last has to cover exactly this much.
constexpr std::uint64_t MiB4 = 4194304;
// A plain record is 28 bytes of offsets and lengths. A hashed one adds two SHA-256 digests of 32
// bytes each, 92 in all.
constexpr PartialRecords hashed = PartialRecords::hashed, plain = PartialRecords::plain;

// ASSERT returns from this helper only, so the calling test goes on after a failure. It also keeps
// error() from being read on a result that holds a value.
template <class T>
void expect_error(const Result<T>& r, std::string_view message) {
    ASSERT_FALSE(r.has_value()) << "expected: " << message;
    EXPECT_EQ(r.error().message(), message);
}

// The fields stand in the order they have on disk.
struct Rec {
    std::uint64_t stored_offset, stored_length, source_offset;
    std::uint32_t source_length;
};

// Takes the header from the library but lays out the records itself, so the reader is checked
// against a layout spelled out here and not against the appender. No rule is applied to the
// records, which lets rows describe broken ones.
Bytes index_bytes(PartialRecords form, std::uint8_t codec, std::uint64_t total, const std::vector<Rec>& records) {
    const auto header = partial_index_header(form, codec, total);
    Bytes out(header.begin(), header.end());
    for (const auto& r : records) {
        append_le(out, r.stored_offset, 8);
        append_le(out, r.stored_length, 8);
        append_le(out, r.source_offset, 8);
        append_le(out, r.source_length, 4);
        // Filler for both digests. The reader is given no frames to compare them with, so any
        // value will do.
        if (form == hashed) out.insert(out.end(), 64, 0xAB);
    }
    return out;
}

TEST(PartialIndex, ReaderTable) {
    // Stored data ends at 100, 150 and 160, source data at 4194304, 8388608 and 8388615. Each
    // record starts where the previous one stops on both sides, and the short one comes last.
    const std::vector<Rec> three = {{0, 100, 0, MiB4}, {100, 50, MiB4, MiB4}, {150, 10, 2 * MiB4, 7}};
    const std::uint64_t total = 2 * MiB4 + 7;
    struct Row {
        const char* name;
        Bytes content;
        std::uint8_t codec;
        PartialRecords form;
        // In order: declared source length, committed source bytes, committed stored bytes. With
        // total, 2 * MiB4 and 150, the first two of the three records are accepted and the third
        // is left out.
        CommittedCounters counters;
        std::size_t chunks;  // when accepted
        // Empty when the row must be accepted. The short middle record is contiguous on both
        // sides, so its source length, one byte under 4 MiB, is all that is wrong with it. The gap
        // row starts its second frame at 101 although the first ended at 100.
        std::string error;
    };
    Bytes cut = index_bytes(hashed, 2, total, three);
    // Header, one whole record and 91 of the next record's 92 bytes. Only the first record is
    // committed, so the torn tail of an append is ignored and does not block a resume.
    cut.resize(17 + 92 + 91);
    Bytes header_cut = index_bytes(hashed, 2, total, {});
    // One byte short of the header, which is refused even though nothing is committed.
    header_cut.resize(16);
    // A source of 3 * MiB4 + 1 bytes needs four records and three exist, so that row is too short.
    // An empty source is special: its committed source length is 0 even after its one empty frame
    // is stored, so the 20 committed stored bytes are what make a record due.
    const Row rows[] = {
        {"committed to the second record", index_bytes(hashed, 2, total, three), 2, hashed, {total, 2 * MiB4, 150}, 2, ""},
        {"a record cut short past the committed ones", cut, 2, hashed, {total, MiB4, 100}, 1, ""},
        {"all three, plain", index_bytes(plain, 2, total, three), 2, plain, {total, total, 160}, 3, ""},
        {"nothing committed", index_bytes(plain, 2, total, {}), 2, plain, {total, 0, 0}, 0, ""},
        {"empty source, one empty frame", index_bytes(plain, 1, 0, {{0, 20, 0, 0}}), 1, plain, {0, 0, 20}, 1, ""},
        {"plain index for a hashed job", index_bytes(plain, 2, total, three), 2, hashed, {total, MiB4, 100}, 0,
         "partial image index has the wrong format or source length"},
        {"another codec", index_bytes(hashed, 1, total, three), 2, hashed, {total, MiB4, 100}, 0,
         "partial image index has the wrong format or source length"},
        {"another source length", index_bytes(hashed, 2, total + 1, three), 2, hashed, {total, MiB4, 100}, 0,
         "partial image index has the wrong format or source length"},
        {"header cut", header_cut, 2, hashed, {total, 0, 0}, 0, "failed to fill whole buffer"},
        {"fewer records than committed", index_bytes(hashed, 2, 3 * MiB4 + 1, three), 2, hashed, {3 * MiB4 + 1, 3 * MiB4 + 1, 170},
         0, "partial image index is shorter than its committed records"},
        {"short middle record", index_bytes(plain, 2, total, {{0, 100, 0, MiB4 - 1}, {100, 50, MiB4 - 1, MiB4}}), 2, plain,
         {total, 2 * MiB4, 150}, 0, "partial image index contains invalid offsets"},
        {"gap in stored offsets", index_bytes(plain, 2, total, {{0, 100, 0, MiB4}, {101, 50, MiB4, MiB4}}), 2, plain,
         {total, 2 * MiB4, 151}, 0, "partial image index contains invalid offsets"},
        {"empty stored frame", index_bytes(plain, 2, total, {{0, 0, 0, MiB4}}), 2, plain, {total, MiB4, 0}, 0,
         "partial image index contains invalid offsets"},
        {"frame above its bound", index_bytes(plain, 2, total, {{0, 4259841, 0, MiB4}}), 2, plain, {total, MiB4, 4259841}, 0,
         "partial image index contains invalid offsets"},
        {"past the declared length", index_bytes(plain, 2, 5, {{0, 10, 0, 6}}), 2, plain, {5, 5, 10}, 0,
         "partial index exceeds declared source length"},
        {"empty source, no record", index_bytes(plain, 1, 0, {}), 1, plain, {0, 0, 20}, 0,
         "partial image index is shorter than its committed records"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = parse_partial_index(row.content, row.codec, row.counters, row.form);
        if (row.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->chunks.size(), row.chunks);
            // The two lists stay parallel in the plain form as well, so a chunk's number can index
            // either.
            EXPECT_EQ(r->stored_hashes.size(), row.chunks);
        } else {
            expect_error(r, row.error);
        }
    }
}

TEST(PartialIndex, SizeBoundsAndFileReader) {
    ImageTempDir dir;
    const fs::path p = dir / "image.seek.partial";
    image_write_file(p, index_bytes(hashed, 3, 10, {{0, 30, 0, 10}}));
    {
        auto file = platform::File::open_existing_regular_rw(p);
        ASSERT_TRUE(file.has_value());
        auto r = read_partial_index(*file, 3, {10, 10, 30}, hashed);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_EQ(r->chunks.size(), 1u);
        EXPECT_EQ(r->chunks[0].stored_length, 30u);
        EXPECT_TRUE(r->chunks[0].sha256.has_value());
        // One byte past the largest hashed index.
        ASSERT_TRUE(file->set_size(92000018).has_value());
        expect_error(read_partial_index(*file, 3, {10, 10, 30}, hashed), "partial image index size is out of bounds");
        // 92000017 is 17 + 1000000 * 92, room for a million hashed records. The counters still
        // commit just the first, so the grown tail is not taken for records. Reading a second time
        // through the same handle works without a rewind by the caller.
        ASSERT_TRUE(file->set_size(92000017).has_value());
        EXPECT_TRUE(read_partial_index(*file, 3, {10, 10, 30}, hashed).has_value());
    }
}

TEST(PartialIndex, AppendWritesTheRecordLayout) {
    ImageTempDir dir;
    const fs::path p = dir / "image.seek.partial";
    const auto header = partial_index_header(hashed, 2, MiB4 + 3);
    image_write_file(p, std::span<const std::uint8_t>(header));
    auto file = platform::File::open_existing_regular_rw(p);
    ASSERT_TRUE(file.has_value());
    SeekChunk chunk{0, 77, 0, static_cast<std::uint32_t>(MiB4), std::nullopt};
    Sha256Digest frame{}, stored{};
    // Different fill values make swapped digests visible at their offsets below.
    frame.fill(1);
    stored.fill(2);
    // Both digests are checked before anything is written. Records have no separators, so a
    // partial one would shift all that follow it.
    expect_error(append_partial_index_record(*file, chunk, std::nullopt, stored, hashed), "partial index is missing a frame hash");
    expect_error(append_partial_index_record(*file, chunk, frame, std::nullopt, hashed), "partial index is missing a stored hash");
    EXPECT_EQ(*file->size(), 17u);  // a refused record leaves nothing behind
    ASSERT_TRUE(append_partial_index_record(*file, chunk, frame, stored, hashed).has_value());
    // Starts at stored offset 77 and source offset 4 MiB, where the first record ended, since the
    // reader refuses a gap. The stored counter used below is 77 + 5 = 82.
    ASSERT_TRUE(append_partial_index_record(*file, {77, 5, MiB4, 3, std::nullopt}, frame, stored, hashed).has_value());
    const Bytes content = image_read_file(p);
    ASSERT_EQ(content.size(), 17u + 2 * 92);
    // Within a record the stored length is at 8, the source length at 24, the frame hash at 28 and
    // the stored hash at 60. Moving any of them would make existing indexes unreadable or misread.
    EXPECT_EQ(le64(content, 17 + 8), 77u);
    EXPECT_EQ(le32(content, 17 + 24), MiB4);
    EXPECT_EQ(content[17 + 28], 1);
    EXPECT_EQ(content[17 + 60], 2);
    auto r = read_partial_index(*file, 2, {MiB4 + 3, MiB4 + 3, 82}, hashed);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->chunks[1].decoded_offset, MiB4);
    EXPECT_EQ(*r->chunks[1].sha256, frame);
    EXPECT_EQ(*r->stored_hashes[1], stored);
}

// The committed source count must fall on the end of a chunk, and the stored count must equal that
// chunk's stored end. After the first chunk these are 4194304 and 100. A source count of 4194304 +
// 3 lies inside the second chunk and is refused, even though 150 is a real stored end.
TEST(PartialIndex, CountCommittedChunksTable) {
    const std::vector<SeekChunk> two = {{0, 100, 0, static_cast<std::uint32_t>(MiB4), {}}, {100, 50, MiB4, 7, {}}};
    // An empty source still produces one frame, here 20 bytes that decode to nothing. Its count is
    // 1 or 0 depending on whether those bytes are committed, and any other stored count is an
    // error.
    const std::vector<SeekChunk> empty_frame = {{0, 20, 0, 0, {}}};
    struct Row {
        const char* name;
        // Refers to one of the vectors above without copying it, so that vector must outlive the
        // rows.
        const std::vector<SeekChunk>& chunks;
        CommittedCounters counters;
        std::size_t count;
        std::string error;
    };
    const Row rows[] = {
        {"first", two, {MiB4 + 7, MiB4, 100}, 1, ""},
        {"both", two, {MiB4 + 7, MiB4 + 7, 150}, 2, ""},
        {"nothing yet", two, {MiB4 + 7, 0, 0}, 0, ""},
        {"output off by one", two, {MiB4 + 7, MiB4, 101}, 0, "partial image index output offset does not match journal"},
        {"between chunk ends", two, {MiB4 + 7, MiB4 + 3, 150}, 0, "partial image index is missing a committed frame"},
        {"past the chunks", two, {3 * MiB4, 2 * MiB4, 150}, 0, "partial image index is missing a committed frame"},
        {"empty source", empty_frame, {0, 0, 20}, 1, ""},
        {"empty source, nothing stored", empty_frame, {0, 0, 0}, 0, ""},
        {"empty source, one byte more", empty_frame, {0, 0, 21}, 0, "empty image checkpoint does not match its frame index"},
        {"empty source, two frames", two, {0, 0, 100}, 0, "empty image checkpoint does not match its frame index"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = count_committed_chunks(row.chunks, row.counters);
        if (row.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, row.count);
        } else {
            expect_error(r, row.error);
        }
    }
}

// An incomplete image of real frames and its chunk records.
struct Prefix {
    ImageTempDir dir;
    fs::path image;
    // The same position in chunks and stored_hashes describes the same frame. A chunk carries the
    // hash of the source bytes, stored_hashes that of the encoded bytes.
    std::vector<SeekChunk> chunks;
    std::vector<std::optional<Sha256Digest>> stored_hashes;
    std::uint64_t source_bytes = 0, stored_bytes = 0;

    Prefix(std::uint8_t codec, std::size_t source_size) {
        image = dir / "disk.img.incomplete";
        const Bytes source = image_pattern(source_size, 7);
        Bytes stored;
        // A source of MiB4 + 1000 bytes gives two frames, one of 4194304 bytes and one of 1000. An
        // empty source would give none here.
        for (std::size_t at = 0; at < source.size(); at += MiB4) {
            const auto piece = std::span<const std::uint8_t>(source).subspan(at, std::min<std::size_t>(MiB4, source.size() - at));
            const auto frame = *encode_frame_with_codec(codec, piece);
            // The size of stored is read before the frame is added, which makes it the frame's
            // start offset.
            chunks.push_back({stored.size(), frame.size(), at, static_cast<std::uint32_t>(piece.size()), sha256(piece)});
            stored_hashes.push_back(sha256(frame));
            stored.insert(stored.end(), frame.begin(), frame.end());
        }
        source_bytes = source.size();
        stored_bytes = stored.size();
        image_write_file(image, stored);
    }
};

TEST(PartialIndex, CommittedPrefixIsProvenFrameByFrame) {
    for (std::uint8_t codec : {0, 1, 2, 3}) {
        // Without the cast the 8-bit codec would be printed as a character.
        SCOPED_TRACE(static_cast<int>(codec));
        Prefix p(codec, MiB4 + 1000);
        // Write access is needed because the file is cut short through this handle at the end.
        auto file = open_existing_regular_file(p.image, FileAccess::read_write);
        ASSERT_TRUE(file.has_value());
        EXPECT_TRUE(verify_committed_prefix(*file, p.chunks, p.stored_hashes, p.source_bytes, p.stored_bytes, codec));
        // The last chunk ends exactly at stored_bytes, so a journal offset one higher no longer
        // agrees with the chunks.
        expect_error(verify_committed_prefix(*file, p.chunks, p.stored_hashes, p.source_bytes, p.stored_bytes + 1, codec),
                     "partial image index does not match journal offsets");
        auto digests = rehash_incomplete_prefix(*file, p.chunks, codec, p.stored_bytes);
        ASSERT_TRUE(digests.has_value());
        // The first digest covers the bytes as stored, the second the source decoded from them.
        EXPECT_EQ(digests->first, sha256_hex(image_read_file(p.image)));
        EXPECT_EQ(digests->second, sha256_hex(image_pattern(MiB4 + 1000, 7)));
        expect_error(rehash_incomplete_prefix(*file, p.chunks, codec, p.stored_bytes + 1),
                     "incomplete image is shorter than expected");

        // One flipped byte in the second frame: the stored hash catches it; without one, the decoded check.
        Bytes bytes = image_read_file(p.image);
        bytes[p.chunks[1].stored_offset + p.chunks[1].stored_length / 2] ^= 0x40;
        image_write_file(p.image, bytes);
        expect_error(verify_stored_chunk(*file, p.chunks[1], p.stored_hashes[1], codec),
                     "incomplete image prefix hash does not match its journal");
        // Without a stored hash, a compressed frame may already fail in its decoder with wording
        // that depends on the codec, so only the refusal is asserted. Codec 0 stores the bytes
        // unchanged, so there the damage reaches the decoded check and the message is fixed.
        auto unhashed = verify_stored_chunk(*file, p.chunks[1], std::nullopt, codec);
        EXPECT_FALSE(unhashed.has_value());
        if (codec == 0) {
            EXPECT_EQ(unhashed.error().message(), "image frame failed decoded length or SHA-256 validation");
        }
        // The first frame still passes, because a chunk is judged by its own byte range alone.
        EXPECT_TRUE(verify_stored_chunk(*file, p.chunks[0], p.stored_hashes[0], codec).has_value());

        // The second frame is now one byte short. Its flipped byte is still there, but the read
        // fails before the content can be judged.
        ASSERT_TRUE(file->set_size(p.stored_bytes - 1).has_value());
        expect_error(verify_stored_chunk(*file, p.chunks[1], std::nullopt, codec), "failed to fill whole buffer");
    }
}

// The frames match the chunked capture byte for byte, and the standard tools decode them.
TEST(PartialIndex, EncodedFramesAreTheCapturesFrames) {
    const Bytes source = image_pattern(300000, 3);
    const std::pair<std::uint8_t, image::ImageFormat> formats[] = {
        {1, ImageFormat::gzip}, {2, ImageFormat::zstandard}, {3, ImageFormat::lz4}};
    for (auto [codec, format] : formats) {
        SCOPED_TRACE(static_cast<int>(codec));
        // Size 0 checks that empty input also yields a frame, one that decodes to nothing.
        for (std::size_t size : {std::size_t{0}, std::size_t{65536}, source.size()}) {
            const auto piece = std::span<const std::uint8_t>(source).first(size);
            auto ours = encode_frame_with_codec(codec, piece);
            ASSERT_TRUE(ours.has_value());
            // A new encoder and buffer for each size keep earlier frames out of the comparison.
            engine::FrameEncoder encoder(format);
            engine::ByteBuffer frame;
            ASSERT_TRUE(encoder.encode(piece, frame).has_value());
            // Equal bytes are a stronger demand than equal decoded content: frames from either
            // encoder can then stand in one image without changing its stored hash.
            EXPECT_EQ(*ours, Bytes(frame.span().begin(), frame.span().end()));
            auto decoded = decode_stored_frame(codec, *ours, size);
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
            EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), piece.begin(), piece.end()));
            // Where the command-line tool is not installed, this part is passed over and the test
            // still succeeds.
            if (korvu::test_support::image_have_tool(codec == 1 ? "gzip" : codec == 2 ? "zstd" : "lz4")) {
                const char* cmd = codec == 1 ? "gzip -dc" : codec == 2 ? "zstd -dc" : "lz4 -dc";
                EXPECT_EQ(korvu::test_support::image_run_filter(cmd, *ours), Bytes(piece.begin(), piece.end()));
            }
        }
    }
    EXPECT_EQ(*encode_frame_with_codec(0, source), source);
    // 2^32 does not fit in 32 bits. The size is refused before decoding, since a single byte could
    // not be a zstd frame either.
    expect_error(decode_stored_frame(2, Bytes{1}, std::uint64_t{1} << 32), "frame size overflows");
    // Codec 0 hands back both bytes although nine were announced, so a caller has to compare the
    // length itself.
    EXPECT_EQ(decode_stored_frame(0, Bytes{1, 2}, 9)->size(), 2u);
}

TEST(ResumableFiles, ExistingSidecarTable) {
    ImageTempDir dir;
    const Bytes expected = image_bytes("[image]\nversion=1\n");
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
        // False means no sidecar is there, true that one with the same bytes is, and no value that
        // the check must fail.
        std::optional<bool> present;
        std::string error;
    };
    const Row rows[] = {
        {"absent", [](const fs::path&) {}, false, ""},
        {"same bytes", [&](const fs::path& p) { image_write_file(p, expected); }, true, ""},
        {"one byte different",
         [&](const fs::path& p) {
             Bytes b = expected;
             b[3] ^= 1;
             image_write_file(p, b);
         },
         std::nullopt, "existing image sidecar conflicts with this transfer"},
        {"longer", [&](const fs::path& p) { image_write_file(p, "[image]\nversion=1\n\n"); }, std::nullopt,
         "existing image sidecar conflicts with this transfer"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt, "image sidecar must be a regular file"},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one directory, so each gets its own name and does not see another row's
        // file.
        const fs::path p = dir / ("s" + std::to_string(i++) + ".meta.ini");
        row.make(p);
        auto r = check_existing_sidecar(p, expected);
        // Asks whether a value is set, not what it is: the absent row holds false and must still
        // take this branch.
        if (row.present) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, *row.present);
        } else {
            expect_error(r, row.error);
        }
    }
}

TEST(ResumableFiles, IdentitiesBindingsAndCleanup) {
    ImageTempDir dir;
    const fs::path index = dir / "image.seek.partial";
    image_write_file(index, "x");
    auto file = open_existing_regular_file(index, FileAccess::read_only);
    ASSERT_TRUE(file.has_value());
    const std::string id = *file_identity_of_handle(*file);
    // Eight characters, a colon and sixteen more make 25.
    EXPECT_EQ(id.size(), 25u);
    EXPECT_EQ(id[8], ':');

    const std::string prefix = resumable_binding_prefix("C:\\img\\disk.img");
    // The path enters the binding as a hex digest, so a separator or equals sign in the path
    // cannot be confused with the binding's own.
    EXPECT_EQ(prefix, "resumable-image-v1|path=" + sha256_hex(sha256(std::string_view("C:\\img\\disk.img"))) + "|");
    // The output identity is invented, but the index identity belongs to the file created above,
    // because the cleanup below compares it with the file it is asked to remove.
    const std::string bound = prefix + "out=0000:1|index=" + id;
    EXPECT_TRUE(is_bound_identity(bound));
    EXPECT_FALSE(is_bound_identity("resumable-image-v1"));
    EXPECT_EQ(parse_output_binding(bound)->output_identity, "0000:1");
    EXPECT_EQ(parse_output_binding(bound)->index_identity, id);
    // With one of the two identities absent the binding is refused, and the message says which
    // one.
    expect_error(parse_output_binding(prefix + "index=1"), "journal has no output identity");
    expect_error(parse_output_binding(prefix + "out=1"), "journal has no partial-index identity");

    // Another file at the index's name is never deleted.
    image_write_file(dir / "other", "x");
    // Both files hold the same single byte, so only the identity can tell them apart.
    expect_error(remove_partial_index_checked(dir / "other", bound), "partial index identity changed before cleanup");
    EXPECT_TRUE(fs::exists(dir / "other"));
    ASSERT_TRUE(remove_partial_index_checked(index, bound).has_value());
    EXPECT_FALSE(fs::exists(index));
    // The index is already gone and removal still succeeds, so a cleanup can be repeated.
    EXPECT_TRUE(remove_partial_index_checked(index, bound).has_value());

    fs::create_directory(dir / "d");
    expect_error(open_existing_regular_file(dir / "d", FileAccess::read_only), "incomplete image must be a regular file");

    // The name is the sidecar's full name plus a dot, 32 characters and .tmp. Only the path is
    // made, and creating the file is left to the caller.
    auto temp = make_sidecar_temp_path(dir / "disk.img.meta.ini");
    ASSERT_TRUE(temp.has_value());
    const std::string name = temp->filename().string();
    EXPECT_TRUE(name.starts_with("disk.img.meta.ini."));
    EXPECT_TRUE(name.ends_with(".tmp"));
    EXPECT_EQ(name.size(), std::string("disk.img.meta.ini.").size() + 32 + 4);
    EXPECT_FALSE(fs::exists(*temp));
}

// A link at the sidecar's or the incomplete image's name is refused, never followed.
TEST(ResumableFiles, LinksAreRefused) {
    ImageTempDir dir;
    const Bytes expected = image_bytes("[image]\nversion=1\n");
    // The target holds exactly the expected bytes, so following the link would have reported a
    // matching sidecar.
    image_write_file(dir / "target", expected);
    fs::create_symlink(dir / "target", dir / "s.meta.ini");
    expect_error(check_existing_sidecar(dir / "s.meta.ini", expected), "image sidecar must be a regular file");
    fs::create_symlink(dir / "target", dir / "link");
    expect_error(open_existing_regular_file(dir / "link", FileAccess::read_write), "incomplete image must be a regular file");
}

TEST(ResumableFiles, MetadataEqualityIgnoresCreationTime) {
    ImageMetadata a;
    a.compression = ImageFormat::zstandard;
    a.original_size = 5;
    a.stored_size = 9;
    a.original_sha256 = std::string(64, 'a');
    a.stored_sha256 = std::string(64, 'b');
    a.created_unix_seconds = 1;
    ImageMetadata b = a;
    b.created_unix_seconds = 2;
    EXPECT_TRUE(image_metadata_equal(a, b));
    b.partition_table = "label: dos\n";
    EXPECT_FALSE(image_metadata_equal(a, b));
    // Starting again from a drops the partition table and the changed time, which leaves the
    // sector size as the only difference.
    b = a;
    b.logical_sector_bytes = 512;
    EXPECT_FALSE(image_metadata_equal(a, b));
}

}  // namespace
}  // namespace korvu::image
