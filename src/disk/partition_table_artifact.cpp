/*
 * Turns a disk's partition-table sectors into sfdisk script text, and assembles the same kind of
 * sector records from a GPT relocation plan. The renderer first validates the records, then looks
 * for a 0xEE entry in the MBR to choose the GPT or the DOS path. Both paths find sectors by exact
 * byte offset with a binary search, so the records must already be sorted and free of overlaps.
 * They append rows to one caller-owned string, and whatever was written before an error stays in
 * it. On-disk values are checked before they are used in arithmetic, and the first violation ends
 * the rendering with an error.
 */
#include "disk/partition_table_artifact.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "core/le_bytes.hpp"
#include "core/utf.hpp"
#include "disk/gpt.hpp"
#include "disk/partition_mbr.hpp"

namespace korvu::disk {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

Unexpected invalid(const char* message) { return fail(ErrorKind::invalid_data, message); }

// An empty span counts as all zero.
bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The record that starts exactly at `offset`; one that merely covers it does not count.
const PartitionTableRecord* find_record(std::span<const PartitionTableRecord> records, std::uint64_t offset) {
    // Binary search, so the result means nothing unless the records are ascending by offset. The
    // first record not below `offset` is the only candidate; a record at 1024 holding 16384 bytes
    // is not found for offset 1536.
    auto it = std::lower_bound(records.begin(), records.end(), offset,
                               [](const PartitionTableRecord& r, std::uint64_t o) { return r.offset < o; });
    if (it == records.end() || it->offset != offset) return nullptr;
    return &*it;
}

// Text of exactly the limit passes. The row loops call this after each row, so oversized output
// stops at most one row past the limit.
Result<void> check_text_size(const std::string& out) {
    if (out.size() > max_sfdisk_text_bytes) return invalid("sfdisk text exceeds size limit");
    return {};
}

// Whether the entry is used; the renderer's own rule (CHS bytes are not judged).
Result<bool> judge_render_entry(const MbrEntry& e) {
    // Type 0 marks a free slot, but only when boot flag, start and size are zero too. Leftover
    // values there are an error rather than a slot to skip.
    if (e.type() == 0) {
        if (e.boot() != 0 || e.start() != 0 || e.size() != 0) return invalid("malformed empty MBR entry");
        return false;
    }
    // A used slot needs a nonzero start and size, which the callers rely on: every extent they
    // build is nonempty, and a logical partition begins after its own EBR.
    if ((e.boot() != 0x00 && e.boot() != 0x80) || e.start() == 0 || e.size() == 0)
        return invalid("malformed MBR entry");
    return true;
}

// `start` is passed apart from the entry because a logical partition's stored start is relative to
// its EBR, while the text needs the absolute sector. A bootable type 0x83 entry in slot 0 gives
// "image1 : start=2048, size=4096, type=83, bootable".
void append_mbr_line(std::string& out, std::uint64_t number, std::uint64_t start, std::uint64_t size,
                     const MbrEntry& e) {
    fmt::format_to(std::back_inserter(out), "image{} : start={}, size={}, type={:02x}", number, start, size, e.type());
    if (e.boot() == 0x80) out += ", bootable";
    out += '\n';
}

}  // namespace

// Needs at least 16 bytes; the length is not checked here. The first three fields are
// little-endian and are printed in reverse, the last eight bytes in stored order: 28 73 2A C1 1F
// F8 D2 11 BA 4B ... becomes C12A7328-F81F-11D2-BA4B-...
std::string gpt_guid_text(std::span<const std::uint8_t> g) {
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
                       "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                       g[15]);
}

Result<std::uint64_t> partition_extent_end(std::uint64_t start, std::uint64_t size, std::uint64_t image_sectors,
                                           std::string_view label) {
    // Compared by subtraction so that the sum below cannot wrap. The returned end is exclusive:
    // start 2048 and size 1000 give 3048, which still fits an image of exactly 3048 sectors.
    if (start > u64_max - size) return invalid("partition extent overflow");
    if (start + size > image_sectors) return failf(ErrorKind::invalid_data, "{} partition exceeds image", label);
    return start + size;
}

