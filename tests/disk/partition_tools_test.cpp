// Checks the partition-table code against the standard partitioning tools on fixtures built at test time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>

#include "core/le_bytes.hpp"
#include "disk/gpt.hpp"
#include "disk/gpt_relocation.hpp"
#include "disk/partition_mbr.hpp"
#include "disk/partition_table_artifact.hpp"
#include "support/disk_fixtures.hpp"

namespace korvu::disk {
namespace {

using test_support::DeviceFile;
using test_support::SectorLoopDevice;
using test_support::make_sparse_file;
using test_support::read_file_range;
using test_support::run_tool;
using test_support::shell_quote;
using test_support::TempDir;
using test_support::ToolResult;
using test_support::tool_available;

// Being 64-bit, this constant makes products such as 64 * mib 64-bit too, so byte sizes and sector
// counts derived from it do not overflow int.
constexpr std::uint64_t mib = 1 << 20;

// This has to be a macro: GTEST_SKIP returns from the function it is written in, so inside a
// helper it would leave the helper and let the test run on without the tools. Put it first in a
// test, before fixtures are built.
#define REQUIRE_TOOLS()                                                                     \
    do {                                                                                    \
        if (!tool_available("sfdisk")) GTEST_SKIP() << "sfdisk (package fdisk) is missing"; \
        if (!tool_available("sgdisk")) GTEST_SKIP() << "sgdisk (package gdisk) is missing"; \
    } while (0)

// The script describes the table and sfdisk writes it to the device. The two --no flags keep it
// from checking for use by, or notifying, the running kernel, which has no interest in these
// images. A failed ASSERT leaves this helper, not the calling test.
void sfdisk_write(const std::string& device, const std::string& script) {
    ToolResult r = run_tool("sfdisk --no-reread --no-tell-kernel -q " + shell_quote(device), script);
    ASSERT_EQ(r.status, 0) << "sfdisk refused:\n" << script << "\n" << r.output;
}

// The arguments go into the shell command unquoted, so a caller must quote whatever the shell
// would interpret, as the partition name in SgdiskNamesRoundTrip does. The device path is quoted
// here.
void sgdisk(const std::string& args, const std::string& device) {
    ToolResult r = run_tool("sgdisk " + args + " " + shell_quote(device));
    ASSERT_EQ(r.status, 0) << "sgdisk " << args << ":\n" << r.output;
}

// A zero exit status is not taken as enough: the success phrase of each tool must appear as well,
// which ties this check to their English wording. sgdisk looks at the GPT structures, sfdisk at
// the table as it reads it.
void expect_tools_verify(const std::string& device) {
    ToolResult v = run_tool("sgdisk -v " + shell_quote(device));
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_NE(v.output.find("No problems found"), std::string::npos) << v.output;
    ToolResult f = run_tool("sfdisk --verify " + shell_quote(device));
    EXPECT_EQ(f.status, 0) << f.output;
    EXPECT_NE(f.output.find("No errors detected"), std::string::npos) << f.output;
}

// Copies in pieces of up to 4 MiB, the last one cut to what remains. The fixture's boundary of
// 22528 sectors is 11 MiB, so it goes over as 4, 4 and 3 MiB. A length of zero copies nothing.
void copy_prefix(DeviceFile& from, DeviceFile& to, std::uint64_t length) {
    std::vector<std::uint8_t> buf(4 * mib);
    for (std::uint64_t at = 0; at < length;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - at));
        ASSERT_TRUE(from.read_exact_at(at, std::span(buf).first(n)));
        ASSERT_TRUE(to.write_all_at(at, std::span(buf).first(n)));
        at += n;
    }
}

// A target_size of 0 selects the compact plan, whose size follows from the partitions; another
// value plans for a disk of that many bytes. The source is opened read-only and closed on return,
// so the plan is used without it.
GptRelocationPlan plan_for(const std::string& device, std::uint64_t target_size, std::uint32_t sector) {
    DeviceFile source = DeviceFile::open(device, false);
    auto plan = target_size ? plan_gpt_relocation(source, target_size, sector) : plan_compact_gpt(source, sector);
    // Two outcomes are told apart in the message: an error from the planner, and a successful read
    // that found no GPT.
    EXPECT_TRUE(plan && *plan) << (plan ? "no GPT" : plan.error().message());
    return std::move(**plan);
}

