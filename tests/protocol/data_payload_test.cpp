/*
 * Checks the data payload from both ends: what the encoder writes and what the verifier of a
 * response accepts. A payload is a flag byte, an optional SHA-256 of the uncompressed data, and a
 * frame of magic, codec, length and body. Frames are checked with the image decoder, with
 * command-line tools and byte by byte, and the in-place and parallel writers must match the plain
 * one. The verifier tests then damage single parts of good payloads and look for the matching
 * error.
 */
#include "protocol/data_payload.hpp"

#include <gtest/gtest.h>

#include <zstd.h>

#include <cstring>
#include <random>

#include "image/transport_frame.hpp"
#include "support/disk_fixtures.hpp"

namespace korvu::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Repeating data that all compressors can shrink: a value that steps every 64 bytes plus a cycle
// of three. At i = 130 it is 2 + 1 = 3.
Bytes compressible(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i / 64) % 7 + (i % 3));
    return b;
}

// The seed is fixed, so the noise is the same in each run and a failure can be repeated.
Bytes random_bytes_of(std::size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
}

// Adapts the image decoder to the callback type of verify_data_response: the codec is narrowed to
// its byte code, the bytes are moved, and a decoding error is passed on.
Result<DecodedTransportPayload> image_decoder(std::span<const std::uint8_t> frame) {
    auto d = TRY(image::decode_transport_frame(frame));
    return DecodedTransportPayload{static_cast<std::uint8_t>(d.codec), std::move(d.bytes)};
}

// One codec setting to try. The raw codec has no tool, because its body is the data itself.
struct Codec {
    std::uint8_t code;
    std::int32_t level;
    const char* tool;  // decoder of the body on the command line
};
// Includes the ends of the accepted ranges, 0 and 9 for codec 1 and -7 and 22 for codec 2; the
// values just outside are refused in a later test.
const Codec kCodecs[] = {{0, 0, nullptr}, {1, 6, "gzip -dc"}, {1, 0, "gzip -dc"}, {1, 9, "gzip -dc"},
                         {2, 3, "zstd -dc"}, {2, -7, "zstd -dc"}, {2, 22, "zstd -dc"}, {3, 0, "lz4 -dc"}};

TEST(DataPayloadTest, EveryCodecRoundTripsThroughTheImageDecoder) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65537}, std::size_t{1048576}}) {
        const Bytes data = compressible(size);
        for (const Codec& c : kCodecs) {
            for (bool checksum : {false, true}) {
                auto payload = encode_data_payload(data, c.code, c.level, checksum, 4);
                ASSERT_TRUE(payload) << int(c.code);
                ASSERT_EQ((*payload)[0], checksum ? 1 : 0);
                // The frame follows the flag byte and, if present, the 32-byte digest: 1 + 32 =
                // 33.
                const std::size_t head = checksum ? 33 : 1;
                if (checksum) {
                    // The digest covers the data before compression, so it does not depend on
                    // codec or level.
                    EXPECT_EQ(0, std::memcmp(payload->data() + 1, sha256(data).data(), 32));
                }
                const auto frame = std::span(*payload).subspan(head);
                EXPECT_EQ(0, std::memcmp(frame.data(), "KTC1", 4));
                EXPECT_EQ(frame[4], c.code);
                auto decoded = image::decode_transport_frame(frame);
                ASSERT_TRUE(decoded) << int(c.code) << " " << size << ": " << decoded.error().message();
                EXPECT_EQ(decoded->bytes, data);
            }
        }
    }
}

