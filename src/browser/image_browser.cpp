/*
 * Turns a disk image into a list of partitions, each with a verdict on its filesystem. The image
 * is wrapped in a shared reader, its first two sectors decide between a GPT and an MBR, and the
 * chosen table reader yields listings in sectors. Each listing is then bounds-checked, converted
 * to bytes, opened as its own device and probed. Malformed tables and failed reads end the whole
 * call with an error, while a filesystem that cannot be browsed is still listed, with the reason
 * as text.
 */
#include "browser/image_browser.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "browser/ntfs_reader.hpp"
#include "core/crc32.hpp"
#include "core/escape.hpp"
#include "core/le_bytes.hpp"
#include "core/utf.hpp"
#include "disk/partition_mbr.hpp"
#include "image/path_rules.hpp"
#include "image/random_reader.hpp"

namespace korvu::browser {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
// Bounds the work on a hostile or damaged chain: 4096 records may be read, and a further link is
// refused.
constexpr std::uint64_t ebr_traversal_limit = 4096;
// Enough for the boot-sector signatures and for the ext superblock fields, the last of which ends
// at byte 1128.
constexpr std::size_t probe_bytes = 4096;

Unexpected bad(const char* message) { return fail(ErrorKind::invalid_data, message); }

std::string mbr_type_text(std::uint8_t type) { return fmt::format("MBR 0x{:02x}", type); }

// Ranges are half-open, so neighbours may touch: [0, 10) and [10, 20) do not intersect, while [0,
// 11) and [10, 20) do.
bool ranges_intersect(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start, std::uint64_t b_end) {
    return a_start < b_end && b_start < a_end;
}

// Collects the primaries in slot order and sets an extended container aside, so that its logical
// partitions are appended after all primaries. Expects the boot signature to have been checked and
// `sector0` to hold at least 512 bytes.
Result<PartitionTableKind> read_mbr(disk::ByteSource& whole, std::span<const std::uint8_t> sector0, std::uint32_t sector_size,
                                    std::uint64_t total, std::vector<PartitionListing>& listings) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> container;
    for (std::size_t i = 0; i < 4; ++i) {
        // The four 16-byte slots start at byte 446. For i = 1 the slot is at 462, with its type at
        // 466, start at 470 and sector count at 474.
        std::size_t at = 446 + 16 * i;
        std::uint8_t type = sector0[at + 4];
        std::uint64_t start = le32(sector0, at + 8);
        std::uint64_t count = le32(sector0, at + 12);
        if (type == 0 || count == 0) continue;
        // The caller sends a 0xEE in the first slot to the GPT reader, so this catches one in a
        // later slot when the second sector has no GPT signature.
        if (type == 0xEE) return bad("protective MBR present but GPT header is invalid");
        // Both values come from 32-bit fields held in 64 bits, so the sum cannot wrap. Sector 0
        // holds the table itself and cannot start a partition.
        if (start == 0 || start + count > total) return bad("MBR partition extends beyond image bounds");
        if (disk::is_extended_mbr_type(type)) {
            if (container) return bad("multiple MBR extended containers are unsupported");
            container.emplace(start, start + count);
            continue;
        }
        for (const auto& earlier : listings) {
            if (ranges_intersect(start, start + count, earlier.start_lba, earlier.start_lba + earlier.sector_count))
                return bad("MBR primary partitions overlap");
        }
        // The number is the slot's position, so an empty slot leaves a gap: slots 1 and 3 in use
        // give numbers 1 and 3.
        listings.push_back({fmt::format("Partition {}", i + 1), mbr_type_text(type), std::nullopt, start, count, i + 1});
    }
    if (container) {
        // `listings` holds only primaries at this point. The check must come before the walk,
        // because logical partitions lie inside the container and would fail it.
        for (const auto& primary : listings) {
            if (ranges_intersect(container->first, container->second, primary.start_lba,
                                 primary.start_lba + primary.sector_count))
                return bad("MBR extended container overlaps a primary partition");
        }
        TRY_V(walk_browser_ebr_chain(whole, sector_size, total, container->first, container->second, listings));
    }
    // Runs again over the full list because the chain walk bounds each logical partition but does
    // not compare it with the others.
    for (std::size_t a = 0; a < listings.size(); ++a) {
        const auto& pa = listings[a];
        if (pa.start_lba > max_u64 - pa.sector_count) return bad("MBR partition extent overflow");
        for (std::size_t b = 0; b < a; ++b) {
            const auto& pb = listings[b];
            if (ranges_intersect(pa.start_lba, pa.start_lba + pa.sector_count, pb.start_lba,
                                 pb.start_lba + pb.sector_count))
                return bad("MBR partitions overlap");
        }
    }
    // A boot signature with no used slot counts as no partition table. A container whose chain
    // yields no logical partitions ends here too.
    return listings.empty() ? PartitionTableKind::Raw : PartitionTableKind::Mbr;
}

