// Real filesystems made by the standard tools, browsed and compared with those tools' own listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "browser/browse.hpp"
#include "browser/fat_reader.hpp"
#include "browser/image_browser.hpp"
#include "engine/image_creation.hpp"
#include "image/image_set.hpp"
#include "support/browser_support.hpp"

namespace korvu::browser {
namespace {

using test_support::browser_fixtures;
using test_support::run_command;

// Checks partition tables and FAT, ext4 and NTFS directory listings read from fixture images. The
// expected side comes from running mdir, debugfs or ntfsls on a bare filesystem image and parsing
// the text into BrowseEntry lists; the actual side comes from open_raw followed by
// browse_partition on a whole disk image. Tests for damaged or flagged volumes patch a copy of the
// fixture bytes in memory, so the files on disk stay as they were for the other tests. Each test
// starts with REQUIRE_FIXTURES, which binds `fx` and leaves the test as skipped when the fixture
// directory is empty, so it has to stand directly in a test body and come before any use of `fx`.
#define REQUIRE_FIXTURES()                                              \
    const auto& fx = browser_fixtures();                                \
    if (fx.dir.empty()) GTEST_SKIP() << "fixtures unavailable: " << fx.why

// A final newline adds no empty last line, and empty text gives an empty vector. A tool that fails
// with its error output discarded therefore looks like an empty directory to the parsers below.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Single quotes stop the shell from expanding the $ in "/$Extend" and from splitting "/Docs/Sub
// Dir". The string itself must contain no single quote.
std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// mdir -b gives names (directories end in "/"); the long listing gives sizes.
std::vector<BrowseEntry> mdir_listing(const std::filesystem::path& image, const std::string& dir) {
    // mtools addresses the image given with -i as the drive "::", so "/Docs" becomes "::/Docs".
    std::string target = "::" + dir;
    std::vector<BrowseEntry> out;
    // The root already ends in a slash and needs its own case: "/Docs" gives the prefix
    // "::/Docs/", while "/" gives "::/" rather than ":://", which would match no line.
    std::string prefix = dir == "/" ? "::/" : target + "/";
    // -a includes hidden entries, and MTOOLS_SKIP_CHECK=1 stops mtools from rejecting the image
    // over its geometry checks.
    for (const auto& line : lines_of(run_command("MTOOLS_SKIP_CHECK=1 mdir -b -a -i " + sh_quote(image.string()) + " " +
                                                 sh_quote(target) + " 2>/dev/null"))) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string name = line.substr(prefix.size());
        BrowseEntry e;
        // Only directories set the kind. All three parsers count on a new BrowseEntry starting out
        // as a file.
        if (!name.empty() && name.back() == '/') {
            name.pop_back();
            e.kind = BrowseEntryKind::directory;
        }
        e.name = name;
        if (name != "." && name != "..") out.push_back(e);
    }
    // The groups are the 8-character base, the 3-character extension, the size and the long name.
    // A directory row has <DIR> where the digits would be, so it does not match and gets no size.
    static const std::regex row(R"(^(.{8}) (.{3}) +(\d+) \d{4}-\d\d-\d\d +\d+:\d\d *(.*)$)");
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& line : lines_of(run_command("MTOOLS_SKIP_CHECK=1 mdir -a -i " + sh_quote(image.string()) + " " +
                                                 sh_quote(target) + " 2>/dev/null"))) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        std::string name = m[4].str();
        // A row without a long name means the short name is the whole name. It is rebuilt from its
        // padded columns: "README  " and "TXT" give "README.TXT", and a blank extension gives the
        // base with no dot.
        if (name.empty()) {
            // For a column of nothing but spaces, find_last_not_of returns npos, and npos + 1
            // wraps to 0, so the whole string is erased.
            auto trim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
            std::string base = trim(m[1].str()), ext = trim(m[2].str());
            name = ext.empty() ? base : base + "." + ext;
        }
        // The key has to be spelled exactly as in the -b listing, because the loop below looks
        // sizes up by that name.
        sizes[name] = std::stoull(m[3].str());
    }
    for (auto& e : out) {
        // at() throws when the long listing has no row for a file, so a row the pattern failed to
        // parse fails the test instead of passing as a file without a size.
        if (e.kind == BrowseEntryKind::file) e.size = sizes.at(e.name);
    }
    return out;
}