Result<std::string> decode_gpt_partition_name(std::span<const std::uint8_t> name) {
    constexpr std::size_t units = 36;
    if (name.size() < units * 2) return invalid("invalid UTF-16 GPT partition name");
    // A name that uses all 36 units has no terminator, so the full length is the starting
    // assumption.
    std::size_t length = units;
    for (std::size_t i = 0; i < units; ++i) {
        if (le16(name, 2 * i) == 0) {
            length = i;
            break;
        }
    }
    // Rejects bytes behind the terminator, because the text could not carry them and they would be
    // lost silently.
    for (std::size_t i = length; i < units; ++i)
        if (le16(name, 2 * i) != 0) return invalid("nonzero data after GPT name terminator");

    std::u16string units16(length, u'\0');
    for (std::size_t i = 0; i < length; ++i) units16[i] = static_cast<char16_t>(le16(name, 2 * i));
    // The strict conversion yields nothing for malformed UTF-16, such as an unpaired surrogate,
    // and that becomes an error instead of a replacement character.
    const auto utf8 = utf16_to_utf8_strict(units16);
    if (!utf8) return invalid("invalid UTF-16 GPT partition name");
    std::string escaped;
    for (char c : *utf8) {
        auto b = static_cast<std::uint8_t>(c);
        // Works on UTF-8 bytes, not on characters, so U+00E9 becomes \xc3\xa9. The quote and
        // backslash are escaped since the name is placed between double quotes; control bytes such
        // as a newline would otherwise break the one-row-per-partition form.
        if (b < 0x20 || b > 0x7E || c == '"' || c == '$' || c == '\\' || c == '`')
            fmt::format_to(std::back_inserter(escaped), "\\x{:02x}", b);
        else
            escaped.push_back(c);
    }
    return escaped;
}

Result<std::string> render_gpt_attributes(std::uint64_t attributes) {
    // Bits 3 to 47: the low 48 bits without the lowest three. Any of them set is an error, since
    // no word below could express it.
    constexpr std::uint64_t reserved = ((std::uint64_t{1} << 48) - 1) & ~std::uint64_t{7};
    if (attributes & reserved) return invalid("unsupported reserved GPT attribute bits");
    std::vector<std::string> words;
    if (attributes & 1) words.emplace_back("RequiredPartition");
    if (attributes & 2) words.emplace_back("NoBlockIOProtocol");
    if (attributes & 4) words.emplace_back("LegacyBIOSBootable");
    std::vector<int> guid_bits;
    // Bits 48 to 63 are listed by number in one word. Attributes with bits 0, 48 and 63 set render
    // as "RequiredPartition GUID:48,63"; zero renders as an empty string, and the caller then
    // omits the field.
    for (int bit = 48; bit < 64; ++bit)
        if (attributes & (std::uint64_t{1} << bit)) guid_bits.push_back(bit);
    if (!guid_bits.empty()) words.push_back(fmt::format("GUID:{}", fmt::join(guid_bits, ",")));
    return fmt::format("{}", fmt::join(words, " "));
}

void sort_partition_table_records(std::vector<PartitionTableRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const PartitionTableRecord& a, const PartitionTableRecord& b) { return a.offset < b.offset; });
}

// Establishes what the renderers and find_record depend on: nonempty, sector-aligned, ascending,
// disjoint records inside the image. The image size itself may be unaligned here; the renderer
// checks that separately.
Result<void> validate_partition_table_records(std::uint32_t sector_size, std::uint64_t image_size,
                                              std::span<const PartitionTableRecord> records) {
    if (sector_size != 512 && sector_size != 4096) return invalid("unsupported partition-table sector size");
    if (records.empty() || records.size() > max_partition_table_records)
        return invalid("invalid partition-table record count");
    std::uint64_t previous_end = 0;
    std::uint64_t total = 0;
    for (const PartitionTableRecord& r : records) {
        const std::uint64_t length = r.bytes.size();
        if (length == 0 || r.offset % sector_size != 0 || length % sector_size != 0)
            return invalid("partition-table record is empty or unaligned");
        // Must come before the additions below, which would otherwise wrap and let a huge offset
        // pass the image bound.
        if (r.offset > u64_max - length) return invalid("partition-table record range overflow");
        // Touching records are allowed: one at 1024 with 16384 bytes ends at 17408, and the next
        // may start right there. Two records at the same offset fail, as none is empty.
        if (r.offset < previous_end) return invalid("partition-table records are unsorted or overlap");
        if (r.offset + length > image_size) return invalid("partition-table record extends beyond image");
        total += length;  // each length is at most the image size, and the running sum stops at 64 MiB
        if (total > max_partition_table_bytes) return invalid("partition-table artifact exceeds size limit");
        previous_end = r.offset + length;
    }
    return {};
}

