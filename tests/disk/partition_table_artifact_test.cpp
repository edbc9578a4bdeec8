/*
 * Tests the code that checks and sorts raw partition-table sector records, renders them as text
 * describing a GPT or DOS label, and builds such records from a compact GPT plan. The larger tests
 * are tables of cases that start from a well-formed input, apply a small change and compare the
 * exact error message or output text. GPT disks come from a recipe that gpt_disk_records turns
 * into records, while MBR disks are assembled by MbrImage, which creates sectors on demand and
 * sorts them before rendering. Several cases break more than one rule, so their expected messages
 * also fix the order in which checks run.
 */
#include "disk/partition_table_artifact.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/crc32.hpp"
#include "core/le_bytes.hpp"
#include "support/disk_fixtures.hpp"

namespace korvu::disk {
namespace {

using test_support::efi_entry;
using test_support::GptDiskRecipe;
using test_support::GptEntryRecipe;
using test_support::gpt_disk_records;
using test_support::set_boot_signature;
using test_support::set_mbr_entry;

// Byte offsets and image sizes below are mostly written as a sector number times this value, so 99
// * S is the first byte of LBA 99.
constexpr std::uint32_t S = 512;

// The offset is in bytes but the length is in sectors. The content is all zeros, which is enough
// for the validation and sorting tests because they depend on offsets and lengths alone.
PartitionTableRecord sectors_at(std::uint64_t offset, std::size_t sectors, std::uint32_t sector = S) {
    return PartitionTableRecord{std::vector<std::uint8_t>(sectors * sector, 0), offset};
}

// Cases sit on both sides of each limit. The size limit covers the sum of all records: 1 + 131071
// sectors of 512 bytes is exactly 64 MiB and passes, and one sector more fails. In range_overflow
// the second record starts at 2^64 - 512, so adding its 512 bytes wraps to 0; the image size is
// the largest 64-bit value, and the expected error is the overflow, not the image bound.
TEST(ValidatePartitionTableRecordsTest, Rules) {
    struct Case {
        const char* name;
        std::uint32_t sector;
        std::uint64_t image;
        std::function<std::vector<PartitionTableRecord>()> records;
        // An empty message means that the records must be accepted.
        const char* message;
    } cases[] = {
        {"valid", S, 100 * S, [] { return std::vector{sectors_at(0, 1), sectors_at(S, 2), sectors_at(99 * S, 1)}; }, ""},
        {"adjacent_records", S, 100 * S, [] { return std::vector{sectors_at(0, 1), sectors_at(S, 1)}; }, ""},
        {"sector_size_1024", 1024, 100 * S, [] { return std::vector{sectors_at(0, 2)}; },
         "unsupported partition-table sector size"},
        {"no_records", S, 100 * S, [] { return std::vector<PartitionTableRecord>{}; },
         "invalid partition-table record count"},
        {"4098_records", S, 5000 * S,
         [] {
             std::vector<PartitionTableRecord> r;
             // The records are adjacent and end at sector 4098 of a 5000-sector image, so order,
             // overlap and image size are all valid and the count alone is at fault.
             for (std::uint64_t i = 0; i < 4098; ++i) r.push_back(sectors_at(i * S, 1));
             return r;
         },
         "invalid partition-table record count"},
        {"4097_records", S, 5000 * S,
         [] {
             std::vector<PartitionTableRecord> r;
             // One record fewer than the case above, which puts the largest accepted count at
             // 4097. The ChainLimit test below fills an artifact to exactly this number.
             for (std::uint64_t i = 0; i < 4097; ++i) r.push_back(sectors_at(i * S, 1));
             return r;
         },
         ""},
        {"empty_record", S, 100 * S, [] { return std::vector{sectors_at(0, 1), sectors_at(S, 0)}; },
         "partition-table record is empty or unaligned"},
        {"unaligned_offset", S, 100 * S, [] { return std::vector{sectors_at(0, 1), sectors_at(S + 8, 1)}; },
         "partition-table record is empty or unaligned"},
        {"unaligned_length", S, 100 * S,
         [] {
             auto r = sectors_at(0, 1);
             // Makes the length 513 bytes, so the offset is aligned and the length is not.
             r.bytes.push_back(0);
             return std::vector{r};
         },
         "partition-table record is empty or unaligned"},
        {"range_overflow", S, ~std::uint64_t{0},
         [] { return std::vector{sectors_at(0, 1), sectors_at(~std::uint64_t{0} / S * S, 1)}; },
         "partition-table record range overflow"},
        {"overlap_by_one_sector", S, 100 * S, [] { return std::vector{sectors_at(0, 2), sectors_at(S, 1)}; },
         "partition-table records are unsorted or overlap"},
        {"unsorted", S, 100 * S, [] { return std::vector{sectors_at(5 * S, 1), sectors_at(0, 1)}; },
         "partition-table records are unsorted or overlap"},
        {"beyond_image", S, 100 * S, [] { return std::vector{sectors_at(0, 1), sectors_at(99 * S, 2)}; },
         "partition-table record extends beyond image"},
        {"above_64_mib", S, std::uint64_t{1} << 30,
         [] { return std::vector{sectors_at(0, 1), sectors_at(S, 131072)}; },
         "partition-table artifact exceeds size limit"},
        {"exactly_64_mib", S, std::uint64_t{1} << 30,
         [] { return std::vector{sectors_at(0, 1), sectors_at(S, 131071)}; }, ""},
    };
    for (const Case& c : cases) {
        auto records = c.records();
        auto r = validate_partition_table_records(c.sector, c.image, records);
        if (*c.message) {
            // The assertion leaves the test on failure, so error() is not read from a successful
            // result.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        } else {
            // The streamed text is evaluated only if the expectation fails, so error() is not
            // called on success.
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        }
    }
}

TEST(SortPartitionTableRecordsTest, StableAscending) {
    // Two records share the offset 4 * S but differ in length, which lets the test see whether
    // equal offsets keep their input order.
    std::vector<PartitionTableRecord> records = {sectors_at(4 * S, 1), sectors_at(0, 1), sectors_at(4 * S, 2),
                                                 sectors_at(2 * S, 1)};
    sort_partition_table_records(records);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].offset, 0u);
    EXPECT_EQ(records[1].offset, 2 * S);
    EXPECT_EQ(records[2].bytes.size(), S);  // the first of the two at 4 S stays first
    EXPECT_EQ(records[3].bytes.size(), 2 * S);
}