// debugfs "ls -p" rows: /inode/mode/uid/gid/name/size/
std::vector<BrowseEntry> debugfs_listing(const std::filesystem::path& image, const std::string& dir) {
    std::vector<BrowseEntry> out;
    // The size group may be empty, as it is for directories. The greedy name group takes
    // everything up to the last two slashes.
    static const std::regex row(R"(^/(\d+)/(\d+)/\d+/\d+/(.*)/(\d*)/$)");
    // There are two levels of quoting: the single quotes pass the whole request to -R as one shell
    // argument, and the double quotes inside keep a directory name with spaces together for
    // debugfs.
    for (const auto& line :
         lines_of(run_command("debugfs -R " + sh_quote("ls -p \"" + dir + "\"") + " " + sh_quote(image.string()) + " 2>/dev/null"))) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        std::string name = m[3].str();
        // Inode 0 marks an unused directory slot, not a file.
        if (name == "." || name == ".." || m[1].str() == "0") continue;
        std::string mode = m[2].str();
        BrowseEntry e;
        e.name = name;
        // The mode is octal text, so 040755 is a directory and 120777 a symbolic link. Anything
        // else, a named pipe included, counts as a file, and only that branch parses the size, so
        // an empty size field of a directory never reaches stoull.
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
    // Both runs share these options so that their rows line up. -s adds the names that begin with
    // $, which the root and /$Extend contain.
    std::string base = "ntfsls -a -s -p " + sh_quote(dir) + " " + sh_quote(image.string());
    auto names = lines_of(run_command(base + " -F 2>/dev/null"));
    auto longs = lines_of(run_command(base + " -l 2>/dev/null"));
    std::vector<BrowseEntry> out;
    // Row i of one listing belongs to row i of the other. Nothing but the position links them, so
    // a filter must not be applied to one listing alone.
    for (std::size_t i = 0; i < names.size() && i < longs.size(); ++i) {
        std::string name = names[i];
        BrowseEntry e;
        if (!name.empty() && name.back() == '/') {
            name.pop_back();
            e.kind = BrowseEntryKind::directory;
        }
        // This test has to follow the removal of the slash, because the classified listing shows
        // these two as "./" and "../". Skipping with continue keeps the index in step for both
        // listings.
        if (name == "." || name == "..") continue;
        e.name = name;
        // stoull takes the number at the start of the long row and ignores the rest of it.
        if (e.kind == BrowseEntryKind::file) e.size = std::stoull(longs[i]);
        out.push_back(e);
    }
    return out;
}

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup in the namespace of the printed type. That
// lookup does not see into an unnamed namespace, which is why the unnamed one is closed before
// this function and reopened after it.
void PrintTo(const BrowseEntry& e, std::ostream* os) {
    *os << e.name << " [" << static_cast<int>(e.kind) << "] " << (e.size ? std::to_string(*e.size) : "-");
}

