/*
 * Checks the parsing of MBR and EBR partition tables against small disk images built in memory. A
 * HandDisk starts blank, its mbr and ebr calls write entries and signatures into it, and two
 * tables of named cases pair such a builder with the expected message and byte boundary. One
 * parameterized suite sends its table through the full parse, which follows the EBR chain; the
 * other parses a captured prefix holding sector zero. A parse ends in an error, a success without
 * a value when there is no usable MBR, or a success with one. Separate tests cover record order,
 * geometry and direct helper calls.
 */
#include "disk/partition_mbr.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/le_bytes.hpp"
#include "support/disk_fixtures.hpp"

namespace korvu::disk {
namespace {

using test_support::set_boot_signature;
using test_support::set_mbr_entry;

constexpr std::uint32_t S = 512;
// Images hold 8192 sectors of 512 bytes, 4 MiB. The 64-bit type makes T * S a 64-bit product.
constexpr std::uint64_t T = 8192;
constexpr std::uint32_t CS = 1000;  // extended container start in the cases below
// The container spans sectors 1000 up to, but not including, 7000. The image runs on to 8192, so
// an extent can leave the container and still lie inside the source, which keeps the two range
// errors distinguishable.
constexpr std::uint32_t CLEN = 6000;

TEST(MbrPieces, EntriesSignatureAndExtentOverlap) {
    std::vector<std::uint8_t> sector(S);
    // The four bytes within each of start and size differ, so a wrong byte order or a shifted
    // offset changes the value read back.
    set_mbr_entry(sector, 3, 0x80, 0x83, 0x01020304, 0xA0B0C0D0);
    const MbrEntry e = mbr_entry(sector, 3);
    // The entry is a view into the sector, not a copy: entry 3 begins at 446 + 3 * 16 = 494 and
    // the pointers must be identical.
    EXPECT_EQ(e.raw.data(), sector.data() + 446 + 48);
    EXPECT_EQ(e.boot(), 0x80);
    EXPECT_EQ(e.type(), 0x83);
    EXPECT_EQ(e.start(), 0x01020304u);
    EXPECT_EQ(e.size(), 0xA0B0C0D0u);

    EXPECT_FALSE(has_mbr_boot_signature(sector));
    set_boot_signature(sector);
    EXPECT_TRUE(has_mbr_boot_signature(sector));
    // A span of 511 bytes loses the second signature byte, at offset 511, and the answer must be
    // false although the sector behind it is signed.
    EXPECT_FALSE(has_mbr_boot_signature(std::span(sector).first(511)));

    // Extents are half-open: 10..20 and 20..30 touch without sharing a sector, while 10..20 and
    // 19..30 share sector 19.
    struct Case {
        LbaExtent a, b;
        bool overlap;
    } cases[] = {
        {{10, 20}, {19, 30}, true}, {{10, 20}, {20, 30}, false}, {{20, 30}, {10, 20}, false},
        {{10, 20}, {12, 13}, true}, {{0, 1}, {1, 2}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lba_extents_overlap(c.a, c.b), c.overlap) << c.a.start << "-" << c.a.end << " " << c.b.start;
}

// Builder for a whole disk image. The setters return *this for chaining; a case lambda returning
// that reference yields a copy, made before the temporary disk is destroyed.
struct HandDisk {
    // All zero means no signature and only empty entries, so a case writes just what departs from
    // a blank disk.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(T * S);

    // The span points into `bytes`, so writes through it change the image. `lba` must be below T,
    // since subspan does not check its range.
    std::span<std::uint8_t> sector(std::uint64_t lba) { return std::span<std::uint8_t>(bytes).subspan(lba * S, S); }
    HandDisk& mbr(int index, std::uint8_t type, std::uint32_t start, std::uint32_t size, std::uint8_t boot = 0) {
        set_mbr_entry(sector(0), index, boot, type, start, size);
        // Every mbr() call signs sector zero, so a case for an unsigned sector has to start from a
        // bare HandDisk.
        set_boot_signature(sector(0));
        return *this;
    }
    // An EBR at `lba`: a logical partition relative to the EBR and a link relative to the container start.
    HandDisk& ebr(std::uint64_t lba, std::uint32_t logical_start, std::uint32_t logical_size, std::uint32_t link_start = 0,
                  std::uint32_t link_size = 0, std::uint8_t logical_type = 0x83, std::uint8_t link_type = 0x05) {
        auto s = sector(lba);
        // A size of 0 leaves the slot as it was rather than clearing it. On a blank sector
        // ebr(lba, 0, 0) therefore gives a signed EBR with neither a logical partition nor a link.
        if (logical_size) set_mbr_entry(s, 0, 0, logical_type, logical_start, logical_size);
        if (link_size) set_mbr_entry(s, 1, 0, link_type, link_start, link_size);
        set_boot_signature(s);
        return *this;
    }
};

// The primary covers 100..1000 and so ends exactly where the container starts, which is allowed.
// No EBR is written here: a case that walks the chain must add one at CS or the parse stops at the
// missing signature.
HandDisk with_container() {
    HandDisk d;
    d.mbr(0, 0x83, 100, 900).mbr(1, 0x05, CS, CLEN);
    return d;
}

struct MbrCase {
    const char* name;
    std::function<HandDisk()> make;
    const char* message;             // "" valid, "none" for no MBR
    std::uint64_t boundary = 0;      // bytes, for valid cases
    // Counts sector zero plus one for each EBR in the chain, so a disk with primaries alone gives
    // 1.
    std::size_t records = 0;
};

class MbrLayoutTest : public ::testing::TestWithParam<MbrCase> {};

TEST_P(MbrLayoutTest, JudgesTheTable) {
    const MbrCase& c = GetParam();
    HandDisk d = c.make();
    MemoryByteSource source(d.bytes);
    auto result = parse_mbr_layout(source, T * S, S);
    std::string message = c.message;
    // The result wraps an optional: "no MBR" is a success that holds nothing, not an error.
    if (message == "none") {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_FALSE(result->has_value());
    } else if (message.empty()) {
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->boundary, c.boundary);
        EXPECT_EQ((*result)->metadata_records.size(), c.records);
        // The boundary-only function has to agree with the full layout on the same source.
        auto boundary = mbr_partition_boundary(source, T * S, S);
        ASSERT_TRUE(boundary && *boundary);
        EXPECT_EQ(**boundary, c.boundary);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(result.error().message(), message);
    }
}

// The boundary is the furthest partition end in bytes: primaries at 100..200 and 200..250 give 250
// * 512 = 128000. An 0xEE entry turns the whole table into "none", even beside an ordinary
// partition. Boot bytes other than 0 and 0x80 are refused. An extent may end on the source end
// (2048 + 6144 = 8192) but not one sector later.
const MbrCase mbr_cases[] = {
    {"unsigned_sector", [] { return HandDisk{}; }, "none"},
    {"signed_but_empty",
     [] {
         HandDisk d;
         set_boot_signature(d.sector(0));
         return d;
     },
     "none"},
    {"protective_entry", [] { return HandDisk{}.mbr(0, 0xEE, 1, T - 1); }, "none"},
    {"protective_after_a_partition", [] { return HandDisk{}.mbr(0, 0x83, 100, 10).mbr(1, 0xEE, 1, 50); }, "none"},
    {"one_partition", [] { return HandDisk{}.mbr(0, 0x83, 2048, 1000); }, "", 3048 * S, 1},
    {"bootable", [] { return HandDisk{}.mbr(0, 0x83, 2048, 1000, 0x80); }, "", 3048 * S, 1},
    {"boot_indicator_01", [] { return HandDisk{}.mbr(0, 0x83, 2048, 1000, 0x01); }, "malformed nonempty MBR entry"},
    {"boot_indicator_81", [] { return HandDisk{}.mbr(0, 0x83, 2048, 1000, 0x81); }, "malformed nonempty MBR entry"},
    {"start_zero", [] { return HandDisk{}.mbr(0, 0x83, 0, 1000); }, "malformed nonempty MBR entry"},
    {"size_zero", [] { return HandDisk{}.mbr(0, 0x83, 10, 0); }, "malformed nonempty MBR entry"},
    {"empty_entry_with_chs_byte",
     [] {
         HandDisk d;
         d.mbr(0, 0x83, 2048, 1000);
         // Entry 1 starts at 446 + 16 = 462 and its type byte stays 0. An entry with type 0 must
         // be zero throughout, so one stray CHS byte is enough to refuse the table.
         d.sector(0)[462 + 6] = 1;
         return d;
     },
     "malformed empty MBR entry"},
    {"adjacent_primaries", [] { return HandDisk{}.mbr(0, 0x83, 100, 100).mbr(1, 0x07, 200, 50); }, "", 250 * S, 1},
    {"overlapping_primaries", [] { return HandDisk{}.mbr(0, 0x83, 100, 100).mbr(2, 0x07, 199, 50); },
     "primary partitions overlap"},
    {"ends_on_last_sector", [] { return HandDisk{}.mbr(3, 0x0c, 2048, T - 2048); }, "", T * S, 1},
    {"one_sector_beyond", [] { return HandDisk{}.mbr(0, 0x0c, 2048, T - 2047); },
     "primary partition extends beyond source"},
    {"two_containers", [] { return HandDisk{}.mbr(0, 0x05, 100, 100).mbr(1, 0x0F, 300, 100); },
     "multiple extended MBR containers are unsupported"},
    {"container_overlaps_primary",
     [] {
         HandDisk d;
         // The container covers 100..600 and the primary 550..650, so they share 550..599. Type
         // 0x85 counts as a container just as 0x05 and 0x0F do.
         d.mbr(0, 0x85, 100, 500).mbr(1, 0x83, 550, 100);
         d.ebr(100, 0, 0);
         return d;
     },
     "extended container overlaps a primary partition"},
    {"empty_first_ebr",
     [] {
         HandDisk d = with_container();
         // One signed EBR without entries is a valid chain. The boundary is still the container
         // end, 7000 * 512, although nothing is stored inside.
         d.ebr(CS, 0, 0);
         return d;
     },
     "", (CS + CLEN) * S, 2},
    {"unsigned_first_ebr", [] { return with_container(); }, "invalid EBR signature"},
    {"two_logicals",
     [] {
         HandDisk d = with_container();
         // The link is relative to the container: 1000 + 2000 puts the second EBR at 3000. Its
         // logical start is relative to that EBR, giving 3010..3510. The boundary stays at the
         // container end, 7000, and the records are the MBR and two EBRs.
         d.ebr(CS, 10, 100, 2000, 600).ebr(CS + 2000, 10, 500);
         return d;
     },
     "", (CS + CLEN) * S, 3},
    {"cycle_back_to_second_ebr",
     [] {
         HandDisk d = with_container();
         // The chain runs 1000, 3000, 4000 and back to 3000. The logicals 1010..1110, 3010..3110
         // and 4010..4110 are disjoint, so the repeated EBR is the only defect.
         d.ebr(CS, 10, 100, 2000, 600).ebr(CS + 2000, 10, 100, 3000, 600).ebr(CS + 3000, 10, 100, 2000, 600);
         return d;
     },
     "cyclic EBR chain"},
    {"link_to_container_end",
     [] {
         HandDisk d = with_container();
         // 1000 + 6000 = 7000 is the first sector after the container, yet still inside the
         // source.
         d.ebr(CS, 10, 100, CLEN, 1);
         return d;
     },
     "EBR link lies outside extended container"},
    {"link_past_container_end",
     [] {
         HandDisk d = with_container();
         // The linked extent 6990..7010 starts inside the container and ends outside, so its end
         // is checked as well as its start.
         d.ebr(CS, 10, 100, CLEN - 10, 20);
         return d;
     },
     "EBR link lies outside extended container"},
    {"link_beyond_source",
     [] {
         HandDisk d = with_container();
         // 1000 + 8192 = 9192 breaks both limits, and the source error is the one expected: the
         // source end must be checked before the container.
         d.ebr(CS, 10, 100, static_cast<std::uint32_t>(T), 20);
         return d;
     },
     "EBR link extends beyond source"},
    {"link_with_start_zero",
     [] {
         HandDisk d = with_container();
         d.ebr(CS, 10, 100, 0, 20);
         d.sector(CS)[462 + 4] = 0x05;
         return d;
     },
     "malformed nonempty MBR entry"},
    {"logical_start_field_zero",
     [] {
         HandDisk d = with_container();
         // A logical start of 0 would put the partition on top of its own EBR.
         d.ebr(CS, 0, 100);
         return d;
     },
     "malformed nonempty MBR entry"},
    {"logical_covers_next_ebr",
     [] {
         HandDisk d = with_container();
         // The logical covers 1010..4010 and so includes sector 3000, where the next EBR lies. The
         // clash is reported when that EBR is reached.
         d.ebr(CS, 10, 3000, 2000, 600).ebr(CS + 2000, 10, 100);
         return d;
     },
     "EBR metadata overlaps a partition"},
    {"logical_of_extended_type",
     [] {
         HandDisk d = with_container();
         d.ebr(CS, 10, 100, 0, 0, 0x0F);
         return d;
     },
     "unsupported partition type in EBR logical entry"},
    {"logical_of_protective_type",
     [] {
         HandDisk d = with_container();
         d.ebr(CS, 10, 100, 0, 0, 0xEE);
         return d;
     },
     "unsupported partition type in EBR logical entry"},
    {"logical_beyond_container",
     [] {
         HandDisk d = with_container();
         // 1010 + 6000 = 7010 passes the container end at 7000 but not the source end at 8192.
         d.ebr(CS, 10, CLEN);
         return d;
     },
     "logical partition lies outside extended container"},
    {"logical_beyond_source",
     [] {
         HandDisk d = with_container();
         d.ebr(CS, static_cast<std::uint32_t>(T), 10);
         return d;
     },
     "logical partition extends beyond source"},
    {"logical_overlaps_earlier_logical",
     [] {
         HandDisk d = with_container();
         // The first logical covers 1100..1200. The EBR at 1050 places its own at 1150..1250, so
         // they share 1150..1199.
         d.ebr(CS, 100, 100, 50, 300).ebr(CS + 50, 100, 100);
         return d;
     },
     "logical partition overlaps another partition"},
    {"logical_covers_visited_ebr",
     [] {
         HandDisk d = with_container();
         // Links may lead backwards: the chain runs 1000, 1050, 1010. The last logical,
         // 1011..1111, takes in EBR sector 1050 and the logical at 1051..1056, both recorded
         // earlier.
         d.ebr(CS, 3000, 100, 50, 10).ebr(CS + 50, 1, 5, 10, 10).ebr(CS + 10, 1, 100);
         return d;
     },
     "logical partition overlaps another partition"},
    {"third_ebr_entry_used",
     [] {
         HandDisk d = with_container();
         d.ebr(CS, 10, 100);
         // Offset 498 is the type byte of the entry at 494. An EBR may use only its first two
         // entries.
         d.sector(CS)[478 + 20] = 1;
         return d;
     },
     "unsupported nonzero EBR partition entry"},
    {"link_of_linux_type",
     [] {
         HandDisk d = with_container();
         d.ebr(CS, 10, 100, 2000, 10, 0x83, 0x83);
         return d;
     },
     "unsupported EBR link type"},
    {"chain_of_4096_ebrs",
     [] {
         HandDisk d = with_container();
         // Each EBR links to the next sector, and the last, at 5095, gets a link size of 0 and so
         // no link. 4096 EBRs are accepted and make 4097 records with the MBR.
         for (std::uint32_t k = 0; k < 4096; ++k) d.ebr(CS + k, 0, 0, k + 1 < 4096 ? k + 1 : 0, k + 1 < 4096 ? 1 : 0);
         return d;
     },
     "", (CS + CLEN) * S, 4097},
    {"chain_of_4097_ebrs",
     [] {
         HandDisk d = with_container();
         // One EBR more than the case above, still well inside the container, so only the
         // traversal limit can refuse it.
         for (std::uint32_t k = 0; k < 4097; ++k) d.ebr(CS + k, 0, 0, k + 1 < 4097 ? k + 1 : 0, k + 1 < 4097 ? 1 : 0);
         return d;
     },
     "EBR chain exceeds traversal limit"},
};

// The case name becomes part of the test name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, MbrLayoutTest, ::testing::ValuesIn(mbr_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MbrLayoutRecordsTest, MbrFirstThenEbrsInChainOrder) {
    HandDisk d = with_container();
    // The chain visits 1000, 4000 and then 2000, so records sorted by offset would fail the
    // comparison below.
    d.ebr(CS, 10, 100, 3000, 600).ebr(CS + 3000, 10, 100, 1000, 600).ebr(CS + 1000, 10, 100);
    MemoryByteSource source(d.bytes);
    auto layout = parse_mbr_layout(source, T * S, S);
    ASSERT_TRUE(layout && *layout) << (layout ? "" : layout.error().message());
    const auto& records = (*layout)->metadata_records;
    ASSERT_EQ(records.size(), 4u);
    const std::uint64_t offsets[] = {0, CS * S, (CS + 3000) * S, (CS + 1000) * S};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].offset, offsets[i]);
        EXPECT_TRUE(std::equal(records[i].bytes.begin(), records[i].bytes.end(), d.bytes.begin() + offsets[i]));
    }
}

