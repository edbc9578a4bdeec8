/*
 * Hand-made LZ4 frames, and real ones from the lz4 tool when it is installed, are written to a
 * file and walked from a given offset up to a limit. One call measures one frame and returns its
 * length, so a caller reaches the next frame by adding that length to the offset. An empty result
 * means that the offset already stands at the limit.
 */
#include "image/lz4_frame_walk.hpp"

#include <gtest/gtest.h>

#include "support/image_fixtures.hpp"

namespace korvu::image {
namespace {

using korvu::test_support::Bytes;
using korvu::test_support::ImageTempDir;
using korvu::test_support::image_have_tool;
using korvu::test_support::image_pattern;
using korvu::test_support::image_run_filter;
using korvu::test_support::image_write_file;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// These pieces are joined by cat() into whole frames, which lets a row damage one part and keep
// the rest valid.
const Bytes magic = {0x04, 0x22, 0x4D, 0x18};
// Stands in the header checksum's place. The same byte follows different descriptors in accepted
// rows, so the walk steps over it without comparing it.
const Bytes hc = {0xAA};
const Bytes end_mark = {0, 0, 0, 0};
// The size word is little-endian, 0x80000003: the top bit marks an uncompressed block and the rest
// gives 3 bytes of data. The whole block takes 7 bytes.
const Bytes block3 = {3, 0, 0, 0x80, 'a', 'b', 'c'};

// Accepted lengths can be added up: "minimal" is 4 + 2 + 1 + 4 = 11, and the row with checksums is
// 4 + 2 + 1 + 7 + 4 + 4 + 4 = 26. "optional fields" has 12 more header bytes, 8 for the content
// size and 4 for the dictionary id. "empty block" has the uncompressed bit with size 0, which is
// not an end mark. "block too big" declares 65537 bytes where the descriptor allows 65536.
TEST(ValidateLz4Frames, WalkTable) {
    const struct {
        const char* name;
        Bytes file;
        // The limit is a position in the file, not a length: the frame at offset 2 has a limit of
        // 13 and a length of 11. "past the limit" cuts an intact 18-byte frame at 14, just before
        // its end mark, while "past the file" has a generous limit and too few bytes.
        std::uint64_t offset, limit;
        std::optional<std::uint64_t> length;  // expected frame length when accepted
        const char* message;
        ErrorKind kind;
    } cases[] = {
        {"minimal", cat({magic, {0x40, 0x40}, hc, end_mark}), 0, 11, 11, nullptr, ErrorKind::other},
        {"block and content checksum", cat({magic, {0x54, 0x70}, hc, block3, {1, 1, 1, 1}, end_mark, {2, 2, 2, 2}}), 0,
         100, 26, nullptr, ErrorKind::other},
        {"optional fields", cat({magic, {0x49, 0x40}, Bytes(12, 0), hc, end_mark}), 0, 23, 23, nullptr, ErrorKind::other},
        {"at an offset", cat({{9, 9}, magic, {0x40, 0x40}, hc, end_mark}), 2, 13, 11, nullptr, ErrorKind::other},
        {"offset beyond limit", cat({magic}), 3, 2, std::nullopt, "LZ4 frame offset exceeds input length",
         ErrorKind::invalid_input},
        {"legacy", cat({{0x02, 0x21, 0x4C, 0x18}, {0x40, 0x40}, hc, end_mark}), 0, 11, std::nullopt,
         "unsupported LZ4 frame, legacy frame, or trailing data", ErrorKind::invalid_input},
        {"skippable", cat({{0x50, 0x2A, 0x4D, 0x18}, Bytes(8, 0)}), 0, 12, std::nullopt,
         "unsupported LZ4 frame, legacy frame, or trailing data", ErrorKind::invalid_input},
        {"descriptor", cat({magic, {0x42, 0x40}, hc, end_mark}), 0, 11, std::nullopt, "invalid LZ4 frame descriptor",
         ErrorKind::invalid_input},
        {"BD reserved", cat({magic, {0x40, 0xC0}, hc, end_mark}), 0, 11, std::nullopt, "invalid LZ4 frame descriptor",
         ErrorKind::invalid_input},
        {"block size code", cat({magic, {0x40, 0x30}, hc, end_mark}), 0, 11, std::nullopt,
         "invalid LZ4 block size descriptor", ErrorKind::invalid_input},
        {"empty block", cat({magic, {0x40, 0x40}, hc, {0, 0, 0, 0x80}, end_mark}), 0, 15, std::nullopt,
         "empty LZ4 data blocks are not supported", ErrorKind::invalid_input},
        {"block too big", cat({magic, {0x40, 0x40}, hc, {1, 0, 1, 0}}), 0, 100000, std::nullopt,
         "LZ4 block exceeds declared maximum size", ErrorKind::invalid_input},
        {"past the limit", cat({magic, {0x40, 0x40}, hc, block3, end_mark}), 0, 14, std::nullopt, "truncated LZ4 frame",
         ErrorKind::unexpected_eof},
        {"past the file", cat({magic, {0x40, 0x40}, hc, block3}), 0, 100, std::nullopt, "truncated LZ4 frame",
         ErrorKind::unexpected_eof},
        {"content checksum cut", cat({magic, {0x44, 0x40}, hc, end_mark, {1, 2, 3}}), 0, 100, std::nullopt,
         "truncated LZ4 frame", ErrorKind::unexpected_eof},
        {"short magic", Bytes{0x04, 0x22}, 0, 100, std::nullopt, "truncated LZ4 frame", ErrorKind::unexpected_eof},
    };
    for (const auto& c : cases) {
        ImageTempDir dir;
        image_write_file(dir / "f", c.file);
        auto file = platform::File::open_existing_regular(dir / "f");
        ASSERT_TRUE(file.has_value());
        auto r = validate_lz4_frames(*file, c.offset, c.limit);
        if (!c.message) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, c.length) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
            EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        }
    }
}

// The second frame uses linked blocks and block checksums, so the two differ in layout as well as
// in position.
TEST(ValidateLz4Frames, NoFrameAtTheLimitAndToolFrames) {
    if (!image_have_tool("lz4")) GTEST_SKIP() << "lz4 is not installed";
    const Bytes data = image_pattern(700000, 8);
    const Bytes a = image_run_filter("lz4 -q -c -B4", data);
    const Bytes b = image_run_filter("lz4 -q -c -BD -BX", data);
    ImageTempDir dir;
    image_write_file(dir / "f", cat({a, b}));
    auto file = platform::File::open_existing_regular(dir / "f");
    ASSERT_TRUE(file.has_value());
    const std::uint64_t total = a.size() + b.size();
    EXPECT_EQ(*validate_lz4_frames(*file, 0, total), a.size());
    EXPECT_EQ(*validate_lz4_frames(*file, a.size(), total), b.size());
    EXPECT_EQ(*validate_lz4_frames(*file, total, total), std::nullopt);
    // A limit one byte short falls inside the first frame, so it is an error even though the file
    // goes on.
    EXPECT_EQ(validate_lz4_frames(*file, 0, a.size() - 1).error().message(), "truncated LZ4 frame");
}

}  // namespace
}  // namespace korvu::image