namespace {

// Gives one line per entry, in order, so a failed comparison of two listings shows up as a
// line-by-line text difference. A missing size prints as "-" and an empty file as "0", which keeps
// the two cases apart.
std::string describe(const std::vector<BrowseEntry>& entries) {
    std::string s;
    for (const auto& e : entries) {
        s += fmt::format("{} [{}] {}\n", e.name, static_cast<int>(e.kind), e.size ? std::to_string(*e.size) : "-");
    }
    return s;
}

// Seeking to the end yields the image size, and this has to happen before the reader is moved
// away. Passing nullopt leaves the sector size to read_image_partitions. A missing file comes back
// as an error rather than a null reader.
Result<ImageBrowser> open_raw(const std::filesystem::path& path) {
    auto reader = test_support::FileImageReader::open(path);
    if (!reader) return fail(ErrorKind::not_found, "missing fixture");
    auto size = TRY(reader->seek(disk::StreamSeek::end(0)));
    return read_image_partitions(std::move(reader), size, std::nullopt);
}

// The extended container holds the two logical partitions but is not listed itself. `number`
// follows the MBR convention in which logical partitions start at 5 however many primaries exist,
// hence 1, 5, 6, while `index` is the plain position 0, 1, 2 that browse_partition takes.
TEST(BrowserFixtures, MbrWithExtendedContainerListsEveryPartition) {
    REQUIRE_FIXTURES();
    auto b = open_raw(fx.dir / "mbr.img");
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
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
    // The name shown here is the fallback built from the slot number, used when the table entry
    // carries no name.
    EXPECT_EQ(b->partitions[2].name, "Partition 3");
    EXPECT_EQ(filesystem_display(b->partitions[2].filesystem), "Ntfs");
    // With 512-byte sectors the partition starts at 133120 * 512 bytes, which is 65 MiB, and 32768
    // sectors make it 16 MiB long.
    EXPECT_EQ(b->partitions[2].start_lba, 133120u);
    EXPECT_EQ(b->partitions[2].sector_count, 32768u);

    // The same partition is browsed twice: without consent the pending journal is a permission
    // error, and with consent it is read as it stands. The second comparison holds as long as the
    // partition carries the same files as ext4-recovery.img.
    auto refused = browse_partition(*b, 1, "/", AsIsConsent::withheld);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(refused.error().message(), "ext4 journal recovery is required; explicit as-is consent is required");
    auto as_is = browse_partition(*b, 1, "/Docs", AsIsConsent::given);
    ASSERT_TRUE(as_is) << as_is.error().message();
    EXPECT_EQ(*as_is, debugfs_listing(fx.dir / "ext4-recovery.img", "/Docs"));
}

TEST(BrowserFixtures, FatListingsMatchMdir) {
    REQUIRE_FIXTURES();
    auto b = open_raw(fx.dir / "mbr.img");
    ASSERT_TRUE(b) << b.error().message();
    for (const char* dir : {"/", "/Docs", "/Docs/Sub Dir", "/big1000", "/empty"}) {
        SCOPED_TRACE(dir);
        auto got = browse_partition(*b, 0, dir, AsIsConsent::withheld);
        ASSERT_TRUE(got) << got.error().message();
        // The tool reads the bare filesystem image while browse_partition reads partition 0 of the
        // disk image, so both must hold the same files. The order is compared too, as neither list
        // is sorted.
        auto want = mdir_listing(fx.dir / "fat.img", dir);
        EXPECT_EQ(describe(*got), describe(want));
    }
    // Comparing the two listings would also succeed if both were cut short in the same way, so the
    // count is checked on its own. 1000 is the largest directory that is still listed.
    auto big = browse_partition(*b, 0, "/big1000", AsIsConsent::withheld);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 1000u);
}

TEST(BrowserFixtures, Ext4ListingsMatchDebugfs) {
    REQUIRE_FIXTURES();
    auto b = open_raw(fx.dir / "mbr.img");
    ASSERT_TRUE(b) << b.error().message();
    // Index 1 is the ext4 partition. "/a/b/c" exercises a lookup over several components and
    // "/empty" a listing with nothing in it.
    for (const char* dir : {"/", "/Docs", "/a", "/a/b/c", "/big1000", "/empty"}) {
        SCOPED_TRACE(dir);
        auto got = browse_partition(*b, 1, dir, AsIsConsent::withheld);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(describe(*got), describe(debugfs_listing(fx.dir / "ext4.img", dir)));
    }
}

TEST(BrowserFixtures, NtfsListingsMatchNtfsls) {
    REQUIRE_FIXTURES();
    auto b = open_raw(fx.dir / "mbr.img");
    ASSERT_TRUE(b) << b.error().message();
    std::vector<std::string> dirs = {"/"};
    // Only the root is certain to have contents to compare. The other directories exist only if
    // the fixtures could be filled through a mounted volume.
    if (fx.ntfs_has_directories) dirs.insert(dirs.end(), {"/Program Files", "/big1000", "/empty", "/$Extend", "/links"});
    for (const auto& dir : dirs) {
        SCOPED_TRACE(dir);
        auto got = browse_partition(*b, 2, dir, AsIsConsent::withheld);
        ASSERT_TRUE(got) << got.error().message();
        // ntfsls walks index blocks in allocation order, not in index order, so compare as sets.
        auto want = ntfsls_listing(fx.dir / "ntfs.img", dir);
        auto sorted = *got;
        auto by_name = [](const BrowseEntry& a, const BrowseEntry& b) { return a.name < b.name; };
        std::sort(sorted.begin(), sorted.end(), by_name);
        std::sort(want.begin(), want.end(), by_name);
        // Sizes come from the index entries, which NTFS does not keep current for its own metafiles.
        for (auto* list : {&sorted, &want}) {
            // Both lists are cleared alike, so metafiles are still compared by name and kind.
            for (auto& e : *list) {
                if (e.name.rfind("$", 0) == 0) e.size.reset();
            }
        }
        EXPECT_EQ(describe(sorted), describe(want));
    }
}

}  // namespace
}  // namespace korvu::browser