// The EFI system partition of a standard table: 1048576 sectors from LBA 2048.
GptDiskRecipe efi_disk_recipe() {
    GptDiskRecipe recipe;
    recipe.total_sectors = 4 * 1048576;
    // The last LBA is inclusive, hence the - 1. The final argument is the first byte of the
    // partition GUID, with the following bytes counting up; 0x40 therefore gives the uuid
    // 43424140-4544-4746-4849-4A4B4C4D4E4F, as the first three GUID groups are stored
    // little-endian.
    GptEntryRecipe e = efi_entry(2048, 2048 + 1048576 - 1, 0x40);
    e.name = u"EFI System Partition";
    recipe.entries.push_back(e);
    return recipe;
}

// Takes the sector size from the same recipe as the records, so the two cannot disagree.
PartitionTableArtifact artifact_of(const GptDiskRecipe& recipe) {
    PartitionTableArtifact a;
    a.records = gpt_disk_records(recipe);
    a.sector_size = recipe.sector_size;
    return a;
}

// The cast makes the multiplication 64-bit whatever the width of the recipe fields.
std::uint64_t image_of(const GptDiskRecipe& recipe) { return std::uint64_t{recipe.sector_size} * recipe.total_sectors; }

// Pins the complete text for one partition. The array of 128 entries of 128 bytes fills 32
// sectors, so the first usable LBA is 2 + 32 = 34. At the end, the backup header and backup array
// take 33 sectors of 4194304, which leaves 4194270 as the last usable LBA.
TEST(RenderGptArtifactTest, StandardEfiTable) {
    GptDiskRecipe recipe = efi_disk_recipe();
    auto text = render_partition_table_artifact(artifact_of(recipe), image_of(recipe));
    ASSERT_TRUE(text) << text.error().message();
    const std::string expected =
        "label: gpt\n"
        "label-id: A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF\n"
        "unit: sectors\n"
        "first-lba: 34\n"
        "last-lba: 4194270\n"
        "sector-size: 512\n"
        "table-length: 128\n"
        "grain: 512\n"
        "\n"
        "image1 : start=2048, size=1048576, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
        "uuid=43424140-4544-4746-4849-4A4B4C4D4E4F, name=\"EFI System Partition\"\n";
    EXPECT_EQ(*text, expected);
}

