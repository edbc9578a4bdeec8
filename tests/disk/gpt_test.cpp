/*
 * Checks how a GPT disk is validated, first over a whole in-memory disk and then through a window
 * that holds just its head and tail. A table of cases starts each time from the same valid disk,
 * changes it and compares the outcome: a layout, no GPT, or an exact error message. A case aimed
 * at a rule behind the CRC checks recomputes the checksums first, so that this rule is the one
 * that answers. The other tests look at the returned layout, the reads made to get it, and the
 * handling of positions and gaps in a window.
 */
#include "disk/gpt.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/le_bytes.hpp"
#include "support/disk_fixtures.hpp"

namespace korvu::disk {
namespace {

using test_support::build_gpt_disk;
using test_support::efi_entry;
using test_support::GptDiskRecipe;
using test_support::reseal_primary_gpt;
using test_support::set_boot_signature;
using test_support::set_mbr_entry;

constexpr std::uint64_t T = 4096;  // sectors of the in-memory disks below
constexpr std::uint64_t S = 512;

// One partition covers LBAs 40 to 1000, both inclusive, which leaves free sectors on either side
// for cases that move its bounds or add a second one.
GptDiskRecipe base_recipe() {
    GptDiskRecipe recipe;
    recipe.total_sectors = T;
    recipe.entries.push_back(efi_entry(40, 1000, 0x10));
    return recipe;
}

std::span<std::uint8_t> header_of(std::vector<std::uint8_t>& d) { return std::span<std::uint8_t>(d).subspan(S, S); }
// The array starts at LBA 2, right after the header sector, with 128 bytes per entry. Slot 3
// therefore begins at byte 1024 + 384 = 1408.
std::span<std::uint8_t> entry_of(std::vector<std::uint8_t>& d, std::size_t slot) {
    return std::span<std::uint8_t>(d).subspan(2 * S + 128 * slot, 128);
}

struct ValidationCase {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> mutate;
    const char* message;  // "" valid, "none" for no GPT
    // This is the size told to the validator and need not match the buffer: one case passes 20
    // while its disk still has 4096 sectors.
    std::uint64_t total_sectors = T;
};

class GptValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(GptValidationTest, JudgesTheDisk) {
    const ValidationCase& c = GetParam();
    auto disk = build_gpt_disk(base_recipe());
    c.mutate(disk);
    MemoryByteSource source(disk);
    auto result = validate_gpt_layout(source, S, c.total_sectors);
    // As a std::string the text is compared by content; comparing the raw pointer with a literal
    // would compare addresses.
    std::string message = c.message;
    if (message.empty()) {
        // A valid GPT and no GPT are both successes and differ in whether the inner optional holds
        // a layout.
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(result->has_value());
    } else if (message == "none") {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_FALSE(result->has_value());
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(result.error().message(), message);
    }
}

// Recomputes the checksums after an edit. Without it, an altered header or entry would be reported
// as a CRC mismatch before the rule under test is reached.
void reseal(std::vector<std::uint8_t>& d) { reseal_primary_gpt(d, S); }

// The expected message also pins the order of the checks, since the first rule that fails answers.
// The header size cases are not resealed and still report the size, so that check must stay ahead
// of the CRC. The protective entry must cover all sectors but the first, 4095 here, so both 4096
// and 0xFFFFFFFF are refused.
const ValidationCase validation_cases[] = {
    {"valid", [](auto&) {}, ""},
    {"blank_disk", [](auto& d) { std::fill(d.begin(), d.end(), 0); }, "none"},
    {"ordinary_mbr_without_header",
     [](auto& d) {
         // An ordinary partitioned disk, with a boot signature but neither a protective entry nor
         // a GPT header, counts as having no GPT and not as damaged.
         std::fill(d.begin(), d.end(), 0);
         set_mbr_entry(d, 0, 0x80, 0x83, 2048, 1000);
         set_boot_signature(d);
     },
     "none"},
    {"header_without_mbr_signature", [](auto& d) { d[510] = 0; }, "GPT header is present but the MBR signature is invalid"},
    {"header_without_protective_entry", [](auto& d) { d[446 + 4] = 0x83; },
     "GPT header is present but the protective MBR is missing"},
    {"leftover_byte_in_unused_entry", [](auto& d) { d[462 + 1] = 1; }, "unused MBR partition entry is not empty"},
    {"protective_entry_bootable", [](auto& d) { d[446] = 0x80; }, "protective MBR extent does not match source capacity"},
    {"protective_entry_starts_at_2", [](auto& d) { put_le32(d, 446 + 8, 2); },
     "protective MBR extent does not match source capacity"},
    {"protective_entry_size_whole_disk", [](auto& d) { put_le32(d, 446 + 12, T); },
     "protective MBR extent does not match source capacity"},
    {"protective_entry_ffffffff_on_small_disk", [](auto& d) { put_le32(d, 446 + 12, 0xFFFFFFFF); },
     "protective MBR extent does not match source capacity"},
    {"protective_chs_not_examined", [](auto& d) { d[446 + 1] = 0x42; }, ""},
    {"hybrid_mbr", [](auto& d) { set_mbr_entry(d, 1, 0, 0x83, 40, 961); }, "hybrid protective MBR is unsupported"},
    {"two_protective_entries", [](auto& d) { set_mbr_entry(d, 2, 0, 0xEE, 1, T - 1); },
     "protective MBR must contain exactly one EE entry"},
    {"protective_entry_without_header", [](auto& d) { d[S] = 'X'; }, "protective MBR has no GPT primary header"},
    {"header_size_91", [](auto& d) { put_le32(header_of(d), 12, 91); }, "invalid GPT header size or reserved field"},
    {"header_size_above_sector", [](auto& d) { put_le32(header_of(d), 12, 513); },
     "invalid GPT header size or reserved field"},
    {"reserved_field_set", [](auto& d) { put_le32(header_of(d), 20, 1); }, "invalid GPT header size or reserved field"},
    {"header_crc_flipped", [](auto& d) { header_of(d)[16] ^= 1; }, "GPT header CRC mismatch"},
    {"header_byte_flipped", [](auto& d) { header_of(d)[60] ^= 1; }, "GPT header CRC mismatch"},
    {"revision_1_1",
     [](auto& d) {
         put_le32(header_of(d), 8, 0x00010001);
         reseal(d);
     },
     "unsupported GPT revision"},
    {"current_lba_2",
     [](auto& d) {
         // Offset 24 holds the header's own LBA, which must be 1 for the primary.
         put_le64(header_of(d), 24, 2);
         reseal(d);
     },
     "GPT primary header LBA fields are inconsistent"},
    {"backup_lba_not_last_sector",
     [](auto& d) {
         // Offset 32 must name the last sector, 4095 here, so 4094 is refused.
         put_le64(header_of(d), 32, T - 2);
         reseal(d);
     },
     "GPT primary header LBA fields are inconsistent"},
    {"zero_disk_guid",
     [](auto& d) {
         std::fill_n(header_of(d).begin() + 56, 16, 0);
         reseal(d);
     },
     "GPT disk GUID is zero"},
    {"entry_size_100",
     [](auto& d) {
         put_le32(header_of(d), 84, 100);
         reseal(d);
     },
     "unsupported GPT entry count or size"},
    {"entry_size_192",
     [](auto& d) {
         // 192 is a multiple of 8 and larger than 128, but not 128 times a power of two, so a
         // plain minimum or alignment test would wrongly let it through.
         put_le32(header_of(d), 84, 192);
         reseal(d);
     },
     "unsupported GPT entry count or size"},
    {"entry_count_0",
     [](auto& d) {
         put_le32(header_of(d), 80, 0);
         reseal(d);
     },
     "unsupported GPT entry count or size"},
    {"array_of_4_entries",
     [](auto& d) {
         // Four entries of 128 bytes make an array of 512 bytes. Too small an array gets the same
         // bounds message as one that is too large.
         put_le32(header_of(d), 80, 4);
         reseal(d);
     },
     "GPT entry array exceeds supported bounds"},
    {"array_above_16_mib",
     [](auto& d) {
         // 131072 entries of 128 bytes are exactly 16 MiB, so this count is one entry over the
         // limit.
         put_le32(header_of(d), 80, 131073);
         reseal(d);
     },
     "GPT entry array exceeds supported bounds"},
    {"array_offset_overflow",
     [](auto& d) {
         // 2^60 sectors of 512 bytes are 2^69 bytes, more than 64 bits can hold. The
         // multiplication must be checked before the offset is used for a read.
         put_le64(header_of(d), 72, std::uint64_t{1} << 60);
         reseal(d);
     },
     "GPT array offset overflow"},
    {"array_byte_flipped", [](auto& d) { entry_of(d, 0)[33] ^= 1; }, "GPT primary entry array CRC mismatch"},
    {"array_at_lba_3",
     [](auto& d) {
         std::copy_n(d.begin() + 2 * S, 32 * S, d.begin() + 3 * S);
         put_le64(header_of(d), 72, 3);
         reseal(d);
     },
     "GPT primary entry array is not in the supported standard location"},
    {"array_does_not_fit_before_backup",
     [](auto& d) {
         // The protective size and the backup LBA are both set to 19 to agree with a disk of 20
         // sectors, so those checks pass. The array would need LBAs 2 to 33 and runs past the
         // backup header. Last usable 1 lies below first usable, yet the fit message is expected,
         // so the fit is checked before the usable bounds.
         put_le32(d, 446 + 12, 19);
         put_le64(header_of(d), 32, 19);
         put_le64(header_of(d), 48, 1);
         reseal(d);
     },
     "GPT entry array does not fit before backup header", 20},
    {"first_usable_33",
     [](auto& d) {
         // The primary array ends at LBA 33, so 34 is the lowest first usable LBA.
         put_le64(header_of(d), 40, 33);
         reseal(d);
     },
     "GPT usable-LBA bounds overlap reserved metadata or are invalid"},
    {"last_usable_on_backup_array",
     [](auto& d) {
         // This is 4063, the first sector of the backup array; 4062 is the highest value allowed.
         put_le64(header_of(d), 48, T - 1 - 32);
         reseal(d);
     },
     "GPT usable-LBA bounds overlap reserved metadata or are invalid"},
    {"first_usable_above_last",
     [](auto& d) {
         // Both values lie between the two arrays, so their order is the one thing wrong.
         put_le64(header_of(d), 40, 2000);
         put_le64(header_of(d), 48, 1999);
         reseal(d);
     },
     "GPT usable-LBA bounds overlap reserved metadata or are invalid"},
    {"unused_entry_with_name_byte",
     [](auto& d) {
         // Slot 5 is unused. Its name starts at offset 56 and its attributes at 48, and both must
         // be zero as long as the entry is unused.
         entry_of(d, 5)[56] = 'a';
         reseal(d);
     },
     "unused GPT partition entry contains nonzero fields"},
    {"unused_entry_with_attribute_bit",
     [](auto& d) {
         entry_of(d, 5)[48] = 1;
         reseal(d);
     },
     "unused GPT partition entry contains nonzero fields"},
    {"zero_unique_guid",
     [](auto& d) {
         std::fill_n(entry_of(d, 0).begin() + 16, 16, 0);
         reseal(d);
     },
     "GPT partition has a zero unique GUID"},
    {"duplicated_unique_guid",
     [](auto& d) {
         std::copy_n(entry_of(d, 0).begin(), 128, entry_of(d, 1).begin());
         // The copy also takes over the extent of slot 0. Moving it to 2000 through 2100 rules out
         // an overlap and leaves the repeated GUID as the one fault.
         put_le64(entry_of(d, 1), 32, 2000);
         put_le64(entry_of(d, 1), 40, 2100);
         reseal(d);
     },
     "GPT partition unique GUID is duplicated"},
    {"partition_before_first_usable",
     [](auto& d) {
         put_le64(entry_of(d, 0), 32, 33);
         reseal(d);
     },
     "GPT partition extent is outside usable LBAs"},
    {"partition_start_after_end",
     [](auto& d) {
         put_le64(entry_of(d, 0), 32, 1001);
         reseal(d);
     },
     "GPT partition extent is outside usable LBAs"},
    {"partition_ends_on_last_usable",
     [](auto& d) {
         // The last LBA is inclusive, so a partition may end on 4062 itself. The next case goes
         // one sector further, into the backup array.
         put_le64(entry_of(d, 0), 40, T - 2 - 32);
         reseal(d);
     },
     ""},
    {"partition_ends_on_backup_array",
     [](auto& d) {
         put_le64(entry_of(d, 0), 40, T - 1 - 32);
         reseal(d);
     },
     "GPT partition extent is outside usable LBAs"},
    {"partitions_share_an_lba",
     [](auto& d) {
         std::copy_n(entry_of(d, 0).begin(), 128, entry_of(d, 3).begin());
         // Changes one byte of the copied unique GUID, because the entry would otherwise be
         // refused as a duplicate before the extents are compared.
         entry_of(d, 3)[16] ^= 0xFF;
         // Slot 0 ends on LBA 1000 and this one starts there, so they share a single sector.
         // Starting at 1001, as in the next case, is valid. Slots 1 and 2 stay unused between
         // them.
         put_le64(entry_of(d, 3), 32, 1000);
         put_le64(entry_of(d, 3), 40, 1100);
         reseal(d);
     },
     "GPT partition extents overlap"},
    {"partitions_adjacent",
     [](auto& d) {
         std::copy_n(entry_of(d, 0).begin(), 128, entry_of(d, 3).begin());
         entry_of(d, 3)[16] ^= 0xFF;
         put_le64(entry_of(d, 3), 32, 1001);
         put_le64(entry_of(d, 3), 40, 1100);
         reseal(d);
     },
     ""},
};

// The case names become part of the test names, so they must be unique and use just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, GptValidationTest, ::testing::ValuesIn(validation_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GptLayoutTest, KeepsTablesAndSynthesisesTheBackupHeader) {
    auto disk = build_gpt_disk(base_recipe());
    MemoryByteSource source(disk);
    auto layout = validate_gpt_layout(source, S, T);
    ASSERT_TRUE(layout && *layout);
    const GptLayout& g = **layout;
    // 128 entries of 128 bytes are 16384 bytes, which fill 32 sectors of 512 exactly, so the
    // entries and their sectors have the same length here.
    EXPECT_EQ(g.entry_array.size(), 128u * 128u);
    EXPECT_EQ(g.entry_array_sectors.size(), 32 * S);
    EXPECT_EQ(g.entry_array_sector_count(), 32u);
    EXPECT_EQ(g.first_usable_lba, 34u);
    EXPECT_EQ(g.last_usable_lba, T - 34);
    EXPECT_EQ(g.protective_entry_index, 0u);
    EXPECT_EQ(g.entry_count, 128u);
    EXPECT_EQ(g.entry_size, 128u);
    EXPECT_TRUE(std::equal(g.mbr_sector.begin(), g.mbr_sector.end(), disk.begin()));
    // The synthesised header equals the backup the builder wrote, which was never read.
    EXPECT_TRUE(std::equal(g.backup_header.begin(), g.backup_header.end(), disk.begin() + (T - 1) * S));
    // The end is exclusive: the last partition sector is 1000, so 1001 is returned.
    EXPECT_EQ(*gpt_max_extent_end(g), 1001u);
}

TEST(GptLayoutTest, NeverReadsTheBackupStructures) {
    auto disk = build_gpt_disk(base_recipe());
    // Overwrites the last 33 sectors, which hold the backup array and header. A successful
    // validation therefore says nothing about the state of the backup on disk.
    std::fill(disk.begin() + (T - 33) * S, disk.end(), 0xA5);
    MemoryByteSource source(disk);
    auto layout = validate_gpt_layout(source, S, T);
    ASSERT_TRUE(layout && *layout) << (layout ? "" : layout.error().message());
}

TEST(GptLayoutTest, ReadsMbrHeaderTwiceAndArrayOnly) {
    class Counting final : public ByteSource {
    public:
        explicit Counting(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
        Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
            reads.emplace_back(offset, out.size());
            return inner_.read_exact_at(offset, out);
        }
        Result<std::uint64_t> size() override { return inner_.size(); }
        std::vector<std::pair<std::uint64_t, std::size_t>> reads;

    private:
        MemoryByteSource inner_;
    } source(build_gpt_disk(base_recipe()));
    ASSERT_TRUE(validate_gpt_layout(source, S, T));
    // The list fixes offset, length and order: the MBR, the header twice, then the whole array in
    // one read. An added, split or reordered read fails the test.
    const std::vector<std::pair<std::uint64_t, std::size_t>> expected = {{0, S}, {S, S}, {S, S}, {2 * S, 32 * S}};
    EXPECT_EQ(source.reads, expected);
}

TEST(GptLayoutTest, FourKibSectorsAllowFirstUsableSix) {
    // With 4096-byte sectors the 16384-byte array takes 4 sectors, LBAs 2 to 5, so 6 is the lowest
    // first usable LBA and 5 falls on the array. The partition starts at the same LBA, which keeps
    // it inside the declared bounds in both rounds.
    for (std::uint64_t first : {6u, 5u}) {
        GptDiskRecipe recipe;
        recipe.sector_size = 4096;
        recipe.total_sectors = 512;
        recipe.first_usable = first;
        recipe.entries.push_back(efi_entry(first, 100, 1));
        auto disk = build_gpt_disk(recipe);
        MemoryByteSource source(disk);
        auto layout = validate_gpt_layout(source, 4096, 512);
        if (first == 6) {
            ASSERT_TRUE(layout && *layout) << (layout ? "" : layout.error().message());
            EXPECT_EQ((*layout)->entry_array_sector_count(), 4u);
        } else {
            ASSERT_FALSE(layout);
            EXPECT_EQ(layout.error().message(), "GPT usable-LBA bounds overlap reserved metadata or are invalid");
        }
    }
}

TEST(GptLayoutTest, EmptyTableIsValidWithExtentEndZero) {
    GptDiskRecipe recipe = base_recipe();
    recipe.entries.clear();
    auto disk = build_gpt_disk(recipe);
    MemoryByteSource source(disk);
    auto layout = validate_gpt_layout(source, S, T);
    ASSERT_TRUE(layout && *layout);
    // With no partitions the end is 0, not an error. A caller that derives a size from it needs
    // its own lower limit to keep the tables in.
    EXPECT_EQ(*gpt_max_extent_end(**layout), 0u);
}

TEST(GptLayoutTest, MaxExtentEndRefusesLastLbaOfAllOnes) {
    auto disk = build_gpt_disk(base_recipe());
    MemoryByteSource source(disk);
    GptLayout layout = **validate_gpt_layout(source, S, T);
    // The value goes straight into the layout in memory, as validation would refuse such an extent
    // on disk. The exclusive end is the last LBA plus one, which would wrap to 0 here and look
    // like an empty table.
    put_le64(layout.entry_array, 40, ~std::uint64_t{0});
    auto end = gpt_max_extent_end(layout);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "GPT extent overflow");
}

