/*
 * Checks how a GPT disk is planned onto a target of another size and how the plan is then carried
 * out. Planning reads a source and yields the new MBR, both new headers, the place of the backup
 * array and a copy boundary. The bytes before that boundary must reach the destination before
 * finishing writes the tables. The tests imitate this copy with copied_prefix, finish on a
 * RecordingTarget, and compare its log and bytes.
 */
#include "disk/gpt_relocation.hpp"

#include <gtest/gtest.h>

#include "core/crc32.hpp"
#include "core/le_bytes.hpp"
#include "support/disk_fixtures.hpp"

namespace korvu::disk {
namespace {

using test_support::build_gpt_disk;
using test_support::efi_entry;
using test_support::GptDiskRecipe;

constexpr std::uint64_t S = 512;
constexpr std::uint64_t T = 4096;


GptDiskRecipe recipe_with(std::uint64_t first, std::uint64_t last) {
    GptDiskRecipe recipe;
    recipe.total_sectors = T;
    recipe.entries.push_back(efi_entry(first, last, 0x10));
    return recipe;
}

// Logs every write and flush, in order, over an in-memory disk.
class RecordingTarget final : public ByteTarget {
public:
    explicit RecordingTarget(std::vector<std::uint8_t> bytes) : disk_(std::move(bytes)) {}
    // Reads pass through unlogged, so a refused run can be held to an empty log even though the
    // destination had to be read for the check.
    Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return disk_.read_exact_at(offset, out);
    }
    Result<std::uint64_t> size() override { return disk_.size(); }
    Result<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        log.push_back(fmt::format("write {} {}", offset, bytes.size()));
        return disk_.write_all_at(offset, bytes);
    }
    Result<void> flush_with_context() override {
        log.emplace_back("flush with context");
        return {};
    }
    Result<void> flush() override {
        log.emplace_back("flush");
        return {};
    }
    std::vector<std::uint8_t>& bytes() { return disk_.bytes(); }
    std::vector<std::string> log;

private:
    MemoryByteSource disk_;
};

// The destination after the engine copied the source's first `copy_boundary` bytes onto it.
std::vector<std::uint8_t> copied_prefix(const std::vector<std::uint8_t>& source, const GptRelocationPlan& plan) {
    // Everything past the boundary stays zero, so backup tables found there later must come from
    // the finishing step. The boundary must not exceed either buffer.
    std::vector<std::uint8_t> dest(plan.target_size, 0);
    std::copy_n(source.begin(), plan.copy_boundary, dest.begin());
    return dest;
}

GptRelocationPlan plan_for(std::vector<std::uint8_t>& disk, std::uint64_t target_size, std::uint32_t sector = S) {
    MemoryByteSource source(disk);
    auto plan = plan_gpt_relocation(source, target_size, sector);
    // The result is nested: the outer level carries an error, the inner one is empty when there is
    // no GPT. The failure text tells which.
    EXPECT_TRUE(plan && *plan) << (plan ? "no GPT" : plan.error().message());
    return std::move(**plan);
}

