// The partition-table code over the system's real media: a RawDisk and an image random reader.
#include <gtest/gtest.h>

#include <fstream>

#include "disk/gpt_relocation.hpp"
#include "disk/partition_mbr.hpp"
#include "disk/partition_reader.hpp"
#include "disk/raw_disk_source.hpp"
#include "image/random_reader.hpp"
#include "support/disk_fixtures.hpp"
#include "support/storage_fake_disk.hpp"

namespace korvu::disk {
namespace {

using test_support::build_gpt_disk;
using test_support::efi_entry;
using test_support::GptDiskRecipe;
using test_support::FakeDiskState;
using test_support::make_fake_raw_disk;

constexpr std::uint32_t S = 512;
constexpr std::uint64_t T = 4096;

// Builds a 2 MiB disk image (4096 sectors of 512 bytes) whose single partition covers sectors 40
// to 1000, both included.
std::vector<std::uint8_t> gpt_bytes() {
    GptDiskRecipe recipe;
    recipe.total_sectors = T;
    recipe.entries.push_back(efi_entry(40, 1000, 0x10));
    return build_gpt_disk(recipe);
}

TEST(RawDiskSourceTest, ValidatesAndRelocatesThroughARawDisk) {
    auto src_state = std::make_shared<FakeDiskState>();
    storage::RawDisk src_disk = make_fake_raw_disk(src_state, T * S, S, false);
    src_state->bytes = gpt_bytes();
    src_state->short_read = 4096;  // the exact read keeps reading
    // A position other than 0 is chosen so that a size query which rewinds or stays at the end is
    // noticed.
    ASSERT_TRUE(src_disk.seek(storage::SeekFrom::start(3 * S)));
    RawDiskSource source(src_disk);
    EXPECT_EQ(*source.size(), T * S);
    EXPECT_EQ(*src_disk.stream_position(), 3 * S);  // the size query puts the position back

    // The target is twice as large as the source, so the backup table has to move to a new end.
    auto plan = plan_gpt_relocation(source, 2 * T * S, S);
    // Two levels are checked: the outer result is a read or parse error, the inner optional is
    // empty when there is no GPT.
    ASSERT_TRUE(plan && *plan) << (plan ? "no GPT" : plan.error().message());

    auto dst_state = std::make_shared<FakeDiskState>();
    storage::RawDisk dst_disk = make_fake_raw_disk(dst_state, 2 * T * S, S, true, true);
    // Stands in for the data copy: the bytes below the boundary are already there, and finishing
    // adds the table structures.
    std::copy_n(src_state->bytes.begin(), (*plan)->copy_boundary, dst_state->bytes.begin());
    RawDiskSource dest(dst_disk);
    std::uint64_t written = 0;
    auto finished = finish_gpt_relocation(dest, **plan, &written);
    ASSERT_TRUE(finished) << finished.error().message();
    // 32 sectors of backup entries, the backup header, the primary header and the MBR make 35
    // sectors, or 17920 bytes.
    EXPECT_EQ(written, 35u * S);
    EXPECT_EQ(dst_state->flushes, 4);  // two flush pairs

    MemoryByteSource check(dst_state->bytes);
    auto layout = validate_gpt_layout(check, S, 2 * T);
    EXPECT_TRUE(layout && *layout);
}

TEST(RawDiskSourceTest, ErrorsPassThrough) {
    auto state = std::make_shared<FakeDiskState>();
    storage::RawDisk disk = make_fake_raw_disk(state, T * S, S, false);
    // Failures are taken in order: the interrupted read is tried again, and the retry meets the
    // device fault, which is the error returned.
    state->read_failures.push_back(Error(ErrorKind::interrupted, "interrupted"));
    state->read_failures.push_back(Error(ErrorKind::other, "device fault"));
    RawDiskSource source(disk);
    auto r = parse_mbr_layout(source, T * S, S);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
    EXPECT_NE(r.error().message().find("device fault"), std::string::npos) << r.error().message();

    std::uint8_t sector[S] = {};
    // The fake disk was made without write access, and that refusal comes through with its kind
    // unchanged.
    auto w = source.write_all_at(0, sector);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::permission_denied);
}

TEST(RawDiskSourceTest, ADeviceReadOfNothingIsUnexpectedEnd) {
    auto state = std::make_shared<FakeDiskState>();
    storage::RawDisk disk = make_fake_raw_disk(state, 4 * S, S, false);
    // A read that succeeds with 0 bytes makes no progress, so the exact read must stop with an
    // error instead of looping.
    state->short_read = 0;
    RawDiskSource source(disk);
    std::vector<std::uint8_t> out(2 * S);
    auto r = source.read_exact_at(S, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(r.error().message(), "source ended before the requested bytes were read");
}

TEST(PartitionReaderOverImageTest, ReadsAPartitionOfARawImage) {
    test_support::TempDir dir;
    auto bytes = gpt_bytes();
    // The pattern repeats every 253 bytes, which does not divide the sector size, so data read
    // from a wrong sector does not match.
    for (std::size_t i = 40 * S; i < 1001 * S; ++i) bytes[i] = static_cast<std::uint8_t>(i % 253);
    const auto path = dir / "disk.img";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is opened for reading.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));

    auto reader = image::open_image_source_by_path(path);
    ASSERT_TRUE(reader) << reader.error().message();
    auto shared = std::make_shared<SharedImageReader>(std::make_unique<image::ImageRandomReader>(std::move(*reader)));
    // The length is 961 sectors because both ends count: 1000 - 40 + 1.
    auto partition = PartitionReader::create(shared, 40 * S, 961 * S);
    ASSERT_TRUE(partition) << partition.error().message();
    std::vector<std::uint8_t> got(1000);
    // Offsets are relative to the partition: 5000 here is image byte 40 * 512 + 5000 = 25480.
    ASSERT_TRUE(partition->read_at(5000, got));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 40 * S + 5000));
    // Starting at sector 40 with the length of the whole image runs 40 sectors past its end.
    EXPECT_EQ(PartitionReader::create(shared, 40 * S, T * S).error().message(),
              "partition reader range exceeds image bounds");
    // Every read seeks the shared reader first, so a stray position in between does not matter.
    ASSERT_TRUE(shared->with_reader([](SeekableReader& r) { return r.seek(StreamSeek::current(7)); }));
    ASSERT_TRUE(partition->read_at(0, got));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 40 * S));
}

}  // namespace
}  // namespace korvu::disk
