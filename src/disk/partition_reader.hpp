#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "core/error.hpp"
#include "core/seek.hpp"
#include "image/byte_stream.hpp"

namespace korvu::disk {

using korvu::SeekOrigin;
// The seek of the partition readers is the system's one seek target.
using StreamSeek = korvu::SeekFrom;

// A readable, seekable byte stream (an image's decoded bytes): the image layer's own, so that an
// ImageRandomReader serves the partition readers as it is.
using SeekableReader = image::SeekableByteReader;

// One image reader shared by several partition readers. Every access holds the lock for one seek and one read;
// an exception escaping while it is held poisons the reader for good, since its position and cache may then be
// half updated.
class SharedImageReader {
public:
    explicit SharedImageReader(std::unique_ptr<SeekableReader> reader) : reader_(std::move(reader)) {}

    template <typename F>
    auto with_reader(F&& f) -> decltype(f(std::declval<SeekableReader&>())) {
        std::lock_guard lock(mutex_);
        if (poisoned_) return fail(ErrorKind::invalid_data, "image reader lock poisoned");
        try {
            return f(*reader_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    bool poisoned() {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    std::unique_ptr<SeekableReader> reader_;
};

inline constexpr std::uint64_t partition_read_budget = 268435456;  // 256 MiB

// One partition of an image as a read-only stream from 0 to its length, with a bound on the bytes a
// filesystem reader may pull through it.
class PartitionReader {
public:
    static Result<PartitionReader> create(std::shared_ptr<SharedImageReader> reader, std::uint64_t offset,
                                          std::uint64_t length);

    // Bytes read, 0 at the partition's end; may return fewer than asked.
    Result<std::size_t> read(std::span<std::uint8_t> out);
    Result<std::uint64_t> seek(StreamSeek to);
    Result<std::uint64_t> stream_position() const;
    // Positions at `position` and fills `out` completely.
    Result<void> read_at(std::uint64_t position, std::span<std::uint8_t> out);

    Result<std::size_t> write(std::span<const std::uint8_t> bytes);
    Result<void> write_all(std::span<const std::uint8_t> bytes);
    Result<void> flush() { return {}; }

    std::uint64_t offset() const { return offset_; }
    std::uint64_t length() const { return length_; }
    std::uint64_t consumed() const { return consumed_; }

private:
    PartitionReader(std::shared_ptr<SharedImageReader> reader, std::uint64_t offset, std::uint64_t length)
        : reader_(std::move(reader)), offset_(offset), length_(length) {}

    std::shared_ptr<SharedImageReader> reader_;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t cursor_ = 0;
    std::uint64_t consumed_ = 0;
    std::uint64_t budget_ = partition_read_budget;
};

}  // namespace korvu::disk