TEST(GptRelocationTest, SameSizeChangesOnlyLastUsableAndCrcs) {
    auto disk = build_gpt_disk(recipe_with(40, 1000));
    // A source whose last usable LBA leaves room: relocation moves it to the end.
    put_le64(std::span(disk).subspan(S, S), 48, 2000);
    // The edit above breaks the header CRC, and planning would stop at the mismatch unless it is
    // recomputed.
    test_support::reseal_primary_gpt(disk, S);
    GptRelocationPlan plan = plan_for(disk, T * S);
    // With 4096 sectors the backup header takes LBA 4095 and the 32 array sectors take 4063 to
    // 4094, which makes 4062 the last usable LBA.
    EXPECT_EQ(plan.backup_array_lba, T - 33);
    EXPECT_EQ(plan.copy_boundary, 1001 * S);
    std::vector<std::uint8_t> expected(disk.begin() + S, disk.begin() + 2 * S);
    put_le64(expected, 48, T - 34);
    // The header CRC is computed with its own field set to zero, so the field must be cleared
    // before the 92 bytes are summed.
    put_le32(expected, 16, 0);
    put_le32(expected, 16, crc32(std::span(expected).first(92)));
    EXPECT_EQ(plan.relocated_primary_header, expected);
    EXPECT_TRUE(std::equal(plan.relocated_mbr.begin(), plan.relocated_mbr.end(), disk.begin()));
    // The backup header lands where the builder put the source's own.
    std::vector<std::uint8_t> backup = plan.relocated_backup_header;
    // In a backup header the two header LBAs are swapped, so it names 4095 as its own and 1 as the
    // other, and its array pointer leads to 4063 instead of 2.
    EXPECT_EQ(le64(backup, 24), T - 1);
    EXPECT_EQ(le64(backup, 32), 1u);
    EXPECT_EQ(le64(backup, 48), T - 34);
    EXPECT_EQ(le64(backup, 72), T - 33);
}

TEST(GptRelocationTest, TargetSizeRules) {
    GptDiskRecipe empty_recipe;
    empty_recipe.total_sectors = T;
    auto empty = build_gpt_disk(empty_recipe);
    auto one = build_gpt_disk(recipe_with(40, 1000));
    // A partition ending at LBA 1000 needs 1001 sectors plus 33 for the backup tables, so 1034
    // sectors pass and 1033 fail. A target of 33 sectors is refused by an earlier size check; 34
    // gets past that one and fails on the partitions instead.
    struct Case {
        std::vector<std::uint8_t>* disk;
        std::uint64_t target;
        std::uint32_t sector;
        const char* message;
    } cases[] = {
        {&empty, 68 * S, 512, ""},  // B = max(35, 0, 34) = 35, backup array 32 sectors, header 1
        {&empty, 67 * S, 512, "target cannot fit the source partitions and GPT metadata"},
        {&one, (1001 + 33) * S, 512, ""},
        {&one, (1000 + 33) * S, 512, "target cannot fit the source partitions and GPT metadata"},
        {&one, 33 * S, 512, "target too small for backup GPT metadata"},
        {&one, 34 * S, 512, "target cannot fit the source partitions and GPT metadata"},
        {&one, T * S + 1, 512, "source and target sizes must be nonzero logical-sector multiples"},
        {&one, 0, 512, "source and target sizes must be nonzero logical-sector multiples"},
        {&one, T * S, 1024, "logical sector size must be 512 or 4096 bytes"},
    };
    for (const Case& c : cases) {
        MemoryByteSource source(*c.disk);
        auto plan = plan_gpt_relocation(source, c.target, c.sector);
        if (*c.message) {
            ASSERT_FALSE(plan) << c.message;
            EXPECT_EQ(plan.error().kind(), ErrorKind::invalid_data);
            EXPECT_EQ(plan.error().message(), c.message);
        } else {
            ASSERT_TRUE(plan && *plan) << (plan ? "no GPT" : plan.error().message());
        }
    }
}

TEST(GptRelocationTest, NoGptAndSourceSizeFromTheSource) {
    MemoryByteSource blank(std::vector<std::uint8_t>(T * S));
    auto plan = plan_gpt_relocation(blank, T * S, 512);
    // A disk without GPT is a success with an empty value, which keeps it apart from a damaged
    // table.
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->has_value());
    auto compact = plan_compact_gpt(blank, 512);
    ASSERT_TRUE(compact);
    EXPECT_FALSE(compact->has_value());
    // The compact planner is given no source size and takes it from the source; seven extra bytes
    // make it no multiple of 512.
    MemoryByteSource odd(std::vector<std::uint8_t>(T * S + 7));
    EXPECT_EQ(plan_compact_gpt(odd, 512).error().message(),
              "source and target sizes must be nonzero logical-sector multiples");
}

