/*
 * Checks the decoding of transport frames, which carry a 9-byte header of magic, codec and
 * declared decoded size in front of a raw, gzip, zstd or lz4 payload. Payloads come from the
 * standard command-line tools, so the decoder is measured against independent encoders. One table
 * holds what must decode and another what must be refused, with message and error kind. The LZ4
 * framing check is also called directly with hand-made frames, which reach header bits and block
 * sizes that the tools would not produce.
 */
#include "image/transport_frame.hpp"

#include <gtest/gtest.h>

#include "support/image_fixtures.hpp"

namespace korvu::image {
namespace {

using korvu::test_support::Bytes;
using korvu::test_support::image_bytes;
using korvu::test_support::image_have_tool;
using korvu::test_support::image_pattern;
using korvu::test_support::image_python_bytes;
using korvu::test_support::image_run_filter;

// The declared size goes out with its highest byte first: 300000 is 0x000493E0 and becomes 00 04
// 93 E0. It is not tied to the payload, so a test can declare a size that the payload does not
// have.
Bytes frame(std::uint8_t codec, std::uint32_t declared, const Bytes& payload) {
    Bytes out = {'K', 'T', 'C', '1', codec, static_cast<std::uint8_t>(declared >> 24),
                 static_cast<std::uint8_t>(declared >> 16), static_cast<std::uint8_t>(declared >> 8),
                 static_cast<std::uint8_t>(declared)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void require_tools() {
    for (const char* tool : {"gzip", "zstd", "lz4", "python3"})
        if (!image_have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
}

TEST(TransportFrame, GoldenHeaderIsBigEndian) {
    require_tools();
    // The slice [:1] keeps only the codec byte of the first pack, and the real length 5 follows
    // from the second. Comparing the result with frame() also vouches for that helper, on which
    // the later tests build.
    const Bytes golden = image_python_bytes(
        "import struct, sys\nsys.stdout.buffer.write(b'KTC1' + struct.pack('>BI', 0, 0x01020304)[:1] + "
        "struct.pack('>I', 5) + b'hello')\n");
    ASSERT_EQ(golden, frame(0, 5, image_bytes("hello")));
    auto decoded = decode_transport_frame(golden);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->codec, TransportCodec::raw);
    EXPECT_EQ(decoded->bytes, image_bytes("hello"));

    const Bytes big = image_python_bytes(
        "import struct, sys\nsys.stdout.buffer.write(b'KTC1' + struct.pack('>BI', 0, 0x00010203) + b'x')\n");
    // 0x00010203 declares 66051 bytes, but only one follows.
    EXPECT_EQ(decode_transport_frame(big).error().message(), "raw transport frame length mismatch");
}

TEST(TransportFrame, DecodesStandardToolPayloads) {
    require_tools();
    const Bytes data = image_pattern(300000, 7);
    const auto n = static_cast<std::uint32_t>(data.size());
    // Two gzip members, of 1000 and 299000 input bytes, are joined end to end. The decoder has to
    // go on after the first member, or it would return only 1000 bytes.
    Bytes two_members = image_run_filter("gzip -c -n", std::span(data).first(1000));
    const Bytes second = image_run_filter("gzip -c -n -9", std::span(data).subspan(1000));
    two_members.insert(two_members.end(), second.begin(), second.end());
    const struct {
        const char* name;
        std::uint8_t codec;
        Bytes payload;
    } cases[] = {
        {"raw", 0, data},
        {"gzip", 1, image_run_filter("gzip -c -n", data)},
        {"gzip members", 1, two_members},
        {"zstd", 2, image_run_filter("zstd -q -c", data)},
        {"lz4", 3, image_run_filter("lz4 -q -c", data)},
        {"lz4 with checksums and size", 3, image_run_filter("lz4 -q -c -BD -BX --content-size -B4", data)},
    };
    for (const auto& c : cases) {
        // Each payload decodes to the same data, so one declared size n fits all rows.
        auto r = decode_transport_frame(frame(c.codec, n, c.payload));
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        EXPECT_EQ(static_cast<int>(r->codec), c.codec);
        EXPECT_EQ(r->bytes, data) << c.name;
    }
    // An empty raw frame decodes to nothing.
    auto empty = decode_transport_frame(frame(0, 0, {}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->bytes.empty());
}

TEST(TransportFrame, RefusalsTable) {
    require_tools();
    const Bytes data = image_pattern(5000, 3);
    const auto n = static_cast<std::uint32_t>(data.size());
    const Bytes zstd = image_run_filter("zstd -q -c", data);
    const Bytes lz4 = image_run_filter("lz4 -q -c", data);
    Bytes lz4_stray = lz4;
    lz4_stray.push_back(0);
    Bytes lz4_code3 = lz4;
    // Byte 5 is the BD byte, after 4 magic bytes and FLG. 0x30 puts 3 into its block size field,
    // while the LZ4 frame format defines only 4 to 7.
    lz4_code3[5] = 0x30;
    const Bytes lz4_sized = image_run_filter("lz4 -q -c --content-size", data);
    // A window of 2^25 declared by a stream of unknown size exceeds the limit of 2^24.
    const Bytes zstd_wide = image_run_filter("zstd -q -c --zstd=wlog=25", data);
    const Bytes gzip = image_run_filter("gzip -c -n", data);
    Bytes gzip_junk = gzip;
    // Zero bytes are no new member and are not passed over as padding either; they count as
    // trailing data.
    gzip_junk.insert(gzip_junk.end(), {0, 0, 0, 0});
    // A skippable frame (magic 0x184D2A50, 4 bytes of content) after the last frame.
    Bytes zstd_skippable = zstd;
    zstd_skippable.insert(zstd_skippable.end(), {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4});
    Bytes zstd_junk = zstd;
    zstd_junk.insert(zstd_junk.end(), {1, 2});
    Bytes oversized(transport_frame_limit + 1, 0);
    // A proper header at the front keeps magic and codec valid. The raw length would not match
    // either, so the row also shows that the bound on the whole frame is reported first.
    const Bytes head = frame(0, 1, {});
    std::copy(head.begin(), head.end(), oversized.begin());
    // Several rows break two rules to fix which one is reported. Codec 4 comes with the largest
    // possible size, yet the codec is named; the decoded bound row has a single payload byte, yet
    // the bound is named before the raw length mismatch. For zstd, declaring 4999 or 5001 for 5000
    // decoded bytes gives the same message and the kind unexpected_eof, in both directions.
    const struct {
        const char* name;
        Bytes bytes;
        const char* message;
        ErrorKind kind;
    } cases[] = {
        {"8 bytes", Bytes{'K', 'T', 'C', '1', 0, 0, 0, 0}, "malformed transport frame header", ErrorKind::invalid_data},
        {"other magic", Bytes{'K', 'T', 'C', '2', 0, 0, 0, 0, 0},
         "malformed transport frame header", ErrorKind::invalid_data},
        {"codec 4", frame(4, 0xFFFFFFFFu, {1}), "unknown transport codec", ErrorKind::invalid_data},
        {"decoded bound", frame(0, transport_decoded_limit + 1, {1}), "transport decoded size exceeds bound",
         ErrorKind::invalid_data},
        {"encoded bound", oversized, "transport encoded frame exceeds bound", ErrorKind::invalid_data},
        {"raw one byte more", frame(0, 0, {1}), "raw transport frame length mismatch", ErrorKind::invalid_data},
        {"zstd one byte more than declared", frame(2, n - 1, zstd), "transport frame decoded length mismatch",
         ErrorKind::unexpected_eof},
        {"zstd one byte less than declared", frame(2, n + 1, zstd), "transport frame decoded length mismatch",
         ErrorKind::unexpected_eof},
        {"gzip bytes after the last member", frame(1, n, gzip_junk), "gzip stream has trailing data",
         ErrorKind::invalid_data},
        {"zstd skippable frame after the last", frame(2, n, zstd_skippable), "Zstandard stream has trailing data",
         ErrorKind::invalid_data},
        {"lz4 stray byte", frame(3, n, lz4_stray), "invalid or truncated LZ4 transport frame", ErrorKind::invalid_data},
        {"lz4 block code 3", frame(3, n, lz4_code3), "invalid or truncated LZ4 transport frame", ErrorKind::invalid_data},
        {"lz4 content size differs", frame(3, n - 1, lz4_sized), "invalid or truncated LZ4 transport frame",
         ErrorKind::invalid_data},
    };
    for (const auto& c : cases) {
        auto r = decode_transport_frame(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    }
    EXPECT_FALSE(decode_transport_frame(frame(2, n, zstd_wide)).has_value());
    EXPECT_FALSE(decode_transport_frame(frame(2, n, zstd_junk)).has_value());  // the decoder's own words
    // The payload is a good zstd stream under the gzip codec number: the header's codec decides,
    // and the payload is not probed for another format.
    EXPECT_FALSE(decode_transport_frame(frame(1, n, Bytes(zstd.begin(), zstd.end()))).has_value());
    EXPECT_EQ(transport_codec_from_u8(4).error().message(), "unknown transport codec");
    EXPECT_EQ(*transport_codec_from_u8(2), TransportCodec::zstd);
}

// Hand-made frames: magic, FLG, BD, optional fields, HC, blocks, end mark.
Bytes lz4_frame(std::uint8_t flg, std::uint8_t bd, const Bytes& middle) {
    // The LZ4 frame magic 0x184D2204, lowest byte first.
    Bytes out = {0x04, 0x22, 0x4D, 0x18, flg, bd};
    out.insert(out.end(), middle.begin(), middle.end());
    return out;
}

TEST(CheckLz4TransportFrame, FramingTable) {
    // A block size of zero ends the list of blocks.
    const Bytes end = {0, 0, 0, 0};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // A filler, not a computed checksum. Rows with different descriptors pass with this same byte,
    // so the framing check wants the byte to be there but does not compare its value. The block
    // and content checksums below are fillers too.
    const Bytes hc = {0xAA};
    // The size word is 0x80000003 in little-endian order: the top bit marks an uncompressed block
    // and the rest is the length.
    const Bytes block3 = {3, 0, 0, 0x80, 'a', 'b', 'c'};  // uncompressed, 3 bytes
    const Bytes size3 = {3, 0, 0, 0, 0, 0, 0, 0};
    // FLG 0x40 is the version alone. Adding 0x20 makes blocks independent, 0x10 adds block
    // checksums, 0x08 a content size, 0x04 a content checksum and 0x01 a dictionary id, and each
    // optional field must then be present in the bytes. BD 0x40 allows blocks up to 64 KiB. The
    // block above the maximum declares 0x00010001 = 65537 bytes and really supplies them, so it
    // fails for its size and not for missing data.
    const struct {
        const char* name;
        Bytes payload;
        std::uint32_t declared;
        bool ok;
    } cases[] = {
        {"minimal", lz4_frame(0x40, 0x40, cat({hc, end})), 0, true},
        {"one block", lz4_frame(0x60, 0x70, cat({hc, block3, end})), 3, true},
        {"content size", lz4_frame(0x48, 0x40, cat({size3, hc, block3, end})), 3, true},
        {"content size differs", lz4_frame(0x48, 0x40, cat({size3, hc, block3, end})), 4, false},
        {"dictionary id", lz4_frame(0x41, 0x40, cat({{1, 2, 3, 4}, hc, end})), 0, true},
        {"block checksums", lz4_frame(0x50, 0x40, cat({hc, block3, {9, 9, 9, 9}, end})), 3, true},
        {"content checksum", lz4_frame(0x44, 0x40, cat({hc, end, {1, 2, 3, 4}})), 0, true},
        {"content checksum cut", lz4_frame(0x44, 0x40, cat({hc, end, {1, 2, 3}})), 0, false},
        {"short", Bytes{0x04, 0x22, 0x4D, 0x18, 0x40, 0x40}, 0, false},
        {"legacy magic", Bytes{0x02, 0x21, 0x4C, 0x18, 0x40, 0x40, 0xAA, 0, 0, 0, 0}, 0, false},
        {"version bits", lz4_frame(0x80, 0x40, cat({hc, end})), 0, false},
        {"reserved FLG bit", lz4_frame(0x42, 0x40, cat({hc, end})), 0, false},
        {"reserved BD bit", lz4_frame(0x40, 0x41, cat({hc, end})), 0, false},
        {"block code 3", lz4_frame(0x40, 0x30, cat({hc, end})), 0, false},
        {"descriptor only", lz4_frame(0x40, 0x40, hc), 0, false},
        {"empty block", lz4_frame(0x40, 0x40, cat({hc, {0, 0, 0, 0x80}, end})), 0, false},
        {"block above maximum", lz4_frame(0x40, 0x40, cat({hc, {1, 0, 1, 0}, Bytes(65537, 0), end})), 0, false},
        {"block past end", lz4_frame(0x40, 0x40, cat({hc, {9, 0, 0, 0}, {1, 2}})), 0, false},
        {"no end mark", lz4_frame(0x40, 0x40, cat({hc, block3})), 3, false},
        {"trailing byte", lz4_frame(0x40, 0x40, cat({hc, end, {0}})), 0, false},
    };
    for (const auto& c : cases) {
        auto r = check_lz4_transport_frame(c.payload, c.declared);
        // EXPECT lets the remaining rows run after a failure. Whatever is wrong with the framing,
        // the refusal has the same message, so only the row name tells the cases apart.
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().message(), "invalid or truncated LZ4 transport frame") << c.name;
        }
    }
}

}  // namespace
}  // namespace korvu::image
