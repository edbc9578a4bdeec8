/*
 * Runs disk capture, restore and clone from end to end on loop devices and judges the results with
 * sgdisk, sfdisk and byte comparisons. A test creates loop disks, writes a layout, registers the
 * disks with the access object under a number and a serial, and then calls the engine. It checks
 * the report, the progress events and the disk content. The same numbers lead to per-disk fault
 * settings and write counters, which tests use to inject errors and to prove that a refusal wrote
 * nothing. The tests are skipped where root rights or the tools are missing.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "core/sha256.hpp"
#include "disk/disk_engine.hpp"
#include "disk/device_copy.hpp"
#include "storage/destination_lock.hpp"
#include "disk/gpt_relocation.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/engine_errors.hpp"
#include "image/image_set.hpp"
#include "image/metadata.hpp"
#include "support/diskeng_fixtures.hpp"
#include "support/engine_fixtures.hpp"
#include "support/worker_count.hpp"

namespace korvu::disk {
namespace {

using namespace test_support;
using image::ImageFormat;
constexpr std::uint64_t MiB = 1 << 20;

// The three kinds of source: a GPT with two partitions, an MBR with one primary and two logical
// partitions in an extended container, and a disk with data but no table.
enum class Layout { gpt, mbr_logical, blank };

// Builds the partition table with the standard tools and fills every partition (and some free space) with
// a pattern, so that a copy which drops or shifts bytes is seen.
void build_layout(const LoopDisk& disk, Layout layout) {
    const std::string dev = disk.device();
    switch (layout) {
        case Layout::gpt:
            // The two partitions take 4 and 6 MiB near the start. The free space behind them is
            // what lets the compact image and the smaller destinations be smaller than the disk.
            ASSERT_EQ(sh("sgdisk -n 1:0:+4M -c 1:alpha -t 1:ef00 -n 2:0:+6M -c 2:beta " + dev + " >/dev/null"), 0);
            break;
        case Layout::mbr_logical:
            // In 512-byte sectors, the primary ends at 10240 (5 MiB), the extended container runs
            // from 12288 to 36864 (6 to 18 MiB), and the last logical partition ends at 28672 (14
            // MiB). Other tests choose disk sizes and read offsets around these numbers, so check
            // them when changing the layout.
            ASSERT_EQ(sh("printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=12288, size=24576, type=5\\n"
                         "start=14336, size=4096, type=83\\nstart=20480, size=8192, type=83\\n' | sfdisk -q " +
                         dev + " >/dev/null 2>&1"),
                      0);
            break;
        // Blank means without a partition table, not zeroed: the whole disk gets a pattern. The
        // early return is needed because there are no partitions to list.
        case Layout::blank: disk.fill(0, disk.size(), 7); return;
    }
    for (const auto& p : sfdisk_partitions(dev)) {
        // The added comma lets type=5 match at the end of a line too, without matching longer
        // types that begin with 5. Filling the container would destroy the logical partitions'
        // records.
        if ((p.line + ",").find("type=5,") != std::string::npos) continue;  // the container holds the EBRs
        disk.fill(p.start * disk.sector_size(), p.size * disk.sector_size(), static_cast<std::uint8_t>(p.start));
    }
}

class DiskEngineLoop : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A skip raised in SetUp keeps the test body from running, so the bodies can assume root
        // rights and the tools.
        if (!root_with_tools(&why)) GTEST_SKIP() << why;
    }
    LoopDisk make_disk(const std::string& name, std::uint64_t size, std::uint32_t sector = 512) {
        auto disk = LoopDisk::create(dir.path(), name, size, sector);
        // Throws because fatal gtest assertions need a function that returns void; gtest reports
        // the exception as a failure of the test.
        if (!disk) throw std::runtime_error("no loop device for " + name);
        return std::move(*disk);
    }
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path() / "out")) names.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to give a stable
        // result.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared first and so destroyed last among the members: the directory outlives the loop
    // disks whose backing files it holds, both those local to a test and the one kept by the
    // derived fixture.
    ScratchDir dir;
    LoopDiskAccess access;
    std::vector<engine::ProgressEvent> events;
    // Appends over the whole test. A test that compares the sequence of one operation has to clear
    // events before starting it.
    engine::ProgressCallback progress = [this](const engine::ProgressEvent& e) { events.push_back(e); };
};

TEST_F(DiskEngineLoop, CaptureProducesACompactImageTheStandardToolsAccept) {
    struct Case {
        const char* name;
        Layout layout;
        std::uint64_t size;
        std::uint32_t sector;
        ImageFormat format;
        const char* image;
        CopyPlanKind kind;
    } cases[] = {
        {"GPT, 512-byte sectors", Layout::gpt, 64 * MiB, 512, ImageFormat::zstandard, "gpt512.img.zst",
         CopyPlanKind::gpt_partition_boundary},
        {"GPT, 4096-byte sectors", Layout::gpt, 64 * MiB, 4096, ImageFormat::raw, "gpt4k.img",
         CopyPlanKind::gpt_partition_boundary},
        {"MBR with logical partitions", Layout::mbr_logical, 32 * MiB, 512, ImageFormat::gzip, "mbr.img.gz",
         CopyPlanKind::mbr_partition_boundary},
        {"blank disk", Layout::blank, 8 * MiB, 512, ImageFormat::lz4, "blank.img.lz4", CopyPlanKind::full_capacity},
        {"3 TiB sparse GPT disk", Layout::gpt, 3ull << 40, 512, ImageFormat::zstandard, "big.img.zst",
         CopyPlanKind::gpt_partition_boundary},
    };
    fs::create_directory(dir.path() / "out");
    std::uint32_t number = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopDisk src = make_disk(fmt::format("src{}", number), c.size, c.sector);
        // The table is built before the disk is registered and captured, so the capture plan sees
        // the finished layout.
        build_layout(src, c.layout);
        auto disk = access.add(src, number, fmt::format("SRC-{}", number));
        ++number;
        const fs::path out = dir.path() / "out" / c.image;
        auto report = create_disk_image(access, disk, out, c.format, MiB, {{}, progress});
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->kind, c.kind);

        const fs::path decoded = dir.path() / "decoded.img";
        ASSERT_TRUE(decode_with_tools(out, c.format, decoded));
        const std::uint64_t image_size = fs::file_size(decoded);
        // The count covers the whole decoded image. For a GPT that is more than source_extent,
        // since the backup array and header that close the image are included, as the GPT check
        // below spells out.
        EXPECT_EQ(image_size, report->summary.source_bytes_read);
        // Attached with the source's sector size. GPT places its header in sector 1, so with
        // another sector size the tools would look for it at the wrong byte.
        auto image_disk = LoopDisk::attach(decoded, c.sector);
        ASSERT_TRUE(image_disk);

        const auto source_parts = sfdisk_partitions(src.device());
        if (c.layout == Layout::blank) {
            EXPECT_EQ(report->fallback, CopyPlanFallback::no_recognized_partition_table);
            // Without a partition table there is nothing to describe, so the capture neither
            // reports nor leaves a .sfdisk reference file.
            EXPECT_FALSE(report->summary.artifact_path);
            EXPECT_FALSE(fs::exists(fs::path(out.string() + ".sfdisk")));
            EXPECT_EQ(image_size, c.size);
            EXPECT_TRUE(same_bytes(src.device(), image_disk->device(), 0, c.size));
            // The checks below compare partitions and the reference text, which this case does not
            // have.
            continue;
        }
        ASSERT_TRUE(report->summary.artifact_path);
        EXPECT_EQ(*report->summary.artifact_path, fs::path(out.string() + ".sfdisk"));
        EXPECT_LT(image_size, c.size);
        if (c.layout == Layout::gpt) {
            // For 512-byte sectors this adds 16384 + 512 = 16896 bytes to the copied prefix, for
            // 4096-byte sectors 16384 + 4096 = 20480. The array keeps its byte size, and the
            // header takes one sector.
            EXPECT_EQ(image_size, report->source_extent + 16384 + c.sector)
                << "compact image: the copied prefix, the backup array and header";
            const std::string verify = sh_out("sgdisk -v " + image_disk->device() + " 2>&1");
            EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
        } else {
            // An MBR has no backup at the end of the disk, so the image is exactly the copied
            // prefix.
            EXPECT_EQ(report->source_extent, image_size);
        }
        // The decoded image lists the source's partitions, and each holds the source's bytes.
        const auto image_parts = sfdisk_partitions(image_disk->device());
        // A fatal check, because the loop indexes both lists with the same i.
        ASSERT_EQ(image_parts.size(), source_parts.size());
        for (std::size_t i = 0; i < source_parts.size(); ++i) {
            EXPECT_EQ(image_parts[i].line, source_parts[i].line);
            // sfdisk counts in sectors of the device, so start and size are scaled by the case's
            // own sector size.
            EXPECT_TRUE(same_bytes(src.device(), image_disk->device(), source_parts[i].start * c.sector,
                                   source_parts[i].size * c.sector))
                << "partition " << i + 1;
        }
        // The reference text rebuilds the same table on a blank disk of the image's size.
        auto rebuilt = make_disk(fmt::format("rebuilt{}", number), image_size, c.sector);
        // sh_out returns text and no exit status, so the shell appends the status of sfdisk to the
        // output, where the next check looks for it. The full log is printed when it is not 0.
        const std::string sfdisk_log =
            sh_out(fmt::format("sfdisk --no-reread --no-tell-kernel {} < {} 2>&1; echo status=$?", rebuilt.device(),
                               report->summary.artifact_path->string()));
        EXPECT_NE(sfdisk_log.find("status=0"), std::string::npos) << sfdisk_log;
        const auto rebuilt_parts = sfdisk_partitions(rebuilt.device());
        ASSERT_EQ(rebuilt_parts.size(), source_parts.size());
        for (std::size_t i = 0; i < source_parts.size(); ++i) EXPECT_EQ(rebuilt_parts[i].line, source_parts[i].line);
    }
}


// Reduces the events to the order of stages by merging neighbours of the same stage: write, write,
// flush, write becomes write, flush, write. Tests can then compare the order without depending on
// how many events a stage sends.
std::vector<engine::OperationStage> stage_runs(const std::vector<engine::ProgressEvent>& events) {
    std::vector<engine::OperationStage> runs;
    for (const auto& e : events) {
        if (runs.empty() || runs.back() != e.stage) runs.push_back(e.stage);
    }
    return runs;
}

// The compact size of a GPT source: its smallest destination.
std::uint64_t compact_size(LoopDiskAccess& access, const storage::WindowsDisk& disk) {
    auto raw = access.open_raw_disk(disk, DiskRole::source);
    // An error, like a missing GPT below, gives 0. Callers that build disk sizes from the result
    // should check it first, as the clone test does.
    if (!raw) return 0;
    RawDiskByteTarget medium(*raw);
    // Runs the engine's own planner on the source, so the boundary sizes in the tests follow the
    // layout and need no fixed numbers.
    auto plan = plan_compact_gpt(medium, raw->logical_sector_size());
    return plan && *plan ? (*plan)->target_size : 0;
}

TEST_F(DiskEngineLoop, CloneFitsLargerEqualAndJustLargeEnoughDisks) {
    LoopDisk src = make_disk("src", 64 * MiB);
    build_layout(src, Layout::gpt);
    auto source = access.add(src, 1, "SRC-1");
    // One disk of exactly this size must succeed here, and the refusal test uses the same value
    // less one sector.
    const std::uint64_t smallest = compact_size(access, source);
    ASSERT_GT(smallest, 0u);
    const auto source_parts = sfdisk_partitions(src.device());
    struct Case {
        const char* name;
        std::uint64_t size;
        bool read_back;
    } cases[] = {
        {"larger", 96 * MiB, false},
        {"equal", 64 * MiB, true},
        {"just large enough", smallest, false},
    };
    std::uint32_t number = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopDisk dst_loop = make_disk(fmt::format("dst{}", number), c.size);
        // Filled with a pattern first, so that bytes the clone leaves out show up as differences
        // and not as zeros that happen to match.
        dst_loop.fill(0, c.size, 99);
        auto destination = access.add(dst_loop, number, fmt::format("DST-{}", number));
        ++number;
        // The stage order is compared for one clone at a time, so the events of the previous case
        // must go.
        events.clear();
        auto report = clone_disks(access, source, destination,
                                  {.block_size = MiB, .repair_gpt = true, .read_back = c.read_back}, {{}, progress});
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->complete);
        EXPECT_TRUE(report->gpt_repaired);
        ASSERT_TRUE(report->plan);
        EXPECT_EQ(report->plan->kind, CopyPlanKind::gpt_partition_boundary);
        EXPECT_EQ(report->plan->fallback, fallback_absent_byte);
        EXPECT_EQ(report->source_bytes, report->plan->source_extent);
        // The finalisation writes the backup array and header, then the primary header and the MBR.
        EXPECT_EQ(report->bytes_written, report->source_bytes + 16384 + 512 + 512 + 512);
        EXPECT_EQ(report->verification_skipped, !c.read_back);
        EXPECT_EQ(report->readback_sha256.has_value(), c.read_back);
        if (c.read_back) {
            // The digests can match because the read-back comes before finalize_gpt, as the
            // expected stages below show. Afterwards the MBR and the primary header on the
            // destination differ from the source.
            EXPECT_EQ(*report->readback_sha256, report->source_sha256);
        }
        // Computes the digest of the same prefix independently of the engine. The first 64
        // characters are the hexadecimal SHA-256; sha256sum prints a file name after them.
        EXPECT_EQ(report->source_sha256, sh_out(fmt::format("head -c {} {} | sha256sum", report->source_bytes,
                                                            src.device())).substr(0, 64));
        using S = engine::OperationStage;
        // The write stage shows up again after the first flush, so write_disk appears twice. The
        // optional read-back sits between that and the GPT finalisation, which has a flush of its
        // own.
        std::vector<S> expected{S::write_disk, S::flush_destination, S::write_disk};
        if (c.read_back) expected.push_back(S::verify_read_back);
        expected.insert(expected.end(), {S::finalize_gpt, S::flush_destination, S::complete});
        EXPECT_EQ(stage_runs(events), expected);

        const std::string verify = sh_out("sgdisk -v " + dst_loop.device() + " 2>&1");
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
        const auto parts = sfdisk_partitions(dst_loop.device());
        ASSERT_EQ(parts.size(), source_parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].line, source_parts[i].line);
            EXPECT_TRUE(same_bytes(src.device(), dst_loop.device(), parts[i].start * 512, parts[i].size * 512));
        }
    }
}

TEST_F(DiskEngineLoop, CloneRefusalsLeaveTheDestinationUntouched) {
    LoopDisk gpt = make_disk("gpt", 64 * MiB);
    build_layout(gpt, Layout::gpt);
    LoopDisk mbr = make_disk("mbr", 32 * MiB);
    build_layout(mbr, Layout::mbr_logical);
    // Large enough for the source, so the refusal in its case can come only from the 4096-byte
    // sectors.
    LoopDisk big = make_disk("big4k", 64 * MiB, 4096);
    auto gpt_disk = access.add(gpt, 1, "SRC-GPT");
    auto mbr_disk = access.add(mbr, 2, "SRC-MBR");
    auto sector_4k = access.add(big, 3, "DST-4K");
    const std::uint64_t smallest = compact_size(access, gpt_disk);
    // One 512-byte sector below the smallest size that the clone test accepts, which pins the
    // limit from the other side.
    LoopDisk small = make_disk("small", smallest - 512);
    // At 4 MiB this ends before the MBR's first partition does, which reaches to 5 MiB.
    LoopDisk tiny = make_disk("tiny", 4 * MiB);
    small.fill(0, small.size(), 5);
    tiny.fill(0, tiny.size(), 6);
    auto small_disk = access.add(small, 4, "DST-SMALL");
    auto tiny_disk = access.add(tiny, 5, "DST-TINY");
    // These copies describe the same devices with altered identity fields. Size and content stay
    // valid, so the identity check is what refuses them.
    auto no_serial = small_disk;
    no_serial.serial = "  ";
    auto source_no_serial = gpt_disk;
    source_no_serial.serial.reset();
    auto same_endpoint = small_disk;
    // Names the source's disk, number 1, in lower case. Paths have to be compared without regard
    // to case, or a disk could be cloned onto itself.
    same_endpoint.path = "\\\\.\\physicaldrive1";

    struct Case {
        const char* name;
        const storage::WindowsDisk* source;
        const storage::WindowsDisk* destination;
        bool repair;
        ErrorKind kind;
        const char* message;
    } cases[] = {
        {"GPT onto a disk one sector too small", &gpt_disk, &small_disk, true, ErrorKind::invalid_data,
         "target cannot fit the source partitions and GPT metadata"},
        {"GPT with repair off onto a smaller disk", &gpt_disk, &small_disk, false, ErrorKind::invalid_input,
         "destination cannot fit the selected partition boundary"},
        {"MBR onto a disk below its boundary", &mbr_disk, &tiny_disk, true, ErrorKind::invalid_input,
         "destination cannot fit the selected partition boundary"},
        {"sector sizes differ", &gpt_disk, &sector_4k, false, ErrorKind::invalid_input,
         "source and destination logical sector sizes differ; GPT layout compatibility cannot be proven"},
        {"blank destination serial: the lock refuses it", &gpt_disk, &no_serial, true, ErrorKind::invalid_input,
         "Destination has no bounded stable hardware identity"},
        {"source without a serial", &source_no_serial, &small_disk, true, ErrorKind::invalid_input,
         "source and destination have the same endpoint or a missing hardware identity"},
        {"same path in another case", &gpt_disk, &same_endpoint, true, ErrorKind::invalid_input,
         "source and destination have the same endpoint or a missing hardware identity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both candidates are hashed for every case, so a write to the wrong disk would be noticed
        // as well.
        const std::string before_small = small.sha256();
        const std::string before_tiny = tiny.sha256();
        const int opens = access.opens;
        // The repair setting decides which check refuses the small disk. With repair on the GPT
        // planner looks for room for partitions and metadata; with it off the whole source must
        // fit.
        auto report = clone_disks(access, *c.source, *c.destination,
                                  {.block_size = MiB, .repair_gpt = c.repair, .read_back = false}, {{}, progress});
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind(), c.kind);
        EXPECT_EQ(report.error().message(), c.message);
        EXPECT_EQ(small.sha256(), before_small);
        EXPECT_EQ(tiny.sha256(), before_tiny);
        // Identity problems can be decided from the disk descriptions alone, so the open counter
        // must not move for them. The other refusals need the disks' contents or sector sizes and
        // make no such promise.
        if (std::string_view(c.message).starts_with("source and destination have")) {
            EXPECT_EQ(access.opens, opens) << "refused before any disk is opened";
        }
        // The destination lock must be given back on the error paths too, or the next clone in
        // this process would find it held.
        EXPECT_FALSE(storage::held_destination_lock_name()) << "the lock is released";
    }
    // The counters for the small disk (4) and the tiny one (5) also catch a write that puts back
    // identical bytes, which the hashes cannot show.
    EXPECT_EQ(access.faults(4)->writes + access.faults(5)->writes, 0u);
}

TEST_F(DiskEngineLoop, CloneWithRepairOffClearsAStaleBackupHeader) {
    LoopDisk src = make_disk("src", 32 * MiB);
    build_layout(src, Layout::gpt);
    LoopDisk dst = make_disk("dst", 48 * MiB);
    // Plants the GPT signature in the last sector of the larger destination, at byte 50331648 -
    // 512 = 50331136. The 32 MiB copy does not reach it, so it would survive as a false backup
    // header.
    dst.poke(48 * MiB - 512, std::vector<std::uint8_t>{'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'});
    auto source = access.add(src, 1, "SRC-1");
    auto destination = access.add(dst, 2, "DST-2");
    auto report = clone_disks(access, source, destination,
                              {.block_size = MiB, .repair_gpt = false, .read_back = false}, {{}, progress});
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(report->plan);
    EXPECT_EQ(report->plan->kind, CopyPlanKind::full_capacity);
    EXPECT_EQ(report->plan->fallback, static_cast<std::uint8_t>(CopyPlanFallback::gpt_repair_disabled));
    EXPECT_EQ(report->source_bytes, 32 * MiB);
    // The extra 512 bytes are the one sector cleared at the end of the destination.
    EXPECT_EQ(report->bytes_written, 32 * MiB + 512);
    EXPECT_FALSE(report->gpt_repaired);
    // The whole sector has to be zero, not just the eight signature bytes.
    EXPECT_EQ(dst.peek(48 * MiB - 512, 512), std::vector<std::uint8_t>(512, 0));
    EXPECT_TRUE(same_bytes(src.device(), dst.device(), 0, 32 * MiB));
}

// Captured images of one GPT source in every format, shared by the restore tests.
class DiskEngineRestore : public DiskEngineLoop {
protected:
    void SetUp() override {
        DiskEngineLoop::SetUp();
        // A skip in the base SetUp returns from that function only. Without this check the code
        // below would go on to create loop devices without the rights or tools for it.
        if (IsSkipped()) return;
        src.emplace(make_disk("src", 64 * MiB));
        build_layout(*src, Layout::gpt);
        // The source takes number 1, which is why next_number starts at 2.
        source = access.add(*src, 1, "SRC-1");
        source_parts = sfdisk_partitions(src->device());
        fs::create_directory(dir.path() / "images");
    }
    fs::path capture(ImageFormat format, const std::string& name) {
        const fs::path out = dir.path() / "images" / name;
        auto report = create_disk_image(access, source, out, format, MiB, {});
        // A non-fatal failure, because the function returns a path. The test is marked as failed
        // and goes on with a path that may not exist.
        if (!report) ADD_FAILURE() << report.error().message();
        return out;
    }
    // A GPT copied with repair off onto a larger disk keeps its backup inside the copy, which sgdisk flags.
    void expect_source_partitions(const LoopDisk& disk, bool valid_gpt = true) {
        const std::string verify = sh_out("sgdisk -v " + disk.device() + " 2>&1");
        // Only the sgdisk verdict is optional. The partition list and the partition contents are
        // compared in both cases.
        if (valid_gpt) {
            EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
        }
        const auto parts = sfdisk_partitions(disk.device());
        ASSERT_EQ(parts.size(), source_parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].line, source_parts[i].line);
            EXPECT_TRUE(same_bytes(src->device(), disk.device(), parts[i].start * 512, parts[i].size * 512));
        }
    }

    // Optional because the disk can be made only in SetUp, after the skip check has passed.
    std::optional<LoopDisk> src;
    storage::WindowsDisk source;
    std::vector<SfdiskPartition> source_parts;
    // Counts on through nested loops, so disk names, numbers and serials stay unique within one
    // test.
    std::uint32_t next_number = 2;
};

TEST_F(DiskEngineRestore, EveryFormatOntoLargerAndSmallerDisksWithRepairOnAndOff) {
    struct Format {
        ImageFormat format;
        const char* name;
    } formats[] = {{ImageFormat::raw, "disk.img"},
                   {ImageFormat::gzip, "disk.img.gz"},
                   {ImageFormat::zstandard, "disk.img.zst"},
                   {ImageFormat::lz4, "disk.img.lz4"}};
    for (const auto& f : formats) {
        const fs::path image = capture(f.format, f.name);
        auto metadata = image::load_image_metadata(image);
        ASSERT_TRUE(metadata && *metadata);
        // The size of the decoded image, not of the compressed file; the targets below and the
        // expected byte counts are built on it.
        const std::uint64_t image_size = (*metadata)->original_size;
        struct Target {
            const char* name;
            std::uint64_t size;
            bool repair;
        } targets[] = {
            {"larger, repair on", 72 * MiB, true},
            {"smaller than the source, repair on", image_size + MiB, true},
            {"larger, repair off", 68 * MiB, false},
            {"exactly the image, repair off", image_size, false},
        };
        for (const auto& t : targets) {
            SCOPED_TRACE(fmt::format("{}: {}", f.name, t.name));
            LoopDisk dst = make_disk(fmt::format("dst{}", next_number), t.size);
            dst.fill(0, t.size, 42);
            // A stale signature in the last sector. On the larger disk the engine must clear it;
            // on the disk of exactly the image's size the image's own last sector overwrites it.
            if (!t.repair) dst.poke(t.size - 512, {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'});
            auto destination = access.add(dst, next_number, fmt::format("DST-{}", next_number));
            ++next_number;
            events.clear();
            auto report = restore_image_to_disk(access, image, destination,
                                                {.block_size = MiB, .mode = image::VerificationMode::require,
                                                 .repair_gpt = t.repair, .read_back = false, .full_validation = true},
                                                {{}, progress});
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_TRUE(report->complete);
            EXPECT_TRUE(report->metadata_verified);
            // The read-back is off here, and that alone is enough for the report to count
            // verification as skipped, although full validation ran.
            EXPECT_TRUE(report->verification_skipped);
            EXPECT_EQ(report->gpt_repaired, t.repair);
            // The source count is the whole image in all four targets, even where repair writes
            // just the plan's prefix of it.
            EXPECT_EQ(report->source_bytes, image_size);
            ASSERT_TRUE(report->plan);
            if (t.repair) {
                EXPECT_EQ(report->plan->kind, CopyPlanKind::gpt_partition_boundary);
                // The image's old backup structures are left out, and new ones are written for the
                // target: 16384 bytes of entries and three sectors for two headers and the MBR,
                // 17920 bytes together.
                EXPECT_EQ(report->bytes_written, report->plan->source_extent + 16384 + 3 * 512);
            } else {
                EXPECT_EQ(report->plan->kind, CopyPlanKind::full_capacity);
                EXPECT_EQ(report->plan->source_extent, image_size);
                // A stale header in the last sector is cleared unless the image reaches it.
                EXPECT_EQ(report->bytes_written, image_size + (t.size > image_size ? 512 : 0));
            }
            using S = engine::OperationStage;
            // Both checks of the image come before the first write. The finalisation and its flush
            // are reported with repair off as well, so the order is the same for all targets.
            EXPECT_EQ(stage_runs(events), (std::vector<S>{S::validate_image, S::verify_sha256, S::write_disk,
                                                         S::flush_destination, S::finalize_gpt, S::flush_destination,
                                                         S::complete}));
            // With repair off on a larger disk the backup stays where the image ends and not at
            // the end of the disk, so sgdisk is not expected to approve. When the sizes are equal,
            // the two places coincide.
            expect_source_partitions(dst, t.repair || t.size == image_size);
        }
    }
}

TEST_F(DiskEngineRestore, RefusalsBeforeTheFirstWrite) {
    const fs::path image = capture(ImageFormat::zstandard, "disk.img.zst");
    auto metadata = image::load_image_metadata(image);
    ASSERT_TRUE(metadata && *metadata);
    const std::uint64_t image_size = (*metadata)->original_size;
    // One sector short of the decoded image. That is too small with repair on as well as off, but
    // a different check reports it.
    LoopDisk small = make_disk("small", image_size - 512);
    LoopDisk sector4k = make_disk("s4k", 64 * MiB, 4096);
    small.fill(0, small.size(), 1);
    auto small_disk = access.add(small, 2, "DST-SMALL");
    auto disk_4k = access.add(sector4k, 3, "DST-4K");
    struct Case {
        const char* name;
        const storage::WindowsDisk* destination;
        bool repair;
        fs::path image;
        const char* message;
    } cases[] = {
        {"repair on, one sector short", &small_disk, true, image,
         "target cannot fit the source partitions and GPT metadata"},
        {"repair off, one sector short", &small_disk, false, image,
         "destination cannot fit the selected partition boundary"},
        {"512-byte image onto a 4096-byte disk", &disk_4k, false, image,
         "image logical sector size does not match destination"},
        {"the reference file as the image", &small_disk, true, fs::path(image.string() + ".sfdisk"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = small.sha256();
        auto report = restore_image_to_disk(access, c.image, *c.destination,
                                            {.block_size = MiB, .mode = image::VerificationMode::require,
                                             .repair_gpt = c.repair, .read_back = false, .full_validation = true},
                                            {{}, progress});
        ASSERT_FALSE(report);
        // A null message means that any error will do: the case for the reference file fixes only
        // that it is refused.
        if (c.message) {
            EXPECT_EQ(report.error().message(), c.message);
        }
        EXPECT_EQ(small.sha256(), before);
    }
    // Covers both destinations. The 4096-byte disk is not hashed above, so its write counter is
    // the only proof that it stayed untouched.
    EXPECT_EQ(access.faults(2)->writes + access.faults(3)->writes, 0u);
}

TEST_F(DiskEngineRestore, HashlessImageInAllowUnverifiedMode) {
    const fs::path image = capture(ImageFormat::raw, "hashless.img");
    auto metadata = image::load_image_metadata(image);
    ASSERT_TRUE(metadata && *metadata);
    // Edits a copy of the real metadata, so apart from the version and the hash fields it still
    // describes the captured image correctly.
    image::ImageMetadata m = **metadata;
    m.version = 2;
    // The flag and the emptied digests go together: the metadata says openly that there are no
    // hashes, which differs from carrying a wrong one.
    m.hashless = true;
    m.original_sha256.clear();
    m.stored_sha256.clear();
    const fs::path meta_path = image::metadata_sidecar_path(image);
    fs::remove(meta_path);
    {
        // The inner block closes the stream, so the metadata is completely on disk before the
        // first restore loads it.
        std::ofstream out(meta_path, std::ios::binary);
        out << image::render_image_metadata_file(m);
    }
    LoopDisk dst = make_disk("dst", 80 * MiB);
    auto destination = access.add(dst, 2, "DST-2");
    // Without hashes both ways of validating have to work. The second restore runs over the result
    // of the first on the same disk.
    for (bool full_validation : {true, false}) {
        SCOPED_TRACE(full_validation ? "full validation" : "indexed validation");
        auto report = restore_image_to_disk(access, image, destination,
                                            {.block_size = MiB, .mode = image::VerificationMode::allow_unverified,
                                             .repair_gpt = true, .read_back = false,
                                             .full_validation = full_validation},
                                            {{}, progress});
        ASSERT_TRUE(report) << report.error().message();
        // The restore succeeds, but the report must not claim that the image was checked against
        // hashes.
        EXPECT_FALSE(report->metadata_verified);
        EXPECT_TRUE(report->gpt_repaired);
        expect_source_partitions(dst);
    }
    // The same image and destination in the strict mode: only the verification mode differs, so it
    // alone causes the refusal.
    auto required = restore_image_to_disk(access, image, destination,
                                          {.block_size = MiB, .mode = image::VerificationMode::require,
                                           .repair_gpt = true, .read_back = false, .full_validation = true},
                                          {{}, progress});
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().message(), "image metadata declares that SHA-256 hashes are unavailable");
}

TEST_F(DiskEngineRestore, ReadBackAndIndexedValidation) {
    const fs::path image = capture(ImageFormat::zstandard, "disk.img.zst");
    LoopDisk dst = make_disk("dst", 72 * MiB);
    auto destination = access.add(dst, 2, "DST-2");
    auto report = restore_image_to_disk(access, image, destination,
                                        {.block_size = MiB, .mode = image::VerificationMode::require,
                                         .repair_gpt = true, .read_back = true, .full_validation = false},
                                        {{}, progress});
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(report->readback_sha256);
    EXPECT_EQ(*report->readback_sha256, report->source_sha256);
    // Counts as skipped when either check is left out: here the read-back ran and full validation
    // did not, while the format test has it the other way round.
    EXPECT_TRUE(report->verification_skipped) << "full validation was off";
    EXPECT_TRUE(report->metadata_verified);
    expect_source_partitions(dst);
}

// Faults at several offsets: the error is the cause's, wrapped with exactly the bytes the disk accepted.
TEST_F(DiskEngineRestore, InjectedFaultsReportTheBytesWritten) {
    const fs::path image = capture(ImageFormat::zstandard, "disk.img.zst");
    LoopDisk dst = make_disk("dst", 72 * MiB);
    LoopDisk clone_dst = make_disk("clone", 72 * MiB);
    auto destination = access.add(dst, 2, "DST-2");
    auto clone_destination = access.add(clone_dst, 3, "DST-3");
    // Number 1 is the source, registered by the fixture; its settings inject read errors, while
    // those of disks 2 and 3 inject write errors.
    auto src_faults = access.faults(1);
    struct Case {
        const char* name;
        bool clone;
        std::shared_ptr<DeviceFaults> faults;
        std::optional<std::uint64_t> read_at;
        std::optional<std::uint64_t> write_at;
        // Set for clones, whose blocks begin at multiples of 1 MiB. A restore's writes follow the
        // decoded chunks, so there the offset noted by the fault itself is used.
        std::optional<std::uint64_t> expected_written;  // none: the offset where the failing write started
        const char* cause;
    } cases[] = {
        {"clone: source read inside block 3", true, src_faults, 3 * MiB + 512, std::nullopt, 3 * MiB, "injected read fault"},
        {"clone: source read inside block 8", true, src_faults, 8 * MiB + 4096, std::nullopt, 8 * MiB, "injected read fault"},
        {"clone: destination write inside block 2", true, access.faults(3), std::nullopt, 2 * MiB + 4096, 2 * MiB,
         "injected write fault"},
        {"clone: first destination write", true, access.faults(3), std::nullopt, 0, 0, "injected write fault"},
        {"restore: destination write after 5 MiB", false, access.faults(2), std::nullopt, 5 * MiB + 512, std::nullopt,
         "injected write fault"},
        {"restore: destination write near the start", false, access.faults(2), std::nullopt, 4096, std::nullopt,
         "injected write fault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases on the same disk share one settings object, so both offsets are set every time.
        // The noted offset is cleared, or a value from an earlier case could pass for this one.
        c.faults->fail_read_at = c.read_at;
        c.faults->fail_write_at = c.write_at;
        c.faults->failed_at.reset();
        auto report = c.clone ? clone_disks(access, source, clone_destination,
                                            {.block_size = MiB, .repair_gpt = true, .read_back = false}, {{}, progress})
                              : restore_image_to_disk(access, image, destination,
                                                      {.block_size = MiB, .mode = image::VerificationMode::require,
                                                       .repair_gpt = true, .read_back = false,
                                                       .full_validation = true},
                                                      {{}, progress});
        ASSERT_FALSE(report);
        // Makes sure the injected fault really fired before its offset is read, and that the error
        // did not come from somewhere else.
        ASSERT_TRUE(c.faults->failed_at) << report.error().message();
        const std::uint64_t written = c.expected_written.value_or(*c.faults->failed_at);
        if (c.expected_written) {
            // The transfer that hits the fault starts at its block: a fault at 3 MiB + 512 is
            // noted at 3 MiB, which is also the number of bytes written by then.
            EXPECT_EQ(*c.faults->failed_at, written);
        }
        EXPECT_EQ(report.error().kind(), ErrorKind::other);
        // The byte count in the message is what a user has to go by, so it must equal the accepted
        // bytes exactly; the block that failed is not counted, even in part.
        EXPECT_TRUE(report.error().message().starts_with(
            fmt::format("destination is incomplete; {} bytes were written before failure: ", written)))
            << report.error().message();
        EXPECT_NE(report.error().message().find(c.cause), std::string::npos) << report.error().message();
    }
}

TEST_F(DiskEngineRestore, ReadinessFailureAndCancellation) {
    const fs::path image = capture(ImageFormat::zstandard, "disk.img.zst");
    LoopDisk dst = make_disk("dst", 72 * MiB);
    auto destination = access.add(dst, 2, "DST-2");
    auto faults = access.faults(2);

    // The restore reads the destination before it spends time on validating the image. A fault at
    // offset 0 meets that first read.
    faults->fail_read_at = 0;
    auto unready = restore_image_to_disk(access, image, destination,
                                         {.block_size = MiB, .mode = image::VerificationMode::require,
                                          .repair_gpt = true, .read_back = false, .full_validation = true},
                                         {{}, progress});
    ASSERT_FALSE(unready);
    EXPECT_TRUE(unready.error().message().starts_with(
        "Destination readiness read failed before image validation or writing: "))
        << unready.error().message();
    EXPECT_EQ(faults->writes, 0u);

    engine::CancelFlag flag;
    // Set before the call, so the clone is cancelled before it starts to write.
    flag.set();
    auto early = clone_disks(access, source, destination, {.block_size = MiB, .repair_gpt = true, .read_back = false},
                             {disk_cancel_check(flag), progress});
    ASSERT_FALSE(early);
    // Nothing was written, so the plain cancellation is returned, without the message about an
    // incomplete destination.
    EXPECT_EQ(early.error(), Error::cancelled());
    // The flag is cleared by the engine, which allows the same flag to be used again for the loop
    // below.
    EXPECT_FALSE(flag.is_set()) << "the disk engine consumes the request";
    EXPECT_EQ(faults->writes, 0u);

    for (bool clone : {true, false}) {
        SCOPED_TRACE(clone ? "clone" : "restore");
        auto cancel_after_two = [&](const engine::ProgressEvent& e) {
            // Waits for the write stage, so a restore gets through its validation first and is
            // cancelled with data already on the disk.
            if (e.stage == engine::OperationStage::write_disk && e.done >= 2 * MiB && !e.finalizing) flag.set();
        };
        auto late = clone ? clone_disks(access, source, destination,
                                        {.block_size = MiB, .repair_gpt = true, .read_back = false},
                                        {disk_cancel_check(flag), cancel_after_two})
                          : restore_image_to_disk(access, image, destination,
                                                  {.block_size = MiB, .mode = image::VerificationMode::require,
                                                   .repair_gpt = true, .read_back = false, .full_validation = true},
                                                  {disk_cancel_check(flag), cancel_after_two});
        ASSERT_FALSE(late);
        // Once bytes have been written the cancellation is wrapped in the message about the
        // incomplete destination, and it keeps the kind interrupted.
        EXPECT_EQ(late.error().kind(), ErrorKind::interrupted);
        EXPECT_TRUE(late.error().message().starts_with("destination is incomplete; "));
        EXPECT_TRUE(late.error().message().ends_with(" bytes were written before failure: image operation cancelled"))
            << late.error().message();
        if (clone) {
            // With 1 MiB blocks the flag is set by the event for the second block and is seen
            // before the third is written: 2 * 1048576 = 2097152. For a restore just the start and
            // end of the message are fixed.
            EXPECT_EQ(late.error().message(),
                      "destination is incomplete; 2097152 bytes were written before failure: image operation cancelled");
        }
    }
}

// With workers the stored-image pass is read beside the validation decode and proven by a second read spread
// over several threads; it must look and act as the one-thread pass: the same events, a change of the image
// after the validation refused before any write, a cancellation during it returned unchanged.
TEST_F(DiskEngineRestore, StoredImagePassWithOneWorkerOrSeveral) {
    using S = engine::OperationStage;
    const fs::path image = capture(ImageFormat::zstandard, "disk.img.zst");
    LoopDisk dst = make_disk("dst", 72 * MiB);
    auto destination = access.add(dst, 2, "DST-2");
    auto faults = access.faults(2);
    auto stored_pass = [](const std::vector<engine::ProgressEvent>& all) {
        std::vector<engine::ProgressEvent> kept;
        for (const auto& e : all)
            if (e.stage == S::verify_sha256) kept.push_back(e);
        return kept;
    };
    std::vector<engine::ProgressEvent> serial_pass;
    // One worker has to come first: its events become the reference that the run with four workers
    // is compared with.
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(fmt::format("{} workers", workers));
        // Lives for one iteration, so the worker count applies to all three restores in it.
        test_support::ScopedWorkerCount count(workers);
        events.clear();
        auto report = restore_image_to_disk(access, image, destination,
                                            {.block_size = MiB, .mode = image::VerificationMode::require,
                                             .repair_gpt = true, .read_back = false, .full_validation = true},
                                            {{}, progress});
        ASSERT_TRUE(report) << report.error().message();
        const auto pass = stored_pass(events);
        ASSERT_FALSE(pass.empty());
        // The pass counts bytes of the stored, compressed file, not of the decoded image.
        EXPECT_EQ(pass.back().done, fs::file_size(image));
        EXPECT_TRUE(pass.back().finalizing);
        if (workers == 1) serial_pass = pass;
        else EXPECT_EQ(pass, serial_pass);

        // The stored image changes once the validation decode is done with it.
        const auto original = test_support::read_bytes(image);
        // The counter already includes the successful restore above, so the checks compare with
        // this value and not with 0.
        const std::uint64_t writes_before = faults->writes;
        auto changed = restore_image_to_disk(access, image, destination,
                                             {.block_size = MiB, .mode = image::VerificationMode::require,
                                              .repair_gpt = true, .read_back = false, .full_validation = true},
                                             {{}, [&](const engine::ProgressEvent& e) {
                // The last event of the validation is the moment to change the file: the decode
                // has accepted it, and the stored-image pass has not finished.
                if (e.stage != S::validate_image || !e.finalizing) return;
                auto bytes = original;
                // One flipped bit in the middle leaves the file size as it was, so only the digest
                // can reveal the change.
                bytes[bytes.size() / 2] ^= 0x20;
                test_support::write_bytes(image, bytes);
            }});
        // Put back before the assertions, because the cancelled restore below and the next worker
        // count need the intact image.
        test_support::write_bytes(image, original);
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().message(), "stored image SHA-256 does not match metadata");
        EXPECT_EQ(faults->writes, writes_before);

        // Ctrl+C during the pass: returned as it is, nothing written.
        engine::CancelFlag flag;
        int seen = 0;
        auto cancelled = restore_image_to_disk(access, image, destination,
                                               {.block_size = MiB, .mode = image::VerificationMode::require,
                                                .repair_gpt = true, .read_back = false, .full_validation = true},
                                               {disk_cancel_check(flag), [&](const engine::ProgressEvent& e) {
                                                   // Sets the flag at the third event of the pass, when
                                                   // part of the file has been read and the writing has
                                                   // not begun.
                                                   if (e.stage == S::verify_sha256 && ++seen == 3) flag.set();
                                               }});
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error(), Error::cancelled());
        // Exactly three: after the cancel request no further event of this stage may arrive,
        // however many threads are reading.
        EXPECT_EQ(seen, 3);
        EXPECT_EQ(faults->writes, writes_before);
    }
}

// The writing decode is checked against the validation decode, in one stream with one worker and region by
// region with several: either way the report carries the digest of the bytes written, whether the whole
// image or only the plan's prefix is written, and an image that changes after the stored-image pass is
// refused at the end of the write pass with the same message.
TEST_F(DiskEngineRestore, WritingDecodeMatchesTheValidationWithOneWorkerOrSeveral) {
    using S = engine::OperationStage;
    // In a raw image the file's bytes are the decoded bytes, so the expected digest can be
    // computed straight from the file.
    const fs::path image = capture(ImageFormat::raw, "disk.img");
    const auto original = test_support::read_bytes(image);
    LoopDisk dst = make_disk("dst", 72 * MiB);
    auto destination = access.add(dst, 2, "DST-2");
    for (unsigned workers : {1u, 4u}) {
        for (bool repair : {true, false}) {
            SCOPED_TRACE(fmt::format("{} workers, repair {}", workers, repair ? "on" : "off"));
            test_support::ScopedWorkerCount count(workers);
            auto report = restore_image_to_disk(access, image, destination,
                                                {.block_size = MiB, .mode = image::VerificationMode::require,
                                                 .repair_gpt = repair, .read_back = false, .full_validation = true},
                                                {{}, progress});
            ASSERT_TRUE(report) << report.error().message();
            ASSERT_TRUE(report->plan);
            const std::uint64_t extent = report->plan->source_extent;
            // With repair on the extent stops before the image's backup structures, which are made
            // anew for the target. With repair off the whole image is copied and the two sizes are
            // equal.
            EXPECT_EQ(extent < original.size(), repair);
            // The digest covers the written prefix and not the whole file, so with repair on it
            // differs from the digest in the metadata.
            EXPECT_EQ(report->source_sha256, sha256_hex(std::span(original).first(extent)));

            // A byte inside the extent changes once the stored-image pass has passed.
            auto changed = restore_image_to_disk(access, image, destination,
                                                 {.block_size = MiB, .mode = image::VerificationMode::require,
                                                  .repair_gpt = repair, .read_back = false, .full_validation = true},
                                                 {{}, [&](const engine::ProgressEvent& e) {
                                                      // Waits for the last event of the stored-image pass,
                                                      // so both earlier checks have accepted the file and
                                                      // only the writing decode can notice the change.
                                                      if (e.stage != S::verify_sha256 || !e.finalizing) return;
                                                      auto bytes = original;
                                                      // This byte lies behind the primary table and inside
                                                      // the extent, so it is written with either repair
                                                      // setting and the partition table stays readable.
                                                      bytes[2 * MiB + 7] ^= 0x40;
                                                      test_support::write_bytes(image, bytes);
                                                  }});
            test_support::write_bytes(image, original);
            ASSERT_FALSE(changed);
            EXPECT_EQ(changed.error().kind(), ErrorKind::invalid_input);
            // The count is the full extent: the difference is established once everything has been
            // written, so the destination is reported as incomplete although no byte is missing.
            EXPECT_EQ(changed.error().message(),
                      fmt::format("destination is incomplete; {} bytes were written before failure: image changed "
                                  "after validation",
                                  extent));
        }
    }
}

// A table byte that changes after it streamed past is caught by the re-read before publication.
// A raw capture reads ahead of its writes: an interrupted read is tried again in place (one more cancel
// check, the same bytes in the same order), and a failed read ends the capture only after every block before
// it was written and reported, publishing nothing.
TEST_F(DiskEngineLoop, RawCaptureReadsAheadAndKeepsTheOrderOfReadFailures) {
    struct Case {
        const char* name;
        std::optional<Error> fault;  // on the read covering byte 9 MiB + 512
        bool captured;
    } cases[] = {
        {"no fault", std::nullopt, true},
        {"interrupted read", Error(ErrorKind::interrupted, "interrupted"), true},
        {"failed read", Error::from_os(EIO, "injected read fault"), false},
    };
    std::uint32_t number = 1;
    std::uint64_t checks_without_fault = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopDisk src = make_disk(fmt::format("src{}", number), 16 * MiB);
        // Without a table the capture copies the full 16 MiB, which gives 16 blocks of 1 MiB to
        // follow.
        build_layout(src, Layout::blank);
        auto disk = access.add(src, number, fmt::format("SRC-{}", number));
        auto faults = access.faults(number);
        ++number;
        if (c.fault) {
            faults->fail_read_at = 9 * MiB + 512;
            faults->error = *c.fault;
        }
        events.clear();
        std::uint64_t checks = 0;
        // Counts how often the capture asks whether to stop. It returns false each time, so it
        // does not change the outcome.
        auto count_checks = [&checks] {
            ++checks;
            return false;
        };
        const fs::path out = dir.path() / fmt::format("out{}", number);
        fs::create_directory(out);
        const fs::path image = out / "raw.img";
        auto report = create_disk_image(access, disk, image, ImageFormat::raw, MiB, {count_checks, progress});
        std::vector<std::uint64_t> written;
        for (const auto& e : events) {
            // Keeps the running totals of the write stage. The event at 0 and the finalizing one
            // are left out, so there is one entry per block.
            if (e.stage == engine::OperationStage::write_image && !e.finalizing && e.done > 0) written.push_back(e.done);
        }
        if (!c.captured) {
            ASSERT_FALSE(report);
            EXPECT_NE(report.error().message().find("injected read fault"), std::string::npos) << report.error().message();
            // The fault sits at 9 MiB + 512, and the read that covers it starts at the block
            // boundary.
            EXPECT_EQ(faults->failed_at, 9 * MiB);
            ASSERT_FALSE(written.empty());
            // Nine blocks, 0 to 8, come before the failed one, so the last total is 9 MiB.
            // Although reading runs ahead, the error must wait until those blocks are written.
            EXPECT_EQ(written.back(), 9 * MiB) << "every block before the failed read is written and reported";
            EXPECT_TRUE(fs::is_empty(out)) << "nothing published, no temporaries left";
            continue;
        }
        ASSERT_TRUE(report) << report.error().message();
        ASSERT_EQ(written.size(), 16u);
        for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], (i + 1) * MiB);
        std::ifstream in(image, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(bytes == src.peek(0, 16 * MiB)) << "the image holds the disk's bytes in order";
        // A full-capacity raw image is the disk byte for byte, so the digests of image and disk
        // must be the same.
        EXPECT_EQ(report->summary.image_sha256, src.sha256());
        // The case without a fault runs first and sets the count that the interrupted case is
        // measured against.
        if (!c.fault) checks_without_fault = checks;
        else EXPECT_EQ(checks, checks_without_fault + 1) << "one more cancel check before the read is tried again";
    }
}

TEST_F(DiskEngineLoop, CaptureOfAChangingTablePublishesNothing) {
    struct Case {
        const char* name;
        Layout layout;
        ImageFormat format;
        const char* image;
        // GPT entries start at sector 2, byte 1024, and are 128 bytes long; 56 and 60 fall into
        // the name field of an entry, so the ranges stay valid. MBR and EBR entries start at byte
        // 446, and 8 is the start of the first sector field. The first EBR sits at the container's
        // start, sector 12288.
        std::uint64_t poke_at;  // this table byte changes once the capture reads beyond `after`
        std::uint64_t after;    // beyond every table sector the planning reads
    } cases[] = {
        {"GPT entry array, zstd", Layout::gpt, ImageFormat::zstandard, "changing.img.zst", 1024 + 56, 4 * MiB},
        {"GPT entry array, raw", Layout::gpt, ImageFormat::raw, "changing.img", 1024 + 128 + 60, 4 * MiB},
        {"MBR partition entry", Layout::mbr_logical, ImageFormat::raw, "changing.img", 446 + 8, 12 * MiB},
        {"EBR of a logical partition", Layout::mbr_logical, ImageFormat::gzip, "changing.img.gz", 12288 * 512 + 446 + 8,
         12 * MiB},
    };
    fs::create_directory(dir.path() / "out");
    std::uint32_t number = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopDisk src = make_disk(fmt::format("src{}", number), 32 * MiB);
        build_layout(src, c.layout);
        auto disk = access.add(src, number, fmt::format("SRC-{}", number));
        auto faults = access.faults(number);
        ++number;
        bool changed = false;
        // The hook refers to locals of this iteration, so it may run only during the capture
        // below. It changes the disk directly, behind the back of the engine, once the table has
        // streamed past.
        faults->on_read = [&](std::uint64_t, std::uint64_t position) {
            if (changed || position < c.after) return;
            changed = true;
            auto byte = src.peek(c.poke_at, 1);
            byte[0] ^= 0x01;
            src.poke(c.poke_at, byte);
        };
        auto report = create_disk_image(access, disk, dir.path() / "out" / c.image, c.format, MiB, {{}, progress});
        ASSERT_FALSE(report);
        // Proves that the hook fired; otherwise the refusal would have another cause.
        EXPECT_TRUE(changed);
        EXPECT_EQ(report.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(report.error().message(), "partition table changed while the disk image was captured");
        // All cases write to the same directory, so something left by an earlier case would be
        // noticed here too.
        EXPECT_TRUE(listing().empty()) << "nothing published, no temporaries left";
    }
}

TEST_F(DiskEngineLoop, RestoreOfMbrAndUnpartitionedImages) {
    struct Case {
        const char* name;
        Layout layout;
        std::uint64_t size;
        ImageFormat format;
        const char* image;
        CopyPlanKind kind;
        std::uint8_t fallback;
    } cases[] = {
        {"MBR with logical partitions", Layout::mbr_logical, 32 * MiB, ImageFormat::lz4, "mbr.img.lz4",
         CopyPlanKind::mbr_partition_boundary, fallback_absent_byte},
        {"no partition table", Layout::blank, 8 * MiB, ImageFormat::gzip, "blank.img.gz", CopyPlanKind::full_capacity,
         static_cast<std::uint8_t>(CopyPlanFallback::no_recognized_partition_table)},
    };
    fs::create_directory(dir.path() / "out");
    std::uint32_t number = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopDisk src = make_disk(fmt::format("src{}", number), c.size);
        build_layout(src, c.layout);
        auto source = access.add(src, number, fmt::format("SRC-{}", number));
        ++number;
        // 4 MiB larger than the source, so it is visible whether a restore writes anything behind
        // the image.
        LoopDisk dst = make_disk(fmt::format("dst{}", number), c.size + 4 * MiB);
        dst.fill(0, dst.size(), 3);
        auto destination = access.add(dst, number, fmt::format("DST-{}", number));
        ++number;
        const fs::path image = dir.path() / "out" / c.image;
        auto captured = create_disk_image(access, source, image, c.format, MiB, {});
        ASSERT_TRUE(captured) << captured.error().message();
        // The repair setting matters for GPT images only. Both values must give the same plan, the
        // same byte count and no repair for these two layouts.
        for (bool repair : {true, false}) {
            auto report = restore_image_to_disk(access, image, destination,
                                                {.block_size = MiB, .mode = image::VerificationMode::require,
                                                 .repair_gpt = repair, .read_back = true, .full_validation = true},
                                                {{}, progress});
            ASSERT_TRUE(report) << report.error().message();
            ASSERT_TRUE(report->plan);
            EXPECT_EQ(report->plan->kind, c.kind);
            EXPECT_EQ(report->plan->fallback, c.fallback);
            EXPECT_EQ(report->plan->source_extent, captured->source_extent);
            // Exactly the extent, although the destination is larger. Its last sector holds only
            // the fill pattern and no GPT signature, so there is nothing to clear.
            EXPECT_EQ(report->bytes_written, captured->source_extent);
            EXPECT_FALSE(report->gpt_repaired);
            ASSERT_TRUE(report->readback_sha256);
            EXPECT_EQ(*report->readback_sha256, report->source_sha256);
            EXPECT_TRUE(same_bytes(src.device(), dst.device(), 0, captured->source_extent));
        }
    }
}

TEST_F(DiskEngineLoop, CloneOfAnMbrDiskCopiesUpToItsLastPartition) {
    LoopDisk src = make_disk("src", 32 * MiB);
    build_layout(src, Layout::mbr_logical);
    // Smaller than the source, yet large enough: the extended container ends at 18 MiB and the
    // last logical partition at 14 MiB, both below 24 MiB.
    LoopDisk dst = make_disk("dst", 24 * MiB);
    dst.fill(0, dst.size(), 11);
    auto source = access.add(src, 1, "SRC-1");
    auto destination = access.add(dst, 2, "DST-2");
    // Repair is requested but has no effect on an MBR, so no table structures are written on top
    // of the copied bytes.
    auto report = clone_disks(access, source, destination, {.block_size = MiB, .repair_gpt = true, .read_back = true},
                              {{}, progress});
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(report->plan);
    EXPECT_EQ(report->plan->kind, CopyPlanKind::mbr_partition_boundary);
    EXPECT_EQ(report->plan->fallback, fallback_absent_byte);
    EXPECT_LT(report->plan->source_extent, dst.size());
    EXPECT_EQ(report->bytes_written, report->plan->source_extent);
    EXPECT_FALSE(report->gpt_repaired);
    ASSERT_TRUE(report->readback_sha256);
    // Compares the whole prefix, which includes the MBR, the EBRs and the gaps between partitions,
    // and not the partitions alone.
    EXPECT_TRUE(same_bytes(src.device(), dst.device(), 0, report->plan->source_extent));
    const auto source_parts = sfdisk_partitions(src.device());
    const auto parts = sfdisk_partitions(dst.device());
    ASSERT_EQ(parts.size(), source_parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].line, source_parts[i].line);
}

}  // namespace
}  // namespace korvu::disk