namespace korvu::browser {
namespace {

// `kind` is read only when `message` is set. Rows that expect a listing carry `bad` there just to
// fill the field.
struct BrowseCase {
    const char* path;
    ErrorKind kind;
    const char* message;  // nullptr: a listing is expected
};

// An ASSERT that fails in here returns from this helper alone, so the caller's loop goes on to its
// remaining cases. The trace names the path in the failure output.
void expect_browse(const ImageBrowser& b, std::uint64_t index, const BrowseCase& c) {
    SCOPED_TRACE(c.path);
    auto r = browse_partition(b, index, c.path, AsIsConsent::withheld);
    if (c.message == nullptr) {
        EXPECT_TRUE(r) << r.error().message();
        return;
    }
    ASSERT_FALSE(r) << "listed " << r->size() << " entries";
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
}

TEST(BrowserFixtures, RootSpellingsAndSeparatorsNameTheSameDirectory) {
    REQUIRE_FIXTURES();
    auto b = open_raw(fx.dir / "mbr.img");
    ASSERT_TRUE(b) << b.error().message();
    for (std::uint64_t index : {0u, 1u, 2u}) {
        SCOPED_TRACE(index);
        auto root = browse_partition(*b, index, "/", AsIsConsent::withheld);
        ASSERT_TRUE(root) << root.error().message();
        // An empty path and a lone backslash must both mean the root, on all three filesystems.
        std::vector<const char*> spellings = {"", "\\"};
        if (index != 1) spellings.push_back("//");
        for (const char* p : spellings) {
            auto again = browse_partition(*b, index, p, AsIsConsent::withheld);
            ASSERT_TRUE(again) << p << ": " << again.error().message();
            EXPECT_EQ(*again, *root) << p;
        }
    }
    // These paths have no leading separator and are still resolved from the root. The backslash
    // form must reach the same directory on ext4 too, although ext4 itself would allow that
    // character in a name.
    auto fwd = browse_partition(*b, 1, "a/b", AsIsConsent::withheld);
    auto back = browse_partition(*b, 1, "a\\b", AsIsConsent::withheld);
    ASSERT_TRUE(fwd && back);
    EXPECT_EQ(*fwd, *back);
    ASSERT_EQ(fwd->size(), 1u);
    EXPECT_EQ((*fwd)[0], (BrowseEntry{std::nullopt, "c", BrowseEntryKind::directory}));
}

TEST(BrowserFixtures, EntryLimitsRefusalsAndKindsPerFilesystem) {
    REQUIRE_FIXTURES();
    auto b = open_raw(fx.dir / "mbr.img");
    ASSERT_TRUE(b) << b.error().message();
    const auto bad = ErrorKind::invalid_data;
    // The directories of 1000 and 1001 entries sit on either side of the limit: the first is
    // listed in full, the second is refused rather than cut. "/DOCS/sub dir" shows that FAT lookup
    // ignores case, since the directory is spelled "/Docs/Sub Dir".
    const BrowseCase fat[] = {
        {"/big1000", bad, nullptr},
        {"/big1001", bad, "directory exceeds entry limit"},
        {"/DOCS/sub dir", bad, nullptr},
        {"/nope", bad, "FAT directory not found"},
        {"/LongFileNameExample.txt", bad, "FAT path component is not a directory"},
    };
    for (const auto& c : fat) expect_browse(*b, 0, c);
    // The texts after "ext4: " differ from the FAT and NTFS wording for the same situations, and
    // the error kind is invalid_data even for a missing path.
    const BrowseCase ext4[] = {
        {"/big1000", bad, nullptr},
        {"/big1001", bad, "directory exceeds entry limit"},
        {"/nope", bad, "ext4: File not found by ext2_lookup"},
        {"/LongFileNameExample.txt", bad, "ext4: Ext2 inode is not a directory"},
    };
    for (const auto& c : ext4) expect_browse(*b, 1, c);
    auto ext4_root = browse_partition(*b, 1, "/", AsIsConsent::withheld);
    ASSERT_TRUE(ext4_root);
    auto link = std::find_if(ext4_root->begin(), ext4_root->end(), [](auto& e) { return e.name == "link-to-readme"; });
    ASSERT_NE(link, ext4_root->end());
    EXPECT_EQ(*link, (BrowseEntry{std::nullopt, "link-to-readme", BrowseEntryKind::link}));
    auto a = browse_partition(*b, 1, "/a", AsIsConsent::withheld);
    ASSERT_TRUE(a);
    auto pipe = std::find_if(a->begin(), a->end(), [](auto& e) { return e.name == "pipe"; });
    ASSERT_NE(pipe, a->end());
    // A named pipe is reported as a file of size 0, not as an entry without a size as links and
    // directories are.
    EXPECT_EQ(*pipe, (BrowseEntry{0u, "pipe", BrowseEntryKind::file}));
    auto empty = browse_partition(*b, 1, "/empty", AsIsConsent::withheld);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // The skip stands here and not at the top so that the FAT and ext4 checks above run even when
    // the NTFS directories are missing.
    if (!fx.ntfs_has_directories) GTEST_SKIP() << "NTFS directories need a FUSE mount of ntfs-3g";
    // The limit also applies to entries passed while resolving a path. In /big1001, f0000 is met
    // at once and refused for being a file, but f1000, the 1001st name counting from f0000, lies
    // past the limit, so the lookup stops with the traversal error.
    const BrowseCase ntfs[] = {
        {"/program files", bad, nullptr},
        {"/PROGRAM FILES/SUB", bad, nullptr},
        {"/Program Files/a.txt", ErrorKind::not_a_directory, "path is not a directory"},
        {"/Program Files/missing", ErrorKind::not_found, "directory not found"},
        {"/big1000", bad, nullptr},
        {"/big1001", bad, "directory exceeds entry limit"},
        {"/big1001/f0000", ErrorKind::not_a_directory, "path is not a directory"},
        {"/big1001/f1000", bad, "directory traversal exceeds entry limit"},
    };
    for (const auto& c : ntfs) expect_browse(*b, 2, c);
    auto pf = browse_partition(*b, 2, "/Program Files", AsIsConsent::withheld);
    ASSERT_TRUE(pf);
    // ntfs-3g writes symbolic links as small system files, not as reparse points.
    EXPECT_EQ(*pf, (std::vector<BrowseEntry>{{6u, "a.txt", BrowseEntryKind::file},
                                             {18u, "lnk", BrowseEntryKind::file},
                                             {std::nullopt, "sub", BrowseEntryKind::directory}}));
}

// Places the filesystem at sector 2048, which is 1 MiB, behind an MBR with a single entry of type
// 0x07. The length should be a multiple of 512, since the sector count rounds down.
std::vector<std::uint8_t> with_single_partition(const std::vector<std::uint8_t>& fs) {
    std::vector<std::uint8_t> disk(2048 * 512 + fs.size(), 0);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    disk[446 + 4] = 0x07;
    std::uint32_t start = 2048, count = static_cast<std::uint32_t>(fs.size() / 512);
    // MBR fields are little-endian: start 2048 is 0x800 and is stored as 00 08 00 00. The start
    // field is at offset 8 of the entry and the count at offset 12.
    for (int i = 0; i < 4; ++i) {
        disk[446 + 8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
        disk[446 + 12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    }
    std::copy(fs.begin(), fs.end(), disk.begin() + 2048 * 512);
    return disk;
}

// The size is taken before the vector is moved into the reader, because afterwards it could no
// longer be relied on.
Result<ImageBrowser> open_bytes(std::vector<std::uint8_t> bytes) {
    std::uint64_t size = bytes.size();
    return read_image_partitions(std::make_unique<MemoryImageReader>(std::move(bytes)), size, std::nullopt);
}

// Reads little-endian, so the bytes 53 EF give 0xEF53. There is no range check beyond the vector's
// own indexing, and the caller must keep the offset inside the image.
std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) { return get16(b, at) | (get16(b, at + 2) << 16); }

// The value of a resident attribute of an MFT record in the MFT's first extent (1 KiB records).
std::size_t ntfs_attribute_value(const std::vector<std::uint8_t>& ntfs, std::size_t record_number, std::uint32_t type) {
    // Bytes per sector times sectors per cluster, for example 512 * 8 = 4096. The MFT position in
    // the boot sector is a cluster number and has to be scaled by this.
    std::size_t cluster = get16(ntfs, 11) * ntfs[13];
    std::size_t mft = static_cast<std::size_t>(get32(ntfs, 48)) * cluster;
    std::size_t record = mft + record_number * 1024;
    // Offset 20 of a record holds the offset of its first attribute, and offset 4 of an attribute
    // holds its length, which leads to the next one. The walk ends on a match alone, so the record
    // must contain the requested type.
    std::size_t at = record + get16(ntfs, record + 20);
    while (get32(ntfs, at) != type) at += get32(ntfs, at + 4);
    return at + get16(ntfs, at + 20);
}

// Searches the tool's listing, where -i puts the record number before the name. Extraction with >>
// stops at a space, so this can find only names without spaces. 0 stands for not found, which is
// unambiguous because record 0 is the MFT itself.
std::size_t ntfs_record_number(const std::filesystem::path& image, const std::string& dir, const std::string& name) {
    for (const auto& line : lines_of(run_command("ntfsls -i -p " + sh_quote(dir) + " " + sh_quote(image.string())))) {
        std::istringstream in(line);
        std::size_t number = 0;
        std::string entry;
        in >> number >> entry;
        if (entry == name) return number;
    }
    return 0;
}

TEST(BrowserFixtures, NtfsReparsePointsAreLinksWithoutSize) {
    REQUIRE_FIXTURES();
    if (!fx.ntfs_has_directories) GTEST_SKIP() << "NTFS directories need a FUSE mount of ntfs-3g";
    auto ntfs = test_support::file_bytes(fx.dir / "ntfs.img");
    std::size_t record = ntfs_record_number(fx.dir / "ntfs.img", "/Program Files", "a.txt");
    ASSERT_NE(record, 0u);
    // Type 0x10 is the standard information attribute, whose 32-bit file attributes start at
    // offset 32 of the value. Bit 0x04 of byte 33 is therefore 0x400, the reparse point flag. The
    // parent directory's index entry is left unpatched, so the expected link kind has to come from
    // the file's own record.
    ntfs[ntfs_attribute_value(ntfs, record, 0x10) + 33] |= 0x04;  // standard attributes |= 0x400
    auto device = test_support::memory_device(ntfs);
    ASSERT_TRUE(device);
    auto r = list_ntfs_directory(*device, "/Program Files");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->front(), (BrowseEntry{std::nullopt, "a.txt", BrowseEntryKind::link}));
}

TEST(BrowserFixtures, NtfsDirtinessComesFromVolumeInformation) {
    REQUIRE_FIXTURES();
    auto ntfs = test_support::file_bytes(fx.dir / "ntfs.img");
    ASSERT_FALSE(ntfs.empty());
    // Record 3 is $Volume and type 0x70 its volume information. The flags are at offset 10 of the
    // value, with bit 0x01 meaning dirty.
    std::size_t flags = ntfs_attribute_value(ntfs, 3, 0x70) + 10;

    auto boot_bit = ntfs;
    boot_bit[426] |= 0x01;  // boot code, not a flag
    auto clean = open_bytes(with_single_partition(boot_bit));
    ASSERT_TRUE(clean) << clean.error().message();
    EXPECT_EQ(filesystem_display(clean->partitions.at(0).filesystem), "Ntfs");
    EXPECT_TRUE(browse_partition(*clean, 0, "/", AsIsConsent::withheld));

    auto dirty = ntfs;
    dirty[flags] |= 0x01;
    // A dirty volume does not fail the opening of the image. It is listed as an unsupported
    // filesystem, so other partitions on a disk remain usable, and the refusal comes when this one
    // is browsed.
    auto refused = open_bytes(with_single_partition(dirty));
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(filesystem_display(refused->partitions.at(0).filesystem),
              "Unsupported(\"NTFS volume is marked dirty and needs recovery\")");
    auto r = browse_partition(*refused, 0, "/", AsIsConsent::withheld);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::unsupported);
    EXPECT_EQ(r.error().message(), "filesystem is recognized as unsupported for read-only browsing");
}

TEST(BrowserFixtures, FatStatusFlagsRefuseBeforeAnyLookup) {
    REQUIRE_FIXTURES();
    const auto fat = test_support::file_bytes(fx.dir / "fat.img");
    ASSERT_FALSE(fat.empty());
    // Reserved sectors times bytes per sector gives the start of the first FAT, and each FAT32
    // entry takes 4 bytes. With 32 reserved sectors of 512 bytes, entry 1 is at 16384 + 4 = 16388.
    const std::size_t fat1 = get16(fat, 14) * get16(fat, 11) + 4;  // FAT entry 1 of the first FAT
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t clear, set;
        const char* want;
    };
    // The two places use opposite polarity. In FAT entry 1 the top byte's bits 0x08 and 0x04 are
    // set on a healthy volume, so clearing them reports trouble, while in boot sector byte 65 the
    // bits 0x01 and 0x02 report it by being set. When both FAT bits are clear, the dirty message
    // wins.
    const Case cases[] = {
        {"clean-shutdown bit clear", fat1 + 3, 0x08, 0, "FAT volume is marked dirty and may need recovery"},
        {"hard-error bit clear", fat1 + 3, 0x04, 0, "FAT volume reports an I/O error"},
        {"both", fat1 + 3, 0x0C, 0, "FAT volume is marked dirty and may need recovery"},
        {"boot sector dirty", 65, 0, 0x01, "FAT volume is marked dirty and may need recovery"},
        {"boot sector error", 65, 0, 0x02, "FAT volume reports an I/O error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto patched = fat;
        patched[c.at] = static_cast<std::uint8_t>((patched[c.at] & ~c.clear) | c.set);
        // The path that does not exist must give the same error as the root. A "not found" here
        // would mean the lookup ran before the flags were checked.
        for (const char* path : {"/", "/does/not/exist"}) {
            auto device = test_support::memory_device(patched);
            ASSERT_TRUE(device);
            auto r = list_fat_directory(*device, path);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
            EXPECT_EQ(r.error().message(), c.want);
        }
    }
}

}  // namespace
}  // namespace korvu::browser

