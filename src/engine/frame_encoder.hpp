#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/buffer.hpp"

#include "core/error.hpp"
#include "image/image_format.hpp"

namespace korvu::engine {

inline constexpr std::uint64_t kChunkBytes = 4194304;

// Encodes one chunk into one self-contained frame of a compressed image format. The codec context is
// single-threaded and reused from chunk to chunk; each frame is byte-for-byte what a fresh encoder
// would produce:
//   gzip: one member, header 1F 8B 08 00 / mtime 0 / XFL 00 / OS FF, deflate level 6;
//   zstandard: one frame of the streaming compressor at level 0 (the library default), nothing else set;
//   lz4: one frame, independent blocks, block and content checksums, no content size, no dictionary id,
//        block maximum 64 KiB / 256 KiB / 4 MiB by chunk length.
class FrameEncoder {
public:
    explicit FrameEncoder(image::ImageFormat format);
    ~FrameEncoder();
    FrameEncoder(FrameEncoder&&) noexcept;
    FrameEncoder& operator=(FrameEncoder&&) noexcept;

    image::ImageFormat format() const { return format_; }
    // Replaces `frame` with the encoded frame of `chunk` (an empty chunk gives an empty frame).
    Result<void> encode(std::span<const std::uint8_t> chunk, ByteBuffer& frame);

    // gzip alone can encode a chunk over itself, so that a chunk in flight costs one buffer instead of two:
    // its frame is made in a buffer of the encoder's own (one per encoder, not one per chunk) and then takes
    // the chunk's place.
    static bool encodes_in_place(image::ImageFormat format) { return format == image::ImageFormat::gzip; }
    // Where the chunk lies in the buffer of the in-place form: the room a frame may take beyond its chunk's
    // length (incompressible data) and still go over the chunk.
    static constexpr std::size_t kInPlaceOffset = 64 * 1024;
    // The buffer capacity that the in-place form needs for a chunk of `length` bytes.
    static std::size_t in_place_capacity(std::size_t length);
    // The buffer an encoder of the in-place form keeps for chunks of `length` bytes.
    static std::size_t in_place_encoder_bytes(std::size_t length);
    // The chunk of `length` bytes lies at buffer[offset, offset + length); the frame, the same bytes encode()
    // gives, replaces it from buffer[0] on, and its length is returned. A frame longer than offset + length
    // comes in a buffer of its own, which then replaces `buffer`.
    Result<std::size_t> encode_in_place(ByteBuffer& buffer, std::size_t length, std::size_t offset = kInPlaceOffset);

private:
    struct Codec;
    image::ImageFormat format_;
    std::unique_ptr<Codec> codec_;
};

}  // namespace korvu::engine
