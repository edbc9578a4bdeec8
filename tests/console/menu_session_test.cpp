/*
 * Runs the whole program on real image files, comparing menu sessions with stored transcripts and
 * the browse-image command with exact text. SetUp builds a partitioned disk file, lets the program
 * itself compress it, and adds folders for the listing and failure cases. All paths are relative
 * and resolve through the working directory given to each run. The tests are skipped where the
 * tools that build the fixture are not installed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/console_fixtures.hpp"
#include "support/console_golden.hpp"
#include "support/console_run.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;
using test_support::run_program;

using test_support::Session;

// Scripted sessions over piped standard input against golden transcripts of standard output and standard
// error. KORVU_UPDATE_GOLDEN=1 rewrites the transcripts (review the diff before committing).
class MenuSessions : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so this check has to
        // come before any fixture work.
        if (!test_support::have_tools({"sfdisk", "mkfs.fat", "mmd", "mcopy", "mkfs.ext4"}))
            GTEST_SKIP() << "sfdisk, dosfstools, mtools and e2fsprogs are needed for the fixture image";
        const fs::path work = dir.path();
        ASSERT_TRUE(test_support::make_gpt_disk_file(work / "disk.raw"));
        fs::create_directories(work / "images");
        auto r = run_program({"create-image", "disk.raw", "images/disk.dd.zst", "--format", "zstd"}, {.cwd = work.string()});
        // A fatal failure here ends SetUp and skips the test body, so no session is compared
        // against a half-built fixture.
        ASSERT_EQ(r.status, 0) << r.err;
        // A raw file without any table: browsable as one raw image without partitions.
        std::ofstream(work / "images" / "blank.img") << std::string(65536, '\0');
        // A folder with names that must and must not be listed.
        fs::create_directories(work / "mixed" / "z.dd");
        for (const char* n : {"x.DD.ZSTD", "y.img", "notes.txt", "b.IMG.GZ", "c.dd.xz"}) std::ofstream(work / "mixed" / n) << "x";
        // A relative link target is resolved from the link's own folder, so this points at
        // mixed/y.img.
        fs::create_symlink("y.img", work / "mixed" / "link.img");
        fs::create_directories(work / "empty");
        // A compressed image without its seek index cannot be browsed.
        fs::create_directories(work / "unbrowsable");
        std::ofstream(work / "unbrowsable" / "legacy.dd.gz") << "\x1f\x8b\x08\x00 not really gzip";
    }
    void run_sessions(const std::vector<Session>& sessions) {
        for (const auto& s : sessions) {
            // An empty argument list starts the menu. The transcripts are checked without a
            // normalizing step, so the output has to be the same on every run.
            auto r = run_program({}, {.input = s.input, .cwd = dir.path().string()});
            test_support::check_session_transcript(s, r);
        }
    }
    test_support::ScratchDir dir;
};

TEST_F(MenuSessions, MainPromptAndLineReader) {
    // Sizes include the line feed. Dropping one space gives 4093 + 2 = 4095 bytes, the full pad
    // 4096, and one more space 4097, which is over the limit. A wrong choice only asks again,
    // while an overlong or badly encoded line ends the program with status 1. C3 opens a two-byte
    // UTF-8 sequence that 28 cannot continue.
    const std::string pad4094(4094, ' ');
    run_sessions({
        {"main_end_of_input", "", 0},
        {"main_choices", "Q\n10\n1a\n\n 0 \n", 0},
        {"main_q", "q\n", 0},
        {"main_last_line_without_line_feed", "7\n0", 0},
        {"main_crlf", "7\r\n0\r\n", 0},
        {"main_line_4095_bytes", pad4094.substr(1) + "0\n", 0},
        {"main_line_4096_bytes", pad4094 + "0\n", 0},
        {"main_line_4097_bytes", pad4094 + " 0\n", 1},
        {"main_invalid_utf8", "\xC3\x28\n0\n", 1},
    });
}

// The answers are menu entry, folder, image, partition and then directory entries, with an empty
// folder answer meaning ./images. There blank.img sorts before disk.dd.zst, so image 1 has no
// partitions and image 2 is the partitioned disk. Missing folders, unbrowsable images and input
// that ends early must all still leave the program with status 0.
TEST_F(MenuSessions, BrowseImage) {
    run_sessions({
        {"browse_walk", "4\n\n2\n1\n1\n1\n1\n0\n0\nq\n2\n2\nq\nq\n0\n", 0},
        {"browse_root_parent_stays", "4\n./images\n2\n2\n0\n0\n1\n\nq\nq\n0\n", 0},
        {"browse_mixed_folder", "4\nmixed\nq\n0\n", 0},
        {"browse_missing_folder", "4\nmissing\n0\n", 0},
        {"browse_empty_folder", "4\nempty\n0\n", 0},
        {"browse_unbrowsable_image", "4\nunbrowsable\n1\n0\n", 0},
        {"browse_no_partitions", "4\n\n1\n0\n", 0},
        {"browse_bad_choice_then_cancel", "4\n\n3\nx\n0\n0\n", 0},
        {"browse_cancel_at_folder", "4\nq\n0\n", 0},
        {"browse_end_of_input_in_directory", "4\n\n2\n1\n", 0},
        {"browse_end_of_input_at_folder", "4\n", 0},
        {"browse_unselectable_partition_entry", "4\n\n2\n2\n9\n+2\n1\nq\nq\n0\n", 0},
    });
}

}  // namespace
}  // namespace korvu::console

namespace korvu::console {
namespace {

TEST_F(MenuSessions, BrowseImageCommand) {
    // Offsets and sizes are the sector figures times 512: 2048 * 512 = 1048576 and 135168 * 512 =
    // 69206016. The second partition starts right behind the first, at 2048 + 135168 = 137216. A
    // change to the fixture's layout has to be repeated here.
    const std::string header =
        "Partition table: Gpt; logical sector: 512 B; decoded image: 125829120 B\n"
        "1) EFI | GPT c12a7328-f81f-11d2-ba4b-00a0c93ec93b | Fat32 | start LBA 2048 | 135168 sectors | offset 1048576 "
        "B | size 69206016 B\n"
        "2) root | GPT 0fc63daf-8483-4772-8e79-3d69d8477de4 | Ext4 | start LBA 137216 | 65536 sectors | offset "
        "70254592 B | size 33554432 B\n";
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    // The cases separate two kinds of failure. Wrong arguments are reported with nothing on
    // standard output. An index beyond the table can be judged only once the table is read, so
    // partition 3 prints the header first and the error after it. An image without a table is no
    // failure and ends with status 0.
    const Case cases[] = {
        {{"browse-image", "images/disk.dd.zst"}, header, "", 0},
        {{"browse-image", "images/disk.dd.zst", "--path", "/EFI/BOOT", "--partition", "1"},
         header + "Directory: /EFI/BOOT\n1) \"hello.txt\" | file | 5 B\n", "", 0},
        {{"browse-image", "images/disk.dd.zst", "--partition", "+2"},
         header + "Directory: /\n1) \"lost+found\" | directory | \n2) \"etc\" | directory | \n", "", 0},
        {{"browse-image", "images/disk.dd.zst", "--partition", "3"}, header, "Error: partition index is out of range\n", 1},
        {{"browse-image", "images/blank.img"},
         "Partition table: Raw; logical sector: 512 B; decoded image: 65536 B\nNo recognized partitions are present.\n", "",
         0},
        {{"browse-image", "images/disk.dd.zst", "--partition", "0"}, "",
         "Error: --partition requires a positive partition number\n", 1},
        {{"browse-image", "images/disk.dd.zst", "--path", "/"}, "", "Error: --path requires --partition\n", 1},
        {{"browse-image", "images/disk.dd.zst", "--files"}, "",
         "Error: browse-image accepts --partition N and --path / once each\n", 1},
    };
    for (const auto& c : cases) {
        // The command sees the same relative paths as the menu sessions. Output and errors are
        // compared separately, so text sent to the wrong stream fails.
        auto r = run_program(c.args, {.cwd = dir.path().string()});
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace korvu::console
