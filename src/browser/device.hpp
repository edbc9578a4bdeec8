#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "disk/byte_source.hpp"
#include "disk/partition_reader.hpp"

namespace korvu::browser {

inline constexpr std::uint64_t browse_read_budget = disk::partition_read_budget;

// One partition of the browser's shared image, with the partition reader's bounds and read budget.
// The filesystem readers read a disk::ByteSource: positioned exact reads inside one partition, a read past
// the end failing with unexpected end of data.
class PartitionDevice final : public disk::ByteSource {
public:
    static Result<PartitionDevice> open(std::shared_ptr<disk::SharedImageReader> image, std::uint64_t offset,
                                        std::uint64_t length);

    Result<void> read_exact_at(std::uint64_t position, std::span<std::uint8_t> out) override {
        return reader_.read_at(position, out);
    }
    Result<std::uint64_t> size() override { return reader_.length(); }
    std::uint64_t length() const { return reader_.length(); }
    std::uint64_t consumed() const { return reader_.consumed(); }

private:
    explicit PartitionDevice(disk::PartitionReader reader) : reader_(std::move(reader)) {}
    disk::PartitionReader reader_;
};

// An in-memory image, for tests and fuzzing.
class MemoryImageReader final : public disk::SeekableReader {
public:
    explicit MemoryImageReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    Result<std::uint64_t> seek(disk::StreamSeek to) override;

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

std::shared_ptr<disk::SharedImageReader> share_image(std::unique_ptr<disk::SeekableReader> reader);

}  // namespace korvu::browser
