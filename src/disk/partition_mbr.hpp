#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/le_bytes.hpp"
#include "disk/byte_source.hpp"
#include "disk/partition_table_record.hpp"

namespace korvu::disk {

inline constexpr std::uint32_t max_ebr_chain_length = 4096;

// A validated classic MBR table. The records are the MBR sector first, then each EBR sector in chain order.
struct MbrLayout {
    std::vector<PartitionTableRecord> metadata_records;
    std::uint64_t boundary = 0;  // end in bytes of the furthest partition (at least one sector)
};

// Half-open LBA range [start, end).
struct LbaExtent {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

bool is_extended_mbr_type(std::uint8_t type);
// The 0x55 0xAA signature that ends a 512-byte boot sector (an MBR, an EBR or a volume boot sector).
bool has_mbr_boot_signature(std::span<const std::uint8_t> sector);
bool lba_extents_overlap(const LbaExtent& a, const LbaExtent& b);

// One 16-byte partition entry of an MBR or EBR sector; the sector holds at least 512 bytes.
struct MbrEntry {
    std::span<const std::uint8_t> raw;
    std::uint8_t boot() const { return raw[0]; }
    std::uint8_t type() const { return raw[4]; }
    std::uint32_t start() const { return le32(raw, 8); }
    std::uint32_t size() const { return le32(raw, 12); }
};
MbrEntry mbr_entry(std::span<const std::uint8_t> sector, std::size_t index);

// S bytes at LBA × S, bounded by the source size.
Result<std::vector<std::uint8_t>> read_partition_metadata_sectors(ByteSource& source, std::uint64_t lba,
                                                                  std::uint32_t sector_size,
                                                                  std::uint64_t source_size);

// nullopt: no MBR (no signature, a protective 0xEE entry, or no partition at all).
Result<std::optional<MbrLayout>> parse_mbr_layout(ByteSource& source, std::uint64_t source_size,
                                                  std::uint32_t sector_size);

Result<void> walk_extended_partition_chain(ByteSource& source, std::uint64_t source_size,
                                           std::uint32_t sector_size, std::uint64_t total_sectors,
                                           std::uint64_t container_start, std::uint64_t container_end,
                                           std::span<const LbaExtent> primary_extents,
                                           std::vector<PartitionTableRecord>& records);

// The boundary in bytes only; nullopt: no MBR.
Result<std::optional<std::uint64_t>> mbr_partition_boundary(ByteSource& source, std::uint64_t source_size,
                                                            std::uint32_t sector_size);

// Judges only the captured sector 0 of an image (no chain walk); the boundary in bytes, nullopt: no MBR.
Result<std::optional<std::uint64_t>> parse_captured_mbr_layout(std::span<const std::uint8_t> sector0,
                                                               std::uint64_t image_size,
                                                               std::uint32_t sector_size);

// start + count as an end LBA, refused on overflow or beyond `total_sectors`; `label` names the extent.
Result<std::uint64_t> make_mbr_partition_error(std::uint64_t start, std::uint64_t count,
                                               std::uint64_t total_sectors, std::string_view label);

}  // namespace korvu::disk
