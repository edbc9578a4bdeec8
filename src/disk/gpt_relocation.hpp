#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "disk/byte_source.hpp"
#include "disk/captured_metadata_window.hpp"
#include "disk/gpt.hpp"

namespace korvu::disk {

// A validated source GPT re-targeted to a disk of `target_size` bytes.
struct GptRelocationPlan {
    GptLayout layout;
    std::vector<std::uint8_t> relocated_mbr;
    std::vector<std::uint8_t> relocated_primary_header;
    std::vector<std::uint8_t> relocated_backup_header;
    std::uint64_t sector_size = 0;
    std::uint64_t copy_boundary = 0;  // bytes of the source copied unchanged from offset 0
    std::uint64_t target_size = 0;
    std::uint64_t backup_array_lba = 0;
};

// nullopt: the source has no GPT.
Result<std::optional<GptRelocationPlan>> plan_gpt_relocation(ByteSource& source, std::uint64_t target_size,
                                                             std::uint32_t sector_size);
Result<std::optional<GptRelocationPlan>> plan_gpt_relocation_window(CapturedMetadataWindow& window,
                                                                    std::uint64_t image_size,
                                                                    std::uint64_t target_size,
                                                                    std::uint32_t sector_size);
// The plan for the smallest target that holds every partition: the compact image.
Result<std::optional<GptRelocationPlan>> plan_compact_gpt(ByteSource& source, std::uint32_t sector_size);

// After `copy_boundary` bytes of the source were copied onto `destination`: checks that the copied table is
// still the validated one, then writes backup array and header, flushes, writes primary header and MBR, and
// flushes again. Every byte written is added to `*written_bytes` (saturating) when it is given.
Result<void> finish_gpt_relocation(ByteTarget& destination, const GptRelocationPlan& plan,
                                   std::uint64_t* written_bytes = nullptr);

Result<std::vector<std::uint8_t>> read_target_sectors(ByteTarget& destination, std::uint64_t offset,
                                                      std::uint64_t length);
Result<void> write_target_sectors(ByteTarget& destination, std::uint64_t offset, std::span<const std::uint8_t> bytes);

}  // namespace korvu::disk
