#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "core/crc32.hpp"
#include "core/le_bytes.hpp"
#include "engine/frame_encoder.hpp"
#include "image/codec.hpp"
#include "support/engine_fixtures.hpp"
#include "support/image_fixtures.hpp"

namespace korvu::engine {
namespace {

using image::ImageFormat;
using namespace test_support;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFixedHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};

struct Chunk {
    const char* name;
    Bytes bytes;
};

std::vector<Chunk> chunks() {
    std::vector<Chunk> out;
    out.push_back({"empty", {}});
    out.push_back({"one byte", {0x42}});
    out.push_back({"zeros", Bytes(kChunkBytes, 0)});
    out.push_back({"text-like", mixed_bytes(kChunkBytes, 7)});
    out.push_back({"random", noise_bytes(kChunkBytes, 8)});
    out.push_back({"random, odd length", noise_bytes(kChunkBytes - 4097, 9)});
    return out;
}

// Every writer of a gzip frame: the copying and in-place forms of the capture's encoder (one reused encoder
// each, as a worker keeps it) and the frame encoder of the resumable image writer.
struct Writer {
    const char* name;
    std::function<Bytes(const Bytes&)> encode;
};

std::vector<Writer> writers() {
    auto copying = std::make_shared<FrameEncoder>(ImageFormat::gzip);
    auto in_place = std::make_shared<FrameEncoder>(ImageFormat::gzip);
    return {
        {"copying",
         [copying](const Bytes& chunk) {
             ByteBuffer frame;
             auto r = copying->encode(chunk, frame);
             EXPECT_TRUE(r) << r.error().message();
             return Bytes(frame.span().begin(), frame.span().end());
         }},
        {"in place",
         [in_place](const Bytes& chunk) {
             ByteBuffer buffer(FrameEncoder::in_place_capacity(chunk.size()));
             if (!chunk.empty()) std::memcpy(buffer.data() + FrameEncoder::kInPlaceOffset, chunk.data(), chunk.size());
             auto r = in_place->encode_in_place(buffer, chunk.size());
             EXPECT_TRUE(r) << r.error().message();
             return Bytes(buffer.span().begin(), buffer.span().end());
         }},
        {"resumable writer",
         [](const Bytes& chunk) {
             auto r = image::encode_chunk_frame(image::TransportCodec::gzip, chunk);
             EXPECT_TRUE(r) << r.error().message();
             return r ? *r : Bytes{};
         }},
    };
}

// The member inflated by zlib alone: exactly one member, used to its last byte.
Bytes zlib_inflate_one_member(const Bytes& member, std::size_t expected_size) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
    Bytes out(expected_size + 1);
    zs.next_in = const_cast<Bytef*>(member.data());
    zs.avail_in = static_cast<uInt>(member.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END) << (zs.msg ? zs.msg : "");
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the member";
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

// Each frame is one member with exactly the fixed header, the chunk's CRC-32 and length in its trailer, and
// zlib inflates it to the chunk; each writer gives the same bytes.
TEST(GzipFrames, HaveTheFixedHeaderAndTrailerAndInflateWithZlib) {
    const auto all = writers();
    for (const auto& chunk : chunks()) {
        SCOPED_TRACE(chunk.name);
        Bytes first;
        for (const auto& writer : all) {
            SCOPED_TRACE(writer.name);
            const Bytes frame = writer.encode(chunk.bytes);
            ASSERT_GE(frame.size(), sizeof kFixedHeader + 8);
            EXPECT_EQ(Bytes(frame.begin(), frame.begin() + sizeof kFixedHeader),
                      Bytes(std::begin(kFixedHeader), std::end(kFixedHeader)));
            EXPECT_EQ(le32(frame, frame.size() - 8), crc32(chunk.bytes));
            EXPECT_EQ(le32(frame, frame.size() - 4), static_cast<std::uint32_t>(chunk.bytes.size()));
            EXPECT_LE(frame.size(), image::GzipMemberEncoder::bound(chunk.bytes.size()));
            EXPECT_TRUE(zlib_inflate_one_member(frame, chunk.bytes.size()) == chunk.bytes);
            if (first.empty()) first = frame;
            EXPECT_TRUE(frame == first) << "writers disagree";
        }
    }
}

// The standard gzip decodes a frame of each kind, and all of them one after another as one stream.
TEST(GzipFrames, DecodeWithTheStandardGzip) {
    if (!image_have_tool("gzip")) GTEST_SKIP() << "gzip is not installed";
    FrameEncoder encoder(ImageFormat::gzip);
    Bytes stream, expected;
    for (const auto& chunk : chunks()) {
        SCOPED_TRACE(chunk.name);
        ByteBuffer frame;
        ASSERT_TRUE(encoder.encode(chunk.bytes, frame));
        const Bytes member(frame.span().begin(), frame.span().end());
        EXPECT_TRUE(image_run_filter("gzip -dc", member) == chunk.bytes);
        stream.insert(stream.end(), member.begin(), member.end());
        expected.insert(expected.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
    EXPECT_TRUE(image_run_filter("gzip -dc", stream) == expected);
}

// An output buffer below the bound is refused rather than written past.
TEST(GzipFrames, MemberBufferBelowTheBoundIsRefused) {
    const Bytes chunk = mixed_bytes(65536, 4);
    image::GzipMemberEncoder encoder;
    Bytes out(image::GzipMemberEncoder::bound(chunk.size()) - 1);
    auto r = encoder.encode(chunk, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gzip member buffer is too small");
    out.resize(out.size() + 1);
    auto ok = encoder.encode(chunk, out);
    ASSERT_TRUE(ok) << ok.error().message();
    out.resize(*ok);
    EXPECT_TRUE(zlib_inflate_one_member(out, chunk.size()) == chunk);
}

// A member whose header carries optional fields is decoded as the streaming decoder always has: its header
// checksum is checked, and a wrong one is refused with the decoder's text even though the data is intact.
TEST(GzipFrames, HeaderChecksumOfAForeignMemberIsChecked) {
    const Bytes chunk = mixed_bytes(300000, 5);
    auto ours = image::encode_chunk_frame(image::TransportCodec::gzip, chunk);
    ASSERT_TRUE(ours);
    auto with_header_crc = [&](std::uint16_t delta) {
        Bytes member(ours->begin(), ours->begin() + 10);
        member[3] = 0x02;  // FHCRC
        const auto crc = static_cast<std::uint16_t>(crc32(member) + delta);
        member.push_back(static_cast<std::uint8_t>(crc));
        member.push_back(static_cast<std::uint8_t>(crc >> 8));
        member.insert(member.end(), ours->begin() + 10, ours->end());
        return member;
    };
    struct Case {
        const char* name;
        Bytes member;
        const char* error;  // nullptr: decodes to the chunk
    };
    const Case cases[] = {
        {"our member", *ours, nullptr},
        {"right header checksum", with_header_crc(0), nullptr},
        {"wrong header checksum", with_header_crc(1), "gzip stream is corrupt: header crc mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto members : {image::StreamMembers::one, image::StreamMembers::many}) {
            auto r = image::gzip_decode(c.member, chunk.size() + 1, members);
            if (!c.error) {
                ASSERT_TRUE(r) << r.error().message();
                EXPECT_TRUE(*r == chunk);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().message(), c.error);
            }
        }
    }
}

}  // namespace
}  // namespace korvu::engine