namespace korvu::browser {
namespace {

// Every partition's root and one subdirectory, as a text to compare between two ways of opening an image.
std::string survey(const ImageBrowser& b) {
    std::string out = fmt::format("{} {} {}\n", table_kind_name(b.table), b.logical_sector_size, b.image_size);
    for (const auto& p : b.partitions) {
        out += fmt::format("{} | {} | {} | {} | {}\n", p.name, p.table_type, filesystem_display(p.filesystem),
                           p.start_lba, p.sector_count);
        // A failed listing goes into the text as its message, so the two ways of opening must also
        // fail alike. Consent is given so that an ext4 partition with a pending journal is listed
        // as well.
        for (const char* dir : {"/", "/big1000"}) {
            auto listing = browse_partition(b, p.index, dir, AsIsConsent::given);
            out += listing ? describe(*listing) : listing.error().message() + "\n";
        }
    }
    return out;
}

TEST(BrowserFixtures, CompressedImagesBrowseLikeTheirRawSource) {
    REQUIRE_FIXTURES();
    for (const char* name : {"mbr.img", "gpt.img"}) {
        SCOPED_TRACE(name);
        auto raw = open_image_browser(fx.dir / name);
        ASSERT_TRUE(raw) << raw.error().message();
        test_support::TempDir tmp;
        std::filesystem::path packed = tmp.path() / (std::string(name) + ".zst");
        engine::CancelFlag cancel;
        engine::EngineProgressSink sink;
        auto made = engine::create_image(fx.dir / name, packed, image::ImageFormat::zstandard, 4u << 20, cancel, sink);
        ASSERT_TRUE(made) << made.error().message();
        auto compressed = open_image_browser(packed);
        ASSERT_TRUE(compressed) << compressed.error().message();
        // The text includes the image size and each partition's extent, so the packed image has to
        // report the uncompressed size, not that of its file.
        EXPECT_EQ(survey(*compressed), survey(*raw));
        // Guards against a packed file that is merely a copy of the raw image, which would make
        // the comparison above meaningless.
        EXPECT_LT(std::filesystem::file_size(packed), std::filesystem::file_size(fx.dir / name));
    }
}

TEST(BrowserFixtures, CompressedImageWithoutSeekIndexIsRefused) {
    REQUIRE_FIXTURES();
    test_support::TempDir tmp;
    const std::filesystem::path& dir = tmp.path();
    engine::CancelFlag cancel;
    engine::EngineProgressSink sink;
    std::filesystem::path packed = dir / "mbr.img.zst";
    ASSERT_TRUE(engine::create_image(fx.dir / "mbr.img", packed, image::ImageFormat::zstandard, 4u << 20, cancel, sink));
    // The image data stays intact and only its index file goes, so the refusal below can be put
    // down to the missing index.
    std::filesystem::remove(image::seek_index_path(packed));
    auto r = open_image_browser(packed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(r.error().message(),
              "compressed image has no seek index; legacy images remain restorable; this browser requires "
              "independently framed images with a seek index");
}

}  // namespace
}  // namespace korvu::browser

namespace korvu::browser {
namespace {

TEST(BrowserFixtures, FatClusterChainLoopEnds) {
    REQUIRE_FIXTURES();
    auto fat = test_support::file_bytes(fx.dir / "fat.img");
    ASSERT_FALSE(fat.empty());
    // The first cluster is found with a reader on the unpatched bytes. The inner block ends that
    // reader and its device before the FAT is changed.
    std::uint32_t first = 0;
    {
        auto device = test_support::memory_device(fat);
        ASSERT_TRUE(device);
        auto reader = FatReader::open(*device);
        ASSERT_TRUE(reader);
        auto dir = reader->open_directory("big1000");
        ASSERT_TRUE(dir) << dir.error().message();
        first = *dir;
    }
    // Point the directory's second cluster back at its first, in every FAT copy; both are full of entries.
    const std::size_t fat_start = static_cast<std::size_t>(fat[14] | (fat[15] << 8)) * 512;
    // Offset 36 holds the sectors per FAT, which is the distance from one FAT copy to the next.
    // The arithmetic here assumes 512-byte sectors.
    const std::size_t fat_bytes = static_cast<std::size_t>(fat[36] | (fat[37] << 8) | (fat[38] << 16)) * 512;
    // Follows one link of the chain. FAT32 uses the low 28 bits of an entry, and the mask drops
    // the reserved top four.
    auto entry = [&](std::uint32_t c) {
        std::size_t at = fat_start + 4 * c;
        return static_cast<std::uint32_t>(fat[at] | (fat[at + 1] << 8) | (fat[at + 2] << 16) | (fat[at + 3] << 24)) &
               0x0FFFFFFF;
    };
    std::uint32_t second = entry(first);
    // Values from 0x0FFFFFF8 up end a chain. Requiring another cluster after the second one
    // ensures the second is full, since an end-of-directory mark in it would stop the walk before
    // it followed the altered link.
    ASSERT_LT(entry(second), 0x0FFFFFF8u);
    for (std::size_t copy = 0; copy < fat[16]; ++copy) {
        std::size_t at = fat_start + copy * fat_bytes + 4 * second;
        for (int i = 0; i < 4; ++i) fat[at + i] = static_cast<std::uint8_t>(first >> (8 * i));
    }
    auto device = test_support::memory_device(fat);
    ASSERT_TRUE(device);
    auto reader = FatReader::open(*device);
    ASSERT_TRUE(reader);
    std::size_t seen = 0;
    // Returning true asks for the next entry, so the callback never ends the walk itself and only
    // the reader's own bound can.
    auto walked = reader->for_each_entry(first, [&](const FatDirEntry&) -> Result<bool> {
        ++seen;
        return true;
    });
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message(), "FAT directory exceeds 65536 entries");
    EXPECT_LE(seen, 65536u);
    // The listing reports the error of the walk, not the "directory exceeds entry limit" text used
    // for /big1001.
    auto listed = list_fat_directory(*device, "/big1000");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(listed.error().message(), "FAT directory exceeds 65536 entries");
}

}  // namespace
}  // namespace korvu::browser

