// Real filesystems made by the standard tools, browsed and compared with those tools' own listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "browser/browse.hpp"
#include "browser/image_browser.hpp"
#include "support/browser_support.hpp"

namespace korvu::browser {
namespace {

using testing::browser_fixtures;
using testing::run_command;

#define REQUIRE_FIXTURES()                                              \
    const auto& fx = browser_fixtures();                                \
    if (fx.dir.empty()) GTEST_SKIP() << "fixtures unavailable: " << fx.why

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// mdir -b gives names (directories end in "/"); the long listing gives sizes.
std::vector<BrowseEntry> mdir_listing(const std::filesystem::path& image, const std::string& dir) {
    std::string target = "::" + dir;
    std::vector<BrowseEntry> out;
    std::string prefix = dir == "/" ? "::/" : target + "/";
    for (const auto& line : lines_of(run_command("MTOOLS_SKIP_CHECK=1 mdir -b -a -i " + sh_quote(image.string()) + " " +
                                                 sh_quote(target) + " 2>/dev/null"))) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string name = line.substr(prefix.size());
        BrowseEntry e;
        if (!name.empty() && name.back() == '/') {
            name.pop_back();
            e.kind = BrowseEntryKind::directory;
        }
        e.name = name;
        if (name != "." && name != "..") out.push_back(e);
    }
    static const std::regex row(R"(^(.{8}) (.{3}) +(\d+) \d{4}-\d\d-\d\d +\d+:\d\d *(.*)$)");
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& line : lines_of(run_command("MTOOLS_SKIP_CHECK=1 mdir -a -i " + sh_quote(image.string()) + " " +
                                                 sh_quote(target) + " 2>/dev/null"))) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        std::string name = m[4].str();
        if (name.empty()) {
            auto trim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
            std::string base = trim(m[1].str()), ext = trim(m[2].str());
            name = ext.empty() ? base : base + "." + ext;
        }
        sizes[name] = std::stoull(m[3].str());
    }
    for (auto& e : out) {
        if (e.kind == BrowseEntryKind::file) e.size = sizes.at(e.name);
    }
    return out;
}

// debugfs "ls -p" rows: /inode/mode/uid/gid/name/size/
std::vector<BrowseEntry> debugfs_listing(const std::filesystem::path& image, const std::string& dir) {
    std::vector<BrowseEntry> out;
    static const std::regex row(R"(^/(\d+)/(\d+)/\d+/\d+/(.*)/(\d*)/$)");
    for (const auto& line :
         lines_of(run_command("debugfs -R " + sh_quote("ls -p \"" + dir + "\"") + " " + sh_quote(image.string()) + " 2>/dev/null"))) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        std::string name = m[3].str();
        if (name == "." || name == ".." || m[1].str() == "0") continue;
        std::string mode = m[2].str();
        BrowseEntry e;
        e.name = name;
        if (mode.rfind("040", 0) == 0) {
            e.kind = BrowseEntryKind::directory;
        } else if (mode.rfind("120", 0) == 0) {
            e.kind = BrowseEntryKind::link;
        } else {
            e.size = std::stoull(m[4].str());
        }
        out.push_back(e);
    }
    return out;
}

// ntfsls -F marks directories with "/" and links with "@"; -l gives sizes in the same order.
std::vector<BrowseEntry> ntfsls_listing(const std::filesystem::path& image, const std::string& dir) {
    std::string base = "ntfsls -a -s -p " + sh_quote(dir) + " " + sh_quote(image.string());
    auto names = lines_of(run_command(base + " -F 2>/dev/null"));
    auto longs = lines_of(run_command(base + " -l 2>/dev/null"));
    std::vector<BrowseEntry> out;
    for (std::size_t i = 0; i < names.size() && i < longs.size(); ++i) {
        std::string name = names[i];
        BrowseEntry e;
        if (!name.empty() && name.back() == '/') {
            name.pop_back();
            e.kind = BrowseEntryKind::directory;
        }
        if (name == "." || name == "..") continue;
        e.name = name;
        if (e.kind == BrowseEntryKind::file) e.size = std::stoull(longs[i]);
        out.push_back(e);
    }
    return out;
}

std::string describe(const std::vector<BrowseEntry>& entries) {
    std::string s;
    for (const auto& e : entries) {
        s += fmt::format("{} [{}] {}\n", e.name, static_cast<int>(e.kind), e.size ? std::to_string(*e.size) : "-");
    }
    return s;
}

Result<ImageBrowser> open_raw(const std::filesystem::path& path) {
    auto stream = testing::FileImageStream::open(path);
    if (!stream) return fail(ErrorKind::not_found, "missing fixture");
    auto size = TRY(stream->seek_end());
    return read_image_partitions(std::move(stream), size, std::nullopt);
}

