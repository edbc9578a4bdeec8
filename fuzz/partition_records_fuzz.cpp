// Feeds arbitrary record lists to the record validator and the sfdisk renderers.
// Input: one flag byte (bit 0: 4096-byte sectors), the image size in sectors (u32 LE), then records, each
// an offset in sectors (u32 LE), a length in sectors (u8) and that many sectors of bytes (zero-padded
// when the input runs out).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/le_bytes.hpp"
#include "disk/partition_table_artifact.hpp"

using namespace korvu::disk;
using korvu::le32;
using korvu::le64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    std::span<const std::uint8_t> in(data, size);
    const std::uint32_t sector_size = (in[0] & 1) ? 4096 : 512;
    const std::uint64_t image_size = std::uint64_t{le32(in, 1)} * sector_size;
    std::size_t at = 5;
    PartitionTableArtifact artifact;
    artifact.sector_size = sector_size;
    std::uint64_t total = 0;
    while (at + 5 <= size && artifact.records.size() < 64) {
        PartitionTableRecord r;
        r.offset = std::uint64_t{le32(in, at)} * sector_size;
        const std::size_t length = std::size_t{in[at + 4]} * sector_size;
        at += 5;
        total += length;
        if (total > (std::uint64_t{1} << 24)) break;
        r.bytes.assign(length, 0);
        const std::size_t take = std::min(length, size - at);
        std::copy_n(data + at, take, r.bytes.begin());
        at += take;
        artifact.records.push_back(std::move(r));
    }
    if (!artifact.records.empty() && artifact.records[0].bytes.size() >= 128)
        (void)decode_gpt_partition_name(std::span<const std::uint8_t>(artifact.records[0].bytes).subspan(56, 72));
    if (size >= 13) (void)render_gpt_attributes(le64(in, size - 8));
    (void)validate_partition_table_records(sector_size, image_size, artifact.records);
    sort_partition_table_records(artifact.records);
    auto text = render_partition_table_artifact(artifact, image_size);
    if (text && text->size() > max_sfdisk_text_bytes) __builtin_trap();
    return 0;
}
