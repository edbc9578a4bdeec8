/*
 * Validates a classic MBR partition table and computes how far into the disk its partitions reach.
 * parse_mbr_layout reads sector 0, collects the primary extents and at most one extended
 * container, then follows the container's EBR chain, gathering the metadata sectors on the way.
 * parse_captured_mbr_layout applies the same primary scan to bytes already in memory and does not
 * read the chain. Malformed tables are errors, while a missing signature, a protective entry or an
 * empty table gives nullopt. Extents are half-open and counted in sectors until boundary_bytes
 * converts the result.
 */
#include "disk/partition_mbr.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace korvu::disk {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Whether the entry is in use; a half-filled entry is refused either way.
Result<bool> judge_entry(const MbrEntry& e) {
    // Type 0 counts as unused only if the other 15 bytes are zero too, so leftover start or size
    // values are an error rather than being skipped.
    if (e.type() == 0) {
        if (!all_zero(e.raw)) return fail(ErrorKind::invalid_data, "malformed empty MBR entry");
        return false;
    }
    // The mask lets through just 0x00 and 0x80 as boot flags; 0x81 leaves 1 and is refused.
    if ((e.boot() & 0x7F) != 0 || e.start() == 0 || e.size() == 0)
        return fail(ErrorKind::invalid_data, "malformed nonempty MBR entry");
    return true;
}

bool overlaps_any(const LbaExtent& x, std::span<const LbaExtent> list) {
    return std::any_of(list.begin(), list.end(), [&](const LbaExtent& o) { return lba_extents_overlap(x, o); });
}

bool valid_geometry(std::uint64_t size, std::uint32_t sector_size) {
    return (sector_size == 512 || sector_size == 4096) && size != 0 && size % sector_size == 0;
}

struct PrimaryScan {
    std::vector<LbaExtent> primaries;
    std::optional<LbaExtent> container;
    // Starts at 1 so that sector 0 itself is within the boundary.
    std::uint64_t boundary = 1;  // sectors
    bool protective = false;
};

// When a 0xEE entry is recognised: the captured form takes it before checking its extent against the disk.
enum class ProtectiveEntry { after_extent, before_extent };

// The four primary entries.
Result<PrimaryScan> scan_primary_entries(std::span<const std::uint8_t> sector0, std::uint64_t total_sectors,
                                         ProtectiveEntry protective) {
    PrimaryScan scan;
    for (int i = 0; i < 4; ++i) {
        MbrEntry e = mbr_entry(sector0, i);
        if (!TRY(judge_entry(e))) continue;
        // Returning here leaves the extent and the later entries unchecked. On a 1000-sector image
        // an 0xEE entry with start 1 and size 0xFFFFFFFF is protective in this mode, but in the
        // other mode the extent check below refuses it first.
        if (protective == ProtectiveEntry::before_extent && e.type() == 0xEE) {
            scan.protective = true;
            return scan;
        }
        std::uint64_t end = TRY(make_mbr_partition_error(e.start(), e.size(), total_sectors, "primary partition"));
        LbaExtent extent{e.start(), end};
        if (is_extended_mbr_type(e.type())) {
            // The container is kept out of the primaries and the boundary here. It may come before
            // or after them in the table, so callers test its overlap and add its end once the
            // scan is complete.
            if (scan.container)
                return fail(ErrorKind::invalid_data, "multiple extended MBR containers are unsupported");
            scan.container = extent;
        } else if (e.type() == 0xEE) {
            scan.protective = true;
            return scan;
        } else {
            // Comparing with the earlier primaries is enough, since each later one is compared
            // with this one in its turn.
            if (overlaps_any(extent, scan.primaries)) return fail(ErrorKind::invalid_data, "primary partitions overlap");
            scan.primaries.push_back(extent);
            scan.boundary = std::max(scan.boundary, end);
        }
    }
    return scan;
}

Result<std::uint64_t> boundary_bytes(std::uint64_t boundary_sectors, std::uint32_t sector_size) {
    // Dividing first shows that the product below fits in 64 bits.
    if (boundary_sectors > u64_max / sector_size) return fail(ErrorKind::invalid_data, "MBR byte boundary overflow");
    return boundary_sectors * sector_size;
}

}  // namespace