// The engine's part of a relocation: copy the boundary, then finish on the destination.
void relocate_onto(const std::string& source_path, const std::string& dest_path, const GptRelocationPlan& plan) {
    DeviceFile source = DeviceFile::open(source_path, false);
    DeviceFile dest = DeviceFile::open(dest_path, true);
    // The prefix must be in place before the finish step, which writes just the parts that depend
    // on the new disk size.
    copy_prefix(source, dest, plan.copy_boundary);
    std::uint64_t written = 0;
    auto r = finish_gpt_relocation(dest, plan, &written);
    ASSERT_TRUE(r) << r.error().message();
    // The count is one entry array plus three sectors. With 32 array sectors of 512 bytes that is
    // 16384 + 1536 = 17920 bytes, so rewriting anything more, such as a second copy of the array,
    // would show here.
    EXPECT_EQ(written, plan.layout.entry_array_sectors.size() + 3 * plan.sector_size);
}

// Goes through the same two steps as a stored artifact: records are built from the plan, then
// rendered for the plan's target size. The text therefore describes the relocated table and not
// the source disk's.
std::string render_plan(const GptRelocationPlan& plan) {
    auto artifact = build_gpt_partition_table_records(plan, static_cast<std::uint32_t>(plan.sector_size));
    EXPECT_TRUE(artifact) << artifact.error().message();
    auto text = render_partition_table_artifact(*artifact, plan.target_size);
    EXPECT_TRUE(text) << text.error().message();
    return text ? *text : std::string();
}

// Our text, fed to sfdisk on a blank disk of the same size, must rebuild the table's sectors: LBA 0 to
// 2 + A and the backup array and header.
void expect_gpt_round_trip(const std::string& text, const std::string& blank, const std::string& reference,
                           std::uint64_t size, std::uint32_t S, std::uint64_t array_sectors, bool compare_mbr) {
    sfdisk_write(blank, text);
    // With 512-byte sectors and 32 array sectors the head is 34 sectors, or 17408 bytes: LBA 0,
    // the header and the array. The tail has no counterpart to LBA 0, so it is 33 sectors, or
    // 16896 bytes.
    const std::uint64_t head = (2 + array_sectors) * S;
    const std::uint64_t tail = (1 + array_sectors) * S;
    auto ours = read_file_range(reference, 0, head);
    auto theirs = read_file_range(blank, 0, head);
    // Byte 446 begins the first MBR entry. Its start and end CHS bytes are zeroed on both sides,
    // leaving the boot flag, type, start and size to be compared. Fixtures written by sfdisk pass
    // true, since the same tool then wrote both tables.
    if (!compare_mbr) {
        // Tools differ in the protective entry's CHS bytes; type, start and size must still agree.
        for (std::size_t i : {446u + 1, 446u + 2, 446u + 3, 446u + 5, 446u + 6, 446u + 7}) ours[i] = theirs[i] = 0;
    }
    // Comparing inside EXPECT_TRUE keeps a mismatch from dumping thousands of bytes; the rendered
    // text is printed instead, as that is what has to be examined.
    EXPECT_TRUE(ours == theirs) << "table head differs for:\n" << text;
    EXPECT_TRUE(read_file_range(reference, size - tail, tail) == read_file_range(blank, size - tail, tail))
        << "backup area differs for:\n" << text;
}