// Covers how one entry's name, attributes and extent are rendered. Quotes, dollars, backslashes,
// backquotes, control characters and non-ASCII text appear as \x escapes of their UTF-8 bytes, so
// U+00E9 becomes \xc3\xa9. A name of 36 units fills its field and needs no terminator. Attribute
// bits 0 to 2 print as words and bits from 48 up as GUID numbers, while bits 3 and 47, at the two
// ends of the reserved range, are refused.
TEST(RenderGptArtifactTest, EntryFields) {
    struct Case {
        const char* name;
        std::function<void(GptEntryRecipe&)> change;
        const char* line_tail;  // the text after the uuid field; or the error
        // Selects how line_tail is read: as the expected error message when true, as the expected
        // output when false.
        bool error = false;
    } cases[] = {
        {"no_name", [](GptEntryRecipe& e) { e.name.clear(); }, "\n"},
        {"quote_dollar_backslash_backquote", [](GptEntryRecipe& e) { e.name = u"a\"b$c\\d`e"; },
         ", name=\"a\\x22b\\x24c\\x5cd\\x60e\"\n"},
        {"space_and_tilde_pass", [](GptEntryRecipe& e) { e.name = u" ~"; }, ", name=\" ~\"\n"},
        {"control_character", [](GptEntryRecipe& e) { e.name = u"a\tb"; }, ", name=\"a\\x09b\"\n"},
        {"non_ascii", [](GptEntryRecipe& e) { e.name = u"é"; }, ", name=\"\\xc3\\xa9\"\n"},
        {"surrogate_pair", [](GptEntryRecipe& e) { e.name = u"\U0001F600"; }, ", name=\"\\xf0\\x9f\\x98\\x80\"\n"},
        {"full_36_units", [](GptEntryRecipe& e) { e.name = std::u16string(36, u'x'); },
         ", name=\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"\n"},
        {"unpaired_high_surrogate", [](GptEntryRecipe& e) { e.name = std::u16string(1, char16_t(0xD800)); },
         "invalid UTF-16 GPT partition name", true},
        {"unpaired_low_surrogate", [](GptEntryRecipe& e) { e.name = u"a" + std::u16string(1, char16_t(0xDC00)); },
         "invalid UTF-16 GPT partition name", true},
        {"data_after_terminator", [](GptEntryRecipe& e) { e.name = std::u16string(u"ab\0c", 4); },
         "nonzero data after GPT name terminator", true},
        {"required_and_legacy_bootable", [](GptEntryRecipe& e) { e.attributes = 0b101; },
         ", name=\"p\", attrs=\"RequiredPartition LegacyBIOSBootable\"\n"},
        {"all_low_bits_and_guid_bits",
         [](GptEntryRecipe& e) { e.attributes = 0b111 | (1ull << 48) | (1ull << 60) | (1ull << 63); },
         ", name=\"p\", attrs=\"RequiredPartition NoBlockIOProtocol LegacyBIOSBootable GUID:48,60,63\"\n"},
        {"reserved_bit_3", [](GptEntryRecipe& e) { e.attributes = 1ull << 3; }, "unsupported reserved GPT attribute bits",
         true},
        {"reserved_bit_47", [](GptEntryRecipe& e) { e.attributes = 1ull << 47; },
         "unsupported reserved GPT attribute bits", true},
        {"end_before_start", [](GptEntryRecipe& e) { e.last_lba = e.first_lba - 1; }, "invalid GPT partition extent", true},
        {"single_sector", [](GptEntryRecipe& e) { e.last_lba = e.first_lba; }, ", name=\"p\"\n"},
    };
    for (const Case& c : cases) {
        GptDiskRecipe recipe;
        recipe.total_sectors = 100000;
        GptEntryRecipe e = efi_entry(2048, 4095, 0x40);
        e.name = u"p";
        // The change must come before the entry is copied into the recipe, or it would not reach
        // the disk records.
        c.change(e);
        recipe.entries = {e};
        auto text = render_partition_table_artifact(artifact_of(recipe), image_of(recipe));
        if (c.error) {
            ASSERT_FALSE(text) << c.name;
            EXPECT_EQ(text.error().kind(), ErrorKind::invalid_data);
            EXPECT_EQ(text.error().message(), c.line_tail) << c.name;
            continue;
        }
        ASSERT_TRUE(text) << c.name << ": " << text.error().message();
        const std::string uuid = "uuid=43424140-4544-4746-4849-4A4B4C4D4E4F";
        auto at = text->find(uuid);
        ASSERT_NE(at, std::string::npos) << c.name;
        // The substring runs to the end of the output, so this also proves that nothing follows
        // the entry's line.
        EXPECT_EQ(text->substr(at + uuid.size()), c.line_tail) << c.name;
    }
}

// The fourth efi_entry argument is a zero-based slot, and printed numbers are slot + 1: slots 2
// and 9 become image3 and image10. Unused slots print no line but still count. The space in
// "image1 " keeps that search from matching image10.
TEST(RenderGptArtifactTest, SlotNumbersCountUnusedEntries) {
    GptDiskRecipe recipe;
    recipe.total_sectors = 100000;
    recipe.entries = {efi_entry(2048, 4095, 0x40, 2), efi_entry(5000, 5999, 0x60, 9)};
    auto text = render_partition_table_artifact(artifact_of(recipe), image_of(recipe));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(text->find("image1 "), std::string::npos);
    EXPECT_EQ(text->find("image2 "), std::string::npos);
    EXPECT_NE(text->find("\nimage3 : start=2048, size=2048, "), std::string::npos);
    EXPECT_NE(text->find("\nimage10 : start=5000, size=1000, "), std::string::npos);
}

// With 4096-byte sectors the 16384-byte array needs 4 sectors instead of 32. The first usable LBA
// is then 2 + 4 = 6, and the last is 10000 - 1 - 4 - 1 = 9994.
TEST(RenderGptArtifactTest, FourKibSectors) {
    GptDiskRecipe recipe;
    recipe.sector_size = 4096;
    recipe.total_sectors = 10000;
    recipe.entries = {efi_entry(256, 511, 1)};
    auto text = render_partition_table_artifact(artifact_of(recipe), image_of(recipe));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_NE(text->find("first-lba: 6\nlast-lba: 9994\nsector-size: 4096\ntable-length: 128\ngrain: 4096\n\n"),
              std::string::npos)
        << *text;
}

// Record indexes of gpt_disk_records: MBR, header, array, backup array, backup header.
enum { mbr_rec, header_rec, array_rec, backup_array_rec, backup_header_rec };

// Each case edits the records of a valid disk, using the GPT header offsets 12 (header size), 72
// (array LBA), 80 (entry count) and 84 (entry size). The header size must lie between 92 and the
// 512-byte sector, so 91 and 513 are the nearest failing values.
TEST(RenderGptArtifactTest, RecordChecks) {
    using Records = std::vector<PartitionTableRecord>;
    struct Case {
        const char* name;
        // The image size is passed by reference so that a case can change it as well as the
        // records.
        std::function<void(Records&, std::uint64_t& image)> change;
        const char* message;
    } cases[] = {
        {"no_primary_header", [](Records& r, auto&) { r.erase(r.begin() + header_rec); }, "missing GPT primary header"},
        {"header_record_starts_elsewhere",
         [](Records& r, auto&) {
             // The MBR record now also covers LBA 1, yet the header still counts as missing: a
             // record is found by where it starts, not by the range it covers.
             r[mbr_rec].bytes.resize(2 * S);
             r.erase(r.begin() + header_rec);
         },
         "missing GPT primary header"},
        {"header_without_signature", [](Records& r, auto&) { r[header_rec].bytes[0] = 'X'; },
         "invalid GPT primary header record"},
        {"header_size_91", [](Records& r, auto&) { put_le32(r[header_rec].bytes, 12, 91); },
         "invalid GPT primary header size"},
        {"header_size_513", [](Records& r, auto&) { put_le32(r[header_rec].bytes, 12, 513); },
         "invalid GPT primary header size"},
        {"array_not_at_lba_2", [](Records& r, auto&) { put_le64(r[header_rec].bytes, 72, 3); },
         "unsupported GPT partition array layout"},
        {"zero_entries", [](Records& r, auto&) { put_le32(r[header_rec].bytes, 80, 0); },
         "unsupported GPT partition array layout"},
        {"too_many_entries", [](Records& r, auto&) { put_le32(r[header_rec].bytes, 80, 131073); },
         "unsupported GPT partition array layout"},
        {"entry_size_120", [](Records& r, auto&) { put_le32(r[header_rec].bytes, 84, 120); },
         "unsupported GPT partition array layout"},
        {"entry_size_132", [](Records& r, auto&) { put_le32(r[header_rec].bytes, 84, 132); },
         "unsupported GPT partition array layout"},
        {"no_primary_array", [](Records& r, auto&) { r.erase(r.begin() + array_rec); },
         "missing GPT primary partition array"},
        {"truncated_primary_array", [](Records& r, auto&) { r[array_rec].bytes.resize(31 * S); },
         "truncated GPT primary partition array"},
        {"no_backup_header", [](Records& r, auto&) { r.pop_back(); }, "missing GPT backup header record"},
        {"backup_header_unsigned", [](Records& r, auto&) { r[backup_header_rec].bytes[3] = 0; },
         "invalid GPT backup header record"},
        {"no_backup_array", [](Records& r, auto&) { r.erase(r.begin() + backup_array_rec); },
         "missing GPT backup partition array record"},
        {"backup_array_differs_in_one_byte", [](Records& r, auto&) { r[backup_array_rec].bytes[1000] ^= 1; },
         "GPT backup array differs from primary array"},
        {"backup_array_padding_may_differ",
         [](Records& r, auto&) {
             // 129 entries take 16512 bytes, 128 more than 32 sectors hold, so both arrays grow to
             // 33 sectors.
             put_le32(r[header_rec].bytes, 80, 129);  // 129 entries: the last sector is half padding
             r[array_rec].bytes.resize(33 * S);
             r[backup_array_rec].bytes.resize(33 * S);
             // The backup array starts one sector earlier so that it still ends where the backup
             // header begins.
             r[backup_array_rec].offset -= S;
             // The last byte lies beyond the 16512 bytes of entries, in the final 384 bytes of the
             // 16896-byte record, so the difference from the primary array is accepted.
             r[backup_array_rec].bytes.back() = 7;
         },
         ""},
        {"protective_size_wrong", [](Records& r, auto&) { put_le32(r[mbr_rec].bytes, 446 + 12, 1000); },
         "protective MBR size disagrees with image size"},
        {"protective_start_wrong", [](Records& r, auto&) { put_le32(r[mbr_rec].bytes, 446 + 8, 2); },
         "protective MBR size disagrees with image size"},
        {"image_not_sector_aligned", [](Records&, std::uint64_t& image) { image += 1; },
         "image size is not sector aligned"},
        {"no_mbr_record", [](Records& r, auto&) { r.erase(r.begin()); }, "artifact has no complete MBR sector"},
        {"mbr_unsigned", [](Records& r, auto&) { r[mbr_rec].bytes[511] = 0; }, "artifact MBR signature is invalid"},
    };
    for (const Case& c : cases) {
        // The disk is rebuilt for each case, so an edit cannot carry over into the next one.
        GptDiskRecipe recipe;
        recipe.total_sectors = 100000;
        recipe.entries = {efi_entry(2048, 4095, 0x40)};
        PartitionTableArtifact artifact = artifact_of(recipe);
        std::uint64_t image = image_of(recipe);
        c.change(artifact.records, image);
        auto text = render_partition_table_artifact(artifact, image);
        if (!*c.message) {
            EXPECT_TRUE(text) << c.name << ": " << text.error().message();
            continue;
        }
        ASSERT_FALSE(text) << c.name;
        EXPECT_EQ(text.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(text.error().message(), c.message) << c.name;
    }
}

// Calls the GPT renderer itself with inputs that break its size and protective-entry checks. The
// second input holds a primary array reaching sector 34 of a 20-sector image, which
// validate_partition_table_records would reject.
TEST(RenderGptArtifactTest, DirectCallsReachTheSizeChecks) {
    GptDiskRecipe recipe;
    recipe.total_sectors = 100000;
    auto records = gpt_disk_records(recipe);
    std::string out;
    EXPECT_EQ(render_gpt_artifact(S, 100, records, out).error().message(), "GPT image is too small");

    // An image of 20 sectors cannot hold a 32-sector backup array.
    std::vector<PartitionTableRecord> small = {records[mbr_rec], records[header_rec], records[array_rec],
                                               records[backup_header_rec]};
    // Moves the backup header to the last of the 20 sectors. A 32-sector array would have to begin
    // before sector 0, and that is reported even though the backup array record is absent too.
    small.back().offset = 19 * S;
    EXPECT_EQ(render_gpt_artifact(S, 20 * S, small, out).error().message(), "GPT backup array is outside image");

    std::vector<PartitionTableRecord> no_protective = records;
    // Byte 4 of an MBR entry is its type. Start and size keep their values, so only the type fails
    // to mark the entry as protective.
    no_protective[mbr_rec].bytes[446 + 4] = 0x83;
    EXPECT_EQ(render_gpt_artifact(S, image_of(recipe), no_protective, out).error().message(),
              "missing protective MBR entry");
}

// Follows a disk through planning, record building and rendering. The partition ends at LBA 4095,
// so the compact image puts the 32-sector backup array at 4096 and the backup header at 4128, for
// 4129 sectors in all.
TEST(BuildGptRecordsTest, FiveRecordsOfTheCompactImage) {
    GptDiskRecipe recipe;
    recipe.total_sectors = 8192;
    recipe.entries = {efi_entry(2048, 4095, 0x40)};
    auto disk = test_support::build_gpt_disk(recipe);
    MemoryByteSource source(disk);
    auto plan = plan_compact_gpt(source, S);
    // The plan is an optional inside a result: the first test rules out an error, the second an
    // absent plan. Both must hold before **plan is read.
    ASSERT_TRUE(plan && *plan);
    auto artifact = build_gpt_partition_table_records(**plan, S);
    ASSERT_TRUE(artifact) << artifact.error().message();
    ASSERT_EQ(artifact->records.size(), 5u);
    const std::uint64_t offsets[] = {0, S, 2 * S, 4096 * S, 4128 * S};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(artifact->records[i].offset, offsets[i]);
    EXPECT_EQ((*plan)->target_size, 4129u * S);
    auto text = render_partition_table_artifact(*artifact, (*plan)->target_size);
    ASSERT_TRUE(text) << text.error().message();
    // The last usable LBA now ends with the partition, directly before the moved backup array.
    EXPECT_NE(text->find("last-lba: 4095\n"), std::string::npos);

    GptRelocationPlan broken = **plan;
    // The target size is no longer a multiple of 512, and the records built from it are refused as
    // unaligned instead of being returned.
    broken.target_size += 7;
    EXPECT_EQ(build_gpt_partition_table_records(broken, S).error().message(),
              "partition-table record is empty or unaligned");
}

// An MBR image built sector by sector.
struct MbrImage {
    // Image size in sectors, not bytes; render multiplies it by S. Cases near the end of the image
    // rely on the value 200000.
    std::uint64_t sectors = 200000;
    std::vector<PartitionTableRecord> records;

    // Returns the sector's bytes, creating the sector with a valid boot signature on first use.
    // Searching first keeps one record per LBA; a duplicate would overlap. The reference points
    // into the records vector, so use it at once: creating another sector may reallocate the
    // vector and leave it dangling.
    std::vector<std::uint8_t>& sector(std::uint64_t lba) {
        for (auto& r : records)
            if (r.offset == lba * S) return r.bytes;
        records.push_back(sectors_at(lba * S, 1));
        auto& bytes = records.back().bytes;
        set_boot_signature(bytes);
        return bytes;
    }
    // Writes start exactly as given. In an EBR that value is relative, so callers pass an offset
    // there and not a disk LBA. Returning *this allows several entries to be chained.
    MbrImage& entry(std::uint64_t lba, int index, std::uint8_t type, std::uint32_t start, std::uint32_t size,
                    std::uint8_t boot = 0) {
        set_mbr_entry(sector(lba), index, boot, type, start, size);
        return *this;
    }
    Result<std::string> render() {
        PartitionTableArtifact a;
        a.sector_size = S;
        // Sorting is done on a copy, because cases may create sectors in any order while an
        // artifact needs ascending offsets.
        a.records = records;
        sort_partition_table_records(a.records);
        return render_partition_table_artifact(a, sectors * S);
    }
};

// The base disk for the MBR tests: a disk identifier at byte 440 and one bootable partition
// covering LBA 2048 to 22527, which makes 22528 the first free sector.
MbrImage dos_image() {
    MbrImage m;
    put_le32(m.sector(0), 440, 0x0A1B2C3D);
    m.entry(0, 0, 0x83, 2048, 20480, 0x80);
    return m;
}

TEST(RenderMbrArtifactTest, BootableLinuxPartition) {
    auto text = dos_image().render();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text,
              "label: dos\nlabel-id: 0x0a1b2c3d\nunit: sectors\nsector-size: 512\ngrain: 512\n\n"
              "image1 : start=2048, size=20480, type=83, bootable\n");
}

TEST(RenderMbrArtifactTest, ExtendedContainerAndLogicals) {
    MbrImage m = dos_image();
    // Slot index 1 stays empty, so no image2 line is expected. The partition at 22528 touches the
    // end of the first one without overlapping it.
    m.entry(0, 2, 0x0c, 22528, 1000).entry(0, 3, 0x0f, 30000, 50000);
    // The two entries count from different bases. The logical partition is relative to its own
    // EBR, 30000 + 2048 = 32048; the link is relative to the container start, 30000 + 10000 =
    // 40000.
    m.entry(30000, 0, 0x83, 2048, 1000).entry(30000, 1, 0x05, 10000, 5000);
    // The second EBR lies at 40000, so its partition starts at 40000 + 63 = 40063. Logical
    // partitions are numbered from 5 in chain order, whatever the number of primaries.
    m.entry(40000, 0, 0x07, 63, 4000, 0x80);
    auto text = m.render();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text,
              "label: dos\nlabel-id: 0x0a1b2c3d\nunit: sectors\nsector-size: 512\ngrain: 512\n\n"
              "image1 : start=2048, size=20480, type=83, bootable\n"
              "image3 : start=22528, size=1000, type=0c\n"
              "image4 : start=30000, size=50000, type=0f\n"
              "image5 : start=32048, size=1000, type=83\n"
              "image6 : start=40063, size=4000, type=07, bootable\n");
}

