#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct libdeflate_compressor;

#include "core/error.hpp"
#include "image/transport_frame.hpp"

namespace korvu::image {

// In-memory decoders for one stored frame or one transport payload. Each stops once `cap` bytes are out,
// so callers pass the expected length plus one and compare: a corrupt frame cannot inflate memory.

// The input must be used to its end: bytes after the last member or frame are invalid data
// "{gzip|Zstandard|LZ4} stream has trailing data" (a standard decoder would skip or misread them).

// How many gzip members or Zstandard frames the input may hold: a stored frame is exactly one, a transport
// payload any number one after another.
enum class StreamMembers { one, many };

Result<std::vector<std::uint8_t>> gzip_decode(std::span<const std::uint8_t> in, std::size_t cap,
                                              StreamMembers members);
// The window is limited to 2^window_log_max bytes. Skippable frames are refused as trailing data.
Result<std::vector<std::uint8_t>> zstd_decode(std::span<const std::uint8_t> in, std::size_t cap, int window_log_max,
                                              StreamMembers frames);
// Exactly one LZ4 frame; a frame that needs a dictionary is refused.
Result<std::vector<std::uint8_t>> lz4_frame_decode(std::span<const std::uint8_t> in, std::size_t cap);

// Whether `in` is exactly one complete Zstandard frame whose window is at most 2^window_log_max bytes;
// nothing is decompressed.
bool is_single_zstd_frame(std::span<const std::uint8_t> in, int window_log_max);

// One gzip member of a whole chunk: header 1F 8B 08 00 / mtime 0 / XFL 00 / OS FF, the chunk deflated at
// level 6, its CRC-32 and length. The compressor is single-threaded and kept from chunk to chunk (it is a few
// hundred KiB, set up once per encoding thread).
class GzipMemberEncoder {
public:
    static constexpr std::uint8_t header[10] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};
    static constexpr std::size_t trailer_bytes = 8;

    GzipMemberEncoder() = default;
    ~GzipMemberEncoder();
    GzipMemberEncoder(GzipMemberEncoder&& o) noexcept;
    GzipMemberEncoder& operator=(GzipMemberEncoder&& o) noexcept;
    GzipMemberEncoder(const GzipMemberEncoder&) = delete;
    GzipMemberEncoder& operator=(const GzipMemberEncoder&) = delete;

    // The longest member a chunk of `length` bytes can give.
    static std::size_t bound(std::size_t length);
    // Writes the member of `chunk` to the start of `out`, which holds at least bound(chunk.size()) bytes and
    // does not overlap the chunk; returns the member's length.
    Result<std::size_t> encode(std::span<const std::uint8_t> chunk, std::span<std::uint8_t> out);

private:
    libdeflate_compressor* compressor_ = nullptr;
};

// One frame of a chunk, byte for byte what the chunked capture writes:
//   gzip: one member, header 1F 8B 08 00 / mtime 0 / XFL 00 / OS FF, deflate level 6;
//   zstd: one frame of the streaming compressor at level 0 (the library default), nothing else set;
//   lz4: one frame, independent blocks, block and content checksums, no content size, no dictionary id,
//        block maximum 64 KiB / 256 KiB / 4 MiB by chunk length.
Result<std::vector<std::uint8_t>> encode_chunk_frame(TransportCodec codec, std::span<const std::uint8_t> chunk);

}  // namespace korvu::image