TEST(GptRelocationTest, LargeTargetsGetTheCappedProtectiveSize) {
    auto disk = build_gpt_disk(recipe_with(40, 1000));
    // The 32-bit MBR field holds the sector count minus one. 2^32 sectors give exactly 0xFFFFFFFF,
    // one sector less gives 0xFFFFFFFE, and 2^33 no longer fits and stays at the maximum.
    for (auto [sectors, expected] : {std::pair<std::uint64_t, std::uint32_t>{std::uint64_t{1} << 32, 0xFFFFFFFF},
                                     {(std::uint64_t{1} << 32) - 1, 0xFFFFFFFE},
                                     {(std::uint64_t{1} << 33), 0xFFFFFFFF}}) {
        GptRelocationPlan plan = plan_for(disk, sectors * S);
        EXPECT_EQ(le32(plan.relocated_mbr, 446 + 12), expected);
        EXPECT_EQ(le32(plan.relocated_mbr, 446 + 8), 1u);
        // The GPT field has 64 bits and must keep the true last LBA even where the MBR value is
        // capped.
        EXPECT_EQ(le64(plan.relocated_primary_header, 32), sectors - 1);
    }
}

TEST(CompactGptTest, SizeIsArrayPlusBoundaryPlusHeader) {
    GptDiskRecipe empty_recipe;
    empty_recipe.total_sectors = T;
    GptDiskRecipe four_k;
    four_k.sector_size = 4096;
    four_k.total_sectors = 1000;
    four_k.entries.push_back(efi_entry(256, 511, 3));
    // With 4096-byte sectors the 16384-byte array takes 4 sectors and the header 1, so a partition
    // ending at LBA 511 needs 512 + 5. The empty disk keeps 35 sectors, which leaves LBA 34 as its
    // single usable one.
    struct Case {
        GptDiskRecipe recipe;
        std::uint32_t sector;
        std::uint64_t compact_sectors;
        std::uint64_t boundary_sectors;
    } cases[] = {
        {empty_recipe, 512, 68, 35},
        {recipe_with(40, 1000), 512, 1001 + 33, 1001},
        {four_k, 4096, 512 + 5, 512},
    };
    for (const Case& c : cases) {
        auto disk = build_gpt_disk(c.recipe);
        MemoryByteSource source(disk);
        auto plan = plan_compact_gpt(source, c.sector);
        ASSERT_TRUE(plan && *plan) << (plan ? "no GPT" : plan.error().message());
        EXPECT_EQ((*plan)->target_size, c.compact_sectors * c.sector);
        EXPECT_EQ((*plan)->copy_boundary, c.boundary_sectors * c.sector);
        // The backup array starts exactly at the boundary; the last usable LBA is the boundary's last sector.
        EXPECT_EQ((*plan)->backup_array_lba, c.boundary_sectors);
        EXPECT_EQ(le64((*plan)->relocated_primary_header, 48), c.boundary_sectors - 1);
    }
}

TEST(FinishGptRelocationTest, WritesBackupFirstThenPrimaryWithFlushes) {
    auto disk = build_gpt_disk(recipe_with(40, 1000));
    const std::uint64_t target_sectors = 2 * T;
    GptRelocationPlan plan = plan_for(disk, target_sectors * S);
    RecordingTarget dest(copied_prefix(disk, plan));
    std::uint64_t written = 5;
    auto r = finish_gpt_relocation(dest, plan, &written);
    ASSERT_TRUE(r) << r.error().message();
    // For 8192 sectors the backup array goes to LBA 8159 and its header to 8191. Both are flushed
    // before the primary header and the MBR change, in that order. The primary array is not
    // written again because the copied prefix already holds it.
    const std::vector<std::string> expected = {
        fmt::format("write {} {}", (target_sectors - 33) * S, 32 * S),
        fmt::format("write {} {}", (target_sectors - 1) * S, S),
        "flush with context",
        "flush",
        fmt::format("write {} {}", S, S),
        "write 0 512",
        "flush with context",
        "flush",
    };
    EXPECT_EQ(dest.log, expected);
    // The count is added to the caller's 5: 32 array sectors, two headers and the MBR make 35
    // sectors, or 17920 bytes.
    EXPECT_EQ(written, 5 + 35 * S);

    // The result is a valid GPT of the new size with the same partitions.
    MemoryByteSource check(dest.bytes());
    auto layout = validate_gpt_layout(check, S, target_sectors);
    ASSERT_TRUE(layout && *layout) << (layout ? "no GPT" : layout.error().message());
    EXPECT_EQ((*layout)->last_usable_lba, target_sectors - 34);
    // Validation does not read the backup header, so it needs a comparison of its own.
    EXPECT_TRUE(std::equal(plan.relocated_backup_header.begin(), plan.relocated_backup_header.end(),
                           dest.bytes().begin() + (target_sectors - 1) * S));
}

