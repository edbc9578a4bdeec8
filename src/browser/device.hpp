#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace korvu::browser {

// The decoded image as the browser reads it: one readable, seekable byte stream.
class ImageStream {
public:
    virtual ~ImageStream() = default;
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
    virtual Result<void> seek(std::uint64_t position) = 0;
    // Moves to the end and returns the stream's length.
    virtual Result<std::uint64_t> seek_end() = 0;
};

// The one image stream of a browser; every partition device reads through it, one seek and read at a time.
struct SharedImage {
    std::mutex mutex;
    std::unique_ptr<ImageStream> stream;
};
using SharedImageHolder = std::shared_ptr<SharedImage>;

SharedImageHolder make_shared_image(std::unique_ptr<ImageStream> stream);

// What the filesystem readers read: positioned reads inside one partition.
class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    // Fills `out` from `position` or fails; a read past the end fails with unexpected end of data.
    virtual Result<void> read_exact_at(std::uint64_t position, std::span<std::uint8_t> out) = 0;
    virtual std::uint64_t length() const = 0;
};

inline constexpr std::uint64_t browse_read_budget = 268'435'456;

// One byte range of the shared image with a budget on the bytes it delivers, so that a damaged
// filesystem cannot make a browse read the whole image.
class PartitionDevice final : public BlockDevice {
public:
    static Result<PartitionDevice> open(SharedImageHolder image, std::uint64_t offset, std::uint64_t length);

    Result<void> read_exact_at(std::uint64_t position, std::span<std::uint8_t> out) override;
    std::uint64_t length() const override { return length_; }
    std::uint64_t consumed() const { return consumed_; }

private:
    PartitionDevice(SharedImageHolder image, std::uint64_t offset, std::uint64_t length)
        : image_(std::move(image)), offset_(offset), length_(length) {}
    Result<std::size_t> read_some(std::uint64_t position, std::span<std::uint8_t> out);

    SharedImageHolder image_;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t consumed_ = 0;
};

// An in-memory image, for tests and fuzzing.
class MemoryImageStream final : public ImageStream {
public:
    explicit MemoryImageStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    Result<void> seek(std::uint64_t position) override;
    Result<std::uint64_t> seek_end() override;

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

}  // namespace korvu::browser
