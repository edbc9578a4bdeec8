/*
 * Checks the path rules for image files and the helpers that create, finish and rename new
 * outputs. Name rules are tested as plain text from a table, while the input and output checks run
 * on real files in a temporary directory. The output tests follow a new file's life: the target
 * name must be free, a uniquely named temporary is created beside it, its data is flushed, closed
 * and hashed, and a rename that refuses to replace gives it the final name. Tests that arm a
 * platform file fault clear it again, so that it cannot reach the next test.
 */
#include "image/path_rules.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "core/utf.hpp"
#include "platform/file_faults.hpp"
#include "platform/process.hpp"
#include "support/image_fixtures.hpp"

namespace korvu::image {
namespace {

using korvu::test_support::ImageTempDir;
using korvu::test_support::image_read_file;
using korvu::test_support::image_write_file;

struct PathCase {
    const char* path;
    const char* message;  // nullptr: accepted
};

// No platform guard surrounds this test, so the Windows rules must give the same answers on POSIX,
// where backslash and colon are ordinary filename characters.
TEST(ValidateWindowsPath, Rules) {
    const PathCase cases[] = {
        {"C:\\img\\disk.dd", nullptr},
        {"disk.dd", nullptr},
        {"/tmp/x/disk.dd.zst", nullptr},
        {"\\\\?\\C:\\img\\disk.dd", "device and NT namespace paths are not supported"},
        {"\\\\.\\PhysicalDrive0", "device and NT namespace paths are not supported"},
        {"\\??\\C:\\x", "device and NT namespace paths are not supported"},
        {"\\DEVICE\\HarddiskVolume1\\x", "device and NT namespace paths are not supported"},
        // Forward slashes reach the same namespaces.
        {"//./PhysicalDrive0", "device and NT namespace paths are not supported"},
        {"//?/GLOBALROOT/Device/Harddisk0/Partition0", "device and NT namespace paths are not supported"},
        {"\\\\?/C:/x", "device and NT namespace paths are not supported"},
        {"/?" "?/C:/x", "device and NT namespace paths are not supported"},
        {"/device/harddisk0", "device and NT namespace paths are not supported"},
        {"C:\\img\\disk.dd:stream", "Windows alternate data stream paths are not supported"},
        {"C:\\img:x\\disk.dd", "Windows alternate data stream paths are not supported"},
        {"img:x/disk.dd", "Windows alternate data stream paths are not supported"},
        {"C:\\img\\nul.dd", "Windows reserved device names are not supported"},
        {"C:\\img\\COM3", "Windows reserved device names are not supported"},
        {"con.txt", "Windows reserved device names are not supported"},
        {"C:\\img\\Con .log", "Windows reserved device names are not supported"},
        {"LPT\xC2\xB9", "Windows reserved device names are not supported"},
        {"com\xC2\xB3.img", "Windows reserved device names are not supported"},
        {"conout$.x", "Windows reserved device names are not supported"},
        {"C:\\img\\com0.dd", nullptr},
        {"console", nullptr},
        {"com10", nullptr},
        {"lpt0.img", nullptr},
        {"C:\\img\\disk.", "Windows paths ending in spaces or dots are not supported"},
        {"C:\\img\\disk ", "Windows paths ending in spaces or dots are not supported"},
    };
    for (const auto& c : cases) {
        auto r = validate_windows_path(path_from_utf8(c.path));
        if (!c.message) {
            // The streamed r.error() is evaluated only when the expectation fails, which is also
            // the only time an error exists.
            EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.path;
            EXPECT_EQ(r.error().message(), c.message) << c.path;
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input) << c.path;
        }
    }
}

#if !defined(_WIN32)
// FIFOs and /dev exist on POSIX only.
TEST(OpenRegularInput, AcceptsOnlyPlainFiles) {
    ImageTempDir dir;
    image_write_file(dir / "plain", "abc");
    fs::create_directory(dir / "sub");
    // The target is the same file that is accepted below, so the refusal concerns the link itself.
    fs::create_symlink(dir / "plain", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    auto ok = open_regular_input(dir / "plain");
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(*ok->size(), 3u);

    // nul.txt is not created above, yet it must fail with the name message and not with not_found:
    // the name rules run before the file is looked up.
    const struct {
        fs::path path;
        const char* message;
    } refused[] = {
        {dir / "sub", "input must be an existing regular file, not a link or device"},
        {dir / "link", "input must be an existing regular file, not a link or device"},
        // A pipe or a device would otherwise be read as a plain file (and a disk past its protection policy).
        {dir / "fifo", "input must be an existing regular file, not a link or device"},
        {"/dev/null", "input must be an existing regular file, not a link or device"},
        {dir / "nul.txt", "Windows reserved device names are not supported"},
    };
    for (const auto& c : refused) {
        auto r = open_regular_input(c.path);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().message(), c.message) << c.path;
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    }
    auto missing = open_regular_input(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
}
#endif

TEST(ValidateNewOutputPath, RefusesExistingAndNonFiles) {
    ImageTempDir dir;
    image_write_file(dir / "taken", "x");
    fs::create_directory(dir / "dir");
    // The link's target does not exist, so a check that follows links would call this name free.
    // The name itself is taken and must be refused.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_TRUE(validate_new_output_path(dir / "free.img").has_value());
    for (const auto& p : {dir / "taken", dir / "dir", dir / "dangling"}) {
        auto r = validate_new_output_path(p);
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_EQ(r.error().kind(), ErrorKind::already_exists);
        EXPECT_EQ(r.error().message(), "output already exists; refusing to overwrite: " + p.string());
    }
    // Both separators count on every platform here, so "img\" has no file name even on POSIX.
    for (const char* p : {"/", "C:\\", "img/", "img\\"}) {
        auto r = validate_new_output_path(p);
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_EQ(r.error().message(), "output must name a file") << p;
    }
    auto ads = validate_new_output_path(dir / "x:y");
    ASSERT_FALSE(ads.has_value());
    EXPECT_EQ(ads.error().message(), "Windows alternate data stream paths are not supported");
}

TEST(IncompleteOutput, NameBesideTargetAndExclusive) {
    ImageTempDir dir;
    auto a = create_unique_incomplete_output(dir / "disk.img");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    auto b = create_unique_incomplete_output(dir / "disk.img");
    ASSERT_TRUE(b.has_value());
    // The target is the same for both calls; the counter in the name keeps them apart.
    EXPECT_NE(a->path, b->path);
    EXPECT_EQ(a->path.parent_path(), dir.path());
    const std::string name = a->path.filename().string();
    const std::string prefix = fmt::format(".disk.img.{}.", ::getpid());
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_TRUE(name.ends_with(".incomplete")) << name;
    // 11 is the length of ".incomplete". For ".disk.img.42.7.incomplete" the prefix
    // ".disk.img.42." has 13 characters and the name 25, which leaves 25 - 13 - 11 = 1 character,
    // the counter "7".
    const std::string counter = name.substr(prefix.size(), name.size() - prefix.size() - 11);
    EXPECT_FALSE(counter.empty());
    EXPECT_EQ(counter.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_TRUE(fs::exists(a->path));

    auto rel = incomplete_output_name("disk.img", 7, 3);
    ASSERT_TRUE(rel.has_value());
    EXPECT_EQ(rel->string(), ".disk.img.7.3.incomplete");
}

TEST(IncompleteOutput, GivesUpAfter32Collisions) {
    ImageTempDir dir;
    // Learn the next counter value, then occupy the 32 names that follow it.
    auto probe = create_unique_incomplete_output(dir / "t.img");
    ASSERT_TRUE(probe.has_value());
    const std::string name = probe->path.filename().string();
    const std::string prefix = fmt::format(".t.img.{}.", platform::process_id());
    // stoull stops at the first non-digit, so "5.incomplete" gives 5 and the next call is expected
    // to start at 6.
    const std::uint64_t next = std::stoull(name.substr(prefix.size())) + 1;
    // This fills 33 names, one more than the tries allowed, so even a 33rd try would find its name
    // taken. The operation count below shows that creation stopped at 32.
    for (std::uint64_t i = 0; i < 33; ++i)
        image_write_file(*incomplete_output_name(dir / "t.img", platform::process_id(), next + i), "");
    platform::clear_file_faults();
    // The millionth create is not reached, so nothing fails; the fault is armed just to have
    // creates counted. Arming it after the setup keeps the files written above out of the count.
    platform::set_file_fault({platform::FileOp::create, 1000000, false, 86, Error(ErrorKind::other, "unused")});
    auto r = create_unique_incomplete_output(dir / "t.img");
    const auto creates = platform::file_op_count(platform::FileOp::create);
    platform::clear_file_faults();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::already_exists);
    EXPECT_EQ(r.error().message(), "could not allocate a unique incomplete output");
    EXPECT_EQ(creates, 32u);
}

TEST(IncompleteOutput, OtherCreateErrorsStopAtOnce) {
    ImageTempDir dir;
    // A taken name is worth another try, but a missing parent directory is not: its own not_found
    // must come back instead of the already_exists of an exhausted search.
    auto r = create_unique_incomplete_output(dir / "missing-dir" / "x.img");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::not_found);
    // Appending an empty path leaves a trailing separator and thus an empty filename.
    auto nameless = create_unique_incomplete_output(dir.path() / "");
    ASSERT_FALSE(nameless.has_value());
    EXPECT_EQ(nameless.error().message(), "output must name a file");
}

TEST(FinishHashedOutput, FlushesClosesAndDigests) {
    ImageTempDir dir;
    auto out = create_unique_incomplete_output(dir / "h.img");
    ASSERT_TRUE(out.has_value());
    Sha256 digest;
    const std::string text = "abc";
    ASSERT_TRUE(out->file.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 3)).has_value());
    // The file does not feed the digest; the caller must update it with the same bytes it writes.
    digest.update(text);
    auto hex = finish_hashed_output(out->file, digest);
    ASSERT_TRUE(hex.has_value());
    EXPECT_EQ(*hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(out->file.is_open());

    auto again = create_unique_incomplete_output(dir / "h2.img");
    ASSERT_TRUE(again.has_value());
    // The first flush fails. The caller must get that error instead of a digest, and the file must
    // be closed on this path as well.
    platform::set_file_fault({platform::FileOp::flush, 1, false, 86, Error(ErrorKind::other, "flush broke")});
    Sha256 d2;
    auto failed = finish_hashed_output(again->file, d2);
    platform::clear_file_faults();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "flush broke");
    EXPECT_FALSE(again->file.is_open());
}

TEST(PublishByRename, NeverReplaces) {
    ImageTempDir dir;
    image_write_file(dir / "tmp", "new");
    image_write_file(dir / "final", "old");
    // A plain POSIX rename would silently replace "final". Here both files must keep their
    // contents, so that the temporary can still be published under the free name below.
    auto r = publish_by_rename(dir / "tmp", dir / "final");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::already_exists);
    EXPECT_EQ(image_read_file(dir / "tmp"), korvu::test_support::image_bytes("new"));
    EXPECT_EQ(image_read_file(dir / "final"), korvu::test_support::image_bytes("old"));
    ASSERT_TRUE(publish_by_rename(dir / "tmp", dir / "other").has_value());
    EXPECT_FALSE(fs::exists(dir / "tmp"));
    EXPECT_EQ(image_read_file(dir / "other"), korvu::test_support::image_bytes("new"));
}

}  // namespace
}  // namespace korvu::image
