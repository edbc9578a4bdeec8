/*
 * Frames are built byte by byte and pushed into an incremental buffer, in one piece or in several,
 * and then taken out again as decoded frames. The buffer's capacity counts payload bytes, with
 * room for the 12-byte header on top. Taking a frame has three outcomes: an error, success with no
 * frame yet, or success with a frame, whose bytes then leave the buffer. The second half checks a
 * separate function that accepts or refuses a device stream request by its range, alignment,
 * identity fields and buffer size.
 */
#include "image/frame_buffer.hpp"

#include <gtest/gtest.h>

namespace korvu::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes the header by hand, so the tests do not lean on the encoder that belongs to the code
// under test. Layout, big-endian: version (2 bytes), kind (1), flags (1), request id (4), payload
// length (4), then the payload.
Bytes frame_bytes(std::uint8_t kind, std::uint32_t id, const Bytes& payload, std::uint16_t version = 1,
                  std::uint8_t flags = 0) {
    Bytes out = {static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version), kind, flags,
                 static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                 static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

template <class T>
void expect_error(const Result<T>& r, std::string_view message) {
    ASSERT_FALSE(r.has_value()) << "expected: " << message;
    EXPECT_EQ(r.error().message(), message);
}

TEST(IncrementalFrameBuffer, SizeLimits) {
    auto b = IncrementalFrameBuffer::with_capacity(65536);
    // A whole frame of the largest payload fits; one byte more does not, and is not appended.
    const Bytes full = frame_bytes(135, 7, Bytes(65536, 0x5A));
    ASSERT_TRUE(b.push(full).has_value());
    // 12 header bytes plus 65536 payload bytes.
    EXPECT_EQ(b.buffered(), 65548u);
    // This refusal comes before the bytes are stored, so the complete frame already held can still
    // be taken below.
    expect_error(b.push(Bytes{1}), "incremental frame exceeds size limit");
    EXPECT_EQ(b.buffered(), 65548u);
    EXPECT_EQ(*b.bytes_needed(), 0u);
    auto f = take_incremental_frame(b);
    ASSERT_TRUE(f.has_value() && f->has_value()) << (f ? "" : f.error().message());
    EXPECT_EQ((*f)->kind, protocol::FrameKind::SpeedTestData);
    EXPECT_EQ((*f)->request_id, 7u);
    EXPECT_EQ((*f)->payload.size(), 65536u);
    EXPECT_EQ(b.buffered(), 0u);

    // A header that declares too much is refused as soon as it is complete; the bytes stay.
    auto small = IncrementalFrameBuffer::with_capacity(16);
    // Declares 17 payload bytes against a capacity of 16, then is cut down to the bare header, so
    // the declared length is the sole cause of the error.
    Bytes head = frame_bytes(135, 1, Bytes(17, 0));
    head.resize(12);
    expect_error(small.push(head), "incremental frame payload exceeds size limit");
    EXPECT_EQ(small.buffered(), 12u);
    // The header is still buffered, so each later call meets the same length and fails in the same
    // way; nothing here clears it.
    expect_error(small.bytes_needed(), "incremental frame payload exceeds size limit");
    expect_error(take_incremental_frame(small), "incremental frame payload exceeds size limit");
}

TEST(IncrementalFrameBuffer, PiecesAndBackToBackFrames) {
    auto b = IncrementalFrameBuffer::with_capacity(65536);
    // The first frame has no payload and is 12 bytes long, the second is 12 + 5 = 17, which makes
    // 29 in all.
    Bytes two = frame_bytes(134, 1, {});
    const Bytes second = frame_bytes(135, 1, Bytes(5, 9));
    two.insert(two.end(), second.begin(), second.end());
    // Eleven bytes: no frame yet and one more byte needed.
    ASSERT_TRUE(b.push(std::span(two).first(11)).has_value());
    EXPECT_EQ(*b.bytes_needed(), 1u);
    // The outer result is a success and the inner optional is empty: an incomplete frame is not an
    // error.
    EXPECT_FALSE(take_incremental_frame(b)->has_value());
    // Brings the total to 16 bytes: the whole first frame and 4 bytes of the second header. Taking
    // the first frame must leave those 4 in place.
    ASSERT_TRUE(b.push(std::span(two).subspan(11, 5)).has_value());
    auto first = take_incremental_frame(b);
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->kind, protocol::FrameKind::SpeedTestStart);
    EXPECT_EQ(*b.bytes_needed(), 12u - 4u);  // the second header is not whole yet
    EXPECT_FALSE(take_incremental_frame(b)->has_value());
    ASSERT_TRUE(b.push(std::span(two).subspan(16)).has_value());
    auto next = take_incremental_frame(b);
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ((*next)->payload, Bytes(5, 9));
    EXPECT_EQ(b.buffered(), 0u);
    // With an empty buffer the next goal is a full header.
    EXPECT_EQ(*b.bytes_needed(), 12u);

    // The header fields are judged by the frame decoder once the frame is whole.
    ASSERT_TRUE(b.push(frame_bytes(135, 1, {}, 2)).has_value());
    expect_error(take_incremental_frame(b), "unsupported SSH helper protocol version");
    // The flags error below can appear only if the frame with the bad version was removed when it
    // was refused; otherwise the version error would come up again.
    ASSERT_TRUE(b.push(frame_bytes(135, 1, {}, 1, 1)).has_value());
    expect_error(take_incremental_frame(b), "nonzero reserved frame flags");
}