// Number 2 is left out so that partition numbers must survive a gap. The third entry's name mixes
// escaped shell and quoting characters with non-ASCII UTF-8, and its attributes combine named
// flags with numbered bits. The last partition ends at 20480 + 2048 = 22528, which the compact
// test relies on.
const char* const gpt_fixture_script =
    "label: gpt\n"
    "label-id: 5F2C1B3A-77D1-4E0B-9C7E-0123456789AB\n"
    "\n"
    "1 : start=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
    "uuid=11111111-2222-4333-8444-555555555555, name=\"EFI System\", attrs=\"RequiredPartition\"\n"
    "3 : start=8192, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
    "uuid=21111111-2222-4333-8444-555555555555, name=\"q\\x22d\\x24b\\x5cg\\x60 \\xc3\\xa9t\\xc3\\xa9\", "
    "attrs=\"LegacyBIOSBootable NoBlockIOProtocol GUID:48,60,63\"\n"
    "4 : start=20480, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
    "uuid=31111111-2222-4333-8444-555555555555\n";

TEST(GptToolsTest, SfdiskRebuildsOurTextByteForByte) {
    REQUIRE_TOOLS();
    TempDir dir;
    const std::string disk = (dir / "disk.img").string();
    make_sparse_file(disk, 64 * mib);
    sfdisk_write(disk, gpt_fixture_script);

    // Same size: the rebuilt table equals the tool's own fixture.
    GptRelocationPlan same = plan_for(disk, 64 * mib, 512);
    const std::string blank = (dir / "blank.img").string();
    make_sparse_file(blank, 64 * mib);
    expect_gpt_round_trip(render_plan(same), blank, disk, 64 * mib, 512, 32, true);

    // Compact: the rebuilt table equals the compact image we would capture.
    GptRelocationPlan compact = plan_for(disk, 0, 512);
    // The boundary is the end of the last partition, 20480 + 2048 sectors, so free space after it
    // is not copied.
    EXPECT_EQ(compact.copy_boundary, 22528u * 512);
    const std::string image = (dir / "compact.img").string();
    // The file must have exactly the planned size, because the backup header belongs in the last
    // sector.
    make_sparse_file(image, compact.target_size);
    relocate_onto(disk, image, compact);
    // The image is checked by both tools first, as it then serves as the reference for the rebuilt
    // table.
    expect_tools_verify(image);
    const std::string blank_compact = (dir / "blank-compact.img").string();
    make_sparse_file(blank_compact, compact.target_size);
    expect_gpt_round_trip(render_plan(compact), blank_compact, image, compact.target_size, 512, 32, true);
}

TEST(GptToolsTest, SgdiskNamesRoundTrip) {
    REQUIRE_TOOLS();
    TempDir dir;
    const std::string disk = (dir / "disk.img").string();
    make_sparse_file(disk, 32 * mib);
    // The single quotes keep the shell from expanding the dollar sign and backtick in the name.
    // Partition 2 is the sole entry, so the text has to name its number instead of counting from
    // 1.
    sgdisk("-U 0A0B0C0D-1111-4222-8333-444455556666 -n 2:2048:+1M -t 2:8300 -u 2:9A0B0C0D-1111-4222-8333-444455556666 "
           "-c '2:a\"b$c\\d`e ü€' -A 2:set:2 -A 2:set:62",
           disk);
    GptRelocationPlan plan = plan_for(disk, 32 * mib, 512);
    std::string text = render_plan(plan);
    // Quote, dollar, backslash and backtick come out as hex escapes, and the non-ASCII characters
    // as one escape per UTF-8 byte. Attribute bit 2 gets its name while bit 62 is written as
    // GUID:62.
    EXPECT_NE(text.find(", name=\"a\\x22b\\x24c\\x5cd\\x60e \\xc3\\xbc\\xe2\\x82\\xac\", "
                        "attrs=\"LegacyBIOSBootable GUID:62\"\n"),
              std::string::npos)
        << text;
    const std::string blank = (dir / "blank.img").string();
    make_sparse_file(blank, 32 * mib);
    expect_gpt_round_trip(text, blank, disk, 32 * mib, 512, 32, false);
}

