#pragma once

#include <cstdint>
#include <vector>

namespace korvu::disk {

// One raw range of partition-table bytes (whole sectors) at its byte offset in the disk or image.
struct PartitionTableRecord {
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset = 0;

    friend bool operator==(const PartitionTableRecord&, const PartitionTableRecord&) = default;
};

}  // namespace korvu::disk