TEST(FinishGptRelocationTest, WrittenCounterSaturates) {
    auto disk = build_gpt_disk(recipe_with(40, 1000));
    GptRelocationPlan plan = plan_for(disk, T * S);
    RecordingTarget dest(copied_prefix(disk, plan));
    // Adding 17920 bytes to a value 10 below the maximum would wrap around to a small number; the
    // counter must stop at the maximum.
    std::uint64_t written = ~std::uint64_t{0} - 10;
    ASSERT_TRUE(finish_gpt_relocation(dest, plan, &written));
    EXPECT_EQ(written, ~std::uint64_t{0});
}

TEST(FinishGptRelocationTest, RefusesChangedDestinationsWithoutWriting) {
    auto disk = build_gpt_disk(recipe_with(40, 1000));
    GptRelocationPlan plan = plan_for(disk, 2 * T * S);
    // The flipped bytes lie in the MBR, the header sector and the last byte of the array at LBA
    // 33. Byte 100 of the header sector is beyond the 92 bytes under the CRC, so the comparison
    // must take in whole sectors.
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        const char* message;
    } cases[] = {
        {"one_sector_larger", [](auto& d) { d.resize(d.size() + S); }, "target capacity changed after planning"},
        {"one_sector_smaller", [](auto& d) { d.resize(d.size() - S); }, "target capacity changed after planning"},
        {"mbr_changed", [](auto& d) { d[440] ^= 1; }, "copied GPT prefix no longer matches validated source"},
        {"header_changed", [](auto& d) { d[S + 100] ^= 1; }, "copied GPT prefix no longer matches validated source"},
        {"array_padding_changed", [](auto& d) { d[34 * S - 1] ^= 1; },
         "copied GPT prefix no longer matches validated source"},
    };
    for (const Case& c : cases) {
        auto bytes = copied_prefix(disk, plan);
        c.change(bytes);
        RecordingTarget dest(bytes);
        auto r = finish_gpt_relocation(dest, plan);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_TRUE(dest.log.empty()) << c.name;
        EXPECT_EQ(dest.bytes(), bytes) << c.name;
    }
}

TEST(GptRelocationWindowTest, PlansFromCapturedEdges) {
    auto disk = build_gpt_disk(recipe_with(40, 1000));
    std::span<const std::uint8_t> all(disk);
    // Head and tail hold 64 sectors each and omit the 3968 between them. The tables at LBAs 0 to
    // 33 all lie in the head, so the plan must equal the one made from the whole disk.
    CapturedMetadataWindow window(all.first(64 * S), all.last(64 * S), disk.size());
    auto plan = plan_gpt_relocation_window(window, disk.size(), 3 * T * S, 512);
    ASSERT_TRUE(plan && *plan) << (plan ? "no GPT" : plan.error().message());
    GptRelocationPlan direct = plan_for(disk, 3 * T * S);
    EXPECT_EQ((*plan)->relocated_primary_header, direct.relocated_primary_header);
    EXPECT_EQ((*plan)->relocated_backup_header, direct.relocated_backup_header);
    EXPECT_EQ((*plan)->copy_boundary, direct.copy_boundary);
}

}  // namespace
}  // namespace korvu::disk