// Builds a request that passes every identity check, so a row fails just for the value it changes.
// The fingerprint has 64 hex digits and mixes cases on purpose: both cases are accepted.
protocol::StreamDeviceRequest request(std::uint64_t offset, std::uint32_t chunk, std::uint64_t total) {
    protocol::StreamDeviceRequest r;
    r.read.handle_id = 3;
    r.read.source_id = "ata-disk-1";
    r.read.prefix_fingerprint = std::string(32, 'a') + std::string(32, 'F');
    r.read.offset = offset;
    r.read.length = chunk;
    r.total_length = total;
    return r;
}

// A bounded stream is limited both to 64 chunks and to 64 MiB, and the rows break one limit at a
// time: 65 chunks of 512 KiB are only 32.5 MiB, while 65 MiB in 16 MiB chunks is 5 chunks. A
// continuous stream is free of both limits but keeps the others. In "offset overflows", 2^64 - 512
// is sector-aligned, and adding 1 MiB wraps round to 1048064, which would look like a valid end.
TEST(ValidateBoundedStreamRequest, Table) {
    constexpr std::uint64_t MiB = 1048576;
    constexpr std::uint64_t device = 1024 * MiB;
    struct Row {
        const char* name;
        protocol::StreamDeviceRequest request;
        bool bounded_ok, open_ended_ok;
    };
    // Takes the request by value, so a change stays within its own row.
    auto with = [](protocol::StreamDeviceRequest r, auto change) {
        change(r);
        return r;
    };
    const Row rows[] = {
        {"64 chunks of 1 MiB", request(0, MiB, 64 * MiB), true, true},
        {"65 chunks of 512 KiB", request(0, 512 * 1024, 65 * 512 * 1024), false, true},
        {"65 MiB in 16 MiB chunks", request(0, 16 * MiB, 65 * MiB), false, true},
        {"ends at the last byte", request(device - MiB, MiB, MiB), true, true},
        {"one sector further", request(device - MiB + 512, MiB, MiB), false, false},
        {"offset not aligned", request(100, MiB, MiB), false, false},
        {"chunk not aligned", request(0, 1000, 1000), false, false},
        {"chunk above 16 MiB", request(0, 16 * MiB + 512, 16 * MiB + 512), false, false},
        {"empty", request(0, MiB, 0), false, false},
        {"offset overflows", request(UINT64_MAX - 511, MiB, MiB), false, false},
        {"handle 0", with(request(0, MiB, MiB), [](auto& r) { r.read.handle_id = 0; }), false, false},
        {"no source id", with(request(0, MiB, MiB), [](auto& r) { r.read.source_id.clear(); }), false, false},
        {"source id of 513 bytes", with(request(0, MiB, MiB), [](auto& r) { r.read.source_id.assign(513, 'x'); }), false, false},
        {"source id of 512 bytes", with(request(0, MiB, MiB), [](auto& r) { r.read.source_id.assign(512, 'x'); }), true, true},
        {"fingerprint of 63 digits", with(request(0, MiB, MiB), [](auto& r) { r.read.prefix_fingerprint.pop_back(); }), false, false},
        {"fingerprint not hex", with(request(0, MiB, MiB), [](auto& r) { r.read.prefix_fingerprint[0] = 'g'; }), false, false},
        {"remote buffer 63", with(request(0, MiB, MiB), [](auto& r) { r.remote_buffer_mib = 63; }), false, false},
        {"remote buffer 512", with(request(0, MiB, MiB), [](auto& r) { r.remote_buffer_mib = 512; }), true, true},
        {"remote buffer 513", with(request(0, MiB, MiB), [](auto& r) { r.remote_buffer_mib = 513; }), false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (StreamSpan span : {StreamSpan::bounded, StreamSpan::continuous}) {
            auto r = validate_bounded_stream_request(row.request, device, 512, span);
            if (span == StreamSpan::continuous ? row.open_ended_ok : row.bounded_ok) {
                EXPECT_TRUE(r.has_value()) << r.error().message();
            } else {
                expect_error(r, "invalid bounded device stream range or identity");
                EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
            }
        }
    }
    // The sector size must be a power of two.
    EXPECT_FALSE(
        validate_bounded_stream_request(request(0, 3 * 512, 3 * 512), device, 768, StreamSpan::bounded).has_value());
    // A sector size of zero has to give an ordinary error, not a division by zero.
    EXPECT_FALSE(validate_bounded_stream_request(request(0, MiB, MiB), device, 0, StreamSpan::bounded).has_value());
    EXPECT_TRUE(validate_bounded_stream_request(request(0, MiB, MiB), device, 4096, StreamSpan::bounded).has_value());
}

}  // namespace
}  // namespace korvu::image