TEST(GptToolsTest, RelocationToALargerDiskVerifies) {
    REQUIRE_TOOLS();
    TempDir dir;
    const std::string disk = (dir / "disk.img").string();
    make_sparse_file(disk, 64 * mib);
    sfdisk_write(disk, gpt_fixture_script);
    const std::string dest = (dir / "dest.img").string();
    make_sparse_file(dest, 200 * mib);
    relocate_onto(disk, dest, plan_for(disk, 200 * mib, 512));
    expect_tools_verify(dest);
    DeviceFile check = DeviceFile::open(dest, false);
    auto layout = validate_gpt_layout(check, 512, 200 * mib / 512);
    ASSERT_TRUE(layout && *layout) << (layout ? "no GPT" : layout.error().message());
    // The disk has 409600 sectors, so its last LBA is 409599. The backup header sits there and the
    // 32 array sectors before it start at 409567, which leaves 409566 as the last usable LBA.
    EXPECT_EQ((*layout)->last_usable_lba, 200 * mib / 512 - 34);
}

TEST(GptToolsTest, ThreeTebibyteDiskHasTheCappedProtectiveSize) {
    REQUIRE_TOOLS();
    TempDir dir;
    // This is 6442450944 sectors of 512 bytes, more than the 32-bit size field of an MBR entry can
    // hold. The file is sparse, so the test does not need that much disk space.
    const std::uint64_t size = 3 * (std::uint64_t{1} << 40);
    const std::string big = (dir / "big.img").string();
    make_sparse_file(big, size);
    sgdisk("-n 1:2048:+1M", big);
    // Offset 12 within the first MBR entry is its little-endian sector count, which is capped at
    // the largest 32-bit value.
    EXPECT_EQ(le32(read_file_range(big, 0, 512), 446 + 12), 0xFFFFFFFFu);
    DeviceFile source = DeviceFile::open(big, false);
    EXPECT_TRUE(*source_has_gpt(source, size, 512));
    GptRelocationPlan compact = plan_for(big, 0, 512);
    // The compact size fits the field again. The partition covers 2048 sectors from 2048 and ends
    // at 4096; 33 backup sectors follow, making 4129. The protective entry starts at LBA 1, so it
    // covers one fewer, 4128.
    EXPECT_EQ(le32(compact.relocated_mbr, 446 + 12), 4096u + 33 - 1);

    // A small disk relocated onto the big one gets the capped size too.
    const std::string small = (dir / "small.img").string();
    make_sparse_file(small, 64 * mib);
    sfdisk_write(small, gpt_fixture_script);
    const std::string dest = (dir / "dest.img").string();
    make_sparse_file(dest, size);
    relocate_onto(small, dest, plan_for(small, size, 512));
    EXPECT_EQ(le32(read_file_range(dest, 0, 512), 446 + 12), 0xFFFFFFFFu);
    expect_tools_verify(dest);
}

// XOR with a nonzero mask changes the byte whatever its value, so a checksum over it must fail. In
// the 512-byte fixtures, offset 512 + 60 lies in the primary header and 1024 + 40 in the first
// partition entry.
void flip_byte(const std::string& path, std::uint64_t offset) {
    DeviceFile f = DeviceFile::open(path, true);
    std::uint8_t b = 0;
    ASSERT_TRUE(f.read_exact_at(offset, std::span(&b, 1)));
    b ^= 0x5A;
    ASSERT_TRUE(f.write_all_at(offset, std::span(&b, 1)));
}

