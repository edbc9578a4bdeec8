/*
 * Builds GPT disks in memory from a recipe. gpt_disk_records lays out the protective MBR, both
 * headers and the entry array as records with byte offsets, and build_gpt_disk copies them onto a
 * zeroed image. Each checksum is computed after the fields it covers are set, so later edits to an
 * image need reseal_primary_gpt.
 */
#include "support/disk_fixtures.hpp"

#include <array>
#include <cstring>

#include "core/crc32.hpp"
#include "core/le_bytes.hpp"

namespace korvu::test_support {

using namespace korvu::disk;

namespace {

constexpr std::array<std::uint8_t, 16> efi_type = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                                   0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

// The checksum covers the header with its own field set to zero, over the length stored at offset
// 12. That length must therefore be set first, and the field cleared before computing.
void put_header_crc(std::span<std::uint8_t> header) {
    put_le32(header, 16, 0);
    put_le32(header, 16, crc32(header.first(le32(header, 12))));
}

}  // namespace

GptEntryRecipe efi_entry(std::uint64_t first, std::uint64_t last, std::uint8_t unique_seed, std::uint32_t slot) {
    GptEntryRecipe e;
    std::memcpy(e.type_guid, efi_type.data(), 16);
    // The seed gives 16 consecutive bytes, wrapping past 255: 0x10 yields 0x10 to 0x1F.
    for (int i = 0; i < 16; ++i) e.unique_guid[i] = static_cast<std::uint8_t>(unique_seed + i);
    e.first_lba = first;
    e.last_lba = last;
    e.slot = slot;
    return e;
}

void set_mbr_entry(std::span<std::uint8_t> sector, int index, std::uint8_t boot, std::uint8_t type,
                   std::uint32_t start, std::uint32_t size) {
    // The four entries follow each other from byte 446, so index 1 starts at 462; the index must
    // be 0 to 3.
    auto e = sector.subspan(446 + 16 * static_cast<std::size_t>(index), 16);
    std::fill(e.begin(), e.end(), 0);
    e[0] = boot;
    e[4] = type;
    put_le32(e, 8, start);
    put_le32(e, 12, size);
}

void set_boot_signature(std::span<std::uint8_t> sector) {
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

std::vector<PartitionTableRecord> gpt_disk_records(const GptDiskRecipe& recipe) {
    const std::uint64_t S = recipe.sector_size;
    const std::uint64_t T = recipe.total_sectors;
    const std::uint64_t array_bytes = std::uint64_t{recipe.entry_count} * recipe.entry_size;
    // Rounds the array up to whole sectors: 128 entries of 128 bytes are 16384 bytes, which is 32
    // sectors of 512 or 4 of 4096.
    const std::uint64_t A = (array_bytes + S - 1) / S;

    std::vector<std::uint8_t> mbr(S);
    // The protective entry spans everything after sector 0, capped at the largest value its 32-bit
    // field holds.
    set_mbr_entry(mbr, 0, 0, 0xEE, 1, static_cast<std::uint32_t>(std::min<std::uint64_t>(T - 1, 0xFFFFFFFF)));
    mbr[446 + 2] = 0x02;  // start CHS 0/0/2, end CHS all ones, as partitioning tools write them
    mbr[446 + 5] = mbr[446 + 6] = mbr[446 + 7] = 0xFF;
    set_boot_signature(mbr);

    std::vector<std::uint8_t> array(A * S);
    for (const GptEntryRecipe& e : recipe.entries) {
        // The slot must lie below entry_count, and an entry needs at least 128 bytes, because the
        // name field ends at 56 + 2 * 36.
        auto entry = std::span<std::uint8_t>(array).subspan(std::uint64_t{e.slot} * recipe.entry_size, recipe.entry_size);
        std::memcpy(entry.data(), e.type_guid, 16);
        std::memcpy(entry.data() + 16, e.unique_guid, 16);
        put_le64(entry, 32, e.first_lba);
        put_le64(entry, 40, e.last_lba);
        put_le64(entry, 48, e.attributes);
        for (std::size_t i = 0; i < e.name.size() && i < 36; ++i) {
            entry[56 + 2 * i] = static_cast<std::uint8_t>(e.name[i]);
            entry[57 + 2 * i] = static_cast<std::uint8_t>(e.name[i] >> 8);
        }
    }
    // Only the entries themselves are summed, not the padding that fills the last sector.
    const std::uint32_t array_crc = crc32(std::span<const std::uint8_t>(array).first(array_bytes));

    std::vector<std::uint8_t> header(S);
    std::memcpy(header.data(), "EFI PART", 8);
    put_le32(header, 8, 0x00010000);
    put_le32(header, 12, 92);
    put_le64(header, 24, 1);
    put_le64(header, 32, T - 1);
    put_le64(header, 40, recipe.first_usable ? recipe.first_usable : 2 + A);
    put_le64(header, 48, recipe.last_usable ? recipe.last_usable : T - 2 - A);
    for (int i = 0; i < 16; ++i) header[56 + i] = static_cast<std::uint8_t>(0xA0 + i);
    put_le64(header, 72, 2);
    put_le32(header, 80, recipe.entry_count);
    put_le32(header, 84, recipe.entry_size);
    put_le32(header, 88, array_crc);
    put_header_crc(header);

    // The backup swaps its own and the alternate header position and points to its own array copy,
    // so it needs a new checksum. With 4096 sectors and a 32-sector array, the header is at 4095
    // and the array at 4063, right after the last usable sector 4062.
    std::vector<std::uint8_t> backup = header;
    put_le64(backup, 24, T - 1);
    put_le64(backup, 32, 1);
    put_le64(backup, 72, T - 1 - A);
    put_header_crc(backup);
    return {{mbr, 0}, {header, S}, {array, 2 * S}, {array, (T - 1 - A) * S}, {backup, (T - 1) * S}};
}

std::vector<std::uint8_t> build_gpt_disk(const GptDiskRecipe& recipe) {
    std::vector<std::uint8_t> disk(std::uint64_t{recipe.sector_size} * recipe.total_sectors);
    for (const PartitionTableRecord& r : gpt_disk_records(recipe))
        std::copy(r.bytes.begin(), r.bytes.end(), disk.begin() + static_cast<std::ptrdiff_t>(r.offset));
    return disk;
}

void reseal_primary_gpt(std::vector<std::uint8_t>& disk, std::uint32_t sector_size) {
    std::span<std::uint8_t> header = std::span<std::uint8_t>(disk).subspan(sector_size, sector_size);
    const std::uint64_t array_bytes = std::uint64_t{le32(header, 80)} * le32(header, 84);
    const std::uint64_t lba = le64(header, 72);
    // An array reaching past the disk's end keeps its old checksum, so a deliberately bad position
    // does not cause an outside read. The array checksum is stored before the header's, which
    // covers it.
    if (lba * sector_size + array_bytes <= disk.size())
        put_le32(header, 88, crc32(std::span<const std::uint8_t>(disk).subspan(lba * sector_size, array_bytes)));
    if (le32(header, 12) <= sector_size) put_header_crc(header);
}

}  // namespace korvu::test_support