TEST(GptLayoutTest, SourceReadErrorsPassUnchanged) {
    auto disk = build_gpt_disk(base_recipe());
    // Twenty sectors still hold the MBR and the header, but the array needs LBAs 2 to 33. The
    // source's own error kind must come through and not turn into invalid_data.
    disk.resize(20 * S);  // the array cannot be read completely
    MemoryByteSource source(disk);
    auto layout = validate_gpt_layout(source, S, T);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().kind(), ErrorKind::unexpected_eof);
}

TEST(SourceHasGptTest, GeometryAndAnswers) {
    auto disk = build_gpt_disk(base_recipe());
    MemoryByteSource gpt_source(disk);
    MemoryByteSource blank(std::vector<std::uint8_t>(T * S));
    // The size is passed apart from the source, so one good disk serves the geometry cases too. A
    // single sector is a nonzero multiple of 512 but has no room for both MBR and header. A blank
    // disk answers false without an error.
    struct Case {
        MemoryByteSource* source;
        std::uint64_t size;
        std::uint32_t sector_size;
        const char* message;
        bool has_gpt;
    } cases[] = {
        {&gpt_source, T * S, 1024, "logical sector size must be 512 or 4096 bytes", false},
        {&gpt_source, 0, 512, "source size is not a nonzero logical-sector multiple", false},
        {&gpt_source, T * S + 1, 512, "source size is not a nonzero logical-sector multiple", false},
        {&gpt_source, 512, 512, "source is too small to contain disk metadata", false},
        {&gpt_source, T * S, 512, "", true},
        {&blank, T * S, 512, "", false},
    };
    for (const Case& c : cases) {
        auto r = source_has_gpt(*c.source, c.size, c.sector_size);
        if (*c.message) {
            ASSERT_FALSE(r) << c.message;
            EXPECT_EQ(r.error().message(), c.message);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.has_gpt);
        }
    }
}

