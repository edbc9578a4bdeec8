#pragma once

// The data payload of kinds 130 and 138: checksum flag, the SHA-256 of the raw bytes when the flag is 1,
// then one "KTC1" transport frame ("KTC1", codec byte, raw length u32 big-endian, body) in the codec
// that was asked for, even when it makes the data larger.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/sha256.hpp"

namespace korvu::protocol {

inline constexpr std::size_t kTransportHeaderBytes = 9;
inline constexpr std::size_t kTransportDecodedLimit = 16777216;
inline constexpr std::size_t kTransportBodyLimit = 16842743;
// At this size a compressed payload's digest runs beside its compression.
inline constexpr std::size_t kParallelHashMinBytes = 1048576;

// A byte buffer that grows without zero-filling and keeps its capacity, so that a pipeline can read, encode
// and write its chunks in place and reuse the buffers.
class ByteBuffer {
public:
    ByteBuffer() = default;
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
    // Bytes past the old size are left unset; growing keeps the first size() bytes.
    void resize(std::size_t n);
    void clear() { size_ = 0; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The payload's bytes before its body: flag, digest when checksummed, the "KTC1" header.
constexpr std::size_t data_payload_head_bytes(bool checksum) { return 1 + (checksum ? 32 : 0) + kTransportHeaderBytes; }

// The frame alone. `codec` must be 0..3 (the payload encoder checks it); levels are clamped as a guard.
Result<std::vector<std::uint8_t>> encode_transport_frame(std::uint8_t codec, std::int32_t level,
                                                         std::span<const std::uint8_t> bytes);

struct HashedFrame {
    Sha256Digest digest{};
    std::vector<std::uint8_t> frame;
};
// The digest on a thread "stream-source-sha256" while this thread encodes; the same result as sequential work.
Result<HashedFrame> hash_payload_in_parallel(std::span<const std::uint8_t> bytes, std::uint8_t codec,
                                             std::int32_t level);

// Checks codec and level, then builds the payload in one buffer of its exact size. A checksummed compressed
// payload of 1 MiB or more is hashed on a second thread when `available_cpus` is at least 2.
Result<std::vector<std::uint8_t>> encode_data_payload(std::span<const std::uint8_t> bytes, std::uint8_t codec,
                                                      std::int32_t level, bool checksum, unsigned available_cpus = 1);

// The same payload bytes, written into `out` from byte `at` on with the body compressed straight into place;
// `out` keeps its first `at` bytes and ends with the payload. Raw bytes that already stand where the body
// goes (at + data_payload_head_bytes) are not copied; `bytes` must not otherwise lie inside `out`.
Result<void> encode_data_payload_into(std::span<const std::uint8_t> bytes, std::uint8_t codec, std::int32_t level,
                                      bool checksum, unsigned available_cpus, ByteBuffer& out, std::size_t at);

// The client's side. The "KTC1" decoder belongs to the image layer above this one, so the caller hands it in.
struct DecodedTransportPayload {
    std::uint8_t codec = 0;
    std::vector<std::uint8_t> bytes;
};
using TransportFrameDecoder = std::function<Result<DecodedTransportPayload>(std::span<const std::uint8_t>)>;

struct ReusableFrameFacts {
    Sha256Digest body_sha256{};
    std::uint8_t codec = 0;
    std::int32_t level = 0;
    friend bool operator==(const ReusableFrameFacts&, const ReusableFrameFacts&) = default;
};

inline constexpr std::size_t kReusableBlockBytes = 4194304;

struct VerifiedDataBlock {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::uint64_t offset = 0;
    std::uint8_t codec = 0;
    std::int32_t level = 0;
    std::vector<std::uint8_t> encoded_body;  // the frame's body, without its 9-byte header; empty for raw
    std::optional<ReusableFrameFacts> reusable;  // only for a whole 4 MiB block of a compressing codec
    // The SHA-256 of `bytes`, computed where the helper's checksum was checked against it; absent without one.
    std::optional<Sha256Digest> decoded_sha256;
};

struct DataExpectation {
    std::uint8_t codec = 0;
    bool checksum = false;
    std::size_t max_length = 0;
    std::uint64_t offset = 0;
    std::int32_t level = 0;
};

// Envelope, frame, codec, length 1..max_length and digest, in that order; all or nothing.
Result<VerifiedDataBlock> verify_data_response(std::span<const std::uint8_t> payload, const DataExpectation& expect,
                                               const TransportFrameDecoder& decode);

}  // namespace korvu::protocol