// Lays out MBR, primary header and primary array from sector 0 on, then the backup array and, in
// the last sector, the backup header. Both arrays come from the same bytes, which is what the GPT
// renderer later demands of them.
Result<PartitionTableArtifact> build_gpt_partition_table_records(const GptRelocationPlan& plan,
                                                                 std::uint32_t sector_size) {
    const std::uint64_t sector_bytes = sector_size;
    PartitionTableArtifact artifact;
    artifact.sector_size = sector_size;
    artifact.records.push_back({plan.relocated_mbr, 0});
    artifact.records.push_back({plan.relocated_primary_header, sector_bytes});
    artifact.records.push_back({plan.layout.entry_array_sectors, 2 * sector_bytes});
    artifact.records.push_back({plan.layout.entry_array_sectors, plan.backup_array_lba * sector_bytes});
    artifact.records.push_back({plan.relocated_backup_header, plan.target_size - sector_bytes});
    // Sorting comes first because validation rejects unsorted input. A plan whose pieces collide,
    // for instance an array too long for the space before its backup, is caught by the overlap
    // check.
    sort_partition_table_records(artifact.records);
    TRY_V(validate_partition_table_records(sector_size, plan.target_size, artifact.records));
    return artifact;
}

Result<std::string> render_partition_table_artifact(const PartitionTableArtifact& artifact,
                                                    std::uint64_t image_size) {
    const std::uint32_t sector_size = artifact.sector_size;
    TRY_V(validate_partition_table_records(sector_size, image_size, artifact.records));
    // With an aligned size, the image's last sector starts at `image_size - sector_size`, where
    // the GPT path looks for the backup header.
    if (image_size % sector_size != 0) return invalid("image size is not sector aligned");
    const PartitionTableRecord* mbr = find_record(artifact.records, 0);
    if (!mbr || mbr->bytes.size() < sector_size) return invalid("artifact has no complete MBR sector");
    // The signature sits at bytes 510 and 511 for 4096-byte sectors too, not at the sector's end.
    if (mbr->bytes[510] != 0x55 || mbr->bytes[511] != 0xAA) return invalid("artifact MBR signature is invalid");
    bool gpt = false;
    // Reads the type byte of each of the four 16-byte slots, at 450, 466, 482 and 498. One 0xEE in
    // any slot selects GPT, even if other slots are used.
    for (std::size_t i = 0; i < 4; ++i) gpt |= mbr->bytes[446 + 16 * i + 4] == 0xEE;
    std::string text;
    if (gpt)
        TRY_V(render_gpt_artifact(sector_size, image_size, artifact.records, text));
    else
        TRY_V(render_mbr_artifact(sector_size, image_size, artifact.records, text));
    TRY_V(check_text_size(text));
    return text;
}