bool is_extended_mbr_type(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool has_mbr_boot_signature(std::span<const std::uint8_t> sector) {
    // The signature stays at bytes 510 and 511 for 4096-byte sectors as well; it does not move to
    // the sector's end.
    return sector.size() >= 512 && sector[510] == 0x55 && sector[511] == 0xAA;
}

// Adjacent extents do not overlap: for [10, 20) and [20, 30) the second test is 20 < 20, which is
// false.
bool lba_extents_overlap(const LbaExtent& a, const LbaExtent& b) { return a.start < b.end && b.start < a.end; }

// The index must be 0 to 3; entry 3 covers bytes 494 to 509, right before the signature. The
// result is a view, so the sector's bytes must outlive it.
MbrEntry mbr_entry(std::span<const std::uint8_t> sector, std::size_t index) {
    return MbrEntry{sector.subspan(446 + 16 * index, 16)};
}

// Despite its name this returns the exclusive end LBA on success. With 1000 sectors in total,
// start 900 and count 100 give 1000 and pass, while count 101 is refused.
Result<std::uint64_t> make_mbr_partition_error(std::uint64_t start, std::uint64_t count,
                                               std::uint64_t total_sectors, std::string_view label) {
    if (start > u64_max - count) return failf(ErrorKind::invalid_data, "{} extent overflow", label);
    std::uint64_t end = start + count;
    if (end > total_sectors) return failf(ErrorKind::invalid_data, "{} extends beyond source", label);
    return end;
}

Result<std::vector<std::uint8_t>> read_partition_metadata_sectors(ByteSource& source, std::uint64_t lba,
                                                                  std::uint32_t sector_size,
                                                                  std::uint64_t source_size) {
    // The two overflow checks come first because a wrapped offset could pass the comparison with
    // the source size. A zero sector size skips the division.
    if (sector_size != 0 && lba > u64_max / sector_size)
        return fail(ErrorKind::invalid_data, "sector offset overflow");
    std::uint64_t offset = lba * sector_size;
    if (offset > u64_max - sector_size) return fail(ErrorKind::invalid_data, "sector end overflow");
    if (offset + sector_size > source_size)
        return fail(ErrorKind::invalid_data, "partition metadata lies beyond source");
    std::vector<std::uint8_t> sector(sector_size);
    TRY_V(source.read_exact_at(offset, sector));
    return sector;
}

Result<std::optional<MbrLayout>> parse_mbr_layout(ByteSource& source, std::uint64_t source_size,
                                                  std::uint32_t sector_size) {
    if (!valid_geometry(source_size, sector_size)) return fail(ErrorKind::invalid_data, "invalid MBR source geometry");
    const std::uint64_t total = source_size / sector_size;
    auto sector0 = TRY(read_partition_metadata_sectors(source, 0, sector_size, source_size));
    if (!has_mbr_boot_signature(sector0)) return std::nullopt;

    PrimaryScan scan = TRY(scan_primary_entries(sector0, total, ProtectiveEntry::after_extent));
    if (scan.protective) return std::nullopt;
    if (scan.primaries.empty() && !scan.container) return std::nullopt;

    MbrLayout layout;
    // Moving sector0 is possible here because the scan result holds extents by value and no views
    // into the sector.
    layout.metadata_records.push_back(PartitionTableRecord{std::move(sector0), 0});
    if (scan.container) {
        if (overlaps_any(*scan.container, scan.primaries))
            return fail(ErrorKind::invalid_data, "extended container overlaps a primary partition");
        TRY_V(walk_extended_partition_chain(source, source_size, sector_size, total, scan.container->start,
                                            scan.container->end, scan.primaries, layout.metadata_records));
        // The walk confines logical partitions to the container, so the container's end covers
        // them and they need not raise the boundary themselves.
        scan.boundary = std::max(scan.boundary, scan.container->end);
    }
    layout.boundary = TRY(boundary_bytes(scan.boundary, sector_size));
    return layout;
}

// Follows the chain from the container's first sector, appending one record per EBR. A logical
// start counts from its own EBR, but a link start counts from the container: with the container at
// 1000, a link of 500 leads to the EBR at 1500, whose logical start of 63 means LBA 1563. If it
// fails, records added so far stay in `records`.
Result<void> walk_extended_partition_chain(ByteSource& source, std::uint64_t source_size,
                                           std::uint32_t sector_size, std::uint64_t total_sectors,
                                           std::uint64_t container_start, std::uint64_t container_end,
                                           std::span<const LbaExtent> primary_extents,
                                           std::vector<PartitionTableRecord>& records) {
    const std::uint64_t limit = std::min(container_end, total_sectors);
    std::unordered_set<std::uint64_t> visited;
    std::vector<std::uint64_t> ebr_sectors;
    std::vector<LbaExtent> logicals;
    std::uint64_t v = container_start;
    for (;;) {
        if (v >= limit) return fail(ErrorKind::invalid_data, "EBR sector lies outside its extended container");
        // A link back to a sector already seen would otherwise repeat the same part of the chain.
        if (!visited.insert(v).second) return fail(ErrorKind::invalid_data, "cyclic EBR chain");
        LbaExtent ebr{v, v + 1};
        // Tests this EBR against partitions already known; hits_ebr below tests each new logical
        // against the EBRs seen so far. Both are needed, as either kind may come first in the
        // chain.
        if (overlaps_any(ebr, primary_extents) || overlaps_any(ebr, logicals))
            return fail(ErrorKind::invalid_data, "EBR metadata overlaps a partition");
        ebr_sectors.push_back(v);

        auto sector = TRY(read_partition_metadata_sectors(source, v, sector_size, source_size));
        if (!has_mbr_boot_signature(sector)) return fail(ErrorKind::invalid_data, "invalid EBR signature");
        // The sector is copied rather than moved because the entry views taken next point into it.
        // The offset cannot wrap, since the read above already checked the same product.
        records.push_back(PartitionTableRecord{sector, v * sector_size});

        MbrEntry logical = mbr_entry(sector, 0);
        MbrEntry link = mbr_entry(sector, 1);
        bool logical_used = TRY(judge_entry(logical));
        bool link_used = TRY(judge_entry(link));
        // Bytes 478 to 509 are entries 2 and 3, which must stay empty because the walk uses just
        // the logical entry and the link.
        if (!all_zero(std::span<const std::uint8_t>(sector).subspan(478, 32)))
            return fail(ErrorKind::invalid_data, "unsupported nonzero EBR partition entry");

        if (logical_used) {
            if (is_extended_mbr_type(logical.type()) || logical.type() == 0xEE)
                return fail(ErrorKind::invalid_data, "unsupported partition type in EBR logical entry");
            if (v > u64_max - logical.start()) return fail(ErrorKind::invalid_data, "EBR logical start overflow");
            std::uint64_t start = v + logical.start();
            std::uint64_t end = TRY(make_mbr_partition_error(start, logical.size(), total_sectors, "logical partition"));
            if (start < container_start || end > container_end)
                return fail(ErrorKind::invalid_data, "logical partition lies outside extended container");
            if (start <= v) return fail(ErrorKind::invalid_data, "logical partition overlaps its EBR metadata");
            LbaExtent extent{start, end};
            bool hits_ebr = std::any_of(ebr_sectors.begin(), ebr_sectors.end(),
                                        [&](std::uint64_t s) { return lba_extents_overlap(extent, LbaExtent{s, s + 1}); });
            if (overlaps_any(extent, primary_extents) || overlaps_any(extent, logicals) || hits_ebr)
                return fail(ErrorKind::invalid_data, "logical partition overlaps another partition");
            logicals.push_back(extent);
        }

        // An empty link entry is the normal end of the chain.
        if (!link_used) return {};
        if (!is_extended_mbr_type(link.type())) return fail(ErrorKind::invalid_data, "unsupported EBR link type");
        if (container_start > u64_max - link.start()) return fail(ErrorKind::invalid_data, "EBR link overflow");
        std::uint64_t next = container_start + link.start();
        std::uint64_t link_end = TRY(make_mbr_partition_error(next, link.size(), total_sectors, "EBR link"));
        if (next >= container_end || link_end > container_end)
            return fail(ErrorKind::invalid_data, "EBR link lies outside extended container");
        // Checked only when another link follows, so a chain of exactly max_ebr_chain_length EBRs
        // still passes.
        if (visited.size() >= max_ebr_chain_length)
            return fail(ErrorKind::invalid_data, "EBR chain exceeds traversal limit");
        v = next;
    }
}

Result<std::optional<std::uint64_t>> mbr_partition_boundary(ByteSource& source, std::uint64_t source_size,
                                                            std::uint32_t sector_size) {
    auto layout = TRY(parse_mbr_layout(source, source_size, sector_size));
    if (!layout) return std::nullopt;
    return layout->boundary;
}

Result<std::optional<std::uint64_t>> parse_captured_mbr_layout(std::span<const std::uint8_t> sector0,
                                                               std::uint64_t image_size,
                                                               std::uint32_t sector_size) {
    // sector0 may be a 512-byte prefix even when sectors are 4096 bytes, because the entries and
    // signature lie within it. image_size describes the whole image and bounds the extents.
    if (!valid_geometry(image_size, sector_size) || sector0.size() < 512)
        return fail(ErrorKind::invalid_data, "invalid captured MBR geometry or prefix");
    if (!has_mbr_boot_signature(sector0)) return std::nullopt;
    PrimaryScan scan = TRY(scan_primary_entries(sector0, image_size / sector_size, ProtectiveEntry::before_extent));
    if (scan.protective) return std::nullopt;
    if (scan.primaries.empty() && !scan.container) return std::nullopt;
    if (scan.container) {
        if (overlaps_any(*scan.container, scan.primaries))
            return fail(ErrorKind::invalid_data, "extended container overlaps a primary partition");
        scan.boundary = std::max(scan.boundary, scan.container->end);
    }
    return TRY(boundary_bytes(scan.boundary, sector_size));
}

}  // namespace korvu::disk
