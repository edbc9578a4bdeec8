#include <gtest/gtest.h>

#include <fmt/format.h>

#include "disk/disk_engine.hpp"
#include "disk/device_copy.hpp"
#include "storage/destination_lock.hpp"
#include "disk/gpt_relocation.hpp"
#include "engine/engine_errors.hpp"
#include "image/image_set.hpp"
#include "support/diskeng_fixtures.hpp"

namespace korvu::disk {
namespace {

using namespace diskeng_test;
using image::ImageFormat;
constexpr std::uint64_t MiB = 1 << 20;

enum class Layout { gpt, mbr_logical, blank };

// Builds the partition table with the standard tools and fills every partition (and some free space) with
// a pattern, so that a copy which drops or shifts bytes is seen.
void build_layout(const LoopDisk& disk, Layout layout) {
    const std::string dev = disk.device();
    switch (layout) {
        case Layout::gpt:
            ASSERT_EQ(sh("sgdisk -n 1:0:+4M -c 1:alpha -t 1:ef00 -n 2:0:+6M -c 2:beta " + dev + " >/dev/null"), 0);
            break;
        case Layout::mbr_logical:
            ASSERT_EQ(sh("printf 'label: dos\\nstart=2048, size=8192, type=83\\nstart=12288, size=24576, type=5\\n"
                         "start=14336, size=4096, type=83\\nstart=20480, size=8192, type=83\\n' | sfdisk -q " +
                         dev + " >/dev/null 2>&1"),
                      0);
            break;
        case Layout::blank: disk.fill(0, disk.size(), 7); return;
    }
    for (const auto& p : sfdisk_partitions(dev)) {
        if ((p.line + ",").find("type=5,") != std::string::npos) continue;  // the container holds the EBRs
        disk.fill(p.start * disk.sector_size(), p.size * disk.sector_size(), static_cast<std::uint8_t>(p.start));
    }
}

class DiskEngineLoop : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!root_with_tools(&why)) GTEST_SKIP() << why;
    }
    LoopDisk make_disk(const std::string& name, std::uint64_t size, std::uint32_t sector = 512) {
        auto disk = LoopDisk::create(dir.path(), name, size, sector);
        if (!disk) throw std::runtime_error("no loop device for " + name);
        return std::move(*disk);
    }
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path() / "out")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchDir dir;
    LoopDiskAccess access;
    std::vector<engine::ProgressEvent> events;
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
        build_layout(src, c.layout);
        auto disk = access.add(src, number, fmt::format("SRC-{}", number));
        ++number;
        const fs::path out = dir.path() / "out" / c.image;
        auto report = create_disk_image(access, disk, out, c.format, MiB, {}, progress);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->kind, c.kind);

        const fs::path decoded = dir.path() / "decoded.img";
        ASSERT_TRUE(decode_with_tools(out, c.format, decoded));
        const std::uint64_t image_size = fs::file_size(decoded);
        EXPECT_EQ(image_size, report->summary.source_bytes_read);
        auto image_disk = LoopDisk::attach(decoded, c.sector);
        ASSERT_TRUE(image_disk);

        const auto source_parts = sfdisk_partitions(src.device());
        if (c.layout == Layout::blank) {
            EXPECT_EQ(report->fallback, CopyPlanFallback::no_recognized_partition_table);
            EXPECT_FALSE(report->summary.artifact_path);
            EXPECT_FALSE(fs::exists(fs::path(out.string() + ".sfdisk")));
            EXPECT_EQ(image_size, c.size);
            EXPECT_TRUE(same_bytes(src.device(), image_disk->device(), 0, c.size));
            continue;
        }
        ASSERT_TRUE(report->summary.artifact_path);
        EXPECT_EQ(*report->summary.artifact_path, fs::path(out.string() + ".sfdisk"));
        EXPECT_LT(image_size, c.size);
        if (c.layout == Layout::gpt) {
            EXPECT_EQ(image_size, report->source_extent + 16384 + c.sector)
                << "compact image: the copied prefix, the backup array and header";
            const std::string verify = sh_out("sgdisk -v " + image_disk->device() + " 2>&1");
            EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
        } else {
            EXPECT_EQ(report->source_extent, image_size);
        }
        // The decoded image lists the source's partitions, and each holds the source's bytes.
        const auto image_parts = sfdisk_partitions(image_disk->device());
        ASSERT_EQ(image_parts.size(), source_parts.size());
        for (std::size_t i = 0; i < source_parts.size(); ++i) {
            EXPECT_EQ(image_parts[i].line, source_parts[i].line);
            EXPECT_TRUE(same_bytes(src.device(), image_disk->device(), source_parts[i].start * c.sector,
                                   source_parts[i].size * c.sector))
                << "partition " << i + 1;
        }
        // The reference text rebuilds the same table on a blank disk of the image's size.
        auto rebuilt = make_disk(fmt::format("rebuilt{}", number), image_size, c.sector);
        const std::string sfdisk_log =
            sh_out(fmt::format("sfdisk --no-reread --no-tell-kernel {} < {} 2>&1; echo status=$?", rebuilt.device(),
                               report->summary.artifact_path->string()));
        EXPECT_NE(sfdisk_log.find("status=0"), std::string::npos) << sfdisk_log;
        const auto rebuilt_parts = sfdisk_partitions(rebuilt.device());
        ASSERT_EQ(rebuilt_parts.size(), source_parts.size());
        for (std::size_t i = 0; i < source_parts.size(); ++i) EXPECT_EQ(rebuilt_parts[i].line, source_parts[i].line);
    }
}