TEST(GptToolsTest, RefusesWhatTheToolsCanBuild) {
    REQUIRE_TOOLS();
    // The sgdisk arguments build a table the tool itself accepts, and the optional after step then
    // damages or enlarges the file. It stays null where the layout alone must be refused. The
    // expected message pins which check fires first, so reordering checks in the parser can break
    // a case.
    struct Case {
        const char* name;
        std::uint64_t size;
        const char* sgdisk_args;
        std::function<void(const std::string&)> after;
        const char* message;
    } cases[] = {
        {"array_at_lba_8", 64 * mib, "-j 8 -n 1:2048:+1M", nullptr,
         "GPT primary entry array is not in the supported standard location"},
        {"array_of_8_kib", 64 * mib, "-S 64 -n 1:2048:+1M", nullptr, "GPT entry array exceeds supported bounds"},
        {"hybrid_mbr_data_entry_first", 64 * mib, "-n 1:2048:+1M -t 1:0700 -h 1:EE", nullptr,
         "hybrid protective MBR is unsupported"},
        // With the 0xEE entry first, its extent (only the gap before the data entry) is judged first.
        {"hybrid_mbr_protective_first", 64 * mib, "-n 1:2048:+1M -t 1:0700 -h 1", nullptr,
         "protective MBR extent does not match source capacity"},
        {"flipped_header_byte", 64 * mib, "-n 1:2048:+1M", [](const std::string& d) { flip_byte(d, 512 + 60); },
         "GPT header CRC mismatch"},
        {"flipped_array_byte", 64 * mib, "-n 1:2048:+1M", [](const std::string& d) { flip_byte(d, 1024 + 40); },
         "GPT primary entry array CRC mismatch"},
        // A plain copy onto a larger disk: the protective size no longer matches ...
        {"copied_to_larger_disk_without_repair", 64 * mib, "-n 1:2048:+1M",
         [](const std::string& d) { ASSERT_EQ(::truncate(d.c_str(), 80 * mib), 0); },
         "protective MBR extent does not match source capacity"},
        // ... unless both disks have 2^32 sectors or more, where the capped size hides it and the header's
        // backup LBA gives the copy away.
        {"copied_between_disks_beyond_2_tib", std::uint64_t{3} << 40, "-n 1:2048:+1M",
         [](const std::string& d) { ASSERT_EQ(::truncate(d.c_str(), std::uint64_t{4} << 40), 0); },
         "GPT primary header LBA fields are inconsistent"},
    };
    // sgdisk pauses after every write, so the fixtures are built side by side.
    TempDir dir;
    // The commands are collected in script and the waits in waits, so that no wait runs before the
    // last sgdisk has started. The variable ok serves as an exit status, hence 0 means success.
    std::string script, waits = "ok=0;";
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        paths.push_back((dir / (std::string(c.name) + ".img")).string());
        make_sparse_file(paths.back(), c.size);
        // Taken after push_back, so the shell variables run from p1 upward, and paths[i] belongs
        // to cases[i].
        const std::string pid = "p" + std::to_string(paths.size());
        script += "sgdisk " + std::string(c.sgdisk_args) + " " + shell_quote(paths.back()) + " >/dev/null & " + pid + "=$!; ";
        waits += " wait $" + pid + " || ok=1;";
    }
    // Waiting for each process by its id yields that process's status; a bare wait would hide a
    // failed sgdisk.
    ToolResult built = run_tool(script + waits + " exit $ok");
    ASSERT_EQ(built.status, 0) << built.output;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Damage is applied once the tools have finished, otherwise sgdisk could overwrite it or
        // read a broken table.
        if (c.after) c.after(paths[i]);
        DeviceFile source = DeviceFile::open(paths[i], false);
        // The size is read back from the file because after may have enlarged it, for example from
        // 64 to 80 MiB.
        auto r = source_has_gpt(source, *source.size(), 512);
        // The result must be an error. A successful answer of "no GPT" would also fail here, since
        // a damaged or unsupported table may not pass for an absent one.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
}

TEST(GptToolsTest, ReservedAttributeBitIsValidButNotRendered) {
    REQUIRE_TOOLS();
    TempDir dir;
    const std::string disk = (dir / "disk.img").string();
    make_sparse_file(disk, 64 * mib);
    // Bit 3 lies in the range the GPT format reserves, between the defined low bits and the
    // type-specific bits from 48 up.
    sgdisk("-n 1:2048:+1M -A 1:set:3", disk);
    GptRelocationPlan plan = plan_for(disk, 0, 512);
    // Planning and building records must accept the bit; the refusal comes from rendering alone.
    // That is why render_plan, which expects text, is not used here.
    auto artifact = build_gpt_partition_table_records(plan, 512);
    ASSERT_TRUE(artifact);
    auto text = render_partition_table_artifact(*artifact, plan.target_size);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "unsupported reserved GPT attribute bits");
}