TEST(DataPayloadTest, BodiesDecodeWithTheStandardTools) {
    // The odd 17 bytes keep the length from being a multiple of a block size, so a short last
    // block is covered too.
    const Bytes data = compressible(3 * 1048576 + 17);
    for (const Codec& c : kCodecs) {
        if (!c.tool) continue;
        // Takes the program name without its options, for example gzip from gzip -dc.
        const std::string tool = std::string(c.tool).substr(0, std::string(c.tool).find(' '));
        if (!test_support::tool_available(tool)) GTEST_SKIP() << tool << " is not installed";
        auto frame = encode_transport_frame(c.code, c.level, data);
        ASSERT_TRUE(frame);
        // Drops the 9 bytes of frame header, 4 magic, 1 codec and 4 length, so the tool sees a
        // plain stream of its own format.
        const std::string body(frame->begin() + 9, frame->end());
        auto r = test_support::run_tool(c.tool, body);
        ASSERT_EQ(r.status, 0) << c.tool << ": " << r.output.substr(0, 200);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
        EXPECT_TRUE(r.output == std::string(data.begin(), data.end())) << c.tool << " level " << c.level;
    }
}

TEST(DataPayloadTest, EmptyInputAndEnvelopeLayout) {
    auto raw = encode_data_payload({}, 0, 0, false);
    ASSERT_TRUE(raw);
    // The smallest payload without digest is 10 bytes: flag, magic, codec and a length of zero.
    EXPECT_EQ(*raw, (Bytes{0, 'K', 'T', 'C', '1', 0, 0, 0, 0, 0}));
    auto digested = encode_data_payload({}, 0, 0, true);
    ASSERT_TRUE(digested);
    ASSERT_EQ(digested->size(), 1u + 32 + 9);
    EXPECT_EQ(0, std::memcmp(digested->data() + 1, sha256(std::span<const std::uint8_t>()).data(), 32));
    const Bytes four{1, 2, 3, 4};
    auto small = encode_data_payload(four, 0, 0, true);
    ASSERT_TRUE(small);
    // The length is stored with its high byte first, so 4 reads 0, 0, 0, 4.
    EXPECT_EQ(Bytes(small->begin() + 33, small->end()), (Bytes{'K', 'T', 'C', '1', 0, 0, 0, 0, 4, 1, 2, 3, 4}));
}

TEST(DataPayloadTest, BoundsAndLevelsAreRefused) {
    Bytes max(kTransportDecodedLimit, 0);
    // Exactly the limit is still accepted; the byte added next makes the same buffer one too long.
    auto at_limit = encode_transport_frame(2, 1, max);
    ASSERT_TRUE(at_limit);
    max.push_back(0);
    // The bound is on the uncompressed size: zeros would shrink to very little with codec 2 and
    // are refused all the same.
    for (std::uint8_t codec : {0, 2}) {
        auto over = encode_data_payload(max, codec, 0, false);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(over.error().message(), "transport frame exceeds decoded bound");
    }
    struct Case {
        std::uint8_t codec;
        std::int32_t level;
        ErrorKind kind;
        const char* message;
    };
    // A bad level is the caller's invalid input, while an unknown codec counts as invalid data.
    // Codecs 0 and 3 have no levels besides 0.
    const Case cases[] = {
        {0, 1, ErrorKind::invalid_input, "compression level is out of range"},
        {3, 1, ErrorKind::invalid_input, "compression level is out of range"},
        {1, 10, ErrorKind::invalid_input, "compression level is out of range"},
        {2, 23, ErrorKind::invalid_input, "compression level is out of range"},
        {2, -8, ErrorKind::invalid_input, "compression level is out of range"},
        {4, 0, ErrorKind::invalid_data, "unknown transport codec"},
    };
    for (const Case& c : cases) {
        auto r = encode_data_payload(Bytes{1}, c.codec, c.level, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(DataPayloadTest, IncompressibleDataKeepsItsCodec) {
    const Bytes noise = random_bytes_of(300000);
    for (std::uint8_t codec : {1, 2, 3}) {
        auto frame = encode_transport_frame(codec, 0, noise);
        ASSERT_TRUE(frame);
        // Noise grows when compressed, so the frame exceeds the raw size plus its 9-byte header.
        // The encoder must not switch to raw on its own, because the receiver checks for the codec
        // it asked for.
        EXPECT_GT(frame->size(), noise.size() + 9);
        EXPECT_EQ((*frame)[4], codec);
    }
}

TEST(DataPayloadTest, WriterHeadersAreTheStatedForms) {
    struct Lz4Case {
        std::size_t size;
        std::uint8_t bd;
    };
    // The LZ4 descriptor byte names the maximum block size: 0x40 is 64 KiB, 0x50 is 256 KiB and
    // 0x70 is 4 MiB. The smallest one holding the input is taken, but the 1 MiB step is passed
    // over: 262145 bytes go straight to 0x70.
    for (const Lz4Case c : {Lz4Case{65536, 0x40}, Lz4Case{65537, 0x50}, Lz4Case{262144, 0x50}, Lz4Case{262145, 0x70}}) {
        auto frame = encode_transport_frame(3, 0, compressible(c.size));
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)[9 + 4], 0x60) << c.size;  // FLG after the 4-byte LZ4 magic
        EXPECT_EQ((*frame)[9 + 5], c.bd) << c.size;
    }
    struct GzipCase {
        std::int32_t level;
        std::uint8_t xfl;
    };
    for (const GzipCase c : {GzipCase{0, 4}, GzipCase{1, 4}, GzipCase{6, 0}, GzipCase{9, 2}}) {
        auto frame = encode_transport_frame(1, c.level, compressible(1000));
        ASSERT_TRUE(frame);
        // The whole gzip header is fixed: no flags, a zero time stamp, the level hint and 255 for
        // an unknown system. The output therefore does not vary with time or platform.
        EXPECT_EQ(Bytes(frame->begin() + 9, frame->begin() + 19), (Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, c.xfl, 255}));
    }
    const Bytes data = compressible(123457);
    auto zstd = encode_transport_frame(2, 5, data);
    ASSERT_TRUE(zstd);
    // The zstd header has to state the uncompressed size, so that a reader can know it before
    // decoding.
    EXPECT_EQ(ZSTD_getFrameContentSize(zstd->data() + 9, zstd->size() - 9), data.size());
}

