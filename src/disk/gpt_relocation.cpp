/*
 * Moves a validated GPT onto a disk of another size. Planning builds the patched headers and
 * protective MBR in memory, with plan_for_size checking that the target has room. The caller then
 * copies copy_boundary bytes of the source and passes the same plan to finish_gpt_relocation,
 * which does the writing. Partitions keep their LBAs and the entry array is reused unchanged, so
 * only positions and limits in the metadata differ.
 */
#include "disk/gpt_relocation.hpp"

#include <algorithm>
#include <limits>

#include "core/le_bytes.hpp"

namespace korvu::disk {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

Unexpected invalid(const char* message) { return fail(ErrorKind::invalid_data, message); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > u64_max - b ? u64_max : a + b; }

// B = max(U + 1, M, A + 2) in sectors.
std::uint64_t copy_boundary_sectors(std::uint64_t first_usable, std::uint64_t max_end, std::uint64_t array_sectors) {
    // U + 1 leaves at least one usable sector below the backup array, and A + 2 covers the MBR,
    // primary header and entry array. U = 34, M = 0 and A = 32 give max(35, 0, 34) = 35.
    return std::max({saturating_add(first_usable, 1), max_end, saturating_add(array_sectors, 2)});
}

Result<std::optional<GptRelocationPlan>> plan_for_size(ByteSource& source, std::uint64_t source_size,
                                                       std::uint64_t target_size, std::uint32_t sector_size) {
    TRY_V(check_gpt_sector_size(sector_size));
    const std::uint64_t sector_bytes = sector_size;
    if (source_size == 0 || source_size % sector_bytes != 0 || target_size == 0 || target_size % sector_bytes != 0)
        return invalid("source and target sizes must be nonzero logical-sector multiples");
    auto found = TRY(validate_gpt_layout(source, sector_bytes, source_size / sector_bytes));
    if (!found) return std::nullopt;
    GptLayout& layout = *found;

    const std::uint64_t array_sectors = layout.entry_array_sector_count();
    const std::uint64_t first_usable = layout.first_usable_lba;
    const std::uint64_t max_end = TRY(gpt_max_extent_end(layout));
    const std::uint64_t target_sectors = target_size / sector_bytes;
    if (target_sectors < array_sectors + 2) return invalid("target too small for backup GPT metadata");
    // Counting back from the end come the backup header, the A array sectors and then the last
    // usable sector: for 68 sectors with A = 32 that is LBA 67, 35 to 66, and 34.
    const std::uint64_t last_usable = target_sectors - array_sectors - 2;
    const std::uint64_t boundary_sectors = copy_boundary_sectors(first_usable, max_end, array_sectors);
    // max_end is exclusive, so its last sector is max_end - 1, and zero must skip that
    // subtraction. The third test keeps the sum in the fourth from wrapping; the fourth places the
    // backup array at or above B, clear of the copied sectors.
    const bool fits = (max_end == 0 || last_usable >= max_end - 1) && last_usable >= first_usable &&
                      boundary_sectors <= u64_max - array_sectors - 1 &&
                      target_sectors >= boundary_sectors + array_sectors + 1;
    if (!fits) return invalid("target cannot fit the source partitions and GPT metadata");

    GptRelocationPlan plan;
    // Each header starts as a copy of its source counterpart, so unpatched fields such as the
    // entry array checksum carry over. The header CRC must be stored last because it covers the
    // patched fields.
    plan.relocated_primary_header = layout.primary_header;
    put_le64(plan.relocated_primary_header, gpt_header::backup_lba, target_sectors - 1);
    put_le64(plan.relocated_primary_header, gpt_header::last_usable, last_usable);
    store_gpt_header_crc(plan.relocated_primary_header);

    plan.relocated_backup_header = layout.backup_header;
    put_le64(plan.relocated_backup_header, gpt_header::current_lba, target_sectors - 1);
    put_le64(plan.relocated_backup_header, gpt_header::backup_lba, 1);
    put_le64(plan.relocated_backup_header, gpt_header::last_usable, last_usable);
    put_le64(plan.relocated_backup_header, gpt_header::entry_lba, target_sectors - 1 - array_sectors);
    store_gpt_header_crc(plan.relocated_backup_header);

    plan.relocated_mbr = layout.mbr_sector;
    // Entry 0 is patched at byte 446 + 12 = 458, its sector count. The count leaves out the MBR
    // sector itself and is capped because the field has only 32 bits.
    put_le32(plan.relocated_mbr, 446 + 16 * layout.protective_entry_index + 12,
             static_cast<std::uint32_t>(std::min<std::uint64_t>(target_sectors - 1, 0xFFFFFFFF)));

    plan.sector_size = sector_bytes;
    plan.copy_boundary = boundary_sectors * sector_bytes;  // B < target_sectors, so this cannot overflow
    plan.target_size = target_size;
    plan.backup_array_lba = target_sectors - 1 - array_sectors;
    plan.layout = std::move(layout);
    return plan;
}

}  // namespace