TEST(ParseGptHeaderTest, ShortOrUnsignedBuffer) {
    // At 91 bytes the buffer is one short of the smallest header. It is refused despite its
    // correct signature, and with the signature message.
    std::vector<std::uint8_t> shortbuf(91, 0);
    std::copy_n("EFI PART", 8, shortbuf.begin());
    EXPECT_EQ(parse_gpt_header(shortbuf).error().message(), "invalid GPT header signature");
    std::vector<std::uint8_t> unsigned_buf(512, 0);
    EXPECT_EQ(parse_gpt_header(unsigned_buf).error().message(), "invalid GPT header signature");
}

TEST(CapturedMetadataWindowTest, ReadsFromHeadOrTailOnly) {
    std::vector<std::uint8_t> image(1000);
    // Since 7 is odd, the byte values repeat only after 256 positions, so a copy taken from a
    // slightly wrong offset shows up in the comparison.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    std::span<const std::uint8_t> head(image.data(), 100);
    std::span<const std::uint8_t> tail(image.data() + 900, 100);
    CapturedMetadataWindow window(head, tail, 1000);
    std::vector<std::uint8_t> buf(50);

    // Bytes 0 to 99 and 900 to 999 are held. A read that starts in the head is cut at its end, so
    // 80 yields 20 bytes. Positions 100 and 899 are the first and last of the gap and are refused,
    // even though a read from 899 would reach held bytes. At or past the image end the read
    // returns 0 bytes without an error.
    struct Case {
        std::uint64_t position;
        std::size_t ask;
        std::size_t got;       // bytes copied
        const char* message;   // error instead
    } cases[] = {
        {0, 50, 50, nullptr},
        {80, 50, 20, nullptr},  // stops at the head's end
        {950, 50, 50, nullptr},
        {990, 50, 10, nullptr},
        {1000, 50, 0, nullptr},
        {1200, 50, 0, nullptr},
        {10, 0, 0, nullptr},
        {100, 10, 0, "GPT metadata probe requested uncaptured image bytes"},
        {899, 10, 0, "GPT metadata probe requested uncaptured image bytes"},
    };
    for (const Case& c : cases) {
        // Each read moves the position, so every case sets its own start.
        window.set_position(c.position);
        auto n = read_captured_metadata_window(window, std::span(buf).first(c.ask));
        if (c.message) {
            ASSERT_FALSE(n);
            EXPECT_EQ(n.error().kind(), ErrorKind::invalid_data);
            EXPECT_EQ(n.error().message(), c.message);
            continue;
        }
        ASSERT_TRUE(n) << n.error().message();
        ASSERT_EQ(*n, c.got) << c.position;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + *n, image.begin() + c.position));
        // The position moves by the bytes copied, not by the bytes asked for, so a caller can go
        // on after a short read.
        EXPECT_EQ(window.position(), c.position + c.got);
    }
}