// A probe read that fails on the device is an error of the call; one the NTFS reader cannot make sense of
// leaves the volume browsable, and the browse reports the reader's message.
class DeviceErrorWatch final : public disk::ByteSource {
public:
    explicit DeviceErrorWatch(disk::ByteSource& inner) : inner_(inner) {}
    Result<void> read_exact_at(std::uint64_t position, std::span<std::uint8_t> out) override {
        auto r = inner_.read_exact_at(position, out);
        // Keeps the first failure only, and passes every result on unchanged so that the reader
        // under watch behaves as it would without the wrapper.
        if (!r && !failure_) failure_ = r.error();
        return r;
    }
    Result<std::uint64_t> size() override { return inner_.size(); }
    const std::optional<Error>& failure() const { return failure_; }

private:
    // Held by reference, so the wrapped source must outlive the watch.
    disk::ByteSource& inner_;
    std::optional<Error> failure_;
};

// Sorts the outcome three ways: a device failure becomes an error, a dirty volume is unsupported,
// and all else is Ntfs, including a volume whose flags could not be interpreted.
Result<BrowsedFilesystem> classify_ntfs(disk::ByteSource& partition) {
    DeviceErrorWatch watch(partition);
    auto dirty = ntfs_volume_is_dirty(watch);
    if (!dirty) {
        // Asks the watch rather than the returned error, since that error alone does not tell a
        // failed read from contents that make no sense.
        if (watch.failure()) return fail(*watch.failure());
        return BrowsedFilesystem{BrowsedFilesystem::Kind::Ntfs, {}};
    }
    if (*dirty) return BrowsedFilesystem::unsupported("NTFS volume is marked dirty and needs recovery");
    return BrowsedFilesystem{BrowsedFilesystem::Kind::Ntfs, {}};
}

}  // namespace

Result<ImageBrowser> open_image_browser(const std::filesystem::path& image_path) {
    auto sidecars = TRY(image::open_image_set(image_path, image::VerificationMode::allow_unverified));
    std::optional<std::uint32_t> sector_size;
    // Without metadata the size stays unset, and read_image_partitions falls back to 512.
    if (sidecars.has_metadata()) sector_size = sidecars.metadata->logical_sector_bytes;
    auto file = TRY(image::open_regular_input(image_path));
    auto reader = TRY(image::open_image_source(image_path, std::move(file), sidecars));
    // Taken before the reader is moved into the ImageRandomReader on the next line.
    std::uint64_t decoded = reader.decoded_length();
    return read_image_partitions(std::make_unique<image::ImageRandomReader>(std::move(reader)), decoded, sector_size);
}

std::string_view table_kind_name(PartitionTableKind kind) {
    switch (kind) {
        case PartitionTableKind::Raw: return "Raw";
        case PartitionTableKind::Mbr: return "Mbr";
        case PartitionTableKind::Gpt: return "Gpt";
    }
    return "Raw";
}

