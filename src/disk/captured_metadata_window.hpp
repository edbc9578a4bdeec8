#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "disk/byte_source.hpp"

namespace korvu::disk {

// A read-only view of an image's decoded bytes of which only the head and the tail were kept. The view
// borrows both ranges; the caller keeps them alive.
class CapturedMetadataWindow final : public ByteSource {
public:
    CapturedMetadataWindow(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                           std::uint64_t image_size)
        : head_(head), tail_(tail), image_size_(image_size) {}

    std::span<const std::uint8_t> head() const { return head_; }
    std::span<const std::uint8_t> tail() const { return tail_; }
    std::uint64_t image_size() const { return image_size_; }
    std::uint64_t position() const { return position_; }
    void set_position(std::uint64_t position) { position_ = position; }

    // Positioned exact read with the window's seek rule; it moves the read position.
    Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    Result<std::uint64_t> size() override { return image_size_; }

private:
    std::span<const std::uint8_t> head_;
    std::span<const std::uint8_t> tail_;
    std::uint64_t image_size_ = 0;
    std::uint64_t position_ = 0;
};

// Copies at most `out.size()` bytes from the position, from the head or from the tail (never both in one
// call), and advances the position; 0 at or beyond the image's end.
Result<std::size_t> read_captured_metadata_window(CapturedMetadataWindow& window, std::span<std::uint8_t> out);

// Positions the window at `offset` (at most the image size) and reads exactly `length` bytes.
Result<std::vector<std::uint8_t>> seek_gpt_metadata(CapturedMetadataWindow& window, std::uint64_t offset,
                                                    std::uint64_t length);

}  // namespace korvu::disk
