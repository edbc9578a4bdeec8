#pragma once

// How much of a source a disk operation copies, and why.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "disk/captured_metadata_window.hpp"
#include "disk/gpt_relocation.hpp"
#include "image/byte_stream.hpp"
#include "storage/bounded_disk_reader.hpp"
#include "storage/raw_disk.hpp"

namespace korvu::disk {

enum class CopyPlanKind : std::uint8_t { gpt_partition_boundary = 0, mbr_partition_boundary = 1, full_capacity = 2 };
enum class CopyPlanFallback : std::uint8_t { no_recognized_partition_table = 0, gpt_repair_disabled = 1 };

// The fallback byte of a report's plan when the plan has none, and of a report without a plan.
inline constexpr std::uint8_t fallback_absent_byte = 2;
inline constexpr std::uint8_t no_plan_fallback_byte = 255;

struct DiskCopyPlan {
    std::optional<GptRelocationPlan> gpt;
    std::uint64_t source_extent = 0;
    std::uint64_t minimum_destination_bytes = 0;
    CopyPlanKind kind = CopyPlanKind::full_capacity;
    std::optional<CopyPlanFallback> fallback;
};

std::string_view copy_plan_kind_label(CopyPlanKind kind);
std::string_view copy_plan_fallback_text(std::optional<CopyPlanFallback> fallback);
std::uint8_t copy_plan_fallback_byte(std::optional<CopyPlanFallback> fallback);
// "{kind label}; source extent: {} bytes{fallback text}".
std::string copy_plan_text(CopyPlanKind kind, std::uint64_t source_extent, std::optional<CopyPlanFallback> fallback);
inline std::string copy_plan_text(const DiskCopyPlan& plan) {
    return copy_plan_text(plan.kind, plan.source_extent, plan.fallback);
}

// Disabled, a GPT source is copied whole (`CopyPlanFallback::gpt_repair_disabled`) instead of relocated.
enum class GptRepair { enabled, disabled };
constexpr GptRepair gpt_repair_from(bool repair_gpt) { return repair_gpt ? GptRepair::enabled : GptRepair::disabled; }

// The clone's plan over the source disk.
Result<DiskCopyPlan> plan_disk_copy(storage::RawDisk& source, std::uint64_t source_capacity,
                                    std::uint64_t destination_capacity, std::uint32_t sector_size, GptRepair repair);

// The restore's plan over the image's captured head and tail.
Result<DiskCopyPlan> plan_image_restore(CapturedMetadataWindow& window, std::uint64_t image_size,
                                        std::uint64_t destination_capacity, std::uint32_t sector_size,
                                        GptRepair repair);

// A GPT disk read as a compact image: its bytes up to the copy boundary (with the relocated MBR and primary
// header laid over the start), zeros up to the backup array, then the backup array and the relocated
// backup header. Each read delivers bytes of one region only.
class CompactGptImageSource final : public image::ByteReader {
public:
    CompactGptImageSource(storage::RawDisk disk, const GptRelocationPlan& plan);

    Result<std::size_t> read(std::span<std::uint8_t> out) override;

    storage::RawDisk& disk() { return disk_; }
    std::uint64_t position() const { return position_; }

private:
    storage::RawDisk disk_;
    std::vector<std::uint8_t> overlay_a_;
    std::vector<std::uint8_t> overlay_b_;
    std::vector<std::uint8_t> backup_array_;
    std::vector<std::uint8_t> backup_header_;
    std::uint64_t position_ = 0;
    std::uint64_t boundary_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t backup_start_ = 0;
    std::uint64_t array_cursor_ = 0;
    std::uint64_t header_cursor_ = 0;
};

// The source disk up to a boundary as an image byte stream (a bounded disk reader that owns the disk).
class BoundedDiskStream final : public image::ByteReader {
public:
    BoundedDiskStream(storage::RawDisk disk, std::uint64_t extent) : reader_(std::move(disk), extent) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override { return reader_.read(out); }
    storage::RawDisk& disk() { return reader_.disk(); }

private:
    storage::BoundedDiskReader reader_;
};

}  // namespace korvu::disk