std::string filesystem_display(const BrowsedFilesystem& fs) {
    switch (fs.kind) {
        case BrowsedFilesystem::Kind::Fat32: return "Fat32";
        case BrowsedFilesystem::Kind::Ntfs: return "Ntfs";
        case BrowsedFilesystem::Kind::Ext4: return "Ext4";
        case BrowsedFilesystem::Kind::Ext4NeedsRecovery: return "Ext4NeedsRecovery";
        case BrowsedFilesystem::Kind::Unsupported: break;
    }
    // Reached only by Unsupported, whose text is escaped so that a quote inside it cannot end the
    // literal early.
    std::string out = "Unsupported(\"";
    append_escaped_literal(out, fs.text);
    out += "\")";
    return out;
}

// The first three fields are stored little-endian and the last eight bytes in printed order. Bytes
// 28 73 2a c1 at the front therefore print as c12a7328.
std::string format_gpt_type_guid(const std::array<std::uint8_t, 16>& g) {
    std::span<const std::uint8_t> b(g);
    return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", le32(b, 0), le16(b, 4),
                       le16(b, 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

std::optional<std::string> known_gpt_type_name(const std::array<std::uint8_t, 16>& guid) {
    if (format_gpt_type_guid(guid) == "c12a7328-f81f-11d2-ba4b-00a0c93ec93b") return "EFI System";
    return std::nullopt;
}

// Follows the linked list of extended boot records, each describing at most one logical partition
// and the place of the next record. Logical partitions are appended to `listings`, and those found
// before an error stay there.
Result<void> walk_browser_ebr_chain(disk::ByteSource& whole, std::uint32_t sector_size, std::uint64_t total_sectors,
                                    std::uint64_t container_start, std::uint64_t container_end,
                                    std::vector<PartitionListing>& listings) {
    const std::uint64_t limit = std::min(container_end, total_sectors);
    std::set<std::uint64_t> visited;
    std::uint64_t ebrs_read = 0;
    std::uint64_t logicals = 0;
    std::uint64_t current = container_start;
    std::array<std::uint8_t, 512> ebr{};
    for (;;) {
        // A link back to a record already read would otherwise loop until the traversal limit.
        if (!visited.insert(current).second) return bad("cyclic MBR extended partition chain");
        if (current > max_u64 / sector_size) return bad("EBR offset overflow");
        std::uint64_t offset = current * sector_size;
        if (offset > TRY(whole.size())) return bad("seek outside partition bounds");
        // Reads 512 bytes whatever the sector size, as the record's fields and signature fit in
        // them.
        TRY_V(whole.read_exact_at(offset, ebr));
        ++ebrs_read;
        if (!disk::has_mbr_boot_signature(ebr)) return bad("invalid MBR extended partition record");

        // The first slot, at 446, describes the logical partition; an empty one is skipped but the
        // chain goes on.
        std::uint8_t type = ebr[450];
        std::uint64_t rel_start = le32(ebr, 454);
        std::uint64_t count = le32(ebr, 458);
        if (type != 0 && count != 0) {
            if (current > max_u64 - rel_start) return bad("logical partition offset overflow");
            // A partition's start counts from its own record, while the link below counts from the
            // container's start. With a container at 2048, a link of 4096 leads to a record at
            // 6144, and a relative start of 63 there gives sector 6207.
            std::uint64_t start = current + rel_start;
            if (start > max_u64 - count) return bad("logical partition extent overflow");
            if (start + count > limit) return bad("logical partition exceeds extended container");
            ++logicals;
            // Numbers 1 to 4 belong to the primary slots, so the first logical partition is 5 even
            // when fewer primaries exist.
            listings.push_back({fmt::format("Logical {}", logicals), mbr_type_text(type), std::nullopt, start, count,
                                logicals + 4});
        }

        std::uint8_t link_type = ebr[466];
        std::uint64_t link = le32(ebr, 470);
        // An empty second slot is the normal end of the chain.
        if (link_type == 0 || link == 0) return {};
        if (container_start > max_u64 - link) return bad("EBR link overflow");
        std::uint64_t next = container_start + link;
        if (next >= container_end) return bad("EBR link is outside extended container");
        if (ebrs_read >= ebr_traversal_limit) return bad("EBR chain exceeds traversal limit");
        current = next;
    }
}

// Validates the primary header and entry array before using any entry: signature, header checksum,
// dimensions, positions, then the array's checksum. Only the primary copy is read; the alternate
// header's position is checked but its contents are not.
Result<std::vector<PartitionListing>> list_gpt_partitions(disk::ByteSource& whole, std::uint64_t image_size,
                                                          std::uint32_t sector_size) {
    const std::uint64_t total = image_size / sector_size;
    std::vector<std::uint8_t> header(sector_size, 0);
    TRY_V(whole.read_exact_at(sector_size, header));
    if (std::memcmp(header.data(), "EFI PART", 8) != 0) return bad("invalid GPT signature");
    std::uint32_t header_size = le32(header, 12);
    // 92 bytes reach just past the last header field used here, the array checksum at 88. The
    // upper bound keeps the checksum copy within the one sector read.
    if (header_size < 92 || header_size > sector_size) return bad("invalid GPT header size");
    std::uint32_t stored_crc = le32(header, 16);
    std::vector<std::uint8_t> crc_copy(header.begin(), header.begin() + header_size);
    // The header checksum is computed with its own four bytes set to zero, on a copy so that
    // `header` stays intact.
    std::fill(crc_copy.begin() + 16, crc_copy.begin() + 20, 0);
    if (crc32(crc_copy) != stored_crc) return bad("GPT header checksum mismatch");

    std::uint32_t entry_count = le32(header, 80);
    std::uint32_t entry_size = le32(header, 84);
    // 128 bytes cover an entry through the end of its name, and the upper limits cap the array
    // allocated below at 4096 * 4096 bytes, or 16 MiB.
    if (entry_count < 1 || entry_count > 4096 || entry_size < 128 || entry_size > 4096 || entry_size % 8 != 0)
        return bad("unsupported GPT partition table dimensions");

    std::uint64_t first_usable = le64(header, 40);
    std::uint64_t last_usable = le64(header, 48);
    std::uint64_t my_lba = le64(header, 24);
    std::uint64_t alternate = le64(header, 32);
    if (last_usable >= total || first_usable > last_usable || my_lba != 1 || alternate == 1 || alternate >= total)
        return bad("invalid GPT header LBA bounds");

    std::uint64_t array_lba = le64(header, 72);
    if (array_lba > max_u64 / sector_size) return bad("GPT entry table offset overflow");
    std::uint64_t array_offset = array_lba * sector_size;
    std::uint64_t array_bytes = static_cast<std::uint64_t>(entry_count) * entry_size;
    // Subtracting from the image size avoids a sum that could wrap; the first test keeps the
    // subtraction from going below zero.
    if (array_offset > image_size || array_bytes > image_size - array_offset)
        return bad("GPT entry table exceeds image bounds");
    // Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes, or 32 sectors of 512.
    // An array at sector 2 then needs the first usable sector to be 34 or later.
    std::uint64_t array_sectors = (array_bytes + sector_size - 1) / sector_size;
    if (array_lba < 2 || (alternate >= array_lba && alternate < array_lba + array_sectors))
        return bad("GPT entry table overlaps a header or exceeds GPT metadata bounds");
    if (array_lba + array_sectors > first_usable) return bad("primary GPT entry table overlaps usable partitions");

    std::vector<std::uint8_t> entries(static_cast<std::size_t>(array_bytes));
    TRY_V(whole.read_exact_at(array_offset, entries));
    if (crc32(entries) != le32(header, 88)) return bad("GPT partition table checksum mismatch");

    std::vector<PartitionListing> out;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::uint32_t i = 0; i < entry_count; ++i) {
        std::span<const std::uint8_t> e(entries.data() + static_cast<std::size_t>(i) * entry_size, entry_size);
        std::array<std::uint8_t, 16> type{};
        std::copy_n(e.begin(), 16, type.begin());
        if (std::all_of(type.begin(), type.end(), [](std::uint8_t b) { return b == 0; })) continue;
        std::uint64_t first = le64(e, 32);
        std::uint64_t last = le64(e, 40);
        // The extent is inclusive, so a range from 0 to the largest value would have a length that
        // wraps to 0.
        if (last < first || last - first + 1 == 0) return bad("invalid GPT partition extent");
        // Must precede the uses of `last + 1` below, which would wrap to 0.
        if (last == max_u64) return bad("GPT partition extent overflow");
        if (first < first_usable || last > last_usable || last + 1 > total)
            return bad("GPT partition extends beyond image bounds");
        for (const auto& [s, end] : ranges) {
            if (ranges_intersect(first, last + 1, s, end)) return bad("GPT partitions overlap");
        }
        ranges.emplace_back(first, last + 1);

        std::u16string name16;
        // The name fills bytes 56 to 127 as 36 UTF-16 units; a name using all of them has no
        // terminator.
        for (std::size_t u = 0; u < 36; ++u) {
            char16_t unit = le16(e, 56 + 2 * u);
            if (unit == 0) break;
            name16.push_back(unit);
        }
        std::string name = utf16_to_utf8(name16);
        if (name.empty()) name = fmt::format("Partition {}", i + 1);
        out.push_back({std::move(name), "GPT " + format_gpt_type_guid(type), known_gpt_type_name(type), first,
                       last - first + 1, static_cast<std::uint64_t>(i) + 1});
    }
    return out;
}

// Tries signatures in turn and uses `fallback` only as the explanation when none matches. An
// Unsupported result keeps the partition in the list, whereas an error makes read_image_partitions
// fail as a whole.
Result<BrowsedFilesystem> probe_filesystem(disk::ByteSource& partition, const std::optional<std::string>& fallback) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(TRY(partition.size()), probe_bytes));
    // The buffer keeps its full size for short partitions, with zeros after the `n` bytes read.
    // The tests on `n` make sure a signature is matched only against bytes that came from the
    // device.
    std::vector<std::uint8_t> b(probe_bytes, 0);
    TRY_V(partition.read_exact_at(0, std::span(b).first(n)));
    using Kind = BrowsedFilesystem::Kind;
    if (n >= 11 && std::memcmp(b.data() + 3, "NTFS    ", 8) == 0) return classify_ntfs(partition);
    if (n >= 8 && std::memcmp(b.data() + 3, "EXFAT", 5) == 0) return BrowsedFilesystem::unsupported("exFAT");
    if (n >= 512 && std::memcmp(b.data() + 82, "FAT32   ", 8) == 0 && disk::has_mbr_boot_signature(b))
        return BrowsedFilesystem{Kind::Fat32, {}};
    // The ext superblock starts at byte 1024 and its magic is at offset 56 within it. The feature
    // words follow at 1120 and 1124, hence the separate length checks.
    if (n >= 1082 && le16(b, 1080) == 0xEF53) {
        if (n < 1124) return bad("truncated ext filesystem superblock");
        std::uint32_t incompat = le32(b, 1120);
        if (incompat & 0x1) return BrowsedFilesystem::unsupported("ext4: compression feature is unsupported for browsing");
        if (incompat & 0x8) return BrowsedFilesystem::unsupported("ext4: external journal is unsupported for browsing");
        if (incompat & 0x10000)
            return BrowsedFilesystem::unsupported("ext4: encryption feature is unsupported for browsing");
        if (n < 1128) return bad("truncated ext filesystem superblock");
        if (le32(b, 1124) & 0x200) return BrowsedFilesystem::unsupported("ext4: bigalloc feature is unsupported for browsing");
        // Bit 0x40 is required and 0x4 marks a pending recovery: 0x40 gives Ext4, 0x44 gives
        // Ext4NeedsRecovery, and 0x4 alone is unsupported.
        if (!(incompat & 0x40)) return BrowsedFilesystem::unsupported("ext filesystem: only ext4 browsing is enabled");
        return BrowsedFilesystem{(incompat & 0x4) ? Kind::Ext4NeedsRecovery : Kind::Ext4, {}};
    }
    return BrowsedFilesystem::unsupported(fallback.value_or("unrecognized filesystem"));
}

