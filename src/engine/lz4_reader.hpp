#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "engine/streams.hpp"
#include "image/byte_stream.hpp"
#include "platform/file.hpp"

namespace korvu::engine {

// The decoded bytes of a whole LZ4 image. Each frame's structure is walked on the stored bytes first; only
// then is the frame decoder given exactly that frame, so it never reads past a frame, and legacy frames,
// skippable frames and trailing bytes are refused.
class Lz4FrameReader final : public image::ByteReader {
public:
    ~Lz4FrameReader() override;
    Lz4FrameReader(Lz4FrameReader&&) noexcept;
    Lz4FrameReader& operator=(Lz4FrameReader&&) noexcept;

    Result<std::size_t> read(std::span<std::uint8_t> out) override;

private:
    friend Result<Lz4FrameReader> open_lz4_frame_reader(platform::File&, std::function<bool()>, SharedCounter);
    friend Lz4FrameReader resume_lz4_frame_reader(platform::File&, std::uint64_t, std::uint64_t,
                                                  std::function<bool()>, SharedCounter);
    struct Decoder;
    Lz4FrameReader(platform::File& file, std::uint64_t length, std::function<bool()> cancel, SharedCounter counter);
    Result<void> start_frame();
    bool cancelled() const { return cancel_ && cancel_(); }

    platform::File* file_;
    std::uint64_t length_;
    std::function<bool()> cancel_;
    SharedCounter counter_;
    std::uint64_t position_ = 0;  // start of the next frame when between frames
    bool at_end_ = false;
    std::unique_ptr<Decoder> decoder_;  // set while inside a frame
    std::unique_ptr<Decoder> spare_;    // the decoder of the last frame, kept for the next
};

// The reader starts at offset 0; `counter`, when given, is increased by every stored byte fed to the decoder.
// An empty file fails with "LZ4 stream contains no complete frame".
Result<Lz4FrameReader> open_lz4_frame_reader(platform::File& file, std::function<bool()> cancel,
                                             SharedCounter counter = nullptr);
// The same reader taking over at the frame boundary `offset` of an input of `length` bytes (the length found
// when the image was opened), as if it had decoded every frame before it itself.
Lz4FrameReader resume_lz4_frame_reader(platform::File& file, std::uint64_t offset, std::uint64_t length,
                                       std::function<bool()> cancel, SharedCounter counter);

}  // namespace korvu::engine
