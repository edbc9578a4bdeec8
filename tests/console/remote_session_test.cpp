/*
 * Drives the commands and the submenu for saved remote transfers with scripted answers and
 * compares each run with a stored transcript. Before each test the fixture writes transfer records
 * to a temporary directory; each run then starts the program's entry in a child that finds them
 * there. The output has its varying parts replaced before it is compared. Files in that directory
 * are what one session hands to the next, so the sessions within a test depend on their order.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "console/app.hpp"
#include "console/host.hpp"
#include "console/remote_prompts.hpp"
#include "support/console_child.hpp"
#include "support/console_golden.hpp"
#include "support/console_hosts.hpp"
#include "transfer/job_rules.hpp"
#include "transfer/job_store.hpp"
#include "transfer/job_test_support.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;
using test_support::Session;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search goes on after the inserted text, so a replacement that itself contains the
    // searched text is not replaced again.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Remote-transfer sessions over piped standard input, the program's own entry run in a child against the
// simulated machine, with the program's state directory in the test's own directory. Golden transcripts as
// for the local menu (KORVU_UPDATE_GOLDEN=1 rewrites them).
class RemoteSavedTransferSessions : public ::testing::Test {
protected:
    // The identifier needs letters as well as digits: the Discard test types it in upper case,
    // which would make no difference to an all-digit one.
    static constexpr std::string_view kDisk = "0123456789abcdef0123456789abcdef";
    static constexpr std::string_view kImage = "fedcba9876543210fedcba9876543210";
    static constexpr std::string_view kIncomplete = "00000000000000000000000000000001";

    void SetUp() override {
        description = test_support::console_host(dir);
        auto store = transfer::SshJobStore::open(dir.path());
        ASSERT_TRUE(store) << store.error().message();
        save(*store, test_support::disk_job(kDisk), 1500);
        save(*store, test_support::image_job(kImage), 90000);
        // A transfer whose journal was never written, and entries that are no transfers at all.
        fs::create_directories(store->state_root / std::string(kIncomplete));
        fs::create_directories(store->state_root / "stray");
        std::ofstream(store->state_root / "notes.txt") << "x";
    }
    // Writes the journal and the configuration of one transfer. A failed ASSERT here leaves only
    // this helper: the rest of SetUp still runs, and gtest then skips the test body.
    void save(const transfer::SshJobStore& store, const transfer::SshJobConfig& job, std::uint64_t active_ms) {
        auto journal = test_support::disk_journal(job.id);
        // A disk job keeps the journal made above. An image job gets one with all its source bytes
        // committed and the phase at publishing, so the two saved transfers stand at different
        // stages.
        if (transfer::image_destination(job.destination)) {
            journal = test_support::fresh_image_journal(job.id);
            journal.phase = transfer::TransferPhase::publishing;
            journal.committed_source_bytes = journal.total_source_bytes;
        }
        // Set after the branch because the image case replaces the whole journal. The fixed
        // values, 1500 ms and 90000 ms, keep the active time the same in every run.
        journal.active_elapsed_millis = active_ms;
        // The fingerprint is computed from the very configuration saved below, so journal and
        // configuration agree. Changing the job between the two steps would break that match.
        journal.settings_fingerprint = transfer::ssh_job_config_digest(job).value();
        // The image writer's partial index lets a first image journal into an existing directory.
        ASSERT_TRUE(transfer::write_transfer_journal(store.state_root, journal));
        ASSERT_TRUE(transfer::save_ssh_job_config(store, job));
    }
    test_support::RunResult run(const Args& args, const std::string& input) {
        auto r = test_support::run_in_child(
            [&] {
                // The directory change happens in the child and leaves the test process where it
                // was. The 126 differs from the 0 and 1 that the sessions expect.
                if (::chdir(dir.path().c_str()) != 0) return 126;
                // Same directory as the store opened in SetUp, which is how the child comes to see
                // the saved transfers.
                set_program_executable_for_tests(dir.path() / "korvu-clone");
                sim::SimHost host(description);
                // The program gets a pointer to a local object, so the host has to be set before
                // run_main and live until it returns.
                set_program_host(&host);
                return run_main(args);
            },
            input);
        // Temporary names and the time since the last checkpoint vary from run to run.
        for (std::string* text : {&r.out, &r.err}) {
            *text = replace_all(*text, dir.path().string(), "<dir>");
            static const std::regex ago("last activity [0-9:]+ ago");
            *text = std::regex_replace(*text, ago, "last activity <t> ago");
        }
        return r;
    }
    // Sessions run one after another on the same directory, so a discard in one is visible to the
    // next.
    void run_sessions(const std::vector<std::pair<Args, Session>>& sessions) {
        for (const auto& [args, s] : sessions) test_support::check_session_transcript(s, run(args, s.input));
    }
    // gtest builds a new fixture for each test, so every test starts with its own directory and
    // freshly saved transfers.
    test_support::TempDir dir;
    sim::HostDescription description;
};

TEST_F(RemoteSavedTransferSessions, PendingListAndBadArguments) {
    run_sessions({
        {{"pending-transfers"}, {"remote_pending_list", "", 0}},
        {{"pending-transfers", "--all"}, {"remote_bad_pending_argument", "", 1}},
        {{"list-remote", "host"}, {"remote_bad_list_argument", "", 1}},
        {{"resume-transfer", "0123"}, {"remote_bad_resume_id", "", 1}},
        {{"discard-transfer", std::string(kDisk), std::string(kDisk)}, {"remote_bad_discard_two_ids", "", 1}},
        {{"remote-to-disk", "--source-usb-transport"}, {"remote_bad_usb_value", "", 1}},
        {{"remote-to-disk", "--fast"}, {"remote_bad_transfer_option", "", 1}},
        {{"remote-to-image", "--dest-usb-transport", "bulk", "--destination-usb-transport", "auto"},
         {"remote_bad_second_option", "", 1}},
    });
}

TEST_F(RemoteSavedTransferSessions, Discard) {
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    run_sessions({
        // Another letter case is not the identifier: nothing is removed.
        {{"discard-transfer", std::string(kDisk)}, {"remote_discard_other_case", upper + "\n", 0}},
        {{"discard-transfer", std::string(kDisk)}, {"remote_discard_end_of_input", "", 0}},
        {{"discard-transfer", "ffffffffffffffffffffffffffffffff"}, {"remote_discard_unknown", "", 0}},
        {{"discard-transfer", std::string(kIncomplete)},
         {"remote_discard_incomplete", std::string(kIncomplete) + "\n", 0}},
    });
    // Finding job.json here also shows that the path is the right one; without that, the checks
    // for absent directories would pass on a mistyped path.
    EXPECT_TRUE(fs::exists(dir.path() / "work/transfers" / std::string(kDisk) / "job.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "work/transfers" / std::string(kIncomplete)));
    run_sessions({{{"discard-transfer", std::string(kDisk)}, {"remote_discard_pending", std::string(kDisk) + "\n", 0}}});
    EXPECT_FALSE(fs::exists(dir.path() / "work/transfers" / std::string(kDisk)));
    // The image transfer was never discarded, so it is still saved when this last listing is
    // taken.
    run_sessions({{{"pending-transfers"}, {"remote_pending_after_discard", "", 0}}});
}

// The image transfer is resumed four times, each time with answers that get further: n, then y and
// Yes, then a wrong path, then another path with the input ending after it. Each refusal has to
// leave the transfer saved, or the next session would not reach its question.
TEST_F(RemoteSavedTransferSessions, ResumeRefusals) {
    run_sessions({
        {{"resume-transfer", std::string(kIncomplete)}, {"remote_resume_incomplete", "", 0}},
        {{"resume-transfer", "ffffffffffffffffffffffffffffffff"}, {"remote_resume_unknown", "", 0}},
        {{"resume-transfer", std::string(kImage)}, {"remote_resume_declined", "n\n", 0}},
        {{"resume-transfer", std::string(kImage)}, {"remote_resume_not_stable", "y\nYes\n", 0}},
        // The saved disk destination is not among the simulated machine's disks.
        {{"resume-transfer", std::string(kDisk)}, {"remote_resume_disk_missing", "y\ny\n", 0}},
        {{"resume-transfer", std::string(kImage)}, {"remote_resume_wrong_path", "y\ny\nD:\\images\\other\n", 0}},
        {{"resume-transfer", std::string(kImage)}, {"remote_resume_end_at_passphrase", "y\ny\nD:\\images\\nas.img.zst\n", 0}},
    });
}

// With no arguments the program opens its menu, and 6 enters the submenu. In the second session 7
// is tried, q with spaces around it goes back, 6 enters again, Q goes back and 0 leaves. The
// discard session gives the identifier twice, first to choose the transfer and then to confirm.
TEST_F(RemoteSavedTransferSessions, Submenu) {
    run_sessions({
        {{}, {"remote_menu_pending", "6\n3\n0\n0\n", 0}},
        {{}, {"remote_menu_choices", "6\n7\n q \n6\nQ\n0\n", 0}},
        {{}, {"remote_menu_end_of_input", "6\n", 0}},
        {{}, {"remote_menu_resume_back", "6\n4\nq\n5\n Q \n0\n0\n", 0}},
        {{}, {"remote_menu_discard", "6\n5\nfedcba9876543210fedcba9876543210\nfedcba9876543210fedcba9876543210\n0\n0\n", 0}},
        {{}, {"remote_menu_bad_id", "6\n4\nnot-an-id\n0\n0\n", 0}},
    });
}

}  // namespace
}  // namespace korvu::console