TEST(MbrGeometryTest, RefusesBadGeometryAndReadsInsideTheSource) {
    HandDisk d;
    d.mbr(0, 0x83, 10, 10);
    MemoryByteSource source(d.bytes);
    // Three refusals: a sector size of 1024, an empty source, and a size that is not a whole
    // number of sectors.
    for (auto [size, sector] : {std::pair<std::uint64_t, std::uint32_t>{T * S, 1024}, {0, 512}, {T * S + 1, 512}}) {
        auto r = parse_mbr_layout(source, size, sector);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid MBR source geometry");
    }
    // The first lba is 2^56 - 1, whose byte offset no longer fits in 64 bits. The second is 2^55 -
    // 1: its offset 2^64 - 512 fits, but adding one sector wraps to 0. The third starts exactly at
    // the source end.
    struct Case {
        std::uint64_t lba;
        const char* message;
    } reads[] = {
        {~std::uint64_t{0} / 256, "sector offset overflow"},
        {~std::uint64_t{0} / 512, "sector end overflow"},
        {T, "partition metadata lies beyond source"},
    };
    for (const Case& c : reads) {
        auto r = read_partition_metadata_sectors(source, c.lba, S, T * S);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    auto last = read_partition_metadata_sectors(source, T - 1, S, T * S);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->size(), S);
}

