#include "disk/copy_plan.hpp"

#include <algorithm>
#include <cstring>

#include "disk/device_copy.hpp"
#include "disk/gpt.hpp"
#include "disk/partition_mbr.hpp"

namespace korvu::disk {
namespace {

DiskCopyPlan boundary_plan(CopyPlanKind kind, std::uint64_t extent) {
    DiskCopyPlan plan;
    plan.kind = kind;
    plan.source_extent = extent;
    plan.minimum_destination_bytes = extent;
    return plan;
}

DiskCopyPlan full_plan(std::uint64_t extent, CopyPlanFallback fallback) {
    DiskCopyPlan plan = boundary_plan(CopyPlanKind::full_capacity, extent);
    plan.fallback = fallback;
    return plan;
}

DiskCopyPlan gpt_plan(GptRelocationPlan relocation) {
    DiskCopyPlan plan = boundary_plan(CopyPlanKind::gpt_partition_boundary, relocation.copy_boundary);
    plan.gpt = std::move(relocation);
    return plan;
}

// Copies the part of `overlay`, which covers [start, start + size), that falls in [position, position + n).
void lay_over(std::span<std::uint8_t> window, std::uint64_t position, std::span<const std::uint8_t> overlay,
              std::uint64_t start) {
    const std::uint64_t end = start + overlay.size();
    const std::uint64_t lo = std::max(position, start);
    const std::uint64_t hi = std::min<std::uint64_t>(position + window.size(), end);
    if (lo >= hi) return;
    std::memcpy(window.data() + (lo - position), overlay.data() + (lo - start), static_cast<std::size_t>(hi - lo));
}

}  // namespace

std::string_view copy_plan_kind_label(CopyPlanKind kind) {
    switch (kind) {
        case CopyPlanKind::gpt_partition_boundary: return "GPT partition-boundary copy";
        case CopyPlanKind::mbr_partition_boundary: return "MBR partition-boundary copy";
        case CopyPlanKind::full_capacity: break;
    }
    return "Full-capacity copy";
}

std::string_view copy_plan_fallback_text(std::optional<CopyPlanFallback> fallback) {
    if (!fallback) return "";
    switch (*fallback) {
        case CopyPlanFallback::no_recognized_partition_table: return "; fallback: no recognized partition table";
        case CopyPlanFallback::gpt_repair_disabled: break;
    }
    return "; fallback: GPT repair disabled";
}

std::uint8_t copy_plan_fallback_byte(std::optional<CopyPlanFallback> fallback) {
    return fallback ? static_cast<std::uint8_t>(*fallback) : fallback_absent_byte;
}

std::string copy_plan_text(CopyPlanKind kind, std::uint64_t source_extent, std::optional<CopyPlanFallback> fallback) {
    return fmt::format("{}; source extent: {} bytes{}", copy_plan_kind_label(kind), source_extent,
                       copy_plan_fallback_text(fallback));
}

Result<DiskCopyPlan> plan_disk_copy(storage::RawDisk& source, std::uint64_t source_capacity,
                                    std::uint64_t destination_capacity, std::uint32_t sector_size, GptRepair repair) {
    RawDiskByteTarget medium(source);
    if (repair == GptRepair::enabled) {
        auto relocation = TRY(plan_gpt_relocation(medium, destination_capacity, sector_size));
        if (relocation) return gpt_plan(std::move(*relocation));
    } else {
        if (TRY(source_has_gpt(medium, source_capacity, sector_size))) {
            TRY(source.seek(storage::SeekFrom::start(0)));
            return full_plan(source_capacity, CopyPlanFallback::gpt_repair_disabled);
        }
    }
    TRY(source.seek(storage::SeekFrom::start(0)));
    auto boundary = TRY(mbr_partition_boundary(medium, source_capacity, sector_size));
    if (boundary) return boundary_plan(CopyPlanKind::mbr_partition_boundary, *boundary);
    return full_plan(source_capacity, CopyPlanFallback::no_recognized_partition_table);
}

Result<DiskCopyPlan> plan_image_restore(CapturedMetadataWindow& window, std::uint64_t image_size,
                                        std::uint64_t destination_capacity, std::uint32_t sector_size,
                                        GptRepair repair) {
    if (repair == GptRepair::enabled) {
        auto relocation = TRY(plan_gpt_relocation_window(window, image_size, destination_capacity, sector_size));
        if (relocation) return gpt_plan(std::move(*relocation));
    } else if (TRY(source_has_gpt_window(window.head(), window.tail(), image_size, sector_size))) {
        return full_plan(image_size, CopyPlanFallback::gpt_repair_disabled);
    }
    auto boundary = TRY(parse_captured_mbr_layout(window.head(), image_size, sector_size));
    if (boundary) return boundary_plan(CopyPlanKind::mbr_partition_boundary, *boundary);
    return full_plan(image_size, CopyPlanFallback::no_recognized_partition_table);
}

CompactGptImageSource::CompactGptImageSource(storage::RawDisk disk, const GptRelocationPlan& plan)
    : disk_(std::move(disk)),
      overlay_a_(plan.relocated_mbr),
      overlay_b_(plan.relocated_primary_header),
      backup_array_(plan.layout.entry_array_sectors),
      backup_header_(plan.relocated_backup_header),
      boundary_(plan.copy_boundary),
      end_(plan.target_size),
      backup_start_(plan.backup_array_lba * plan.sector_size) {}

Result<std::size_t> CompactGptImageSource::read(std::span<std::uint8_t> out) {
    if (out.empty() || position_ >= end_) return std::size_t{0};
    if (position_ < boundary_) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), boundary_ - position_));
        auto n = TRY(disk_.read(out.first(want)));
        if (n == 0) return fail(ErrorKind::unexpected_eof, "source ended before partition boundary");
        auto window = out.first(n);
        lay_over(window, position_, overlay_a_, 0);
        lay_over(window, position_, overlay_b_, overlay_a_.size());
        position_ += n;
        return n;
    }
    if (position_ < backup_start_) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), backup_start_ - position_));
        std::memset(out.data(), 0, n);
        position_ += n;
        return n;
    }
    auto from = [&](const std::vector<std::uint8_t>& bytes, std::uint64_t& cursor) -> std::size_t {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes.size() - cursor));
        std::memcpy(out.data(), bytes.data() + cursor, n);
        cursor += n;
        position_ += n;
        return n;
    };
    if (array_cursor_ < backup_array_.size()) return from(backup_array_, array_cursor_);
    return from(backup_header_, header_cursor_);
}

}  // namespace korvu::disk
