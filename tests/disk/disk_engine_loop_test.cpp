#include <gtest/gtest.h>

#include <fmt/format.h>

#include "disk/disk_engine.hpp"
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

}  // namespace
}  // namespace korvu::disk