namespace korvu::browser {
namespace {

TEST(BrowserFixtures, Ext4LoadRefusals) {
    REQUIRE_FIXTURES();
    auto recovery = test_support::open_file_device(fx.dir / "ext4-recovery.img");
    ASSERT_TRUE(recovery);
    // This calls the ext4 reader directly, without browse_partition's own consent check. The
    // refusal therefore has a different kind and text from the one in the GPT test, and both
    // layers are covered.
    auto journal_on = list_ext4_directory(*recovery, "/", AsIsConsent::withheld);
    ASSERT_FALSE(journal_on);
    EXPECT_EQ(journal_on.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(journal_on.error().message(), "ext4: the journal needs recovery before the filesystem can be read");
    EXPECT_TRUE(list_ext4_directory(*recovery, "/", AsIsConsent::given));

    // A filesystem cut short of what its superblock claims is refused before the library sizes anything.
    auto bytes = test_support::file_bytes(fx.dir / "ext4.img");
    // The superblock still states the full length, so half the bytes are enough to contradict it.
    bytes.resize(bytes.size() / 2);
    auto cut = test_support::memory_device(bytes);
    ASSERT_TRUE(cut);
    auto r = list_ext4_directory(*cut, "/", AsIsConsent::withheld);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ext4: filesystem is larger than its partition");
}

}  // namespace
}  // namespace korvu::browser