TEST(MbrGeometryTest, ExtentEndLabels) {
    // On success the call returns the extent's end: 10 + 5 = 15, which may equal the limit.
    EXPECT_EQ(*make_mbr_partition_error(10, 5, 15, "primary partition"), 15u);
    // The sum wraps to 0, which a plain comparison with the limit would accept, so overflow has
    // its own error. The label passed in opens the message.
    auto overflow = make_mbr_partition_error(~std::uint64_t{0}, 1, ~std::uint64_t{0}, "EBR link");
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message(), "EBR link extent overflow");
    auto beyond = make_mbr_partition_error(10, 6, 15, "logical partition");
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(), "logical partition extends beyond source");
}

TEST(MbrGeometryTest, ChainStartOutsideContainer) {
    HandDisk d;
    MemoryByteSource source(d.bytes);
    std::vector<PartitionTableRecord> records;
    // The image is blank, so this sector has no signature either. The container error shows that
    // the position is checked before the contents.
    auto r = walk_extended_partition_chain(source, T * S, S, T, 500, 500, {}, records);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "EBR sector lies outside its extended container");
}

// `prefix` is how many bytes the parser is given, while `image_size` is only stated to it, so the
// two can disagree with the real buffer.
struct CapturedCase {
    const char* name;
    std::function<HandDisk()> make;
    std::size_t prefix;
    std::uint64_t image_size;
    std::uint32_t sector_size;
    const char* message;  // "" valid, "none" for no MBR
    std::uint64_t boundary = 0;
};