// The type=5 line opens the extended partition, sectors 30720 to 110719. The two lines after it
// lie inside, so they become logical partitions 5 and 6 and number 4 stays unused.
const char* const dos_fixture_script =
    "label: dos\n"
    "label-id: 0x5eed1234\n"
    "\n"
    "start=2048, size=20480, type=83, bootable\n"
    "start=22528, size=8192, type=c\n"
    "start=30720, size=80000, type=5\n"
    "start=32768, size=10000, type=83\n"
    "start=45056, size=20000, type=7\n";

struct DosResult {
    MbrLayout layout;
    std::string text;
};

// size is the capacity the table is checked against, while image_size is what the text is rendered
// for; they differ when a capture ends at the boundary.
DosResult read_dos(const std::string& device, std::uint64_t size, std::uint32_t S, std::uint64_t image_size) {
    DeviceFile source = DeviceFile::open(device, false);
    auto layout = parse_mbr_layout(source, size, S);
    EXPECT_TRUE(layout && *layout) << (layout ? "no MBR" : layout.error().message());
    PartitionTableArtifact artifact;
    artifact.sector_size = S;
    artifact.records = (*layout)->metadata_records;
    // The artifact holds its own copy of the records, so sorting leaves the returned layout's
    // order alone.
    sort_partition_table_records(artifact.records);
    auto text = render_partition_table_artifact(artifact, image_size);
    EXPECT_TRUE(text) << text.error().message();
    return {std::move(**layout), text ? *text : std::string()};
}

// The layout supplies offsets and lengths, and both sides are read from disk. Partition contents
// are not compared, because the rebuilt disk holds just the table.
void expect_same_sectors(const std::string& a, const std::string& b, const MbrLayout& layout, const std::string& text) {
    for (const PartitionTableRecord& r : layout.metadata_records)
        EXPECT_TRUE(read_file_range(a, r.offset, r.bytes.size()) == read_file_range(b, r.offset, r.bytes.size()))
            << "sector at byte " << r.offset << " differs for:\n" << text;
}

TEST(DosToolsTest, SfdiskRebuildsMbrAndEbrs) {
    REQUIRE_TOOLS();
    TempDir dir;
    const std::string disk = (dir / "disk.img").string();
    make_sparse_file(disk, 64 * mib);
    sfdisk_write(disk, dos_fixture_script);
    DosResult dos = read_dos(disk, 64 * mib, 512, 64 * mib);
    // The boundary follows the end of the extended partition, sector 110720, and not the last
    // logical one, which ends at 65056.
    EXPECT_EQ(dos.layout.boundary, (30720u + 80000u) * 512);
    // One record for the MBR and one for the EBR of each logical partition.
    ASSERT_EQ(dos.layout.metadata_records.size(), 3u);
    EXPECT_NE(dos.text.find("image3 : start=30720, size=80000, type=05\nimage5 : start=32768, size=10000, type=83\n"
                            "image6 : start=45056, size=20000, type=07\n"),
              std::string::npos)
        << dos.text;

    const std::string blank = (dir / "blank.img").string();
    make_sparse_file(blank, 64 * mib);
    sfdisk_write(blank, dos.text);
    expect_same_sectors(disk, blank, dos.layout, dos.text);

    // The text of a capture ends at the boundary; sfdisk accepts it for an image of that size.
    DosResult captured = read_dos(disk, 64 * mib, 512, dos.layout.boundary);
    const std::string image = (dir / "image.img").string();
    // The extended partition now ends on the image's last sector, the tightest size that can still
    // hold it.
    make_sparse_file(image, dos.layout.boundary);
    sfdisk_write(image, captured.text);
    ToolResult verify = run_tool("sfdisk --verify " + shell_quote(image));
    EXPECT_EQ(verify.status, 0) << verify.output;
}