Result<std::optional<GptRelocationPlan>> plan_gpt_relocation(ByteSource& source, std::uint64_t target_size,
                                                             std::uint32_t sector_size) {
    TRY_V(check_gpt_sector_size(sector_size));
    const std::uint64_t source_size = TRY(source.size());
    return plan_for_size(source, source_size, target_size, sector_size);
}

Result<std::optional<GptRelocationPlan>> plan_gpt_relocation_window(CapturedMetadataWindow& window,
                                                                    std::uint64_t image_size,
                                                                    std::uint64_t target_size,
                                                                    std::uint32_t sector_size) {
    return plan_for_size(window, image_size, target_size, sector_size);
}

Result<std::optional<GptRelocationPlan>> plan_compact_gpt(ByteSource& source, std::uint32_t sector_size) {
    TRY_V(check_gpt_sector_size(sector_size));
    const std::uint64_t sector_bytes = sector_size;
    const std::uint64_t source_size = TRY(source.size());
    if (source_size == 0 || source_size % sector_bytes != 0)
        return invalid("source and target sizes must be nonzero logical-sector multiples");
    auto layout = TRY(validate_gpt_layout(source, sector_bytes, source_size / sector_bytes));
    if (!layout) return std::nullopt;
    const std::uint64_t array_sectors = layout->entry_array_sector_count();
    const std::uint64_t max_end = TRY(gpt_max_extent_end(*layout));
    const std::uint64_t boundary_sectors = copy_boundary_sectors(layout->first_usable_lba, max_end, array_sectors);
    // The order matters: once the second test has passed, the sum in the third cannot wrap, and
    // its division bounds the byte size passed on below.
    if (boundary_sectors == u64_max || boundary_sectors > u64_max - array_sectors - 1 ||
        array_sectors + boundary_sectors + 1 > u64_max / sector_bytes)
        return invalid("compact GPT size overflow");
    const std::uint64_t compact_sectors = array_sectors + boundary_sectors + 1;
    // B + A + 1 sectors meets the fit test with equality: B = 35 and A = 32 give 68 sectors, with
    // the backup array starting at LBA 35. Planning validates the source a second time.
    return plan_gpt_relocation(source, compact_sectors * sector_bytes, sector_size);
}

Result<std::vector<std::uint8_t>> read_target_sectors(ByteTarget& destination, std::uint64_t offset,
                                                      std::uint64_t length) {
    return read_gpt_metadata_sectors(destination, offset, length);
}

Result<void> write_target_sectors(ByteTarget& destination, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    return destination.write_all_at(offset, bytes);
}

Result<void> finish_gpt_relocation(ByteTarget& destination, const GptRelocationPlan& plan,
                                   std::uint64_t* written_bytes) {
    const GptLayout& layout = plan.layout;
    const std::uint64_t sector_bytes = plan.sector_size;
    const std::uint64_t size = TRY(destination.size());
    if (size != plan.target_size) return invalid("target capacity changed after planning");

    // These sectors lie inside the copied prefix because B is at least A + 2. Once a changed
    // primary header or MBR has been written, a repeated call is refused here until the prefix is
    // copied again.
    auto mbr = TRY(read_target_sectors(destination, 0, sector_bytes));
    auto header = TRY(read_target_sectors(destination, sector_bytes, sector_bytes));
    auto array = TRY(read_target_sectors(destination, 2 * sector_bytes, layout.entry_array_sectors.size()));
    if (mbr != layout.mbr_sector || header != layout.primary_header || array != layout.entry_array_sectors)
        return invalid("copied GPT prefix no longer matches validated source");

    auto write = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Result<void> {
        TRY_V(write_target_sectors(destination, offset, bytes));
        if (written_bytes) *written_bytes = saturating_add(*written_bytes, bytes.size());
        return {};
    };
    auto flush = [&]() -> Result<void> {
        TRY_V(destination.flush_with_context());
        return destination.flush();
    };
    // The backup is flushed before sectors 1 and 0 change, so a failure up to then leaves the
    // copied primary header and MBR as they were. The primary array needs no write, having just
    // been compared with the validated one.
    TRY_V(write(plan.backup_array_lba * sector_bytes, layout.entry_array_sectors));
    TRY_V(write((size / sector_bytes - 1) * sector_bytes, plan.relocated_backup_header));
    TRY_V(flush());
    TRY_V(write(sector_bytes, plan.relocated_primary_header));
    TRY_V(write(0, plan.relocated_mbr));
    TRY_V(flush());
    return {};
}

}  // namespace korvu::disk
