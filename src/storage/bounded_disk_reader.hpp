#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "storage/raw_disk.hpp"

namespace korvu::storage {

// A source disk as a readable stream of a known length from its current position. A disk that stops
// delivering before that length is an error, never a shorter stream. There is no read-to-end: its
// probing reads are not whole sectors, so on a disk it could only fail.
class BoundedDiskReader {
public:
    BoundedDiskReader(RawDisk disk, std::uint64_t remaining) : disk_(std::move(disk)), remaining_(remaining) {}

    // Bytes delivered; 0 only at the end. The caller keeps the position and the buffer whole sectors.
    Result<std::size_t> read(std::span<std::uint8_t> buffer);
    // Fills the whole buffer.
    Result<void> read_exact(std::span<std::uint8_t> buffer);
    // Reads into buffer[filled..] and advances `filled` by the count.
    Result<std::size_t> read_buf(std::span<std::uint8_t> buffer, std::size_t& filled);
    // Fills buffer[filled..] completely; `filled` tracks what arrived, also on failure.
    Result<void> read_buf_exact(std::span<std::uint8_t> buffer, std::size_t& filled);

    std::uint64_t remaining() const { return remaining_; }
    RawDisk& disk() { return disk_; }

private:
    RawDisk disk_;
    std::uint64_t remaining_;
};

}  // namespace korvu::storage
