/*
 * Decides whether a disk source carries a GPT and, if it does, checks the primary copy strictly
 * before handing out a GptLayout. The protective MBR comes first, then the header in sector 1,
 * then the entry array the header points to, then the single partitions, so each stage relies on
 * bounds proved by the one before. The outcome is three-way: a layout, nullopt for a disk with no
 * sign of GPT, or an error for one that is damaged or unsupported. No state is kept between calls;
 * everything is read through the ByteSource passed in.
 */
#include "disk/gpt.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "core/crc32.hpp"
#include "core/le_bytes.hpp"

namespace korvu::disk {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view signature = "EFI PART";

Unexpected invalid(const char* message) { return fail(ErrorKind::invalid_data, message); }

// An empty span also counts as all zero.
bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Holds the 16 GUID bytes as two integers. Only equality matters for finding duplicates, so the
// GUID's mixed-endian text form plays no part.
struct GuidKey {
    std::uint64_t lo = 0, hi = 0;
    friend bool operator==(const GuidKey&, const GuidKey&) = default;
};
struct GuidKeyHash {
    // Multiplying one half keeps the XOR from being symmetric: with a plain XOR, every GUID with
    // equal halves would hash to the same value.
    std::size_t operator()(const GuidKey& k) const { return std::hash<std::uint64_t>{}(k.lo ^ (k.hi * 0x9E3779B97F4A7C15ull)); }
};

}  // namespace

// The length test comes first so that memcmp never reads past a short span, which simply yields
// false.
bool has_gpt_signature(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= signature.size() && std::memcmp(bytes.data(), signature.data(), signature.size()) == 0;
}

// The length is taken from the header itself, and first(size) requires it to fit the span, so call
// this only on a header that has passed parse_gpt_header or has a size known to be good. Call it
// after the last field change, since any later edit makes the CRC stale.
void store_gpt_header_crc(std::span<std::uint8_t> header) {
    put_le32(header, gpt_header::header_crc, 0);
    std::uint32_t size = le32(header, gpt_header::header_size);
    put_le32(header, gpt_header::header_crc, crc32(header.first(size)));
}

Result<std::uint32_t> check_gpt_sector_size(std::uint32_t sector_size) {
    if (sector_size != 512 && sector_size != 4096)
        return fail(ErrorKind::invalid_data, "logical sector size must be 512 or 4096 bytes");
    return sector_size;
}

// The buffer is allocated before the read and length is not limited here, so callers must bound it
// first, as read_gpt_entry_array does with its 16 MiB cap.
Result<std::vector<std::uint8_t>> read_gpt_metadata_sectors(ByteSource& source, std::uint64_t offset,
                                                            std::uint64_t length) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    TRY_V(source.read_exact_at(offset, bytes));
    return bytes;
}

// Checks only what the header can prove about itself: signature, size, reserved field and CRC. 92
// is where the last defined field ends (entry_crc at 88 plus 4 bytes). Where the LBAs point is
// left to validate_gpt_layout.
Result<void> parse_gpt_header(std::span<const std::uint8_t> sector) {
    if (sector.size() < 92 || !has_gpt_signature(sector)) return invalid("invalid GPT header signature");
    std::uint32_t size = le32(sector, gpt_header::header_size);
    if (size < 92 || size > sector.size() || le32(sector, gpt_header::reserved) != 0)
        return invalid("invalid GPT header size or reserved field");
    // The CRC is defined with its own field zeroed, and the input is read-only, so the sum runs
    // over a patched copy. Sector bytes beyond size are not covered.
    std::vector<std::uint8_t> copy(sector.begin(), sector.begin() + size);
    put_le32(copy, gpt_header::header_crc, 0);
    if (crc32(copy) != le32(sector, gpt_header::header_crc)) return invalid("GPT header CRC mismatch");
    return {};
}

