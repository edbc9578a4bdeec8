#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace korvu::disk {

// What the partition-table readers need of a medium: an exact read at a byte offset and its size. A local
// disk, the captured head and tail of an image and a remote disk all serve it, so one reader covers all three.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills `out` completely from `offset`: interrupted reads are retried, a read that returns no bytes before
    // the buffer is full is an unexpected end of data. Errors of the medium are returned unchanged.
    virtual Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    virtual Result<std::uint64_t> size() = 0;
};

// A medium that GPT finalisation writes to (a destination disk).
class ByteTarget : public ByteSource {
public:
    // Writes every byte at `offset`: interrupted writes are retried, a write that accepts no bytes fails with
    // the write-zero kind.
    virtual Result<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    // The device's flush with its own error context (a raw disk's), then the plain operating-system flush.
    virtual Result<void> flush_with_context() = 0;
    virtual Result<void> flush() = 0;
};

// Repeats `read_some(offset, buffer)` until `out` is full; the shared loop behind every exact read.
Result<void> read_exact_with(
    const std::function<Result<std::size_t>(std::uint64_t, std::span<std::uint8_t>)>& read_some,
    std::uint64_t offset, std::span<std::uint8_t> out);

// Bytes held in memory: for tests, fuzzing and small captured buffers.
class MemoryByteSource final : public ByteTarget {
public:
    explicit MemoryByteSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    Result<std::uint64_t> size() override { return bytes_.size(); }
    Result<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    Result<void> flush_with_context() override { return {}; }
    Result<void> flush() override { return {}; }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace korvu::disk