TEST(CapturedMetadataWindowTest, SeekRulesAndExactReads) {
    std::vector<std::uint8_t> image(1000, 9);
    std::span<const std::uint8_t> all(image);
    // Head and tail meet at byte 600, so this window has no gap.
    CapturedMetadataWindow window(all.first(600), all.last(400), 1000);
    EXPECT_TRUE(seek_gpt_metadata(window, 500, 200));  // crosses from head into tail in two reads
    EXPECT_EQ(window.position(), 700u);
    // The position right at the end is allowed and gives an empty buffer for a length of 0; one
    // byte further is refused as invalid input.
    auto at_end = seek_gpt_metadata(window, 1000, 0);
    ASSERT_TRUE(at_end);
    EXPECT_TRUE(at_end->empty());
    auto beyond = seek_gpt_metadata(window, 1001, 0);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(beyond.error().message(), "GPT metadata seek is outside source bounds");
    // Here the start is valid but 10 bytes remain for a request of 20, so the failure is an
    // unexpected end and not a bad seek.
    auto past_end = seek_gpt_metadata(window, 990, 20);
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error().kind(), ErrorKind::unexpected_eof);
    auto huge = seek_gpt_metadata(window, 0, std::uint64_t{1} << 50);  // refused without allocating it
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind(), ErrorKind::unexpected_eof);
    // The same huge request now meets the gap at byte 100 before the end of the image, so it
    // reports the uncaptured bytes instead of an end of file.
    CapturedMetadataWindow gap(all.first(100), all.last(100), 1000);
    auto across_gap = seek_gpt_metadata(gap, 0, std::uint64_t{1} << 50);
    ASSERT_FALSE(across_gap);
    EXPECT_EQ(across_gap.error().message(), "GPT metadata probe requested uncaptured image bytes");
}

TEST(CapturedMetadataWindowTest, ValidatesLikeTheWholeDisk) {
    auto disk = build_gpt_disk(base_recipe());
    // 64 sectors at each edge are enough, as the MBR, header and array take the first 34.
    const std::size_t edge = 64 * S;
    std::span<const std::uint8_t> head(disk.data(), edge);
    std::span<const std::uint8_t> tail(disk.data() + disk.size() - edge, edge);
    CapturedMetadataWindow window(head, tail, disk.size());
    auto layout = validate_gpt_layout_window(window, S, T);
    ASSERT_TRUE(layout && *layout) << (layout ? "" : layout.error().message());
    EXPECT_TRUE(*source_has_gpt_window(head, tail, disk.size(), S));

    // Ten sectors hold the MBR and header but cut the array off after LBA 9. This must be an
    // error, since answering that there is no GPT would hide an incomplete capture.
    CapturedMetadataWindow short_head(head.first(10 * S), tail, disk.size());
    auto refused = validate_gpt_layout_window(short_head, S, T);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "GPT metadata probe requested uncaptured image bytes");
}

}  // namespace
}  // namespace korvu::disk