Result<GptEntryArray> read_gpt_entry_array(ByteSource& source, std::uint64_t sector_size, std::uint64_t lba,
                                           std::uint32_t entry_count, std::uint32_t entry_size) {
    // A power of two has a single bit set, so clearing the lowest one leaves zero: 128 & 127 is 0,
    // while 384 & 383 is 256 and is refused.
    const bool power_of_two = entry_size != 0 && (entry_size & (entry_size - 1)) == 0;
    if (!power_of_two || entry_size < 128 || entry_size % 128 != 0 || entry_count == 0)
        return invalid("unsupported GPT entry count or size");
    // Widened before multiplying, because 0x2000000 entries of 128 bytes would wrap to 0 in 32
    // bits.
    const std::uint64_t length = static_cast<std::uint64_t>(entry_count) * entry_size;
    // The lower bound equals 128 entries of 128 bytes. The upper one limits the allocation that a
    // header's count and size can cause.
    if (length < 16384 || length > 16777216) return invalid("GPT entry array exceeds supported bounds");
    if (length - 1 > u64_max - sector_size) return invalid("GPT entry padding overflow");
    // Rounds up to whole sectors: 129 entries of 128 bytes are 16512 bytes, which become 16896 (33
    // sectors) at 512 and 20480 (5 sectors) at 4096.
    const std::uint64_t padded = (sector_size + length - 1) / sector_size * sector_size;
    if (lba > u64_max / sector_size) return invalid("GPT array offset overflow");
    GptEntryArray array;
    array.entry_array_sectors = TRY(read_gpt_metadata_sectors(source, lba * sector_size, padded));
    // The exact bytes are kept apart from the padded ones because the header's array CRC excludes
    // the padding.
    array.entry_array.assign(array.entry_array_sectors.begin(),
                             array.entry_array_sectors.begin() + static_cast<std::ptrdiff_t>(length));
    return array;
}

Result<void> validate_gpt_partition_entries(std::span<const std::uint8_t> entry_array, std::uint32_t entry_count,
                                            std::uint32_t entry_size, std::uint64_t first_usable_lba,
                                            std::uint64_t last_usable_lba) {
    // Guarantees that every subspan below lies inside the array and that the fields up to byte 48
    // lie inside each entry.
    if (static_cast<std::uint64_t>(entry_count) * entry_size > entry_array.size() || entry_size < 128)
        return invalid("unsupported GPT entry count or size");
    std::unordered_set<GuidKey, GuidKeyHash> unique_guids;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    for (std::uint32_t i = 0; i < entry_count; ++i) {
        auto entry = entry_array.subspan(static_cast<std::size_t>(i) * entry_size, entry_size);
        // A zero type GUID marks the slot as unused; used slots may follow it, so the loop goes
        // on.
        if (all_zero(entry.first(16))) {
            if (!all_zero(entry)) return invalid("unused GPT partition entry contains nonzero fields");
            continue;
        }
        auto guid = entry.subspan(16, 16);
        if (all_zero(guid)) return invalid("GPT partition has a zero unique GUID");
        if (!unique_guids.insert(GuidKey{le64(guid, 0), le64(guid, 8)}).second)
            return invalid("GPT partition unique GUID is duplicated");
        std::uint64_t s = le64(entry, 32);
        std::uint64_t e = le64(entry, 40);
        // Both ends are inclusive, so s == e is a valid one-sector partition.
        if (s < first_usable_lba || s > e || e > last_usable_lba)
            return invalid("GPT partition extent is outside usable LBAs");
        extents.emplace_back(s, e);
    }
    // Once sorted by start, comparing neighbours is enough to find any overlap. Ends are
    // inclusive, hence >=: 34-99 and 100-199 pass, 34-100 and 100-199 do not.
    std::sort(extents.begin(), extents.end());
    for (std::size_t i = 1; i < extents.size(); ++i)
        if (extents[i - 1].second >= extents[i].first) return invalid("GPT partition extents overlap");
    return {};
}

