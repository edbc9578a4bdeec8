#include "protocol/helper_frame.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace korvu::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint16_t version, std::uint8_t kind, std::uint8_t flags, std::uint32_t id, std::uint32_t length) {
    return {static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version), kind, flags,
            static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
}

Bytes with_payload(Bytes h, std::size_t n, std::uint8_t fill = 0xAB) {
    h.insert(h.end(), n, fill);
    return h;
}

TEST(HelperFrameTest, EncodesHeaderAndPayloadBigEndian) {
    Bytes out{0xEE};
    const Bytes payload{1, 2, 3};
    ASSERT_TRUE(encode_helper_frame(FrameKind::StreamChunk, 0x01020304, payload, out));
    EXPECT_EQ(out, (Bytes{0xEE, 0, 1, 138, 0, 1, 2, 3, 4, 0, 0, 0, 3, 1, 2, 3}));
    auto back = decode_helper_frame(std::span(out).subspan(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, FrameKind::StreamChunk);
    EXPECT_EQ(back->request_id, 0x01020304u);
    EXPECT_EQ(back->payload, payload);
}

TEST(HelperFrameTest, PayloadAtTheLimitPassesAndOneMoreIsRefusedBothWays) {
    Bytes big(kFramePayloadLimit, 7);
    Bytes out;
    ASSERT_TRUE(encode_helper_frame(FrameKind::DataReply, 1, big, out));
    ASSERT_TRUE(decode_helper_frame(out));
    big.push_back(7);
    Bytes untouched{9};
    auto refused = encode_helper_frame(FrameKind::DataReply, 1, big, untouched);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(refused.error().message(), "SSH helper frame exceeds limit");
    EXPECT_EQ(untouched, Bytes{9});
}

TEST(HelperFrameTest, DecodeChecksInOrder) {
    struct Case {
        const char* name;
        Bytes bytes;
        ErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {"11 bytes", Bytes(11, 0), ErrorKind::unexpected_eof, "failed to fill whole buffer"},
        {"version 2 before flags", header(2, 6, 1, 0, 0), ErrorKind::invalid_data,
         "unsupported SSH helper protocol version"},
        {"version 0", header(0, 6, 0, 0, 0), ErrorKind::invalid_data, "unsupported SSH helper protocol version"},
        {"flags 1", header(1, 6, 1, 0, 0), ErrorKind::invalid_data, "nonzero reserved frame flags"},
        {"length before kind", header(1, 77, 0, 0, 20'000'000), ErrorKind::invalid_data,
         "SSH helper frame exceeds limit"},
        {"limit + 1", header(1, 6, 0, 0, kFramePayloadLimit + 1), ErrorKind::invalid_data,
         "SSH helper frame exceeds limit"},
        {"kind 0", header(1, 0, 0, 0, 0), ErrorKind::invalid_data, "unknown SSH helper frame kind"},
        {"kind 10", header(1, 10, 0, 0, 0), ErrorKind::invalid_data, "unknown SSH helper frame kind"},
        {"kind 128", header(1, 128, 0, 0, 0), ErrorKind::invalid_data, "unknown SSH helper frame kind"},
        {"kind 140", header(1, 140, 0, 0, 0), ErrorKind::invalid_data, "unknown SSH helper frame kind"},
        {"kind 254", header(1, 254, 0, 0, 0), ErrorKind::invalid_data, "unknown SSH helper frame kind"},
        {"9 of 10 payload bytes", with_payload(header(1, 6, 0, 0, 10), 9), ErrorKind::unexpected_eof,
         "failed to fill whole buffer"},
    };
    for (const Case& c : cases) {
        auto r = decode_helper_frame(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        if (c.bytes.size() < kFrameHeaderBytes) continue;
        // The same header with its payload read apart fails the same way.
        auto parts = decode_helper_frame_parts(std::span<const std::uint8_t, kFrameHeaderBytes>(c.bytes.data(), 12),
                                               Bytes(c.bytes.begin() + 12, c.bytes.end()));
        ASSERT_FALSE(parts) << c.name;
        EXPECT_EQ(parts.error().kind(), c.kind) << c.name;
        EXPECT_EQ(parts.error().message(), c.message) << c.name;
    }
}

TEST(HelperFrameTest, PayloadReadApartBecomesTheFrameWithoutACopy) {
    Bytes whole;
    const Bytes payload{5, 6, 7, 8};
    ASSERT_TRUE(encode_helper_frame(FrameKind::StreamChunk, 42, payload, whole));
    whole.push_back(99);  // a byte past the frame is not part of it, either way
    Bytes apart(whole.begin() + 12, whole.end());
    const std::uint8_t* storage = apart.data();
    auto parts = decode_helper_frame_parts(std::span<const std::uint8_t, kFrameHeaderBytes>(whole.data(), 12),
                                           std::move(apart));
    ASSERT_TRUE(parts);
    EXPECT_EQ(*parts, *decode_helper_frame(whole));
    EXPECT_EQ(parts->payload, payload);
    EXPECT_EQ(parts->payload.data(), storage);
}

TEST(HelperFrameTest, EveryTableKindIsAcceptedAndNothingElse) {
    int accepted = 0;
    for (int code = 0; code < 256; ++code) {
        if (frame_kind_from_u8(static_cast<std::uint8_t>(code))) ++accepted;
    }
    EXPECT_EQ(accepted, 9 + 11 + 1);
    auto empty = decode_helper_frame(header(1, 255, 0, 0xFFFFFFFF, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, FrameKind::Error);
    EXPECT_EQ(empty->request_id, 0xFFFFFFFFu);
    EXPECT_TRUE(empty->payload.empty());
}

struct RecordingSink final : FrameSink {
    Bytes bytes;
    std::vector<std::size_t> writes;
    Result<void> write_all(std::span<const std::uint8_t> b) override {
        bytes.insert(bytes.end(), b.begin(), b.end());
        writes.push_back(b.size());
        return {};
    }
    Result<void> flush() override { return {}; }
};

TEST(HelperFrameTest, WriterSendsHeaderThenPayloadAndRefusesOversize) {
    RecordingSink sink;
    ASSERT_TRUE(write_helper_frame(sink, FrameKind::RemoteFileSizeReply, 5, Bytes{1, 2}));
    EXPECT_EQ(sink.bytes, (Bytes{0, 1, 129, 0, 0, 0, 0, 5, 0, 0, 0, 2, 1, 2}));
    EXPECT_EQ(sink.writes, (std::vector<std::size_t>{12, 2}));
    RecordingSink other;
    auto r = write_helper_frame(other, FrameKind::DataReply, 1, Bytes(kFramePayloadLimit + 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_TRUE(other.bytes.empty());
}

Bytes path_field(std::size_t announced, const std::string& bytes) {
    Bytes out{static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

TEST(HelperPathTest, DecodeRules) {
    struct Case {
        const char* name;
        Bytes payload;
        const char* error;  // nullptr: accepted
    };
    const std::string nul("a\0b", 3);
    const Case cases[] = {
        {"empty", {}, "truncated path"},
        {"one byte", {0}, "truncated path"},
        {"length 0", path_field(0, ""), "invalid path length"},
        {"length 4097", path_field(4097, std::string(4097, 'a')), "invalid path length"},
        {"3 announced, 4 present", path_field(3, "abcd"), "invalid path length"},
        {"3 announced, 2 present", path_field(3, "ab"), "invalid path length"},
        {"not UTF-8", path_field(2, "\xFF\xFE"), "path is not UTF-8"},
        {"NUL", path_field(3, nul), "NUL in path"},
        {"4096 bytes", path_field(4096, std::string(4096, 'p')), nullptr},
        {"plain", path_field(9, "/dev/sdb1"), nullptr},
    };
    for (const Case& c : cases) {
        auto r = decode_path(c.payload, c.payload.size());
        if (!c.error) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

TEST(HelperPathTest, EncodeBoundsAndLengthBytes) {
    auto longest = encode_helper_path(std::string(4096, 'x'));
    ASSERT_TRUE(longest);
    EXPECT_EQ((*longest)[0], 0x10);
    EXPECT_EQ((*longest)[1], 0x00);
    EXPECT_EQ(longest->size(), 4098u);
    for (const std::string& bad : {std::string(), std::string(4097, 'x'), std::string("a\0b", 3)}) {
        auto r = encode_helper_path(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(r.error().message(), "invalid helper path");
    }
}

TEST(CodecLevelTest, PairsOfTheTable) {
    struct Case {
        std::uint8_t codec;
        std::int32_t level;
        const char* error;
    };
    const Case cases[] = {
        {0, 0, nullptr}, {0, 1, "compression level is out of range"},
        {1, 0, nullptr}, {1, 9, nullptr}, {1, 10, "compression level is out of range"},
        {1, -1, "compression level is out of range"},
        {2, -7, nullptr}, {2, 22, nullptr}, {2, -8, "compression level is out of range"},
        {2, 23, "compression level is out of range"},
        {3, 0, nullptr}, {3, 1, "compression level is out of range"},
        {4, 0, "unknown transport codec"}, {255, 0, "unknown transport codec"},
    };
    for (const Case& c : cases) {
        auto r = check_codec_level(c.codec, c.level);
        if (!c.error) {
            EXPECT_TRUE(r) << int(c.codec) << "/" << c.level;
            continue;
        }
        ASSERT_FALSE(r) << int(c.codec) << "/" << c.level;
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(r.error().kind(), c.codec > 3 ? ErrorKind::invalid_data : ErrorKind::invalid_input);
    }
}

TEST(FileReadRequestTest, RoundTripAndEachCheck) {
    const FileReadRequest good{"/etc/hostname", 0x0102030405060708ull, 16777216, 2, -7, true};
    auto bytes = encode_file_read_request(good);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), good.path.size() + 20);
    auto back = decode_file_read_request(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, good);

    auto mutate = [&](auto&& change) {
        Bytes b = *bytes;
        change(b);
        return b;
    };
    const std::size_t tail = 2 + good.path.size();
    struct Case {
        const char* name;
        Bytes payload;
        const char* error;
    };
    const Case cases[] = {
        {"19 bytes", Bytes(19, 0), "truncated read request"},
        {"path length 0", mutate([](Bytes& b) { b[0] = 0, b[1] = 0; }), "invalid read request length"},
        {"one byte extra", mutate([](Bytes& b) { b.push_back(0); }), "invalid read request length"},
        {"bad UTF-8 path", mutate([](Bytes& b) { b[2] = 0xFF; }), "path is not UTF-8"},
        {"checksum 2", mutate([&](Bytes& b) { b[tail + 17] = 2; }), "invalid checksum flag"},
        {"codec 4", mutate([&](Bytes& b) { b[tail + 12] = 4; }), "unknown transport codec"},
        {"lz4 level 1", mutate([&](Bytes& b) { b[tail + 12] = 3, b[tail + 16] = 1, b[tail + 13] = 0,
                                               b[tail + 14] = 0, b[tail + 15] = 0; }),
         "compression level is out of range"},
        {"length 16777217", mutate([&](Bytes& b) { b[tail + 11] = 1; }), "read request exceeds data bound"},
    };
    for (const Case& c : cases) {
        auto r = decode_file_read_request(c.payload);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

// Hands out scripted chunks, one per read, never more than asked for; records what was asked.
class ScriptedInput final : public FrameInput {
public:
    explicit ScriptedInput(std::vector<Bytes> chunks) {
        for (auto& c : chunks) pending_.insert(pending_.end(), c.begin(), c.end());
    }
    Result<bool> wait_readable(std::optional<std::chrono::milliseconds> timeout) override {
        ++waits;
        if (idle_waits > 0 && timeout) {
            --idle_waits;
            return false;
        }
        return true;
    }
    Result<std::size_t> read_some(std::span<std::uint8_t> out) override {
        asked.push_back(out.size());
        const std::size_t n = std::min(out.size(), pending_.size());
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = pending_.front();
            pending_.pop_front();
        }
        return n;
    }
    std::size_t remaining() const { return pending_.size(); }
    std::vector<std::size_t> asked;
    int waits = 0;
    int idle_waits = 0;

private:
    std::deque<std::uint8_t> pending_;
};

Bytes frame_bytes(FrameKind kind, std::uint32_t id, const Bytes& payload) {
    Bytes out;
    EXPECT_TRUE(encode_helper_frame(kind, id, payload, out));
    return out;
}

TEST(IncrementalReaderTest, EmptyInputIsTheEndOfFrames) {
    ScriptedInput input({});
    IncrementalFrameReader reader(input);
    auto r = reader.read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<EndOfFrames>(*r));
}

TEST(IncrementalReaderTest, BackToBackFramesAreTakenOneAtATimeWithoutReadingAhead) {
    Bytes both = frame_bytes(FrameKind::Capabilities, 1, {});
    const Bytes second = frame_bytes(FrameKind::RemoteFileSize, 2, path_field(1, "a"));
    both.insert(both.end(), second.begin(), second.end());
    ScriptedInput input({both});
    IncrementalFrameReader reader(input);
    auto first = reader.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<HelperFrame>(*first).request_id, 1u);
    EXPECT_EQ(input.remaining(), second.size());
    auto next = reader.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(std::get<HelperFrame>(*next).request_id, 2u);
    EXPECT_EQ(std::get<HelperFrame>(*next).payload, path_field(1, "a"));
    auto end = reader.read();
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<EndOfFrames>(*end));
}

TEST(IncrementalReaderTest, LargePayloadIsReadInSlicesOfAtMost16KiB) {
    const Bytes payload(40000, 3);
    ScriptedInput input({frame_bytes(FrameKind::DataReply, 9, payload)});
    IncrementalFrameReader reader(input);
    auto r = reader.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<HelperFrame>(*r).payload, payload);
    EXPECT_EQ(input.asked, (std::vector<std::size_t>{12, 16384, 16384, 40000 - 2 * 16384}));
}

TEST(IncrementalReaderTest, ProtocolFailures) {
    struct Case {
        const char* name;
        Bytes input;
        ErrorKind kind;
        const char* message;
        std::size_t unread;  // bytes the reader must not have taken
    };
    Bytes oversized = header(1, 6, 0, 0, kFramePayloadLimit + 1);
    oversized.insert(oversized.end(), 100, 0);
    const Case cases[] = {
        {"5 header bytes", Bytes{0, 1, 6, 0, 0}, ErrorKind::unexpected_eof, "truncated helper command", 0},
        {"payload cut short", with_payload(header(1, 6, 0, 0, 10), 4), ErrorKind::unexpected_eof,
         "truncated helper command", 0},
        {"oversized before any payload byte", oversized, ErrorKind::invalid_data,
         "incremental frame payload exceeds size limit", 100},
        {"version 2 after the payload", with_payload(header(2, 6, 0, 0, 3), 3), ErrorKind::invalid_data,
         "unsupported SSH helper protocol version", 0},
        {"flags 1 after the payload", with_payload(header(1, 6, 1, 0, 3), 3), ErrorKind::invalid_data,
         "nonzero reserved frame flags", 0},
        {"kind 128", header(1, 128, 0, 0, 0), ErrorKind::invalid_data, "unknown SSH helper frame kind", 0},
    };
    for (const Case& c : cases) {
        ScriptedInput input({c.input});
        IncrementalFrameReader reader(input);
        auto r = reader.read();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(input.remaining(), c.unread) << c.name;
    }
}

TEST(IncrementalReaderTest, LimitSizedPayloadIsAccepted) {
    ScriptedInput input({frame_bytes(FrameKind::DataReply, 1, Bytes(kFramePayloadLimit, 1))});
    IncrementalFrameReader reader(input);
    auto r = reader.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<HelperFrame>(*r).payload.size(), kFramePayloadLimit);
}

TEST(IncrementalReaderTest, StopFlagEndsAnIdleWaitAndIsLookedAtFirst) {
    ScriptedInput input({frame_bytes(FrameKind::Capabilities, 1, {})});
    input.idle_waits = 3;
    std::atomic<bool> stop{false};
    IncrementalFrameReader reader(input);
    auto r = reader.read(&stop);
    ASSERT_TRUE(r);
    EXPECT_EQ(input.waits, 4);  // three idle slices, then data
    stop = true;
    auto stopped = reader.read(&stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), ErrorKind::interrupted);
    EXPECT_EQ(stopped.error().message(), "stream preparation stopped");
}

TEST(FrameAccumulatorTest, RefusesGrowthBeyondCapAndAnnouncedOversize) {
    FrameAccumulator small(4);
    auto wrong = small.append(header(1, 6, 0, 0, 5));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "incremental frame payload exceeds size limit");
    FrameAccumulator tiny(4);
    auto grown = tiny.append(Bytes(17, 0));
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().message(), "incremental frame exceeds size limit");
}

}  // namespace
}  // namespace korvu::protocol