// Takes ownership of `image` and shares it between the browser and the partition devices.
// `decoded_size` must be a nonzero multiple of the sector size, which later sector arithmetic
// relies on.
Result<ImageBrowser> read_image_partitions(std::unique_ptr<disk::SeekableReader> image, std::uint64_t decoded_size,
                                           std::optional<std::uint32_t> logical_sector_size) {
    std::uint32_t sector_size = logical_sector_size.value_or(512);
    if ((sector_size != 512 && sector_size != 4096) || decoded_size == 0 || decoded_size % sector_size != 0)
        return bad("invalid image length or logical sector size");
    const std::uint64_t total = decoded_size / sector_size;

    ImageBrowser browser;
    browser.reader = share_image(std::move(image));
    browser.image_size = decoded_size;
    browser.logical_sector_size = sector_size;
    auto whole = TRY(PartitionDevice::open(browser.reader, 0, decoded_size));

    std::vector<std::uint8_t> sector0(sector_size, 0);
    TRY_V(whole.read_exact_at(0, sector0));
    std::vector<PartitionListing> listings;
    // No boot signature means no table is looked for, and the browser is returned as Raw with an
    // empty partition list.
    if (!disk::has_mbr_boot_signature(sector0)) {
        browser.table = PartitionTableKind::Raw;
        return browser;
    }
    // Either sign selects GPT: type 0xEE in the first slot, or the GPT signature in the second
    // sector. Once selected, a bad GPT is an error and never falls back to the MBR.
    bool gpt = sector0[450] == 0xEE;
    if (!gpt) {
        std::array<std::uint8_t, 8> sig{};
        TRY_V(whole.read_exact_at(sector_size, sig));
        gpt = std::memcmp(sig.data(), "EFI PART", 8) == 0;
    }
    if (gpt) {
        listings = TRY(list_gpt_partitions(whole, decoded_size, sector_size));
        browser.table = PartitionTableKind::Gpt;
    } else {
        browser.table = TRY(read_mbr(whole, sector0, sector_size, total, listings));
    }

    for (auto& listing : listings) {
        // The multiplications below are only valid after these two checks, as a product that
        // wrapped could pass the image bounds test.
        if (listing.start_lba > max_u64 / sector_size) return bad("partition offset overflow");
        if (listing.sector_count > max_u64 / sector_size) return bad("partition size overflow");
        std::uint64_t offset = listing.start_lba * sector_size;
        std::uint64_t size = listing.sector_count * sector_size;
        if (offset > max_u64 - size || offset + size > decoded_size) return bad("partition extends beyond image bounds");
        auto device = TRY(PartitionDevice::open(browser.reader, offset, size));
        auto filesystem = TRY(probe_filesystem(device, listing.fallback_filesystem));
        BrowsedPartition p;
        p.name = std::move(listing.name);
        p.table_type = std::move(listing.table_type);
        p.filesystem = std::move(filesystem);
        // The zero-based place in this list, unlike `number`, which follows the table: GPT slots 1
        // and 3 get indexes 0 and 1.
        p.index = browser.partitions.size();
        p.number = listing.number;
        p.start_lba = listing.start_lba;
        p.sector_count = listing.sector_count;
        p.byte_offset = offset;
        p.byte_size = size;
        browser.partitions.push_back(std::move(p));
    }
    return browser;
}

}  // namespace korvu::browser