// Expects a layout whose entry_array holds entry_count × entry_size bytes, as validate_gpt_layout
// ensures.
Result<std::uint64_t> gpt_max_extent_end(const GptLayout& layout) {
    std::uint64_t end = 0;
    for (std::uint32_t i = 0; i < layout.entry_count; ++i) {
        auto entry = std::span<const std::uint8_t>(layout.entry_array)
                         .subspan(static_cast<std::size_t>(i) * layout.entry_size, layout.entry_size);
        if (all_zero(entry.first(16))) continue;
        std::uint64_t e = le64(entry, 40);
        // Adding 1 to this value would wrap to 0 and the entry would vanish from the maximum.
        if (e == u64_max) return invalid("GPT extent overflow");
        end = std::max(end, e + 1);
    }
    return end;
}

Result<std::optional<GptLayout>> validate_gpt_layout(ByteSource& source, std::uint64_t sector_size,
                                                     std::uint64_t total_sectors) {
    if (sector_size != 512 && sector_size != 4096)
        return invalid("logical sector size must be 512 or 4096 bytes");

    auto mbr = TRY(read_gpt_metadata_sectors(source, 0, sector_size));
    bool header_present = false;
    // Sector 1 is probed before the MBR is judged, so that a GPT header behind a missing or
    // foreign MBR is reported as an error and not as "no GPT".
    if (total_sectors >= 2) {
        auto probe = TRY(read_gpt_metadata_sectors(source, sector_size, sector_size));
        header_present = has_gpt_signature(probe);
    }
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
        if (header_present) return invalid("GPT header is present but the MBR signature is invalid");
        return std::nullopt;
    }
    bool any_protective = false;
    // The four MBR entries start at byte 446, 16 bytes each, with the type at byte 4 of an entry.
    // 0xEE marks a protective entry.
    for (int i = 0; i < 4; ++i) any_protective |= mbr[446 + 16 * i + 4] == 0xEE;
    if (!any_protective) {
        if (header_present) return invalid("GPT header is present but the protective MBR is missing");
        return std::nullopt;
    }

    // The MBR size field has 32 bits, so it saturates on large disks: 2097152 sectors give
    // 2097151, while 8589934592 sectors give 0xFFFFFFFF.
    const std::uint64_t protective_size = std::min<std::uint64_t>(total_sectors - 1, 0xFFFFFFFF);
    int protective_count = 0;
    std::uint64_t protective_index = 0;
    for (int i = 0; i < 4; ++i) {
        auto entry = std::span<const std::uint8_t>(mbr).subspan(446 + 16 * static_cast<std::size_t>(i), 16);
        std::uint8_t type = entry[4];
        if (type == 0) {
            if (!all_zero(entry)) return invalid("unused MBR partition entry is not empty");
        } else if (type == 0xEE) {
            // The entry must be non-bootable, start at LBA 1 and cover the rest of the disk. Its
            // CHS bytes are not compared.
            if (entry[0] != 0 || le32(entry, 8) != 1 || le32(entry, 12) != protective_size)
                return invalid("protective MBR extent does not match source capacity");
            ++protective_count;
            protective_index = static_cast<std::uint64_t>(i);
        } else {
            return invalid("hybrid protective MBR is unsupported");
        }
    }
    // The loop accepts each matching EE entry by itself, so duplicates are caught here;
    // protective_index is then unambiguous.
    if (protective_count != 1) return invalid("protective MBR must contain exactly one EE entry");

    auto header = TRY(read_gpt_metadata_sectors(source, sector_size, sector_size));
    if (!has_gpt_signature(header)) return invalid("protective MBR has no GPT primary header");
    TRY_V(parse_gpt_header(header));
    if (le32(header, gpt_header::revision) != 0x00010000) return invalid("unsupported GPT revision");
    if (le64(header, gpt_header::current_lba) != 1 || le64(header, gpt_header::backup_lba) != total_sectors - 1)
        return invalid("GPT primary header LBA fields are inconsistent");
    if (all_zero(std::span<const std::uint8_t>(header).subspan(gpt_header::disk_guid, 16)))
        return invalid("GPT disk GUID is zero");

    const std::uint64_t array_lba = le64(header, gpt_header::entry_lba);
    const std::uint32_t count = le32(header, gpt_header::entry_count);
    const std::uint32_t size = le32(header, gpt_header::entry_size);
    GptEntryArray array = TRY(read_gpt_entry_array(source, sector_size, array_lba, count, size));
    if (crc32(array.entry_array) != le32(header, gpt_header::entry_crc))
        return invalid("GPT primary entry array CRC mismatch");

    const std::uint64_t array_sectors = array.entry_array_sectors.size() / sector_size;
    // Keeps total_sectors - 1 - array_sectors from wrapping in the backup LBA and the usable range
    // below.
    if (total_sectors - 1 < array_sectors) return invalid("GPT entry array does not fit before backup header");
    if (array_lba != 2) return invalid("GPT primary entry array is not in the supported standard location");

    // The backup differs from the primary in its three location fields and the CRC, which is
    // stored last. With 2048 sectors and a 32-sector array, the backup header sits at 2047 and its
    // array at 2015.
    std::vector<std::uint8_t> backup = header;
    put_le64(backup, gpt_header::current_lba, total_sectors - 1);
    put_le64(backup, gpt_header::backup_lba, 1);
    put_le64(backup, gpt_header::entry_lba, total_sectors - 1 - array_sectors);
    store_gpt_header_crc(backup);

    const std::uint64_t first_usable = le64(header, gpt_header::first_usable);
    const std::uint64_t last_usable = le64(header, gpt_header::last_usable);
    // MBR, header and a 16384-byte array take 2 + 32 sectors at 512 bytes, or 2 + 4 at 4096. The
    // array_sectors + 2 test raises this for larger arrays: 64 sectors put the first usable LBA at
    // 66 or later.
    const std::uint64_t min_first = sector_size == 512 ? 34 : 6;
    if (first_usable < min_first || first_usable < array_sectors + 2 || first_usable > last_usable ||
        last_usable >= total_sectors - 1 - array_sectors)
        return invalid("GPT usable-LBA bounds overlap reserved metadata or are invalid");
    TRY_V(validate_gpt_partition_entries(array.entry_array, count, size, first_usable, last_usable));

    GptLayout layout;
    // Buffers are moved only after the last check has read them.
    layout.entry_array = std::move(array.entry_array);
    layout.entry_array_sectors = std::move(array.entry_array_sectors);
    layout.mbr_sector = std::move(mbr);
    layout.primary_header = std::move(header);
    layout.backup_header = std::move(backup);
    layout.sector_size = sector_size;
    layout.total_sectors = total_sectors;
    layout.first_usable_lba = first_usable;
    layout.last_usable_lba = last_usable;
    layout.protective_entry_index = protective_index;
    layout.entry_count = count;
    layout.entry_size = size;
    return layout;
}

