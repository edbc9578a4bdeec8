// Feeds arbitrary disks to the MBR and GPT readers and, when a GPT is accepted, relocates it.
// Input: one flag byte (bit 0: 4096-byte sectors, bit 1: reseal the GPT checksums so the fuzzer gets past
// them), then the disk's bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/crc32.hpp"
#include "core/le_bytes.hpp"
#include "disk/captured_metadata_window.hpp"
#include "disk/gpt.hpp"
#include "disk/gpt_relocation.hpp"
#include "disk/partition_mbr.hpp"
#include "disk/partition_table_artifact.hpp"

using namespace korvu::disk;
using korvu::le32;
using korvu::le64;
using korvu::put_le32;

namespace {

void reseal(std::vector<std::uint8_t>& disk, std::uint32_t sector_size) {
    if (disk.size() < 2 * sector_size) return;
    std::span<std::uint8_t> header(disk.data() + sector_size, sector_size);
    const std::uint64_t lba = le64(header, 72);
    const std::uint64_t length = std::uint64_t{le32(header, 80)} * le32(header, 84);
    if (lba < disk.size() / sector_size && length <= disk.size() - lba * sector_size)
        put_le32(header, 88, korvu::crc32(std::span<const std::uint8_t>(disk).subspan(lba * sector_size, length)));
    if (le32(header, 12) >= 92 && le32(header, 12) <= sector_size) store_gpt_header_crc(header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint32_t sector_size = (data[0] & 1) ? 4096 : 512;
    std::vector<std::uint8_t> disk(data + 1, data + size);
    if (data[0] & 2) reseal(disk, sector_size);
    const std::uint64_t disk_size = disk.size();

    MemoryByteSource source(disk);
    (void)parse_mbr_layout(source, disk_size, sector_size);
    (void)parse_captured_mbr_layout(disk, disk_size, sector_size);
    (void)source_has_gpt(source, disk_size, sector_size);

    std::span<const std::uint8_t> all(disk);
    const std::size_t edge = disk.size() / 3;
    (void)source_has_gpt_window(all.first(edge), all.last(edge), disk_size, sector_size);

    auto plan = plan_compact_gpt(source, sector_size);
    if (!plan || !*plan) return 0;
    const GptRelocationPlan& p = **plan;
    if (auto artifact = build_gpt_partition_table_records(p, sector_size))
        (void)render_partition_table_artifact(*artifact, p.target_size);
    if (p.target_size <= (std::uint64_t{1} << 22)) {
        std::vector<std::uint8_t> dest(p.target_size, 0);
        std::copy_n(disk.begin(), std::min<std::uint64_t>(p.copy_boundary, disk.size()), dest.begin());
        MemoryByteSource target(std::move(dest));
        if (finish_gpt_relocation(target, p)) {
            // What we wrote must read back as a valid GPT of the compact size.
            auto again = validate_gpt_layout(target, sector_size, p.target_size / sector_size);
            if (!again || !*again) __builtin_trap();
        }
    }
    return 0;
}