TEST(DataPayloadTest, ParallelDigestGivesTheSameBytes) {
    // Covers sizes just below, at and above 1 MiB, so that a length-dependent choice of path does
    // not change the bytes.
    for (std::size_t size : {std::size_t{1048575}, std::size_t{1048576}, std::size_t{4194304}}) {
        const Bytes data = compressible(size);
        auto sequential = encode_data_payload(data, 2, 3, true, 1);
        auto parallel = encode_data_payload(data, 2, 3, true, 8);
        ASSERT_TRUE(sequential && parallel);
        EXPECT_EQ(*sequential, *parallel) << size;
        auto hashed = hash_payload_in_parallel(data, 2, 3);
        ASSERT_TRUE(hashed);
        EXPECT_EQ(hashed->digest, sha256(data));
        // The parallel function returns digest and frame apart; its frame must equal what follows
        // the 33-byte head of a full payload.
        EXPECT_EQ(Bytes(sequential->begin() + 33, sequential->end()), hashed->frame);
    }
}

// The in-place writer that the stream pipeline uses must give exactly the payload of encode_data_payload:
// behind a prefix it keeps, into a buffer that held other bytes before, and for raw bytes already in place.
TEST(DataPayloadTest, WrittenInPlaceItIsTheSamePayload) {
    // Half noise and half regular data, slightly longer than the parallel threshold, so that the
    // threaded path is compared as well.
    Bytes mixed = compressible(kParallelHashMinBytes + 512);
    const Bytes noise = random_bytes_of(mixed.size() / 2, 9);
    std::copy(noise.begin(), noise.end(), mixed.begin());
    for (const Bytes& data : {Bytes{}, compressible(4096), mixed}) {
        for (const Codec& c : kCodecs) {
            for (bool checksum : {false, true}) {
                SCOPED_TRACE(::testing::Message() << int(c.code) << "/" << c.level << " " << data.size() << " "
                                                  << checksum);
                auto expected = encode_data_payload(data, c.code, c.level, checksum, 4);
                ASSERT_TRUE(expected);
                ByteBuffer out;
                out.resize(data.size() * 2 + 100);
                std::memset(out.data(), 0xAB, out.size());
                // Shrinking keeps the storage, so the 0xAB bytes still lie behind the prefix. If
                // the writer relied on zeroed memory, they would show up in the result.
                out.resize(20);
                ASSERT_TRUE(encode_data_payload_into(data, c.code, c.level, checksum, 4, out, 20));
                EXPECT_EQ(Bytes(out.data(), out.data() + 20), Bytes(20, 0xAB));
                EXPECT_EQ(Bytes(out.data() + 20, out.data() + out.size()), *expected);
                if (c.code != 0) continue;
                // For a raw body the head is flag, optional digest and frame header, 10 or 42
                // bytes. Behind the 20-byte prefix the body thus starts at 30 or 62.
                const std::size_t body_at = 20 + data_payload_head_bytes(checksum);
                ByteBuffer in_place;
                in_place.resize(body_at + data.size());
                // An empty vector may have a null data pointer, which memcpy must not be given
                // even for zero bytes.
                if (!data.empty()) std::memcpy(in_place.data() + body_at, data.data(), data.size());
                const std::uint8_t* before = in_place.data();
                const std::size_t capacity = in_place.capacity();
                // The input span points into the output buffer itself. If the buffer were
                // reallocated, the span would dangle, so the pointer and capacity checks below
                // guard more than speed.
                ASSERT_TRUE(encode_data_payload_into(std::span(in_place.data() + body_at, data.size()), 0, 0, checksum, 4,
                                                     in_place, 20));
                EXPECT_EQ(in_place.data(), before);
                EXPECT_EQ(in_place.capacity(), capacity);
                EXPECT_EQ(Bytes(in_place.data() + 20, in_place.data() + in_place.size()), *expected);
            }
        }
    }
    ByteBuffer out;
    // The in-place writer has to refuse the same inputs with the same messages as
    // encode_data_payload.
    auto bad_level = encode_data_payload_into(Bytes{1}, 3, 1, true, 4, out, 0);
    ASSERT_FALSE(bad_level);
    EXPECT_EQ(bad_level.error().message(), "compression level is out of range");
    auto bad_codec = encode_data_payload_into(Bytes{1}, 4, 0, true, 4, out, 0);
    ASSERT_FALSE(bad_codec);
    EXPECT_EQ(bad_codec.error().message(), "unknown transport codec");
    Bytes over(kTransportDecodedLimit + 1, 0);
    auto too_long = encode_data_payload_into(over, 0, 0, false, 4, out, 0);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "transport frame exceeds decoded bound");
}

