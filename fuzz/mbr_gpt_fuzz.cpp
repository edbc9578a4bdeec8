// Feeds arbitrary disks to the MBR and GPT readers and, when a GPT is accepted, relocates it.
// Input: one flag byte (bit 0: 4096-byte sectors, bit 1: reseal the GPT checksums so the fuzzer gets past
// them), then the disk's bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/crc32.hpp"
#include "disk/captured_metadata_window.hpp"
#include "disk/gpt.hpp"
#include "disk/gpt_relocation.hpp"
#include "disk/le_fields.hpp"
#include "disk/partition_mbr.hpp"
#include "disk/partition_table_artifact.hpp"

using namespace korvu::disk;

namespace {

void reseal(std::vector<std::uint8_t>& disk, std::uint32_t S) {
    if (disk.size() < 2 * S) return;
    std::span<std::uint8_t> header(disk.data() + S, S);
    const std::uint64_t lba = le64(header, 72);
    const std::uint64_t length = std::uint64_t{le32(header, 80)} * le32(header, 84);
    if (lba < disk.size() / S && length <= disk.size() - lba * S)
        put_le32(header, 88, korvu::crc32(std::span<const std::uint8_t>(disk).subspan(lba * S, length)));
    if (le32(header, 12) >= 92 && le32(header, 12) <= S) store_gpt_header_crc(header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint32_t S = (data[0] & 1) ? 4096 : 512;
    std::vector<std::uint8_t> disk(data + 1, data + size);
    if (data[0] & 2) reseal(disk, S);
    const std::uint64_t disk_size = disk.size();

    MemoryByteSource source(disk);
    (void)parse_mbr_layout(source, disk_size, S);
    (void)parse_captured_mbr_layout(disk, disk_size, S);
    (void)source_has_gpt(source, disk_size, S);

    std::span<const std::uint8_t> all(disk);
    const std::size_t edge = disk.size() / 3;
    (void)source_has_gpt_window(all.first(edge), all.last(edge), disk_size, S);

    auto plan = plan_compact_gpt(source, S);
    if (!plan || !*plan) return 0;
    const GptRelocationPlan& p = **plan;
    if (auto artifact = build_gpt_partition_table_records(p, S)) (void)render_partition_table_artifact(*artifact, p.target_size);
    if (p.target_size <= (std::uint64_t{1} << 22)) {
        std::vector<std::uint8_t> dest(p.target_size, 0);
        std::copy_n(disk.begin(), std::min<std::uint64_t>(p.copy_boundary, disk.size()), dest.begin());
        MemoryByteSource target(std::move(dest));
        if (finish_gpt_relocation(target, p)) {
            // What we wrote must read back as a valid GPT of the compact size.
            auto again = validate_gpt_layout(target, S, p.target_size / S);
            if (!again || !*again) __builtin_trap();
        }
    }
    return 0;
}