// Each case changes dos_image, whose partition ends before 22528; a primary starting at 22527
// therefore overlaps by one sector. Against the image of 200000 sectors, 199990 + 10 ends exactly
// on the limit and passes, while a size of 11 does not. An empty message means that rendering must
// succeed.
TEST(RenderMbrArtifactTest, Rules) {
    struct Case {
        const char* name;
        std::function<void(MbrImage&)> change;
        const char* message;
    } cases[] = {
        {"empty_mbr", [](MbrImage& m) { set_mbr_entry(m.sector(0), 0, 0, 0, 0, 0); },
         "empty MBR is not a partition-table artifact"},
        {"empty_entry_with_start", [](MbrImage& m) { m.entry(0, 1, 0, 5, 0); }, "malformed empty MBR entry"},
        {"empty_entry_chs_not_judged", [](MbrImage& m) { m.sector(0)[462 + 2] = 9; }, ""},
        {"boot_indicator_81", [](MbrImage& m) { m.entry(0, 1, 0x83, 30000, 10, 0x81); }, "malformed MBR entry"},
        {"size_zero", [](MbrImage& m) { m.entry(0, 1, 0x83, 30000, 0); }, "malformed MBR entry"},
        {"beyond_image", [](MbrImage& m) { m.entry(0, 1, 0x83, 199990, 11); }, "primary partition exceeds image"},
        {"ends_on_image_end", [](MbrImage& m) { m.entry(0, 1, 0x83, 199990, 10); }, ""},
        {"two_containers", [](MbrImage& m) { m.entry(0, 1, 0x05, 30000, 10).entry(0, 2, 0x85, 40000, 10); },
         "multiple extended MBR containers"},
        {"overlapping_primaries", [](MbrImage& m) { m.entry(0, 1, 0x83, 22527, 10); },
         "overlapping MBR primary partitions"},
        {"container_overlaps_primary", [](MbrImage& m) { m.entry(0, 1, 0x05, 22000, 1000); },
         "extended container overlaps a primary partition"},
        {"missing_ebr_record", [](MbrImage& m) { m.entry(0, 1, 0x05, 30000, 1000); }, "missing EBR record"},
        {"invalid_ebr_record",
         [](MbrImage& m) {
             m.entry(0, 1, 0x05, 30000, 1000);
             // The sector exists but half of its signature is cleared, which separates an invalid
             // EBR from a missing one, where no record is created.
             m.sector(30000)[510] = 0;
         },
         "invalid EBR record"},
        {"ebr_bad_empty_entry",
         [](MbrImage& m) {
             m.entry(0, 1, 0x05, 30000, 1000);
             m.entry(30000, 1, 0, 0, 4);
         },
         "malformed empty MBR entry"},
        {"ebr_third_entry",
         [](MbrImage& m) {
             m.entry(0, 1, 0x05, 30000, 1000);
             // Byte 478 is 446 + 2 * 16, the first byte of the third entry. An EBR may use just
             // its first two entries.
             m.sector(30000)[478] = 1;
         },
         "unsupported EBR partition entries"},
        {"ebr_logical_extended_type",
         [](MbrImage& m) {
             m.entry(0, 1, 0x05, 30000, 1000);
             m.entry(30000, 0, 0x05, 10, 10);
         },
         "unsupported EBR logical partition type"},
        {"ebr_logical_malformed",
         [](MbrImage& m) {
             m.entry(0, 1, 0x05, 30000, 1000);
             // A boot indicator of 0x40 is neither 0 nor 0x80.
             m.entry(30000, 0, 0x83, 10, 10, 0x40);
         },
         "malformed MBR entry"},
        {"logical_beyond_image",
         [](MbrImage& m) {
             m.entry(0, 1, 0x05, 30000, 1000);
             // Starts at 30000 + 170000 = 200000, outside both the container and the image. The
             // expected message shows that the image bound is tested first.
             m.entry(30000, 0, 0x83, 170000, 10);
         },
         "logical partition exceeds image"},
        {"logical_beyond_container",
         [](MbrImage& m) {
             m.entry(0, 1, 0x05, 30000, 1000);
             // 30010 + 991 = 31001, one sector past the container end at 31000; a size of 990
             // would fit.
             m.entry(30000, 0, 0x83, 10, 991);
         },
         "invalid or overlapping logical partition"},
        {"logical_overlaps_earlier_logical",
         [](MbrImage& m) {
             m.entry(0, 1, 0x05, 30000, 1000);
             // The first logical partition covers 30100 to 30199, and the next EBR sits before it
             // at 30050.
             m.entry(30000, 0, 0x83, 100, 100).entry(30000, 1, 0x05, 50, 200);
             // 30050 + 100 = 30150, which falls inside the first logical partition.
             m.entry(30050, 0, 0x83, 100, 10);
         },
         "invalid or overlapping logical partition"},
        {"logical_covers_visited_ebr",
         [](MbrImage& m) {
             m.entry(0, 1, 0x05, 30000, 1000);
             m.entry(30000, 0, 0x83, 500, 10).entry(30000, 1, 0x05, 50, 10);
             // This link leads back to 30010, a lower address than the current EBR. Going
             // backwards is not an error in itself, since the expected message concerns the
             // logical partition found there.
             m.entry(30050, 0, 0x83, 1, 5).entry(30050, 1, 0x05, 10, 10);
             // Covers 30011 to 30110, and so both the visited EBR at 30050 and its partition at
             // 30051 to 30055.
             m.entry(30010, 0, 0x83, 1, 100);
         },
         "invalid or overlapping logical partition"},
        {"link_of_linux_type",
         [](MbrImage& m) {
             m.entry(0, 1, 0x05, 30000, 1000);
             m.entry(30000, 1, 0x83, 50, 10);
         },
         "unsupported EBR link type"},
        {"link_to_container_end",
         [](MbrImage& m) {
             m.entry(0, 1, 0x05, 30000, 1000);
             // 30000 + 1000 = 31000 is the first sector after the container, whose last sector is
             // 30999.
             m.entry(30000, 1, 0x05, 1000, 1);
         },
         "EBR link outside extended container"},
        {"cyclic_chain",
         [](MbrImage& m) {
             m.entry(0, 1, 0x05, 30000, 1000);
             m.entry(30000, 1, 0x05, 50, 10);
             // Links count from the container start, so 50 leads to 30050 again, the EBR that
             // holds the link. Counted from that EBR it would have been 30100 and no cycle.
             m.entry(30050, 1, 0x05, 50, 10);
         },
         "invalid or cyclic EBR chain"},
    };
    for (const Case& c : cases) {
        MbrImage m = dos_image();
        c.change(m);
        auto text = m.render();
        std::string message = c.message;
        if (message.empty()) {
            EXPECT_TRUE(text) << c.name << ": " << text.error().message();
            continue;
        }
        ASSERT_FALSE(text) << c.name;
        EXPECT_EQ(text.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(text.error().message(), message) << c.name;
    }
}

// Chains of 4096 EBRs must render and 4097 must fail. The EBRs fill consecutive sectors from
// 30000, and each link value k + 1 stays well inside the 10000-sector container.
TEST(RenderMbrArtifactTest, ChainLimit) {
    for (std::uint32_t ebrs : {4096u, 4097u}) {
        MbrImage m = dos_image();
        m.entry(0, 1, 0x05, 30000, 10000);
        // At most 4096 EBR sectors are created, since together with the MBR they reach the limit
        // of 4097 records. In the longer run the last of them links to sector 34096, which has no
        // record; the traversal limit must be reported before that sector is looked up. In the
        // shorter run the last EBR has no link and ends the chain.
        for (std::uint32_t k = 0; k < ebrs && k < 4096; ++k)
            if (k + 1 < ebrs) m.entry(30000 + k, 1, 0x05, k + 1, 1);
            else m.sector(30000 + k);
        auto text = m.render();
        if (ebrs == 4096) {
            ASSERT_TRUE(text) << text.error().message();
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().message(), "EBR chain exceeds traversal limit");
        }
    }
}