Result<void> render_gpt_artifact(std::uint32_t sector_size, std::uint64_t image_size,
                                 std::span<const PartitionTableRecord> records, std::string& out) {
    if (sector_size != 512 && sector_size != 4096) return invalid("unsupported partition-table sector size");
    const std::uint64_t sector_bytes = sector_size;
    const std::uint64_t total_sectors = image_size / sector_bytes;
    // The primary header is expected in sector 1, which is byte 512 or 4096 depending on the
    // sector size.
    const PartitionTableRecord* header_record = find_record(records, sector_bytes);
    if (!header_record) return invalid("missing GPT primary header");
    if (header_record->bytes.size() < sector_bytes || !has_gpt_signature(header_record->bytes))
        return invalid("invalid GPT primary header record");
    std::span<const std::uint8_t> header = header_record->bytes;
    const std::uint32_t header_size = le32(header, gpt_header::header_size);
    if (header_size < 92 || header_size > sector_bytes) return invalid("invalid GPT primary header size");
    const std::uint64_t array_lba = le64(header, gpt_header::entry_lba);
    const std::uint32_t entry_count = le32(header, gpt_header::entry_count);
    const std::uint32_t entry_size = le32(header, gpt_header::entry_size);
    // The array must start at sector 2, matching the record lookup below. An entry of at least 128
    // bytes guarantees that the name field, bytes 56 to 127, can be sliced without a further
    // check.
    if (array_lba != 2 || entry_count < 1 || entry_count > 131072 || entry_size < 128 || entry_size % 8 != 0)
        return invalid("unsupported GPT partition array layout");
    // Widened before multiplying, since count times size can exceed 32 bits.
    const std::uint64_t array_length = static_cast<std::uint64_t>(entry_count) * entry_size;
    const PartitionTableRecord* array_record = find_record(records, 2 * sector_bytes);
    if (!array_record) return invalid("missing GPT primary partition array");
    if (array_record->bytes.size() < array_length) return invalid("truncated GPT primary partition array");
    // The record holds whole sectors and may be longer than the array: three 128-byte entries fill
    // 384 bytes of a 512-byte sector. The padding is cut off here and takes no part in the
    // comparison with the backup.
    std::span<const std::uint8_t> array = std::span<const std::uint8_t>(array_record->bytes).first(array_length);

    if (image_size < sector_bytes) return invalid("GPT image is too small");
    const PartitionTableRecord* backup_header = find_record(records, image_size - sector_bytes);
    if (!backup_header) return invalid("missing GPT backup header record");
    if (!has_gpt_signature(backup_header->bytes)) return invalid("invalid GPT backup header record");
    // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, so 32 sectors of 512
    // or 4 of 4096.
    const std::uint64_t array_sectors = (array_length + sector_bytes - 1) / sector_bytes;
    // Keeps the subtraction `total_sectors - array_sectors - 1` from going below zero.
    if (array_sectors >= total_sectors) return invalid("GPT backup array is outside image");
    if (total_sectors - array_sectors - 1 > u64_max / sector_bytes) return invalid("GPT backup array offset overflow");
    // The backup array is looked up directly before the backup header in the last sector. With
    // 2097152 sectors and a 32-sector array, that is sector 2097119.
    const PartitionTableRecord* backup_array = find_record(records, (total_sectors - array_sectors - 1) * sector_bytes);
    if (!backup_array) return invalid("missing GPT backup partition array record");
    if (backup_array->bytes.size() < array_length ||
        !std::equal(array.begin(), array.end(), backup_array->bytes.begin()))
        return invalid("GPT backup array differs from primary array");

    const PartitionTableRecord* mbr = find_record(records, 0);
    std::optional<MbrEntry> protective;
    // Stops at the first 0xEE slot; later ones are not examined.
    for (std::size_t i = 0; i < 4 && mbr && mbr->bytes.size() >= 512 && !protective; ++i)
        if (mbr_entry(mbr->bytes, i).type() == 0xEE) protective = mbr_entry(mbr->bytes, i);
    if (!protective) return invalid("missing protective MBR entry");
    // The size field has 32 bits, so it holds the sectors after the MBR or saturates. 2097152
    // sectors require 2097151, while 8589934592 sectors require 0xFFFFFFFF.
    if (protective->start() != 1 || protective->size() != std::min<std::uint64_t>(total_sectors - 1, 0xFFFFFFFF))
        return invalid("protective MBR size disagrees with image size");

    auto it = std::back_inserter(out);
    fmt::format_to(it, "label: gpt\nlabel-id: {}\nunit: sectors\nfirst-lba: {}\nlast-lba: {}\n",
                   gpt_guid_text(header.subspan(gpt_header::disk_guid, 16)), le64(header, gpt_header::first_usable),
                   le64(header, gpt_header::last_usable));
    fmt::format_to(it, "sector-size: {}\ntable-length: {}\ngrain: {}\n\n", sector_bytes, entry_count, sector_bytes);
    for (std::uint32_t k = 0; k < entry_count; ++k) {
        auto entry = array.subspan(static_cast<std::size_t>(k) * entry_size, entry_size);
        // A zero type GUID marks an unused entry, whatever its other bytes hold. Skipped entries
        // still count in the numbering: if only entries 0 and 2 are used, the rows are image1 and
        // image3.
        if (all_zero(entry.first(16))) continue;
        const std::uint64_t s = le64(entry, 32);
        const std::uint64_t e = le64(entry, 40);
        // Both bounds are inclusive, so 2048 to 4095 is 2048 sectors. The full 64-bit range is
        // refused because its size, `e - s + 1`, would wrap to 0.
        if (e < s || (s == 0 && e == u64_max)) return invalid("invalid GPT partition extent");
        const std::string attrs = TRY(render_gpt_attributes(le64(entry, 48)));
        const std::string name = TRY(decode_gpt_partition_name(entry.subspan(56, 72)));
        fmt::format_to(it, "image{} : start={}, size={}, type={}, uuid={}", k + 1, s, e - s + 1,
                       gpt_guid_text(entry.first(16)), gpt_guid_text(entry.subspan(16, 16)));
        if (!name.empty()) fmt::format_to(it, ", name=\"{}\"", name);
        if (!attrs.empty()) fmt::format_to(it, ", attrs=\"{}\"", attrs);
        out += '\n';
        TRY_V(check_text_size(out));
    }
    return {};
}

