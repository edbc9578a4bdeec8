#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "disk/byte_source.hpp"
#include "storage/raw_disk.hpp"

namespace korvu::disk {

// A borrowed RawDisk as the partition-table readers and GPT finalisation see it. Reads and writes seek first,
// so the disk's position after a call is wherever the call ended; callers that stream afterwards seek again.
class RawDiskSource final : public ByteTarget {
public:
    explicit RawDiskSource(storage::RawDisk& disk) : disk_(disk) {}

    Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    // Seeks to the end and back to where the disk was.
    Result<std::uint64_t> size() override;
    Result<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    Result<void> flush_with_context() override { return disk_.flush_with_context(); }
    Result<void> flush() override { return disk_.flush(); }

private:
    storage::RawDisk& disk_;
};

}  // namespace korvu::disk