Result<std::optional<GptLayout>> validate_gpt_layout_window(CapturedMetadataWindow& window,
                                                            std::uint64_t sector_size,
                                                            std::uint64_t total_sectors) {
    return validate_gpt_layout(window, sector_size, total_sectors);
}

// False means no GPT at all; a broken or unsupported one comes back as an error, so callers must
// not treat failure as false.
Result<bool> source_has_gpt(ByteSource& source, std::uint64_t source_size, std::uint32_t sector_size) {
    TRY_V(check_gpt_sector_size(sector_size));
    if (source_size == 0 || source_size % sector_size != 0)
        return invalid("source size is not a nonzero logical-sector multiple");
    // Two sectors are needed for the MBR and the header, and this also keeps total_sectors - 1
    // from wrapping in the validator.
    if (source_size / sector_size < 2) return invalid("source is too small to contain disk metadata");
    auto layout = TRY(validate_gpt_layout(source, sector_size, source_size / sector_size));
    return layout.has_value();
}

// image_size is the size of the whole image, not of head plus tail, because the MBR and backup LBA
// checks compare against full capacity.
Result<bool> source_has_gpt_window(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                                   std::uint64_t image_size, std::uint32_t sector_size) {
    CapturedMetadataWindow window(head, tail, image_size);
    return source_has_gpt(window, image_size, sector_size);
}

}  // namespace korvu::disk
