#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "disk/byte_source.hpp"
#include "disk/captured_metadata_window.hpp"

namespace korvu::disk {

// A validated primary GPT. The backup header is synthesised from the primary one; the source's own backup
// structures are never read.
struct GptLayout {
    std::vector<std::uint8_t> entry_array;          // entry_count × entry_size bytes
    std::vector<std::uint8_t> entry_array_sectors;  // the array padded to whole sectors, as read from LBA 2
    std::vector<std::uint8_t> mbr_sector;
    std::vector<std::uint8_t> primary_header;
    std::vector<std::uint8_t> backup_header;
    std::uint64_t sector_size = 0;
    std::uint64_t total_sectors = 0;
    std::uint64_t first_usable_lba = 0;
    std::uint64_t last_usable_lba = 0;
    std::uint64_t protective_entry_index = 0;
    std::uint32_t entry_count = 0;
    std::uint32_t entry_size = 0;

    std::uint64_t entry_array_sector_count() const { return entry_array_sectors.size() / sector_size; }
};

struct GptEntryArray {
    std::vector<std::uint8_t> entry_array;
    std::vector<std::uint8_t> entry_array_sectors;
};

// GPT header field offsets.
namespace gpt_header {
inline constexpr std::size_t revision = 8;
inline constexpr std::size_t header_size = 12;
inline constexpr std::size_t header_crc = 16;
inline constexpr std::size_t reserved = 20;
inline constexpr std::size_t current_lba = 24;
inline constexpr std::size_t backup_lba = 32;
inline constexpr std::size_t first_usable = 40;
inline constexpr std::size_t last_usable = 48;
inline constexpr std::size_t disk_guid = 56;
inline constexpr std::size_t entry_lba = 72;
inline constexpr std::size_t entry_count = 80;
inline constexpr std::size_t entry_size = 84;
inline constexpr std::size_t entry_crc = 88;
}  // namespace gpt_header

bool has_gpt_signature(std::span<const std::uint8_t> bytes);

Result<std::uint32_t> check_gpt_sector_size(std::uint32_t sector_size);

// nullopt: no GPT (only when sector 1 does not carry "EFI PART" and the MBR shows no sign of one).
Result<std::optional<GptLayout>> validate_gpt_layout(ByteSource& source, std::uint64_t sector_size,
                                                     std::uint64_t total_sectors);
Result<std::optional<GptLayout>> validate_gpt_layout_window(CapturedMetadataWindow& window,
                                                            std::uint64_t sector_size,
                                                            std::uint64_t total_sectors);

Result<bool> source_has_gpt(ByteSource& source, std::uint64_t source_size, std::uint32_t sector_size);
Result<bool> source_has_gpt_window(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                                   std::uint64_t image_size, std::uint32_t sector_size);

Result<void> parse_gpt_header(std::span<const std::uint8_t> sector);

Result<GptEntryArray> read_gpt_entry_array(ByteSource& source, std::uint64_t sector_size, std::uint64_t lba,
                                           std::uint32_t entry_count, std::uint32_t entry_size);

Result<void> validate_gpt_partition_entries(std::span<const std::uint8_t> entry_array, std::uint32_t entry_count,
                                            std::uint32_t entry_size, std::uint64_t first_usable_lba,
                                            std::uint64_t last_usable_lba);

// The largest ending LBA + 1 of the used entries, 0 without any.
Result<std::uint64_t> gpt_max_extent_end(const GptLayout& layout);

Result<std::vector<std::uint8_t>> read_gpt_metadata_sectors(ByteSource& source, std::uint64_t offset,
                                                            std::uint64_t length);

// Zeroes the header CRC field, computes the CRC-32 over the header's own size and stores it.
void store_gpt_header_crc(std::span<std::uint8_t> header);

}  // namespace korvu::disk
