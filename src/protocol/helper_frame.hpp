#pragma once

// The frames that korvu-clone and korvu-ssh-helper exchange on the helper's standard input and output:
// a 12-byte big-endian header (version 1, kind, flags 0, request id, payload length) and the payload.
// One codec serves both programs.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace korvu::protocol {

inline constexpr std::size_t kFrameHeaderBytes = 12;
// 16 MiB + 64 KiB + 52: the largest stream chunk (offset, flag, digest, a whole "KTC1" frame) fits.
inline constexpr std::uint32_t kFramePayloadLimit = 16842804;
inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxHelperPath = 4096;
inline constexpr std::uint32_t kMaxReadLength = 16777216;

enum class FrameKind : std::uint8_t {
    RemoteFileSize = 1,
    RemoteFileRead = 2,
    Inventory = 3,
    OpenDevice = 4,
    ReadDevice = 5,
    Capabilities = 6,
    SpeedTest = 7,
    BoundedStream = 8,
    ContinuousStream = 9,
    RemoteFileSizeReply = 129,
    DataReply = 130,
    InventoryReply = 131,
    DeviceOpenedReply = 132,
    CapabilitiesReply = 133,
    SpeedTestStart = 134,
    SpeedTestData = 135,
    SpeedTestEnd = 136,
    StreamAck = 137,
    StreamChunk = 138,
    StreamEnd = 139,
    Error = 255,
};

// The kind of a code byte, else invalid data "unknown SSH helper frame kind".
Result<FrameKind> frame_kind_from_u8(std::uint8_t code);
inline bool is_request_kind(FrameKind kind) { return static_cast<std::uint8_t>(kind) <= 9; }

struct HelperFrame {
    FrameKind kind = FrameKind::Error;
    std::uint32_t request_id = 0;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const HelperFrame&, const HelperFrame&) = default;
};

// Appends header and payload; a payload above the limit is invalid input "SSH helper frame exceeds
// limit" and leaves `out` unchanged.
Result<void> encode_helper_frame(FrameKind kind, std::uint32_t request_id, std::span<const std::uint8_t> payload,
                                 std::vector<std::uint8_t>& out);
// The header alone, for writers that send the payload from where it already is.
std::array<std::uint8_t, kFrameHeaderBytes> frame_header(FrameKind kind, std::uint32_t request_id,
                                                         std::uint32_t payload_length);

// One whole frame at the start of `bytes` (bytes after it are not examined). Checks in this order:
// short header, version, flags, length limit, kind, short payload.
Result<HelperFrame> decode_helper_frame(std::span<const std::uint8_t> bytes);

// A frame whose payload was read into `payload` apart from its 12-byte header: the checks and messages of
// decode_helper_frame on header + payload, without copying the payload.
Result<HelperFrame> decode_helper_frame_parts(std::span<const std::uint8_t, kFrameHeaderBytes> header,
                                              std::vector<std::uint8_t>&& payload);

// Where frames go: each call writes its bytes completely. The frame writer never flushes by itself.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
    virtual Result<void> flush() = 0;
};

// Header, then payload, each written whole; a payload above the limit is invalid input and nothing is written.
Result<void> write_helper_frame(FrameSink& out, FrameKind kind, std::uint32_t request_id,
                                std::span<const std::uint8_t> payload);
inline Result<void> write_helper_frame(FrameSink& out, const HelperFrame& frame) {
    return write_helper_frame(out, frame.kind, frame.request_id, frame.payload);
}

// The path field: u16 big-endian length 1..4096, then the UTF-8 bytes without NUL.
Result<std::vector<std::uint8_t>> encode_helper_path(std::string_view path);
// The path field that fills exactly `length` bytes of `bytes`.
Result<std::string> decode_path(std::span<const std::uint8_t> bytes, std::size_t length);

// Codec 0 raw, 1 gzip (levels 0..9), 2 zstd (-7..22), 3 lz4; raw and lz4 only level 0.
// Codec above 3: invalid data "unknown transport codec"; level: invalid input "compression level is out of range".
Result<void> check_codec_level(std::uint8_t codec, std::int32_t level);

// Kind 2: path field, u64 offset, u32 length, u8 codec, i32 level, u8 checksum flag.
struct FileReadRequest {
    std::string path;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint8_t codec = 0;
    std::int32_t level = 0;
    bool checksum = false;
    friend bool operator==(const FileReadRequest&, const FileReadRequest&) = default;
};
Result<std::vector<std::uint8_t>> encode_file_read_request(const FileReadRequest& request);
// The helper's checks, in order: size, path length, path, checksum flag, codec and level, data bound.
Result<FileReadRequest> decode_file_read_request(std::span<const std::uint8_t> payload);

// Big-endian u64, the payload of kinds 129 and 139 and the head of kind 138.
void append_u64_be(std::uint64_t value, std::vector<std::uint8_t>& out);
std::uint64_t read_u64_be(std::span<const std::uint8_t> bytes);

// The receive buffer of an incremental reader: it is only ever asked for bytes of the current frame,
// so the source's remaining bytes belong to whoever reads next.
class FrameAccumulator {
public:
    explicit FrameAccumulator(std::uint32_t payload_cap = kFramePayloadLimit);

    // A whole frame when the buffer holds one (removed from the buffer); nullopt when more bytes are needed;
    // an error for an announced payload above the cap, or a bad header once the frame is whole.
    Result<std::optional<HelperFrame>> take();
    // How many bytes to read next: the rest of the header, else the rest of the frame, at most 16,384.
    Result<std::size_t> wanted() const;
    // Appends bytes that were read; growing past cap + 12 or announcing a payload above the cap fails.
    Result<void> append(std::span<const std::uint8_t> bytes);

    bool empty() const { return buffer_.empty(); }
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::optional<std::uint32_t> announced() const;
    Result<void> check_announced() const;

    std::vector<std::uint8_t> buffer_;
    std::uint32_t cap_;
};

inline constexpr std::size_t kReadScratchBytes = 16384;

// A readable byte source with a readiness wait (a pipe, a descriptor, a test double).
class FrameInput {
public:
    virtual ~FrameInput() = default;
    // true when readable (or at end of input), false on time-out; nullopt timeout waits without limit.
    virtual Result<bool> wait_readable(std::optional<std::chrono::milliseconds> timeout) = 0;
    // One read; 0 bytes at end of input.
    virtual Result<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
};

struct EndOfFrames {};
using IncrementalRead = std::variant<HelperFrame, EndOfFrames>;

// Takes frames off an input one at a time. End of input between frames is the normal end; inside a
// frame it is "truncated helper command".
class IncrementalFrameReader {
public:
    explicit IncrementalFrameReader(FrameInput& input, std::uint32_t payload_cap = kFramePayloadLimit);

    // With a stop flag, the wait is cut into 20 ms slices and a raised flag ends it with interrupted
    // "stream preparation stopped".
    Result<IncrementalRead> read(const std::atomic<bool>* stop = nullptr);

private:
    FrameInput& input_;
    FrameAccumulator buffer_;
    bool input_ended_ = false;
    bool partial_ = false;
};

}  // namespace korvu::protocol
