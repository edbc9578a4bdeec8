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

private:
    struct Codec;
    image::ImageFormat format_;
    std::unique_ptr<Codec> codec_;
};

}  // namespace korvu::engine
