#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "disk/gpt_relocation.hpp"
#include "disk/partition_table_record.hpp"

namespace korvu::disk {

inline constexpr std::size_t max_partition_table_records = 4097;
inline constexpr std::uint64_t max_partition_table_bytes = 67108864;  // 64 MiB
inline constexpr std::size_t max_sfdisk_text_bytes = 134217728;      // 128 MiB

// A source's partition-table sectors, sorted by offset, with the logical sector size.
struct PartitionTableArtifact {
    std::vector<PartitionTableRecord> records;
    std::uint32_t sector_size = 0;
};

// The five records of a compact GPT image, validated for an image of the plan's target size.
Result<PartitionTableArtifact> build_gpt_partition_table_records(const GptRelocationPlan& plan,
                                                                 std::uint32_t sector_size);

// Stable, ascending by offset.
void sort_partition_table_records(std::vector<PartitionTableRecord>& records);

Result<void> validate_partition_table_records(std::uint32_t sector_size, std::uint64_t image_size,
                                              std::span<const PartitionTableRecord> records);

// The sfdisk text of the artifact (GPT when the MBR record has a 0xEE entry, DOS otherwise).
Result<std::string> render_partition_table_artifact(const PartitionTableArtifact& artifact,
                                                    std::uint64_t image_size);
Result<void> render_gpt_artifact(std::uint32_t sector_size, std::uint64_t image_size,
                                 std::span<const PartitionTableRecord> records, std::string& out);
Result<void> render_mbr_artifact(std::uint32_t sector_size, std::uint64_t image_size,
                                 std::span<const PartitionTableRecord> records, std::string& out);

// The 72 name bytes of a GPT entry as escaped sfdisk text.
Result<std::string> decode_gpt_partition_name(std::span<const std::uint8_t> name);
Result<std::string> render_gpt_attributes(std::uint64_t attributes);
// The mixed-endian on-disk GUID as 36 characters of upper-case text.
std::string gpt_guid_text(std::span<const std::uint8_t> guid);

Result<std::uint64_t> partition_extent_end(std::uint64_t start, std::uint64_t size, std::uint64_t image_sectors,
                                           std::string_view label);

}  // namespace korvu::disk