// Calls the MBR renderer itself with records that lack a full first sector: one list has nothing
// at offset 0, and the other holds 512 bytes where the sector size is 4096.
TEST(RenderMbrArtifactTest, DirectCallsCheckTheMbrRecord) {
    std::string out;
    std::vector<PartitionTableRecord> none = {sectors_at(S, 1)};
    EXPECT_EQ(render_mbr_artifact(S, 100 * S, none, out).error().message(), "missing MBR record");
    std::vector<PartitionTableRecord> short_mbr = {sectors_at(0, 1)};
    EXPECT_EQ(render_mbr_artifact(4096, 100 * 4096, short_mbr, out).error().message(), "truncated MBR record");
}

// The returned end is exclusive and may equal the limit: 5 + 5 = 10 passes and 5 + 6 does not. The
// label appears in the image error but not in the overflow error. Overflow needs its own check,
// because the largest 64-bit value plus 1 wraps to 0 and would pass a plain comparison with 10.
TEST(PartitionExtentEndTest, Labels) {
    EXPECT_EQ(*partition_extent_end(5, 5, 10, "primary"), 10u);
    EXPECT_EQ(partition_extent_end(5, 6, 10, "logical").error().message(), "logical partition exceeds image");
    EXPECT_EQ(partition_extent_end(~std::uint64_t{0}, 1, 10, "primary").error().message(), "partition extent overflow");
}

}  // namespace
}  // namespace korvu::disk
