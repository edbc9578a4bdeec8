/*
 * Exercises the building blocks of capture, clone and restore one at a time, on fake raw disks
 * held in memory instead of devices. Most tests walk a table of cases, and a case that touches a
 * disk makes a new FakeDiskState, so no bytes or queued failures carry over. The state stays
 * reachable after a disk is made on it: tests read the device's bytes there, and use its failure
 * queues and before_write hook to fail, count or hold back single transfers. Writer tests feed a
 * stream in pieces, then compare byte count, digests and device contents with values worked out
 * from the input.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <vector>

#include "core/sha256.hpp"
#include "disk/capture_pipeline.hpp"
#include "disk/copy_plan.hpp"
#include "disk/device_copy.hpp"
#include "disk/disk_engine.hpp"
#include "disk/disk_operation_steps.hpp"
#include "disk/gpt_relocation.hpp"
#include "engine/buffer.hpp"
#include "engine/engine_errors.hpp"
#include "support/disk_fixtures.hpp"
#include "support/engine_fixtures.hpp"
#include "support/storage_fake_disk.hpp"

namespace korvu::disk {
namespace {

using test_support::FakeDiskState;
using test_support::make_fake_raw_disk;

// The multiplier is odd, so the bytes go through all 256 values before repeating, and a shift by
// less than 256 bytes shows. pattern(4, 1) gives 1, 14, 27, 40; giving each piece its own seed
// makes swapped pieces differ too.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return v;
}

TEST(CopyPlanText, KindExtentAndFallback) {
    // byte is the code for the fallback alone: a boundary copy has none and gets 2, whichever
    // table it follows. The text names the fallback only when there is one.
    struct Case {
        CopyPlanKind kind;
        std::optional<CopyPlanFallback> fallback;
        std::uint8_t byte;
        const char* text;
    } cases[] = {
        {CopyPlanKind::gpt_partition_boundary, std::nullopt, 2, "GPT partition-boundary copy; source extent: 4096 bytes"},
        {CopyPlanKind::mbr_partition_boundary, std::nullopt, 2, "MBR partition-boundary copy; source extent: 4096 bytes"},
        {CopyPlanKind::full_capacity, CopyPlanFallback::no_recognized_partition_table, 0,
         "Full-capacity copy; source extent: 4096 bytes; fallback: no recognized partition table"},
        {CopyPlanKind::full_capacity, CopyPlanFallback::gpt_repair_disabled, 1,
         "Full-capacity copy; source extent: 4096 bytes; fallback: GPT repair disabled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(copy_plan_text(c.kind, 4096, c.fallback), c.text);
        EXPECT_EQ(copy_plan_fallback_byte(c.fallback), c.byte);
    }
    // A report that was never filled in gives 255, which cannot be confused with any of the three
    // codes above.
    EXPECT_EQ(report_fallback_byte(DiskOperationReport{}), 255);
}

TEST(DestinationIncomplete, KeepsKindAndCountsBytes) {
    Error cause(ErrorKind::write_zero, "destination accepted zero bytes");
    Error e = destination_incomplete_error(cause, 1048576);
    EXPECT_EQ(e.kind(), ErrorKind::write_zero);
    EXPECT_EQ(e.message(), "destination is incomplete; 1048576 bytes were written before failure: destination accepted zero bytes");
    // Cancelling before a byte was written leaves the destination as it was, so that error passes
    // through unwrapped. Another failure is wrapped even at 0 bytes, as the last check shows.
    EXPECT_EQ(wrap_pass_failure(Error::cancelled(), 0), Error::cancelled());
    EXPECT_EQ(wrap_pass_failure(Error::cancelled(), 512).message(),
              "destination is incomplete; 512 bytes were written before failure: image operation cancelled");
    EXPECT_EQ(wrap_pass_failure(cause, 0).message(),
              "destination is incomplete; 0 bytes were written before failure: destination accepted zero bytes");
}

TEST(RecordReadBack, MatchingDigestIsKeptOtherwiseTheDestinationIsIncomplete) {
    DiskOperationReport report;
    report.source_sha256 = std::string(64, 'a');
    report.bytes_written = 4096;
    ASSERT_TRUE(record_read_back(std::string(64, 'a'), report));
    EXPECT_EQ(report.readback_sha256, std::string(64, 'a'));

    // The copy keeps source_sha256 and bytes_written but drops the digest recorded above, so the
    // checks that readback_sha256 is still empty really test the two failures that follow.
    DiskOperationReport other = report;
    other.readback_sha256.reset();
    auto differs = record_read_back(std::string(64, 'b'), other);
    ASSERT_FALSE(differs);
    EXPECT_EQ(differs.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(differs.error().message(), "destination is incomplete; 4096 bytes were written before failure: "
                                         "destination read-back SHA-256 does not match source bytes");
    EXPECT_FALSE(other.readback_sha256);

    auto unread = record_read_back(fail(ErrorKind::other, "read failed"), other);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().kind(), ErrorKind::other);
    EXPECT_EQ(unread.error().message(), "destination is incomplete; 4096 bytes were written before failure: read failed");
    EXPECT_FALSE(other.readback_sha256);
}

// Asking the check consumes the request: one set() stops one operation, and the next operation
// using the same flag is not cancelled by it.
TEST(DiskCancelCheck, ReadsAndClearsTheFlag) {
    engine::CancelFlag flag;
    auto check = disk_cancel_check(flag);
    EXPECT_FALSE(check());
    flag.set();
    EXPECT_TRUE(check());
    EXPECT_FALSE(flag.is_set());
    EXPECT_FALSE(check());
}

// A reader that hands out its bytes in the given read sizes (the last size repeats), counting its reads.
class ChunkedReader final : public image::ByteReader {
public:
    ChunkedReader(std::vector<std::uint8_t> bytes, std::vector<std::size_t> sizes)
        : bytes_(std::move(bytes)), sizes_(std::move(sizes)) {}
    // Returns 0 at the end of the bytes, which callers take as the end of the stream. With sizes
    // {700, 4096} over 4096 bytes and a buffer as large, the reads give 700, then 3396, then 0.
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        ++reads;
        std::size_t want = sizes_[std::min(step_++, sizes_.size() - 1)];
        std::size_t n = std::min({want, out.size(), bytes_.size() - pos_});
        std::memcpy(out.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    int reads = 0;

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::size_t> sizes_;
    std::size_t step_ = 0;
    std::size_t pos_ = 0;
};

TEST(VerifyingCaptureReader, ComparesRecordsAcrossReads) {
    const auto source = pattern(4096, 1);
    // Records are cut from the unchanged source, while the reader gets a copy that may have one
    // byte flipped, as if the disk had changed between planning and capture. A record at 512
    // covers bytes 512 to 1023; a first read of 700 bytes ends 188 bytes into it and leaves 324
    // for the next.
    auto record = [&](std::uint64_t offset, std::size_t length) {
        return PartitionTableRecord{{source.begin() + static_cast<long>(offset), source.begin() + static_cast<long>(offset + length)}, offset};
    };
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::vector<PartitionTableRecord> records;
        std::size_t stream_length;
        std::optional<std::size_t> flip;  // a source byte changed before the capture
        const char* error;
    } cases[] = {
        {"record spans two reads", {700, 4096}, {record(512, 512)}, 4096, std::nullopt, nullptr},
        {"read ends at a record's end", {1024, 4096}, {record(0, 512), record(512, 512), record(3584, 512)}, 4096,
         std::nullopt, nullptr},
        {"change in the second part of a spanning record", {700, 4096}, {record(512, 512)}, 4096, 900,
         "partition table changed while the disk image was captured"},
        {"change in the first part", {700, 4096}, {record(512, 512)}, 4096, 600,
         "partition table changed while the disk image was captured"},
        {"stream ends before a record", {512}, {record(0, 512), record(3584, 512)}, 2048, std::nullopt,
         "capture ended before all partition-table records were emitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = source;
        bytes.resize(c.stream_length);
        if (c.flip) bytes[*c.flip] ^= 0xFF;
        ChunkedReader inner(bytes, c.sizes);
        VerifyingCaptureReader reader(inner, c.records);
        std::vector<std::uint8_t> buffer(4096);
        std::optional<Error> error;
        std::uint64_t total = 0;
        for (int i = 0; i < 100; ++i) {
            auto n = reader.read(buffer);
            if (!n) {
                error = n.error();
                break;
            }
            if (*n == 0) break;
            total += *n;
        }
        if (c.error) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), ErrorKind::invalid_data);
            EXPECT_EQ(error->message(), c.error);
        } else {
            EXPECT_FALSE(error) << error->message();
            EXPECT_EQ(total, c.stream_length);
            // next_record is the index of the first record not yet fully compared, so it equals
            // the record count once all have passed.
            EXPECT_EQ(reader.next_record(), c.records.size());
        }
    }
}

TEST(VerifyingCaptureReader, PendingRecordAndEmptyRead) {
    const auto source = pattern(2048, 3);
    std::vector<PartitionTableRecord> records{{{source.begin() + 256, source.begin() + 1024}, 256}};
    ChunkedReader inner(source, {512, 512, 2048});
    VerifyingCaptureReader reader(inner, records);
    std::vector<std::uint8_t> buffer(2048);
    // A read into an empty buffer returns 0 without touching the inner reader. It must not count
    // as the end of the stream, or the pending record would be reported as missing.
    EXPECT_EQ(*reader.read(std::span(buffer).first(0)), 0u);
    EXPECT_EQ(inner.reads, 0);
    EXPECT_EQ(*reader.read(buffer), 512u);
    EXPECT_EQ(reader.next_record(), 0u);  // ends inside the record: still pending
    EXPECT_EQ(*reader.read(buffer), 512u);
    EXPECT_EQ(reader.next_record(), 1u);  // ends exactly at its end
}

// A GPT disk of 4096 sectors with two partitions, on a fake raw disk, and its compact plan.
struct CompactFixture {
    test_support::GptDiskRecipe recipe;
    std::shared_ptr<FakeDiskState> state = std::make_shared<FakeDiskState>();
    std::vector<std::uint8_t> bytes;
    GptRelocationPlan plan;

    CompactFixture() {
        // The partitions lie back to back, sectors 40 to 1000 and 1001 to 2000 of 4096. More than
        // two thousand free sectors follow, and these are what the compact image can leave out.
        recipe.entries = {test_support::efi_entry(40, 1000, 1, 0), test_support::efi_entry(1001, 2000, 9, 1)};
        bytes = test_support::build_gpt_disk(recipe);
        // Partition contents that the copy must carry over.
        for (std::size_t i = 40 * 512; i < 2001 * 512; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
    }
    // Every call makes a new raw disk on the one shared state and rewinds it. The tests depend on
    // that: planning reads the disk first, and the image source then needs to start from byte 0
    // again with the original bytes.
    storage::RawDisk disk() {
        auto d = make_fake_raw_disk(state, bytes.size(), 512, false);
        state->bytes = bytes;
        state->position = 0;  // the drivers hand the source over at byte 0
        return d;
    }
};

TEST(CompactGptImageSource, DeliversDiskZerosArrayAndHeaderRegionByRegion) {
    // Partition data ends at 2001 * 512 = 1024512 bytes, so the largest buffer, 1048576 bytes,
    // could take more than the first region in one read; the smaller ones split it into many.
    for (std::size_t buffer_size : {512u, 4096u, 65536u, 1048576u}) {
        SCOPED_TRACE(buffer_size);
        CompactFixture f;
        auto planning = f.disk();
        RawDiskByteTarget medium(planning);
        auto plan = plan_compact_gpt(medium, 512);
        // The plan is a result around an optional: an error, a disk without GPT, and a plan are
        // three outcomes, and the message tells the first two apart.
        ASSERT_TRUE(plan && *plan) << (plan ? "no GPT" : plan.error().message());
        ASSERT_LT(plan->value().target_size, f.bytes.size());
        const GptRelocationPlan& p = **plan;

        CompactGptImageSource source(f.disk(), p);
        std::vector<std::uint8_t> image;
        std::vector<std::uint8_t> buffer(buffer_size);
        while (true) {
            const std::uint64_t before = source.position();
            auto n = source.read(buffer);
            ASSERT_TRUE(n) << n.error().message();
            if (*n == 0) break;
            // One region per read: a read that starts below the boundary never passes it.
            if (before < p.copy_boundary) {
                EXPECT_LE(before + *n, p.copy_boundary);
            }
            image.insert(image.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
        }
        ASSERT_EQ(image.size(), p.target_size);

        // The expected image starts as the disk up to the copy boundary, with sectors 0 and 1
        // replaced by the relocated MBR and primary header, since these must describe the smaller
        // size. The primary entry array from the disk stays. Zeros, the entry array and the backup
        // header follow, the header being the last sector.
        std::vector<std::uint8_t> expected(f.bytes.begin(), f.bytes.begin() + static_cast<long>(p.copy_boundary));
        std::copy(p.relocated_mbr.begin(), p.relocated_mbr.end(), expected.begin());
        std::copy(p.relocated_primary_header.begin(), p.relocated_primary_header.end(), expected.begin() + 512);
        expected.resize(p.backup_array_lba * 512, 0);
        expected.insert(expected.end(), p.layout.entry_array_sectors.begin(), p.layout.entry_array_sectors.end());
        expected.insert(expected.end(), p.relocated_backup_header.begin(), p.relocated_backup_header.end());
        EXPECT_EQ(image, expected);

        // The compact image is itself a valid GPT disk of its size.
        MemoryByteSource compact(image);
        // The sector count comes from the image itself, so the layout has to hold for the
        // shortened size and not for the disk it was taken from.
        auto layout = validate_gpt_layout(compact, 512, image.size() / 512);
        EXPECT_TRUE(layout && *layout) << (layout ? "no GPT" : layout.error().message());
    }
}

TEST(CompactGptImageSource, ShortDeviceEndsBeforeBoundary) {
    CompactFixture f;
    auto planning = f.disk();
    RawDiskByteTarget medium(planning);
    auto plan = plan_compact_gpt(medium, 512);
    ASSERT_TRUE(plan && *plan);
    CompactGptImageSource source(f.disk(), **plan);
    // The plan was made for the full disk, so the source still expects bytes up to the boundary.
    // The first read succeeds on what is left, and the next, finding nothing, must be an error: a
    // normal end of stream there would pass a truncated image as complete.
    f.state->bytes.resize(4096);  // the device now ends after eight sectors
    std::vector<std::uint8_t> buffer(8192);
    ASSERT_TRUE(source.read(buffer));
    auto n = source.read(buffer);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(n.error().message(), "source ended before partition boundary");
}

TEST(AlignedDeviceWriter, KeepsThePrefixInWholeSectors) {
    // prefix is how much of the stream may reach the device. In the first case 3000 + 3000 + 6000
    // = 12000 bytes arrive and 8192 are kept; the pieces cut across sectors, so the writer has to
    // gather them into whole sectors first.
    struct Case {
        const char* name;
        std::uint64_t prefix;
        std::vector<std::size_t> pieces;
        bool partial;
    } cases[] = {
        {"prefix ends before the input", 8192, {3000, 3000, 6000}, false},
        {"input fills the prefix exactly", 12000 / 512 * 512, {1000, 10000, 264}, false},
        {"one byte after a sector boundary", 1 << 20, {4096, 1}, true},
        {"empty input", 4096, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<FakeDiskState>();
        auto disk = make_fake_raw_disk(state, 1 << 20, 512, true, true);
        std::fill(state->bytes.begin(), state->bytes.end(), 0);
        AlignedDeviceWriter writer(disk, c.prefix, 4096);
        std::vector<std::uint8_t> all;
        std::uint8_t seed = 0;
        for (std::size_t n : c.pieces) {
            auto piece = pattern(n, seed++);
            all.insert(all.end(), piece.begin(), piece.end());
            ASSERT_TRUE(writer.write_all(piece));
        }
        auto checked = writer.finish_check();
        const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(all.size(), c.prefix));
        if (c.partial) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), "decoded output ended on a partial logical sector");
            // A stream of 4097 bytes leaves one byte that cannot be written on its own: 4097 / 512
            // * 512 = 4096 bytes were written, and the leftover is reported as an error and not
            // padded.
            EXPECT_EQ(writer.bytes_written(), kept / 512 * 512);
            continue;
        }
        ASSERT_TRUE(checked) << checked.error().message();
        EXPECT_EQ(writer.bytes_written(), kept);
        EXPECT_EQ(writer.finish_digest(), sha256_hex(std::span(all).first(kept)));
        EXPECT_TRUE(std::equal(all.begin(), all.begin() + static_cast<long>(kept), state->bytes.begin()));
        EXPECT_TRUE(std::all_of(state->bytes.begin() + static_cast<long>(kept), state->bytes.end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
}

// Without its own digest of the kept bytes, the writer takes the decoded bytes into its buffers and hashes
// every one of them for the decoder, past the prefix too, while writing only the prefix in whole sectors.
TEST(AlignedDeviceWriter, DecodedInPlaceHashesEveryByteAndWritesThePrefix) {
    struct Case {
        const char* name;
        std::uint64_t prefix;
        std::vector<std::size_t> pieces;
        bool partial;
    } cases[] = {
        {"whole input in odd pieces", 1 << 20, {3000, 5000, 192}, false},
        {"a piece larger than a block", 1 << 20, {4608, 3584}, false},
        {"bytes past the prefix are hashed, not written", 4096, {6144, 2048}, false},
        {"one byte after a sector boundary", 1 << 20, {4096, 1}, true},
        {"empty input", 4096, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<FakeDiskState>();
        auto disk = make_fake_raw_disk(state, 1 << 20, 512, true, true);
        std::fill(state->bytes.begin(), state->bytes.end(), 0);
        AlignedDeviceWriter writer(disk, c.prefix, 4096, WriterDigest::every_decoded_byte);
        ASSERT_TRUE(writer.decodes_in_place());
        std::vector<std::uint8_t> all;
        std::uint8_t seed = 0;
        for (std::size_t n : c.pieces) {
            auto piece = pattern(n, seed++);
            all.insert(all.end(), piece.begin(), piece.end());
            std::span<const std::uint8_t> rest(piece);
            // This is how a decoder fills the writer: ask for space, write into it, commit exactly
            // the bytes produced, ask again. The space can be smaller than the piece, so a piece
            // of 4608 bytes may take several rounds.
            while (!rest.empty()) {
                auto space = writer.decode_space();
                ASSERT_FALSE(space.empty());
                const std::size_t k = std::min(space.size(), rest.size());
                std::memcpy(space.data(), rest.data(), k);
                ASSERT_TRUE(writer.commit_decoded(k));
                rest = rest.subspan(k);
            }
        }
        EXPECT_EQ(writer.has_partial_sector(), c.partial);
        auto checked = writer.finish_check();
        const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(all.size(), c.prefix));
        if (c.partial) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), "decoded output ended on a partial logical sector");
            EXPECT_EQ(writer.bytes_written(), kept / 512 * 512);
            continue;
        }
        ASSERT_TRUE(checked) << checked.error().message();
        EXPECT_EQ(writer.bytes_written(), kept);
        // In this mode there is no separate digest of the kept bytes, hence the empty string.
        // decoded_digest covers the whole stream: with a prefix of 4096 and 8192 decoded bytes,
        // 4096 are written and 8192 hashed.
        EXPECT_EQ(writer.finish_digest(), "");
        EXPECT_EQ(writer.decoded_digest(), sha256_hex(all));
        EXPECT_TRUE(std::equal(all.begin(), all.begin() + static_cast<long>(kept), state->bytes.begin()));
        EXPECT_TRUE(std::all_of(state->bytes.begin() + static_cast<long>(kept), state->bytes.end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
}

// Checked against an earlier decode, the writer proves the decoded bytes equal region by region on several
// lanes: its digest is the earlier decode's only when every region and the length agree, a shorter prefix
// still gets the digest of the bytes written, and the bytes written are the same whatever the check finds.
TEST(AlignedDeviceWriter, ValidatedRegionsMatchOnlyTheSameBytes) {
    constexpr std::size_t MiB = 1 << 20;
    // No two regions alike, so that moving one is a change.
    const std::vector<std::uint8_t> validated_bytes = test_support::noise_bytes(10 * MiB + 1536, 29);
    // Plays the part of what an earlier decode left behind: the digest of all bytes, the total
    // size, and one digest per region in stream order, the last region being shorter.
    ValidatedDecode validated{sha256_hex(validated_bytes), {}};
    validated.regions.size = validated_bytes.size();
    for (std::size_t at = 0; at < validated_bytes.size(); at += engine::RegionDigests::kRegionSize) {
        const std::size_t n = std::min<std::size_t>(engine::RegionDigests::kRegionSize, validated_bytes.size() - at);
        validated.regions.regions.push_back(sha256(std::span(validated_bytes).subspan(at, n)));
    }
    // The cases count on regions of 4 MiB, which split 10 MiB + 1536 bytes into 4 MiB, 4 MiB and a
    // short rest. Cutting the stream at 8 MiB leaves two regions that both match, so only the
    // total size shows the difference. Every changed length stays a multiple of 512, so
    // finish_check has no partial sector to report.
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        std::uint64_t prefix;
        std::vector<std::size_t> pieces;  // sizes handed to the writer in turn, repeated to the end
        bool same;
    } cases[] = {
        {"the same bytes in blocks across region edges", {}, 16 * MiB, {1 * MiB + 512, 3 * MiB}, true},
        {"the same bytes in odd pieces", {}, 16 * MiB, {700 * 1024 + 3, 333}, true},
        {"one byte changed in the middle region", [](auto& b) { b[6 * MiB + 9] ^= 1; }, 16 * MiB, {MiB}, false},
        {"one byte changed in the short last region", [](auto& b) { b.back() ^= 0x80; }, 16 * MiB, {MiB}, false},
        {"two regions swapped", [](auto& b) {
             // The same region contents come up, only in another order, so a check that ignored
             // position would miss this.
             std::swap_ranges(b.begin(), b.begin() + 4 * MiB, b.begin() + 4 * MiB);
         }, 16 * MiB, {MiB}, false},
        {"a sector short", [](auto& b) { b.resize(b.size() - 512); }, 16 * MiB, {MiB}, false},
        {"a sector more", [](auto& b) { b.resize(b.size() + 512, 0); }, 16 * MiB, {MiB}, false},
        {"ends on a region edge", [](auto& b) { b.resize(8 * MiB); }, 16 * MiB, {MiB}, false},
        {"a prefix of the same bytes", {}, 5 * MiB + 512, {MiB}, true},
        {"a prefix before a changed byte", [](auto& b) { b[9 * MiB] ^= 1; }, 5 * MiB + 512, {MiB}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> decoded = validated_bytes;
        if (c.change) c.change(decoded);
        auto state = std::make_shared<FakeDiskState>();
        auto disk = make_fake_raw_disk(state, 16 * MiB, 512, true, true);
        std::fill(state->bytes.begin(), state->bytes.end(), 0);
        AlignedDeviceWriter writer(disk, c.prefix, MiB, WriterDigest::validated_regions, &validated);
        ASSERT_TRUE(writer.decodes_in_place());
        std::span<const std::uint8_t> rest(decoded);
        for (std::size_t k = 0; !rest.empty(); ++k) {
            std::size_t piece = std::min(c.pieces[k % c.pieces.size()], rest.size());
            while (piece > 0) {
                auto space = writer.decode_space();
                ASSERT_FALSE(space.empty());
                const std::size_t n = std::min(space.size(), piece);
                std::memcpy(space.data(), rest.data(), n);
                ASSERT_TRUE(writer.commit_decoded(n));
                rest = rest.subspan(n);
                piece -= n;
            }
        }
        // A mismatch is no write failure: finish_check succeeds in every case, and a differing
        // stream shows only as an empty digest afterwards.
        ASSERT_TRUE(writer.finish_check());
        const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(decoded.size(), c.prefix));
        EXPECT_EQ(writer.bytes_written(), kept);
        EXPECT_EQ(writer.decoded_digest(), c.same ? validated.sha256 : "");
        const bool whole = c.prefix >= validated_bytes.size();
        // When the prefix covers the whole stream, the validated digest is reused if the regions
        // agreed, and the result is empty if not. A shorter prefix needs a digest of its own: with
        // 5 MiB + 512 and the change at 9 MiB, decoded_digest is empty, yet the 5243392 written
        // bytes still get theirs.
        EXPECT_EQ(writer.finish_digest(), whole ? (c.same ? validated.sha256 : "")
                                                : sha256_hex(std::span(decoded).first(kept)));
        EXPECT_TRUE(std::equal(decoded.begin(), decoded.begin() + static_cast<long>(kept), state->bytes.begin()));
        EXPECT_TRUE(std::all_of(state->bytes.begin() + static_cast<long>(kept), state->bytes.end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
}

// Blocks lent by a pooled decoder are written and hashed where they lie when they start on a sector boundary
// of the stream and of memory and hold whole sectors; any other is copied. Either way the device gets the
// stream's bytes (the prefix of them), and the digests are those of the copying writer.
TEST(AlignedDeviceWriter, LentBlocksAreWrittenWhereTheyLieOrCopied) {
    constexpr std::size_t MiB = 1 << 20;
    const std::vector<std::uint8_t> stream = test_support::noise_bytes(2 * MiB + 4096, 7);
    ValidatedDecode validated{sha256_hex(stream), {}};
    validated.regions.size = stream.size();
    validated.regions.regions.push_back(sha256(std::span(stream)));
    // Lent in pieces of 1 MiB, the stream makes blocks of 1 MiB, 1 MiB and 4096 bytes, hence three
    // writes in place. In the odd case 1000 + 3096 bytes are copied until the stream stands at
    // 4096; the next two blocks go straight out, and the last 4096 bytes are again split into 1000
    // and 3096 and copied. With a prefix of 1 MiB + 6144, only the first 6144 bytes of the second
    // block are written, still in place, and nothing of the third.
    struct Case {
        const char* name;
        WriterDigest digest;
        std::uint64_t prefix;
        std::size_t misalign;              // where the lent bytes start past an aligned address
        std::vector<std::size_t> pieces;   // sizes lent in turn, repeated to the end
        std::size_t expected_in_place;     // writes straight from the lent memory
    } cases[] = {
        {"whole-sector blocks", WriterDigest::every_decoded_byte, 4 * MiB, 0, {MiB}, 3},
        {"whole-sector blocks checked by regions", WriterDigest::validated_regions, 4 * MiB, 0, {MiB}, 3},
        {"bytes off a sector boundary in memory are copied", WriterDigest::every_decoded_byte, 4 * MiB, 1, {MiB}, 0},
        {"a partial sector is copied until the stream is whole again", WriterDigest::validated_regions, 4 * MiB, 0,
         {1000, 3096, MiB - 4096, MiB}, 2},
        {"a prefix ends inside a lent block", WriterDigest::every_decoded_byte, MiB + 6144, 0, {MiB}, 2},
        {"a prefix ends inside a block checked by regions", WriterDigest::validated_regions, MiB + 6144, 0, {MiB}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra 4096 bytes leave room to start the stream one byte late. The buffer is
        // declared before the writer, so it is destroyed after it, as lent memory has to stay
        // valid until released.
        engine::ByteBuffer memory(stream.size() + 4096);
        std::memcpy(memory.data() + c.misalign, stream.data(), stream.size());
        const std::span<const std::uint8_t> lent(memory.data() + c.misalign, stream.size());
        auto state = std::make_shared<FakeDiskState>();
        auto disk = make_fake_raw_disk(state, 4 * MiB, 512, true, true);
        std::fill(state->bytes.begin(), state->bytes.end(), 0);
        std::atomic<std::size_t> in_place{0};
        state->before_write = [&](std::span<const std::uint8_t> bytes) {
            // A write counts as in place when its first byte lies in the lent memory; a copied
            // block comes from the writer's own buffer.
            if (bytes.data() >= lent.data() && bytes.data() < lent.data() + lent.size()) ++in_place;
        };
        AlignedDeviceWriter writer(disk, c.prefix, MiB, c.digest, &validated);
        ASSERT_TRUE(writer.takes_lent());
        std::uint64_t blocks = 0;
        for (std::size_t at = 0, k = 0; at < lent.size(); ++k) {
            const std::size_t n = std::min(c.pieces[k % c.pieces.size()], lent.size() - at);
            ASSERT_TRUE(writer.take_lent(lent.subspan(at, n)));
            // Blocks are counted as they are lent, whether written in place, copied or past the
            // prefix; the release calls take this running count and not a block's address.
            ++blocks;
            at += n;
        }
        writer.wait_lent_released(blocks);
        EXPECT_TRUE(writer.lent_released(blocks));
        ASSERT_TRUE(writer.finish_check());
        const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(stream.size(), c.prefix));
        EXPECT_EQ(writer.bytes_written(), kept);
        EXPECT_EQ(in_place.load(), c.expected_in_place);
        EXPECT_EQ(writer.decoded_digest(), validated.sha256);
        const bool whole = c.prefix >= stream.size();
        const bool regions = c.digest == WriterDigest::validated_regions;
        EXPECT_EQ(writer.finish_digest(), !regions ? "" : whole ? validated.sha256
                                                                : sha256_hex(std::span(stream).first(kept)));
        EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + static_cast<long>(kept), state->bytes.begin()));
        EXPECT_TRUE(std::all_of(state->bytes.begin() + static_cast<long>(kept), state->bytes.end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
}

// A lent block stays the writer's until it is written: released only after its write, and a failed write
// still lets every block go, is reported by the next call and leaves the count of the bytes the disk took.
TEST(AlignedDeviceWriter, LentBlocksAreReleasedOnlyOnceWritten) {
    constexpr std::size_t block = 64 * 1024;
    engine::ByteBuffer memory(4 * block);
    for (std::size_t i = 0; i < memory.size(); ++i) memory.data()[i] = static_cast<std::uint8_t>(i * 31 + 1);
    const std::vector<std::uint8_t> original(memory.data(), memory.data() + memory.size());
    auto lent = [&](std::size_t k) { return std::span<const std::uint8_t>(memory.data() + k * block, block); };
    {
        SCOPED_TRACE("held write");
        auto state = std::make_shared<FakeDiskState>();
        auto disk = make_fake_raw_disk(state, 4 * block, 512, true, true);
        std::promise<void> open;
        std::shared_future<void> gate = open.get_future().share();
        // The write waits here until the promise is set, so take_lent has to return with the write
        // still pending. That makes the unreleased state below certain and not a matter of timing.
        state->before_write = [gate](std::span<const std::uint8_t>) { gate.wait(); };
        AlignedDeviceWriter writer(disk, 4 * block, block, WriterDigest::every_decoded_byte);
        ASSERT_TRUE(writer.take_lent(lent(0)));
        EXPECT_FALSE(writer.lent_released(1)) << "the write of block 1 has not happened";
        open.set_value();
        writer.wait_lent_released(1);
        EXPECT_TRUE(writer.lent_released(1));
        std::memset(memory.data(), 0xEE, block);  // the decoder reuses the memory
        ASSERT_TRUE(writer.drain());
        EXPECT_TRUE(std::equal(original.begin(), original.begin() + block, state->bytes.begin()));
    }
    {
        SCOPED_TRACE("failed write of the second block");
        std::memcpy(memory.data(), original.data(), original.size());
        auto state = std::make_shared<FakeDiskState>();
        auto disk = make_fake_raw_disk(state, 4 * block, 512, true, true);
        int writes = 0;
        state->before_write = [&](std::span<const std::uint8_t>) {
            // The failure is queued from inside the hook of the second write, so that same write
            // takes it. Queued at the start, it would hit the first.
            if (++writes == 2) state->write_failures.push_back(Error(ErrorKind::other, "injected write fault"));
        };
        AlignedDeviceWriter writer(disk, 4 * block, block, WriterDigest::every_decoded_byte);
        std::uint64_t taken = 0;
        Result<void> r;
        // Writes run behind the calls, so the failure may come back from a later take_lent or only
        // from drain. The increment runs after a failed call too, so taken includes the block
        // which that call was handed: if the third call reports the failure, taken is 3.
        for (std::size_t k = 0; k < 4 && r; ++k, ++taken) r = writer.take_lent(lent(k));
        if (r) r = writer.drain();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "raw disk write failed for \\\\.\\PhysicalDrive3 at byte 65536 (65536 bytes requested): "
                  "injected write fault");
        writer.wait_lent_released(taken);
        EXPECT_TRUE(writer.lent_released(taken));
        // The error stays: asking again fails again, so a caller cannot take the stream as written
        // after having seen the failure once.
        EXPECT_FALSE(writer.drain());
        EXPECT_EQ(writer.bytes_written(), block);
        EXPECT_TRUE(std::equal(original.begin(), original.begin() + block, state->bytes.begin()));
    }
}

TEST(CopyDiskBlocks, CancellationAndFailureBeforeAndAfterTheFirstBlock) {
    struct Case {
        const char* name;
        int cancel_at;  // the nth cancel check answers yes; 0 never
        bool read_fails;
        const char* message;
    } cases[] = {
        {"cancelled before the first block", 1, false, "image operation cancelled"},
        {"cancelled after the first block", 2, false,
         "destination is incomplete; 4096 bytes were written before failure: image operation cancelled"},
        {"device error before the first block", 0, true, "destination is incomplete; 0 bytes were written before failure: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto src_state = std::make_shared<FakeDiskState>();
        auto dst_state = std::make_shared<FakeDiskState>();
        auto src = make_fake_raw_disk(src_state, 65536, 512, false);
        auto dst = make_fake_raw_disk(dst_state, 65536, 512, true, true);
        if (c.read_fails) src_state->read_failures.push_back(Error(ErrorKind::other, "broken"));
        int checks = 0;
        // The copy asks this before each block, so a yes on the first call comes with nothing
        // written, and a yes on the second after one block of 4096 bytes.
        auto cancel = [&] { return ++checks == c.cancel_at; };
        auto copied = copy_disk_blocks(src, dst, 65536, 4096, {cancel, {}});
        ASSERT_FALSE(copied);
        EXPECT_TRUE(copied.error().message().starts_with(c.message)) << copied.error().message();
        // Wrapping keeps the kind, so a caller can still tell a cancelled copy by interrupted when
        // the message starts with the incomplete destination.
        EXPECT_EQ(copied.error().kind() == ErrorKind::interrupted, c.cancel_at != 0);
    }
}

TEST(CopyDiskBlocks, CopiesAndReportsInOrder) {
    auto src_state = std::make_shared<FakeDiskState>();
    auto dst_state = std::make_shared<FakeDiskState>();
    auto src = make_fake_raw_disk(src_state, 65536, 512, false);
    auto dst = make_fake_raw_disk(dst_state, 65536, 512, true, true);
    std::fill(dst_state->bytes.begin(), dst_state->bytes.end(), 0);
    std::vector<engine::ProgressEvent> events;
    auto copied = copy_disk_blocks(src, dst, 10240, 4096,
                                   {{}, [&](const engine::ProgressEvent& e) { events.push_back(e); }});
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(copied->bytes_written, 10240u);
    EXPECT_EQ(copied->source_sha256, sha256_hex(std::span(src_state->bytes).first(10240)));
    EXPECT_TRUE(std::equal(dst_state->bytes.begin(), dst_state->bytes.begin() + 10240, src_state->bytes.begin()));
    using S = engine::OperationStage;
    // 10240 bytes in blocks of 4096 make two full blocks and one of 2048, so progress goes 0,
    // 4096, 8192, 10240. Flushing is a stage of its own from 0 to 1. The finalizing write_disk
    // event comes after the flush, so listeners see the copy as finished only when the data has
    // been flushed.
    std::vector<engine::ProgressEvent> expected{
        {std::nullopt, 0, 10240, false, S::write_disk},     {std::nullopt, 4096, 10240, false, S::write_disk},
        {std::nullopt, 8192, 10240, false, S::write_disk},  {std::nullopt, 10240, 10240, false, S::write_disk},
        {std::nullopt, 0, 1, false, S::flush_destination},  {std::nullopt, 1, 1, true, S::flush_destination},
        {std::nullopt, 10240, 10240, true, S::write_disk},
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(dst_state->flushes, 2);
}

// A copy smaller than the disk can leave an old GPT header in the destination's last sector, where
// partitioning tools look for the backup. The sector is cleared only if it holds the signature and
// lies beyond the copied extent; with an extent of 65536 it is part of the copy itself and must
// stay.
TEST(ClearStaleBackupGptHeader, OnlyASignedLastSectorBeyondTheExtent) {
    struct Case {
        const char* name;
        std::uint64_t extent;
        bool signed_sector;
        bool cleared;
    } cases[] = {
        {"stale header beyond the extent", 32768, true, true},
        {"destination as large as the extent", 65536, true, false},
        {"no signature", 32768, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<FakeDiskState>();
        auto disk = make_fake_raw_disk(state, 65536, 512, true, true);
        if (c.signed_sector) std::memcpy(state->bytes.data() + 65536 - 512, "EFI PART", 8);
        const auto before = state->bytes;
        // Starts above zero to show that the cleared sector is added to the running total: 100 +
        // 512 = 612.
        std::uint64_t written = 100;
        ASSERT_TRUE(clear_stale_backup_gpt_header(disk, c.extent, 65536, 512, written));
        if (c.cleared) {
            EXPECT_EQ(written, 612u);
            EXPECT_TRUE(std::all_of(state->bytes.end() - 512, state->bytes.end(), [](std::uint8_t b) { return b == 0; }));
        } else {
            EXPECT_EQ(written, 100u);
            EXPECT_EQ(state->bytes, before);
        }
    }
}

TEST(CheckDestinationReadiness, ReadFailureIsNamed) {
    auto state = std::make_shared<FakeDiskState>();
    auto disk = make_fake_raw_disk(state, 65536, 512, true, true);
    EXPECT_TRUE(check_destination_readiness(disk));
    state->read_failures.push_back(Error(ErrorKind::permission_denied, "denied"));
    auto r = check_destination_readiness(disk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
    EXPECT_TRUE(r.error().message().starts_with("Destination readiness read failed before image validation or writing: "))
        << r.error().message();
}

TEST(RestoreChecks, SectorSizes) {
    EXPECT_TRUE(check_image_sector_size(4096, 4096));
    EXPECT_EQ(check_image_sector_size(512, 4096).error().message(), "image logical sector size does not match destination");
    // An image without a recorded sector size is taken as 512: it passes for a 512-byte
    // destination and is refused for 4096.
    EXPECT_TRUE(check_image_sector_size(std::nullopt, 512));
    EXPECT_EQ(check_image_sector_size(std::nullopt, 4096).error().message(),
              "image has no logical sector size; legacy images can only be restored to 512-byte-sector devices");

    // head is the start of the image, and the signature's position gives the sector size, as the
    // header is in sector 1. A head of 519 bytes holds only seven of the eight signature bytes, so
    // nothing is recognized and the check passes. The last case, a signature at 65536 with a
    // 512-byte destination, shows that sizes well above 4096 are looked for as well.
    struct Case {
        std::size_t head;
        std::size_t signature_at;
        std::uint32_t destination;
        bool ok;
    } cases[] = {
        {8192, 512, 512, true},   {8192, 512, 4096, false}, {8192, 4096, 4096, true},
        {8192, 4096, 512, false}, {519, 512, 4096, true},   {65536 + 8, 65536, 512, false},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> head(c.head);
        // A head that ends inside the signature holds only its first bytes.
        std::memcpy(head.data() + c.signature_at, "EFI PART", std::min<std::size_t>(8, c.head - c.signature_at));
        auto r = check_gpt_header_sector_size(head, c.destination);
        EXPECT_EQ(r.has_value(), c.ok) << c.head << " " << c.signature_at << " " << c.destination;
        if (!r) {
            EXPECT_EQ(r.error().message(), "GPT header sector size differs from destination; refusing restore before writes");
        }
    }
    // 1048576 bytes hold 2016 sectors of 520 bytes with 256 left over, so the block would end
    // inside a sector.
    const std::uint32_t bad[] = {520};
    EXPECT_EQ(check_block_size_for_sectors(1 << 20, bad).error().message(),
              "block size is not compatible with logical sector size");
    const std::uint32_t zero[] = {0};
    EXPECT_FALSE(check_block_size_for_sectors(1 << 20, zero));
    // The block size has to suit every size in the list: 1 MiB is a multiple of both, while 2048
    // is four sectors of 512 but half a sector of 4096.
    const std::uint32_t both[] = {512, 4096};
    EXPECT_TRUE(check_block_size_for_sectors(1 << 20, both));
    EXPECT_FALSE(check_block_size_for_sectors(2048, both));
}

}  // namespace
}  // namespace korvu::disk