std::vector<engine::OperationStage> stage_runs(const std::vector<engine::ProgressEvent>& events) {
    std::vector<engine::OperationStage> runs;
    for (const auto& e : events) {
        if (runs.empty() || runs.back() != e.stage) runs.push_back(e.stage);
    }
    return runs;
}

// The compact size of a GPT source: its smallest destination.
std::uint64_t compact_size(LoopDiskAccess& access, const storage::WindowsDisk& disk) {
    auto raw = access.open_raw_disk(disk, false, false);
    if (!raw) return 0;
    RawDiskByteTarget medium(*raw);
    auto plan = plan_compact_gpt(medium, raw->logical_sector_size());
    return plan && *plan ? (*plan)->target_size : 0;
}

TEST_F(DiskEngineLoop, CloneFitsLargerEqualAndJustLargeEnoughDisks) {
    LoopDisk src = make_disk("src", 64 * MiB);
    build_layout(src, Layout::gpt);
    auto source = access.add(src, 1, "SRC-1");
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
        dst_loop.fill(0, c.size, 99);
        auto destination = access.add(dst_loop, number, fmt::format("DST-{}", number));
        ++number;
        events.clear();
        auto report = clone_disks(access, source, destination, MiB, true, c.read_back, {}, progress);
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
            EXPECT_EQ(*report->readback_sha256, report->source_sha256);
        }
        EXPECT_EQ(report->source_sha256, sh_out(fmt::format("head -c {} {} | sha256sum", report->source_bytes,
                                                            src.device())).substr(0, 64));
        using S = engine::OperationStage;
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
    LoopDisk big = make_disk("big4k", 64 * MiB, 4096);
    auto gpt_disk = access.add(gpt, 1, "SRC-GPT");
    auto mbr_disk = access.add(mbr, 2, "SRC-MBR");
    auto sector_4k = access.add(big, 3, "DST-4K");
    const std::uint64_t smallest = compact_size(access, gpt_disk);
    LoopDisk small = make_disk("small", smallest - 512);
    LoopDisk tiny = make_disk("tiny", 4 * MiB);
    small.fill(0, small.size(), 5);
    tiny.fill(0, tiny.size(), 6);
    auto small_disk = access.add(small, 4, "DST-SMALL");
    auto tiny_disk = access.add(tiny, 5, "DST-TINY");
    auto no_serial = small_disk;
    no_serial.serial = "  ";
    auto source_no_serial = gpt_disk;
    source_no_serial.serial.reset();
    auto same_endpoint = small_disk;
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
        const std::string before_small = small.sha256();
        const std::string before_tiny = tiny.sha256();
        const int opens = access.opens;
        auto report = clone_disks(access, *c.source, *c.destination, MiB, c.repair, false, {}, progress);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind(), c.kind);
        EXPECT_EQ(report.error().message(), c.message);
        EXPECT_EQ(small.sha256(), before_small);
        EXPECT_EQ(tiny.sha256(), before_tiny);
        if (std::string_view(c.message).starts_with("source and destination have")) {
            EXPECT_EQ(access.opens, opens) << "refused before any disk is opened";
        }
        EXPECT_FALSE(storage::held_destination_lock_name()) << "the lock is released";
    }
    EXPECT_EQ(access.faults(4)->writes + access.faults(5)->writes, 0u);
}

TEST_F(DiskEngineLoop, CloneWithRepairOffClearsAStaleBackupHeader) {
    LoopDisk src = make_disk("src", 32 * MiB);
    build_layout(src, Layout::gpt);
    LoopDisk dst = make_disk("dst", 48 * MiB);
    dst.poke(48 * MiB - 512, std::vector<std::uint8_t>{'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'});
    auto source = access.add(src, 1, "SRC-1");
    auto destination = access.add(dst, 2, "DST-2");
    auto report = clone_disks(access, source, destination, MiB, false, false, {}, progress);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(report->plan);
    EXPECT_EQ(report->plan->kind, CopyPlanKind::full_capacity);
    EXPECT_EQ(report->plan->fallback, static_cast<std::uint8_t>(CopyPlanFallback::gpt_repair_disabled));
    EXPECT_EQ(report->source_bytes, 32 * MiB);
    EXPECT_EQ(report->bytes_written, 32 * MiB + 512);
    EXPECT_FALSE(report->gpt_repaired);
    EXPECT_EQ(dst.peek(48 * MiB - 512, 512), std::vector<std::uint8_t>(512, 0));
    EXPECT_TRUE(same_bytes(src.device(), dst.device(), 0, 32 * MiB));
}

}  // namespace
}  // namespace korvu::disk
