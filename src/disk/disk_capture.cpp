/*
 * Captures a disk into an image set. The partition table decides how much is taken: a GPT is
 * planned in compacted form, an MBR layout ends the capture at its boundary, and a disk with
 * neither is taken to its full capacity. The opened disk then moves into a stream, which
 * capture_source_to_image receives along with the table records and a recheck. The recheck reads
 * the original table sectors again through a pointer to the disk inside that stream, so that a
 * table changed meanwhile fails the capture.
 */
#include <memory>
#include <vector>

#include "disk/disk_engine.hpp"
#include "disk/gpt_relocation.hpp"
#include "disk/partition_mbr.hpp"

namespace korvu::disk {
namespace {

struct TableSectors {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// The device sectors the captured records were derived from: for GPT the MBR, the primary header and the
// entry array (the records themselves are relocated copies), for MBR the MBR and EBR sectors.
std::vector<TableSectors> source_table_sectors(const std::optional<GptRelocationPlan>& gpt,
                                               const std::vector<PartitionTableRecord>& records) {
    std::vector<TableSectors> sectors;
    if (gpt) {
        // The primary header is in sector 1 and the entries start in sector 2, so 512-byte sectors
        // give the offsets 0, 512 and 1024, and 4096-byte sectors give 0, 4096 and 8192.
        const std::uint64_t sector_bytes = gpt->sector_size;
        sectors.push_back({0, gpt->layout.mbr_sector});
        sectors.push_back({sector_bytes, gpt->layout.primary_header});
        sectors.push_back({2 * sector_bytes, gpt->layout.entry_array_sectors});
    } else {
        for (const auto& r : records) sectors.push_back({r.offset, r.bytes});
    }
    return sectors;
}

Result<void> recheck_table(storage::RawDisk& disk, const std::vector<TableSectors>& sectors) {
    RawDiskByteTarget medium(disk);
    std::vector<std::uint8_t> now;
    for (const auto& s : sectors) {
        now.assign(s.bytes.size(), 0);
        TRY_V(medium.read_exact_at(s.offset, now));
        if (now != s.bytes)
            return fail(ErrorKind::invalid_data, "partition table changed while the disk image was captured");
    }
    return {};
}

}  // namespace

Result<void> check_block_size_for_sectors(std::uint64_t block_size, std::span<const std::uint32_t> sector_sizes) {
    for (std::uint32_t s : sector_sizes) {
        // Zero has to fail first, since it would pass the bit test and then be a divisor. A power
        // of two has one bit set, so 4096 & 4095 is 0, while 1536 & 1535 leaves 1024 and is
        // refused. A 6144-byte block fails for 4096-byte sectors with a remainder of 2048.
        bool ok = s != 0 && (s & (s - 1)) == 0 && block_size >= s && block_size % s == 0;
        if (!ok) return fail(ErrorKind::invalid_input, "block size is not compatible with logical sector size");
    }
    return {};
}

Result<DiskCaptureReport> create_disk_image(DiskAccess& access, const storage::WindowsDisk& source,
                                            const fs::path& output, image::ImageFormat format,
                                            std::uint64_t block_size, const engine::OperationControl& control) {
    auto disk = TRY(access.open_raw_disk(source, DiskRole::source));
    TRY_V(disk.revalidate());
    TRY(disk.seek(storage::SeekFrom::start(0)));
    const std::uint32_t sector_size = disk.logical_sector_size();
    const std::uint32_t sizes[] = {sector_size};
    TRY_V(check_block_size_for_sectors(block_size, sizes));
    const std::uint64_t capacity = disk.capacity_bytes();

    DiskCaptureReport report;
    std::optional<PartitionTableArtifact> records;
    std::optional<GptRelocationPlan> gpt;
    std::uint64_t capture_size = capacity;
    std::uint64_t disk_extent = capacity;
    {
        RawDiskByteTarget medium(disk);
        gpt = TRY(plan_compact_gpt(medium, sector_size));
        if (gpt) {
            records = TRY(build_gpt_partition_table_records(*gpt, sector_size));
            report.kind = CopyPlanKind::gpt_partition_boundary;
            // The image is as long as the compacted layout, while the extent is the copy boundary
            // on the source disk, so the two can differ here.
            capture_size = gpt->target_size;
            disk_extent = gpt->copy_boundary;
        } else {
            TRY(disk.seek(storage::SeekFrom::start(0)));
            auto layout = TRY(parse_mbr_layout(medium, capacity, sector_size));
            if (layout) {
                PartitionTableArtifact artifact{std::move(layout->metadata_records), sector_size};
                sort_partition_table_records(artifact.records);
                records = std::move(artifact);
                report.kind = CopyPlanKind::mbr_partition_boundary;
                capture_size = disk_extent = layout->boundary;
            } else {
                report.kind = CopyPlanKind::full_capacity;
                report.fallback = CopyPlanFallback::no_recognized_partition_table;
            }
        }
    }
    report.source_extent = disk_extent;
    TRY(disk.seek(storage::SeekFrom::start(0)));

    // Taken before the disk and the records are moved away below; without a recognized table the
    // list is empty and no recheck is set.
    const auto table_sectors = source_table_sectors(gpt, records ? records->records : std::vector<PartitionTableRecord>{});
    storage::RawDisk* source_disk = nullptr;
    std::unique_ptr<image::ByteReader> stream;
    if (gpt) {
        auto compact = std::make_unique<CompactGptImageSource>(std::move(disk), *gpt);
        // Moving the unique_ptr leaves the stream object where it is, so this pointer holds for as
        // long as the stream lives.
        source_disk = &compact->disk();
        stream = std::move(compact);
    } else {
        auto bounded = std::make_unique<BoundedDiskStream>(std::move(disk), disk_extent);
        source_disk = &bounded->disk();
        stream = std::move(bounded);
    }
    PartitionTableRecheck recheck;
    // The sectors are a local captured by reference, so the recheck must not be called after this
    // function returns.
    if (records) recheck = [source_disk, &table_sectors] { return recheck_table(*source_disk, table_sectors); };

    report.summary = TRY(capture_source_to_image(std::move(stream), capture_size, sector_size, output, format,
                                                 block_size, std::move(records), control, recheck));
    return report;
}

}  // namespace korvu::disk