class LoopToolsTest : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so the tests here do not need
    // REQUIRE_TOOLS.
    void SetUp() override {
        if (!tool_available("sfdisk") || !tool_available("sgdisk")) GTEST_SKIP() << "sfdisk or sgdisk is missing";
    }
    // A 4096-byte-sector loop device over a new sparse file.
    std::optional<SectorLoopDevice> loop(const std::string& name, std::uint64_t size) {
        const auto file = dir_ / name;
        make_sparse_file(file, size);
        std::string why;
        auto dev = SectorLoopDevice::attach(file, 4096, why);
        // The reason is kept for the caller to report. Tests skip if their first device cannot be
        // attached, but treat a later failure as an error, since loop devices have by then been
        // shown to work.
        if (!dev) skip_reason_ = why;
        return dev;
    }
    // As a fixture member the directory outlives the devices, which are locals of the test body,
    // so a backing file is not removed while its device is attached.
    TempDir dir_;
    std::string skip_reason_;
};

TEST_F(LoopToolsTest, GptWithFourKibSectors) {
    auto disk = loop("disk.img", 64 * mib);
    if (!disk) GTEST_SKIP() << skip_reason_;
    sfdisk_write(disk->path(),
                 "label: gpt\nlabel-id: 6A2C1B3A-77D1-4E0B-9C7E-0123456789AB\n\n"
                 "1 : start=256, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
                 "uuid=11111111-2222-4333-8444-555555555555, name=\"EFI \\x22x\\x22\"\n"
                 "2 : start=4096, size=1024, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
                 "uuid=21111111-2222-4333-8444-555555555555, attrs=\"GUID:50\"\n");
    GptRelocationPlan same = plan_for(disk->path(), 64 * mib, 4096);
    // The array still takes 16384 bytes, which is 4 sectors here instead of 32.
    EXPECT_EQ(same.layout.entry_array_sector_count(), 4u);
    std::string text = render_plan(same);
    EXPECT_NE(text.find("sector-size: 4096\n"), std::string::npos);
    auto blank = loop("blank.img", 64 * mib);
    ASSERT_TRUE(blank) << skip_reason_;
    expect_gpt_round_trip(text, blank->path(), disk->path(), 64 * mib, 4096, 4, true);

    // Compact image and relocation to a larger disk, both at 4096 bytes per sector.
    GptRelocationPlan compact = plan_for(disk->path(), 0, 4096);
    // The last partition ends at 4096 + 1024 = 5120; four array sectors and the backup header
    // follow, giving 5125 sectors.
    EXPECT_EQ(compact.target_size, (5120u + 4 + 1) * 4096);
    auto image = loop("compact.img", compact.target_size);
    ASSERT_TRUE(image) << skip_reason_;
    relocate_onto(disk->path(), image->path(), compact);
    expect_tools_verify(image->path());
    auto larger = loop("larger.img", 100 * mib);
    ASSERT_TRUE(larger) << skip_reason_;
    relocate_onto(disk->path(), larger->path(), plan_for(disk->path(), 100 * mib, 4096));
    expect_tools_verify(larger->path());
}

TEST_F(LoopToolsTest, DosWithFourKibSectors) {
    auto disk = loop("disk.img", 64 * mib);
    if (!disk) GTEST_SKIP() << skip_reason_;
    sfdisk_write(disk->path(),
                 "label: dos\nlabel-id: 0x0badcafe\n\n"
                 "start=256, size=2560, type=83, bootable\n"
                 "start=3072, size=10000, type=f\n"
                 "start=3328, size=1024, type=83\n"
                 "start=4608, size=2048, type=c\n");
    DosResult dos = read_dos(disk->path(), 64 * mib, 4096, 64 * mib);
    // Type f marks an extended partition just as type 5 does, so the boundary is its end, 3072 +
    // 10000 sectors.
    EXPECT_EQ(dos.layout.boundary, 13072u * 4096);
    EXPECT_NE(dos.text.find("sector-size: 4096\ngrain: 4096\n"), std::string::npos);
    auto blank = loop("blank.img", 64 * mib);
    ASSERT_TRUE(blank) << skip_reason_;
    sfdisk_write(blank->path(), dos.text);
    expect_same_sectors(disk->path(), blank->path(), dos.layout, dos.text);
}

}  // namespace
}  // namespace korvu::disk