TEST(BrowserFixtures, MbrWithExtendedContainerListsEveryPartition) {
    REQUIRE_FIXTURES();
    auto b = open_raw(fx.dir / "mbr.img");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->table, PartitionTableKind::Mbr);
    ASSERT_EQ(b->partitions.size(), 3u);
    struct Want { const char* name; const char* type; const char* fs; std::uint64_t number; };
    const Want want[] = {{"Partition 1", "MBR 0x0c", "Fat32", 1}, {"Logical 1", "MBR 0x83", "Ext4", 5},
                         {"Logical 2", "MBR 0x07", "Ntfs", 6}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& p = b->partitions[i];
        EXPECT_EQ(p.name, want[i].name);
        EXPECT_EQ(p.table_type, want[i].type);
        EXPECT_EQ(filesystem_display(p.filesystem), want[i].fs);
        EXPECT_EQ(p.number, want[i].number);
        EXPECT_EQ(p.index, i);
        EXPECT_EQ(p.byte_offset, p.start_lba * 512);
    }
}

TEST(BrowserFixtures, GptNamesTypesAndRecoveryState) {
    REQUIRE_FIXTURES();
    auto b = open_raw(fx.dir / "gpt.img");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->table, PartitionTableKind::Gpt);
    ASSERT_EQ(b->partitions.size(), 3u);
    EXPECT_EQ(b->partitions[0].name, "EFI system");
    EXPECT_EQ(b->partitions[0].table_type, "GPT c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
    EXPECT_EQ(filesystem_display(b->partitions[0].filesystem), "Fat32");
    EXPECT_EQ(b->partitions[1].name, "linux data");
    EXPECT_EQ(b->partitions[1].table_type, "GPT 0fc63daf-8483-4772-8e79-3d69d8477de4");
    EXPECT_EQ(filesystem_display(b->partitions[1].filesystem), "Ext4NeedsRecovery");
    EXPECT_EQ(b->partitions[2].name, "Partition 3");
    EXPECT_EQ(filesystem_display(b->partitions[2].filesystem), "Ntfs");
    EXPECT_EQ(b->partitions[2].start_lba, 133120u);
    EXPECT_EQ(b->partitions[2].sector_count, 32768u);

    auto refused = browse_partition(*b, 1, "/", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(refused.error().message(), "ext4 journal recovery is required; explicit as-is consent is required");
    auto as_is = browse_partition(*b, 1, "/Docs", true);
    ASSERT_TRUE(as_is) << as_is.error().message();
    EXPECT_EQ(*as_is, debugfs_listing(fx.dir / "ext4-recovery.img", "/Docs"));
}

TEST(BrowserFixtures, FatListingsMatchMdir) {
    REQUIRE_FIXTURES();
    auto b = open_raw(fx.dir / "mbr.img");
    ASSERT_TRUE(b) << b.error().message();
    for (const char* dir : {"/", "/Docs", "/Docs/Sub Dir", "/big1000", "/empty"}) {
        SCOPED_TRACE(dir);
        auto got = browse_partition(*b, 0, dir, false);
        ASSERT_TRUE(got) << got.error().message();
        auto want = mdir_listing(fx.dir / "fat.img", dir);
        EXPECT_EQ(describe(*got), describe(want));
    }
    auto big = browse_partition(*b, 0, "/big1000", false);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 1000u);
}

TEST(BrowserFixtures, Ext4ListingsMatchDebugfs) {
    REQUIRE_FIXTURES();
    auto b = open_raw(fx.dir / "mbr.img");
    ASSERT_TRUE(b) << b.error().message();
    for (const char* dir : {"/", "/Docs", "/a", "/a/b/c", "/big1000", "/empty"}) {
        SCOPED_TRACE(dir);
        auto got = browse_partition(*b, 1, dir, false);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(describe(*got), describe(debugfs_listing(fx.dir / "ext4.img", dir)));
    }
}

TEST(BrowserFixtures, NtfsListingsMatchNtfsls) {
    REQUIRE_FIXTURES();
    auto b = open_raw(fx.dir / "mbr.img");
    ASSERT_TRUE(b) << b.error().message();
    std::vector<std::string> dirs = {"/"};
    if (fx.ntfs_has_directories) dirs.insert(dirs.end(), {"/Program Files", "/big1000", "/empty", "/$Extend"});
    for (const auto& dir : dirs) {
        SCOPED_TRACE(dir);
        auto got = browse_partition(*b, 2, dir, false);
        ASSERT_TRUE(got) << got.error().message();
        // ntfsls walks index blocks in allocation order, not in index order, so compare as sets.
        auto want = ntfsls_listing(fx.dir / "ntfs.img", dir);
        auto sorted = *got;
        auto by_name = [](const BrowseEntry& a, const BrowseEntry& b) { return a.name < b.name; };
        std::sort(sorted.begin(), sorted.end(), by_name);
        std::sort(want.begin(), want.end(), by_name);
        // Sizes come from the index entries, which NTFS does not keep current for its own metafiles.
        for (auto* list : {&sorted, &want}) {
            for (auto& e : *list) {
                if (e.name.rfind("$", 0) == 0) e.size.reset();
            }
        }
        EXPECT_EQ(describe(sorted), describe(want));
    }
}

}  // namespace
}  // namespace korvu::browser