TEST(ByteBufferTest, GrowsKeepingItsBytesAndKeepsItsCapacity) {
    ByteBuffer b;
    EXPECT_EQ(b.size(), 0u);
    b.resize(3);
    b.data()[0] = 1, b.data()[1] = 2, b.data()[2] = 3;
    b.resize(1000);
    EXPECT_EQ(Bytes(b.data(), b.data() + 3), (Bytes{1, 2, 3}));
    EXPECT_GE(b.capacity(), 1000u);
    // Taken after the growth to 1000. Shrinking, clearing and growing back within the capacity
    // must return the same storage.
    const std::uint8_t* storage = b.data();
    b.resize(2);
    b.clear();
    b.resize(1000);
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(b.bytes().size(), 1000u);
}

// Dereferences the result unchecked, so it is for inputs known to encode. Level 0 is valid for the
// codecs used here.
Bytes payload_for(const Bytes& data, std::uint8_t codec, bool checksum) {
    return *encode_data_payload(data, codec, 0, checksum);
}

// Starts from good payloads and breaks one thing at a time, so that each message can be traced to
// its check.
TEST(VerifyDataResponseTest, Checks) {
    const Bytes data = compressible(4096);
    Bytes bad_digest = payload_for(data, 3, true);
    // Byte 5 lies within the digest at 1 to 32, so the frame still decodes and just the comparison
    // of digests fails.
    bad_digest[5] ^= 1;
    Bytes flag_two = payload_for(data, 0, false);
    flag_two[0] = 2;
    // One byte short of the smallest payload with a digest, 1 + 32 + 9 = 42, so it is refused
    // before any decoding.
    Bytes short_checksummed(41, 0);
    short_checksummed[0] = 1;
    // Exactly the smallest size without a digest. It passes the size check and fails later,
    // because it decodes to zero bytes.
    Bytes ten_plain{0, 'K', 'T', 'C', '1', 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes payload;
        DataExpectation expect;
        // Null marks a case that must succeed.
        const char* error;
    };
    // The third number of an expectation is an upper bound, not an exact length: 4096 bytes pass
    // when 8192 were asked for and fail when 4095 were.
    const Case cases[] = {
        {"good lz4", payload_for(data, 3, true), {3, true, 4096, 0, 0}, nullptr},
        {"good raw without digest", payload_for(data, 0, false), {0, false, 8192, 0, 0}, nullptr},
        {"empty", {}, {0, false, 4096, 0, 0}, "empty remote data response"},
        {"flag 2", flag_two, {0, false, 4096, 0, 0}, "invalid response checksum flag"},
        {"flag differs", payload_for(data, 0, false), {0, true, 4096, 0, 0}, "remote checksum envelope mismatch"},
        {"41 bytes with flag 1", short_checksummed, {0, true, 4096, 0, 0}, "remote checksum envelope mismatch"},
        {"10 bytes reach the frame decoder", ten_plain, {0, false, 4096, 0, 0},
         "remote decoded block length or codec mismatch"},
        {"other codec", payload_for(data, 2, true), {3, true, 4096, 0, 0},
         "remote decoded block length or codec mismatch"},
        {"more than asked", payload_for(data, 0, true), {0, true, 4095, 0, 0},
         "remote decoded block length or codec mismatch"},
        {"zero bytes", payload_for({}, 0, true), {0, true, 4096, 0, 0},
         "remote decoded block length or codec mismatch"},
        {"digest", bad_digest, {3, true, 4096, 0, 0}, "remote block SHA-256 mismatch"},
    };
    for (const Case& c : cases) {
        auto r = verify_data_response(c.payload, c.expect, image_decoder);
        if (!c.error) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r->bytes, data) << c.name;
            EXPECT_FALSE(r->reusable) << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

// A block is offered for reuse only if it is compressed and decodes to the full block size; a raw
// block and a short last one are not.
TEST(VerifyDataResponseTest, OnlyWholeCompressedBlocksAreReusable) {
    const Bytes block = compressible(kReusableBlockBytes);
    auto zstd = verify_data_response(payload_for(block, 2, true), {2, true, kReusableBlockBytes, 8192, 0}, image_decoder);
    ASSERT_TRUE(zstd);
    ASSERT_TRUE(zstd->reusable);
    EXPECT_EQ(zstd->offset, 8192u);
    // This hash is over the compressed body, unlike the one in the payload, which is over the
    // decoded data.
    EXPECT_EQ(zstd->reusable->body_sha256, sha256(zstd->encoded_body));
    EXPECT_EQ(zstd->reusable->codec, 2);
    auto raw = verify_data_response(payload_for(block, 0, true), {0, true, kReusableBlockBytes, 0, 0}, image_decoder);
    ASSERT_TRUE(raw);
    EXPECT_FALSE(raw->reusable);
    // A raw body is the decoded bytes; it is not held a second time.
    EXPECT_EQ(*raw->bytes, block);
    EXPECT_TRUE(raw->encoded_body.empty());
    // 512 bytes less than a full block: valid as a response, since the size asked for is a
    // maximum, but not reusable.
    const Bytes shorter(block.begin(), block.end() - 512);
    auto last = verify_data_response(payload_for(shorter, 2, true), {2, true, kReusableBlockBytes, 0, 0}, image_decoder);
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->reusable);
}

}  // namespace
}  // namespace korvu::protocol