Result<void> render_mbr_artifact(std::uint32_t sector_size, std::uint64_t image_size,
                                 std::span<const PartitionTableRecord> records, std::string& out) {
    if (sector_size != 512 && sector_size != 4096) return invalid("unsupported partition-table sector size");
    const std::uint64_t sector_bytes = sector_size;
    const std::uint64_t total_sectors = image_size / sector_bytes;
    const PartitionTableRecord* mbr = find_record(records, 0);
    if (!mbr) return invalid("missing MBR record");
    if (mbr->bytes.size() < sector_bytes) return invalid("truncated MBR record");
    std::span<const std::uint8_t> sector = mbr->bytes;
    fmt::format_to(std::back_inserter(out), "label: dos\nlabel-id: 0x{:08x}\nunit: sectors\nsector-size: {}\ngrain: {}\n\n",
                   le32(sector, 440), sector_bytes, sector_bytes);

    // The container is kept apart from the primaries because logical partitions must lie inside
    // it, yet may not touch any primary.
    std::vector<LbaExtent> primaries;
    std::optional<LbaExtent> container;
    bool any = false;
    for (std::size_t slot = 0; slot < 4; ++slot) {
        MbrEntry e = mbr_entry(sector, slot);
        if (!TRY(judge_render_entry(e))) continue;
        any = true;
        // Checking against the image here also bounds the container's end, and with it every EBR
        // sector reached later.
        const std::uint64_t end = TRY(partition_extent_end(e.start(), e.size(), total_sectors, "primary"));
        LbaExtent extent{e.start(), end};
        if (is_extended_mbr_type(e.type())) {
            if (container) return invalid("multiple extended MBR containers");
            container = extent;
        } else {
            for (const LbaExtent& p : primaries)
                if (lba_extents_overlap(extent, p)) return invalid("overlapping MBR primary partitions");
            primaries.push_back(extent);
        }
        append_mbr_line(out, slot + 1, e.start(), e.size(), e);
        TRY_V(check_text_size(out));
    }
    // Four free slots would give a header without partitions, which is refused.
    if (!any) return invalid("empty MBR is not a partition-table artifact");
    if (!container) return {};
    // Done after the slot loop because the container may sit in a slot before some of the
    // primaries.
    for (const LbaExtent& p : primaries)
        if (lba_extents_overlap(*container, p)) return invalid("extended container overlaps a primary partition");

    const std::uint64_t cs = container->start;
    const std::uint64_t ce = container->end;
    std::unordered_set<std::uint64_t> visited;
    std::vector<std::uint64_t> ebr_sectors;
    std::vector<LbaExtent> logicals;
    std::uint64_t v = cs;
    // Numbers 1 to 4 belong to the MBR slots, used or not, so logical partitions start at 5.
    std::uint64_t number = 5;
    for (;;) {
        if (visited.size() >= max_ebr_chain_length) return invalid("EBR chain exceeds traversal limit");
        // `visited` catches links that lead back to an earlier EBR, which would otherwise repeat
        // the same rows until the chain limit.
        if (v >= ce || visited.contains(v)) return invalid("invalid or cyclic EBR chain");
        visited.insert(v);
        ebr_sectors.push_back(v);
        if (v > u64_max / sector_bytes) return invalid("EBR offset overflow");
        // Each EBR needs a record that starts exactly at its sector; being inside a larger record
        // is not enough.
        const PartitionTableRecord* ebr = find_record(records, v * sector_bytes);
        if (!ebr) return invalid("missing EBR record");
        if (ebr->bytes.size() < sector_bytes || ebr->bytes[510] != 0x55 || ebr->bytes[511] != 0xAA)
            return invalid("invalid EBR record");
        std::span<const std::uint8_t> ebr_sector = ebr->bytes;
        MbrEntry logical = mbr_entry(ebr_sector, 0);
        MbrEntry link = mbr_entry(ebr_sector, 1);
        const bool logical_used = TRY(judge_render_entry(logical));
        const bool link_used = TRY(judge_render_entry(link));
        // Bytes 478 to 509 are slots 2 and 3. Only slot 0, the logical partition, and slot 1, the
        // link, have a meaning here.
        if (!all_zero(ebr_sector.subspan(478, 32))) return invalid("unsupported EBR partition entries");
        if (logical_used) {
            if (is_extended_mbr_type(logical.type()) || logical.type() == 0xEE)
                return invalid("unsupported EBR logical partition type");
            if (v > u64_max - logical.start()) return invalid("logical start overflow");
            // A logical start counts from its own EBR. With a container from 4096 to 20480, the
            // first EBR is at 4096, and a stored start of 2048 means sector 6144.
            const std::uint64_t start = v + logical.start();
            const std::uint64_t end = TRY(partition_extent_end(start, logical.size(), total_sectors, "logical"));
            LbaExtent extent{start, end};
            bool bad = start <= v || end > ce;
            for (const LbaExtent& l : logicals) bad |= lba_extents_overlap(extent, l);
            for (const LbaExtent& p : primaries) bad |= lba_extents_overlap(extent, p);
            // Each EBR visited so far, the current one included, is treated as a one-sector extent
            // that partition data may not cover.
            for (std::uint64_t s : ebr_sectors) bad |= lba_extents_overlap(extent, LbaExtent{s, s + 1});
            if (bad) return invalid("invalid or overlapping logical partition");
            logicals.push_back(extent);
            // The number advances only for a used entry, so an EBR that carries just a link leaves
            // no gap.
            append_mbr_line(out, number++, start, logical.size(), logical);
            TRY_V(check_text_size(out));
        }
        // An unused link ends the chain successfully. A container whose first EBR is empty is
        // therefore valid and adds no rows of its own beyond the container's.
        if (!link_used) return {};
        if (!is_extended_mbr_type(link.type())) return invalid("unsupported EBR link type");
        if (cs > u64_max - link.start()) return invalid("EBR link overflow");
        // A link counts from the container's start, not from the current EBR. In the container at
        // 4096, a stored start of 8192 leads to 12288 from whichever EBR holds it.
        const std::uint64_t next = cs + link.start();
        if (next > u64_max - link.size()) return invalid("EBR link extent overflow");
        // The whole linked range must fit, not just its first sector; ending exactly at the
        // container's end is allowed.
        if (next >= ce || next + link.size() > ce) return invalid("EBR link outside extended container");
        v = next;
    }
}

}  // namespace korvu::disk