class CapturedMbrTest : public ::testing::TestWithParam<CapturedCase> {};

TEST_P(CapturedMbrTest, JudgesSectorZero) {
    const CapturedCase& c = GetParam();
    HandDisk d = c.make();
    auto r = parse_captured_mbr_layout(std::span(d.bytes).first(c.prefix), c.image_size, c.sector_size);
    std::string message = c.message;
    if (message == "none") {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(r->has_value());
    } else if (message.empty()) {
        ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
        EXPECT_EQ(**r, c.boundary);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), message);
    }
}

// Only sector zero is available here, so a container counts up to its end although no EBR was
// written; the full parse refuses that same disk. An 0xEE entry gives "none" even when its extent
// passes the image end, so it is recognised before the bounds check. In the last case the
// partition ends at sector 20 of a 15-sector image.
const CapturedCase captured_cases[] = {
    {"short_prefix", [] { return HandDisk{}.mbr(0, 0x83, 10, 10); }, 511, T * S, S,
     "invalid captured MBR geometry or prefix"},
    {"sector_size_1024", [] { return HandDisk{}.mbr(0, 0x83, 10, 10); }, 512, T * S, 1024,
     "invalid captured MBR geometry or prefix"},
    {"unaligned_image", [] { return HandDisk{}.mbr(0, 0x83, 10, 10); }, 512, T * S + 3, S,
     "invalid captured MBR geometry or prefix"},
    {"unsigned", [] { return HandDisk{}; }, 512, T * S, S, "none"},
    {"empty_entries",
     [] {
         HandDisk d;
         set_boot_signature(d.sector(0));
         return d;
     },
     512, T * S, S, "none"},
    {"protective_beyond_image_is_no_mbr", [] { return HandDisk{}.mbr(0, 0xEE, 1, 0xFFFFFFFF); }, 512, T * S, S, "none"},
    {"primary", [] { return HandDisk{}.mbr(1, 0x83, 2048, 100); }, 512, T * S, S, "", 2148 * S},
    {"container_counts_without_chain", [] { return with_container(); }, 512, T * S, S, "", (CS + CLEN) * S},
    {"container_overlaps_primary", [] { return HandDisk{}.mbr(0, 0x05, 100, 500).mbr(1, 0x83, 550, 100); }, 512,
     T * S, S, "extended container overlaps a primary partition"},
    {"malformed", [] { return HandDisk{}.mbr(0, 0x83, 10, 10, 0x7F); }, 512, T * S, S, "malformed nonempty MBR entry"},
    {"beyond_image", [] { return HandDisk{}.mbr(0, 0x83, 10, 10); }, 512, 15 * S, S,
     "primary partition extends beyond source"},
};

INSTANTIATE_TEST_SUITE_P(Rules, CapturedMbrTest, ::testing::ValuesIn(captured_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvu::disk
