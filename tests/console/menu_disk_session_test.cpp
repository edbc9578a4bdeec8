/*
 * Plays scripted answers into the interactive menu on a simulated machine and compares what it
 * prints with stored transcripts. Each session runs in a child process, because it changes the
 * working directory and installs a program-wide host. SetUp prepares disks and an image folder per
 * test, and the sessions of one test share that directory, so a file written by one is visible to
 * the next. The inputs are positional: one extra or missing line shifts each later answer to a
 * different prompt.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "console/app.hpp"
#include "console/host.hpp"
#include "console/streams.hpp"
#include "support/console_child.hpp"
#include "support/console_golden.hpp"
#include "support/console_run.hpp"
#include "support/console_hosts.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;

// Progress lines carry times and rates; the transcripts keep their shape only.
std::string normalize(const std::string& text) {
    // Each [^;]* stops at the next semicolon, and the last one also at a line end so that it
    // cannot swallow the following line. "elapsed 1m 5s; 0.0 MiB/s; ETA 0s; finalizing" becomes
    // "elapsed *; * MiB/s; ETA *; finalizing". Percentages and byte counts are still compared.
    static const std::regex timing("elapsed [^;]*; [^;]* MiB/s; ETA [^;\n]*");
    return std::regex_replace(text, timing, "elapsed *; * MiB/s; ETA *");
}

using test_support::Session;

// Menu sessions against the simulated machine, golden transcripts as for the file-only sessions
// (KORVU_UPDATE_GOLDEN=1 rewrites them).
class MenuDiskSessions : public ::testing::Test {
protected:
    void SetUp() override {
        description = test_support::console_host(dir);
        description.disks[1].offline = true;  // destinations must be offline to be written
        description.disks[2].offline = true;
        // Disk 1 holds data to copy; ./images holds one verified image and one without metadata.
        {
            // Opening for both input and output neither creates nor truncates the file, so
            // console_host must have made it first, and any bytes past the 3 MiB written here stay
            // as they were.
            std::ofstream f(dir.path() / "fast.img", std::ios::binary | std::ios::in | std::ios::out);
            std::string bytes(3 << 20, '\0');
            // The values start 7, 38, 69 and, as 31 is odd, run through all 256 byte values before
            // repeating.
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
            f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        fs::create_directories(dir.path() / "images");
        // Has to follow the block above, since the image is taken from the bytes just written.
        auto r = test_support::run_program({"create-image", (dir.path() / "fast.img").string(),
                                       (dir.path() / "images" / "src.img").string(), "--format", "raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Sorts before src.img, so in the restore sessions image 1 is this one without a digest
        // and image 2 is the verified one.
        std::ofstream(dir.path() / "images" / "bare.dd") << std::string(65536, '\0');
        // Only the digest file exists, not the image. Choosing the name "taken" with the default
        // format must still collide with it.
        std::ofstream(dir.path() / "images" / "taken.dd.zstd.sha256") << "x";
    }
    void run_sessions(const std::vector<Session>& sessions) {
        for (const auto& s : sessions) {
            auto r = test_support::run_in_child(
                [&] {
                    // The menu's default folder ./images is relative, so the directory has to
                    // change before run_main. The value 126 keeps a failure here distinct from the
                    // status 0 the sessions expect.
                    if (::chdir(dir.path().c_str()) != 0) return 126;
                    // The program keeps a pointer to this local host, which must therefore outlive
                    // run_main.
                    sim::SimHost host(description);
                    set_program_host(&host);
                    return run_main({});
                },
                s.input);
            test_support::check_session_transcript(s, r, normalize);
        }
    }
    test_support::TempDir dir;
    sim::HostDescription description;
};

// In the cancel session the first 0 leaves the disk prompt and the second leaves the main menu.
// Input that simply ends also counts as a normal exit with status 0.
TEST_F(MenuDiskSessions, InspectDisks) {
    run_sessions({
        {"disk_inspect_choose_eligible", "5\n2\n0\n", 0},
        {"disk_inspect_protected_refused", "5\n1\n4\n00\n5\n+\nx\n\na\nq\n0\n", 0},
        {"disk_inspect_cancel_zero", "5\n0\n0\n", 0},
        {"disk_inspect_end_of_input", "5\n", 0},
    });
}

// The answers run in this order: menu entry, source, destination, block size, repair, a slow-USB
// question where it applies, then Proceed. Empty lines take the defaults. A number refers to the
// list shown at that prompt, so 2 as source and 1 as destination can mean the same disk. A refused
// block size such as 32 leads back to the main menu rather than to a second try.
TEST_F(MenuDiskSessions, CloneDisks) {
    run_sessions({
        {"disk_clone_complete", " 1 \n3\n1\n\n\ny\ny\n0\n", 0},
        {"disk_clone_same_disk", "1\n2\n1\n0\n", 0},
        {"disk_clone_protected_destination", "1\n2\n3\nq\n0\n", 0},
        {"disk_clone_destination_show_all", "1\n2\na\n1\nq\n0\n", 0},
        {"disk_clone_repair_asks_again", "1\n3\n1\n\nmaybe\nn\ny\nn\n0\n", 0},
        {"disk_clone_block_size_refused", "1\n3\n1\n32\n0\n", 0},
        {"disk_clone_slow_usb_declined", "1\n3\n1\n\n\nq\n0\n", 0},
        {"disk_clone_cancel_at_source", "1\nq\n0\n", 0},
        {"disk_clone_end_of_input_at_destination", "1\n3\n", 0},
        {"disk_clone_engine_failure", "1\n1\n1\n\nn\ny\n0\n", 0},
        {"disk_clone_cancel_at_block_size", "1\n3\n1\nq\n0\n", 0},
        {"disk_clone_cancel_at_repair", "1\n3\n1\n\nQ\n0\n", 0},
        {"disk_clone_zero_at_destination", "1\n3\n0\n0\n", 0},
        {"disk_clone_end_of_input_at_proceed", "1\n2\n2\n\n\ny\n", 0},
    });
}

// The answers are menu entry, source, folder, name, format, block size and Proceed. An empty
// answer to Proceed declines, as in the session that picks lz4 and 8.
TEST_F(MenuDiskSessions, CreateDiskImage) {
    run_sessions({
        {"disk_image_complete", "2\n2\n\ndisk\n\n\ny\n0\n", 0},
        {"disk_image_name_with_separator", "2\n2\n\na/b\n0\n", 0},
        {"disk_image_name_q", "2\n2\n\nq\n0\n", 0},
        {"disk_image_name_dotdot", "2\n2\n\n..\n0\n", 0},
        {"disk_image_bad_format", "2\n2\n\nx\nxz\n0\n", 0},
        {"disk_image_sidecar_exists", "2\n2\n\ntaken\n\n0\n", 0},
        {"disk_image_declined", "2\n2\n./images\nother\nlz4\n8\n\n0\n", 0},
        {"disk_image_cancel_at_folder", "2\n2\nq\n0\n", 0},
        {"disk_image_cancel_at_format", "2\n2\n\nname\nq\n0\n", 0},
        {"disk_image_cancel_at_block_size", "2\n2\n\nname\n\nq\n0\n", 0},
        {"disk_image_end_of_input_at_name", "2\n2\n\n", 0},
    });
    // The file name is built from the typed name, ".dd." and the format, zstd by default. These
    // checks run after all sessions and also prove that the declined one left no image behind.
    EXPECT_TRUE(fs::exists(dir.path() / "images" / "disk.dd.zstd"));
    EXPECT_TRUE(fs::exists(dir.path() / "images" / "disk.dd.zstd.meta.ini"));
    EXPECT_FALSE(fs::exists(dir.path() / "images" / "other.dd.lz4"));
}

// The answers are menu entry, folder, image, destination, block size, repair and Proceed. Image 1
// adds a question about the missing digest right after it is chosen, which is why its sessions
// carry one more answer.
TEST_F(MenuDiskSessions, RestoreImageToDisk) {
    run_sessions({
        {"disk_restore_complete", "3\n\n2\n1\n\n\ny\n0\n", 0},
        {"disk_restore_missing_digest_declined", "3\n\n1\nn\n0\n", 0},
        {"disk_restore_missing_digest_accepted", "3\n\n1\ny\n1\n\n\nn\n0\n", 0},
        {"disk_restore_missing_folder", "3\nnowhere\n0\n", 0},
        {"disk_restore_bad_choice", "3\n\n9\nq\n0\n", 0},
        {"disk_restore_cancel_at_destination", "3\n\n2\nq\n0\n", 0},
        {"disk_restore_cancel_at_repair", "3\n\n2\n1\n\nq\n0\n", 0},
        {"disk_restore_zero_at_image", "3\n\n0\n0\n", 0},
    });
}

}  // namespace
}  // namespace korvu::console
