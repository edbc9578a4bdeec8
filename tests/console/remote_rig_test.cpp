#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "console/app.hpp"
#include "console/host.hpp"
#include "console/remote_prompts.hpp"
#include "support/console_child.hpp"
#include "support/console_fixtures.hpp"
#include "support/console_golden.hpp"
#include "support/sim_fixtures.hpp"
#include "support/sshd_rig.hpp"
#include "support/usb_namespace.hpp"
#include "transfer/job_store.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;
using test_support::SshdOptions;
using test_support::SshdRig;
using test_support::SshTestUser;
using test_support::SudoRule;
using test_support::UsbDiskOptions;
using test_support::UsbNamespace;
using test_support::Session;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Progress lines come as often as time allows: each becomes a marker, and a run of them one marker.
std::string collapse_progress(std::string text) {
    static const std::regex line(
        "(Connecting|Copying|Finalizing|Publishing|Finalize partitions|Flush partition changes|Verify image file "
        "hash|Verify decoded image contents|Write image metadata and index) \\[[#-]{16}\\]: [^\n]*");
    text = std::regex_replace(text, line, "<progress>");
    for (std::size_t at; (at = text.find("<progress>\n<progress>\n")) != std::string::npos;)
        text.erase(at, 11);
    return text;
}

// Remote transfers end to end: a private sshd inside a mount namespace where a loop device looks like a
// USB disk, the carried helper, the program's own entry run in a child against the simulated machine (its
// USB disk is the local destination), golden transcripts of the whole dialogue.
class RemoteRigSessions : public ::testing::Test {
protected:
    static constexpr std::uint64_t kRemoteSize = 64ull << 20;

    static void SetUpTestSuite() {
        if (auto why = SshdRig::unavailable_reason(); !why.empty()) skip_ = why;
        else if (auto why_ns = UsbNamespace::unavailable_reason(); !why_ns.empty()) skip_ = why_ns;
        if (!skip_.empty()) return;
        ns_ = new UsbNamespace(
            UsbDiskOptions{.size_bytes = kRemoteSize, .serial = "KVREMOTE01", .rebind_responder = true});
        SshdOptions o;
        o.mount_namespace_of = ns_->holder_pid();
        rig_ = new SshdRig(o);
        user_ = new SshTestUser(rig_->add_user());
        rig_->allow_sudo(*user_, SudoRule::nopasswd);
        sudo_user_ = new SshTestUser(rig_->add_user());
        rig_->allow_sudo(*sudo_user_, SudoRule::password);
    }
    static void TearDownTestSuite() {
        delete sudo_user_;
        delete user_;
        delete rig_;
        delete ns_;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        description.event_scope = dir.path().string();
        description.disks.push_back(test_support::nvme_system_disk(description, dir, 0));
        description.disks.push_back(test_support::usb_data_disk(description, dir, "fast", 1, 96ull << 20, "E"));
        description.disks[1].offline = true;
        fs::create_directories(dir.path() / "images");
    }

    // The answers up to the helper path: host, port, user, password authentication, no bypass, the
    // automatic cipher, the password and the carried helper.
    std::string login(const SshTestUser& user, const std::string& password) const {
        return fmt::format("127.0.0.1\n{}\n{}\n\n\n\n{}\n\n", rig_->port(), user.name, password);
    }
    std::string login(const SshTestUser& user) const { return login(user, user.password); }

    test_support::RunResult run(const Args& args, const std::string& input,
                           const std::function<void()>& meanwhile = nullptr) {
        auto r = test_support::run_in_child(
            [&] {
                if (::chdir(dir.path().c_str()) != 0) return 126;
                set_program_executable_for_tests(dir.path() / "korvu-clone");
                sim::SimHost host(description);
                set_program_host(&host);
                std::jthread side;
                if (meanwhile) side = std::jthread(meanwhile);
                return run_main(args);
            },
            input);
        for (std::string* text : {&r.out, &r.err}) {
            *text = collapse_progress(*text);
            *text = replace_all(*text, dir.path().string(), "<dir>");
            *text = replace_all(*text, rig_->host_key_fingerprint(), "<fingerprint>");
            *text = replace_all(*text, "127.0.0.1:" + std::to_string(rig_->port()), "127.0.0.1:<port>");
            *text = replace_all(*text, ns_->loop_device(), "<loop>");
            for (const auto* u : {user_, sudo_user_}) *text = replace_all(*text, u->name, "<user>");
            static const std::regex id("[0-9a-f]{32}");
            *text = std::regex_replace(*text, id, "<id>");
            static const std::regex ago("last activity [0-9:]+ ago");
            *text = std::regex_replace(*text, ago, "last activity <t> ago");
            static const std::regex active("active [0-9:]{8}");
            *text = std::regex_replace(*text, active, "active <t>");
            // How far a stopped copy came depends on when the stop arrived.
            static const std::regex progress("Progress: [0-9]+ / ([0-9]+) B \\([0-9.]+%\\)");
            *text = std::regex_replace(*text, progress, "Progress: <n> / $1 B (<p>%)");
        }
        return r;
    }

    std::string image_sha256(const fs::path& file) const {
        std::string out;
        test_support::run_shell("sha256sum '" + file.string() + "' | cut -c1-64", &out);
        return out.substr(0, 64);
    }
    std::string disk_prefix_sha256(std::uint64_t length) const {
        std::string out;
        test_support::run_shell(fmt::format("head -c {} '{}' | sha256sum | cut -c1-64", length,
                                            (dir.path() / description.disks[1].backing).string()),
                                &out);
        return out.substr(0, 64);
    }
    std::vector<transfer::PendingSshJob> pending() const {
        auto store = transfer::SshJobStore::open(dir.path());
        if (!store) return {};
        return transfer::scan_pending_ssh_jobs(*store).value_or(std::vector<transfer::PendingSshJob>{});
    }

    static inline std::string skip_;
    static inline UsbNamespace* ns_ = nullptr;
    static inline SshdRig* rig_ = nullptr;
    static inline SshTestUser* user_ = nullptr;
    static inline SshTestUser* sudo_user_ = nullptr;
    test_support::TempDir dir;
    sim::HostDescription description;
};

TEST_F(RemoteRigSessions, ListRemoteHostKeyAndPasswords) {
    // Trusting once asks again next time; a declined key and a wrong password each end the command.
    const Session sessions[] = {
        {"remote_rig_list_trust_once", login(*user_) + "t\n", 0},
        {"remote_rig_list_declined_key", login(*user_) + "c\n", 1},
        {"remote_rig_list_wrong_password", login(*user_, "not-the-password") + "t\n", 1},
        {"remote_rig_list_remember", login(*user_) + "r\n", 0},
        {"remote_rig_list_known_key", login(*user_), 0},
    };
    for (const auto& s : sessions) test_support::check_session_transcript(s, run({"list-remote"}, s.input));
}

TEST_F(RemoteRigSessions, RemoteToImage) {
    const fs::path image = dir.path() / "images" / "remote.dd";
    // Remote disk, folder, name, raw format, block size, no advanced compression, batch checksums, image
    // hashes, proceed, the typed path and the offline question.
    const std::string input = login(*user_) + "r\n1\n\nremote\nraw\n\n\n\n\ny\n" + image.string() + "\ny\n";
    Session s{"remote_rig_to_image", input, 0};
    test_support::check_session_transcript(s, run({"remote-to-image"}, s.input));
    EXPECT_EQ(image_sha256(image), ns_->device_sha256());
    EXPECT_TRUE(pending().empty());
    // The command that asks for the kind of destination first; the key is known by now.
    const fs::path chosen = dir.path() / "images" / "chosen.dd";
    const std::string ask = "2\n" + login(*user_) + "1\n\nchosen\nraw\n\n\n\n\ny\n" + chosen.string() + "\ny\n";
    Session via{"remote_rig_ssh_transfer_to_image", ask, 0};
    test_support::check_session_transcript(via, run({"ssh-transfer"}, via.input));
    EXPECT_EQ(image_sha256(chosen), ns_->device_sha256());
}

TEST_F(RemoteRigSessions, RemoteToDiskStoppedResumedAndDiscarded) {
    // Block size 1 MiB: one checkpoint per flushed batch, so a Ctrl+C during the copy leaves a resumable
    // transfer behind.
    const std::string to_disk = login(*user_) + "r\n1\n2\n1\n\n\n\ny\n\\\\.\\PhysicalDrive1\ny\n";
    const auto interrupt_after_first_checkpoint = [this] {
        for (int i = 0; i < 60000; ++i) {
            for (const auto& job : pending())
                if (job.journal && job.journal->committed_source_bytes > 0) {
                    ::kill(::getpid(), SIGINT);
                    return;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    Session stopped{"remote_rig_to_disk_ctrl_c", to_disk, 1};
    test_support::check_session_transcript(stopped, run({"remote-to-disk"}, to_disk, interrupt_after_first_checkpoint));
    auto saved = pending();
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_TRUE(saved[0].journal);
    EXPECT_LT(saved[0].journal->committed_source_bytes, kRemoteSize);
    const std::string id = saved[0].id;

    test_support::check_session_transcript({"remote_rig_pending_after_ctrl_c", "", 0}, run({"pending-transfers"}, ""));
    // Resume: both questions, the typed destination and the password.
    const std::string resume = "y\ny\n\\\\.\\PhysicalDrive1\n" + user_->password + "\n";
    test_support::check_session_transcript({"remote_rig_resume", resume, 0}, run({"resume-transfer", id}, resume));
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(disk_prefix_sha256(kRemoteSize), ns_->device_sha256());

    // A second stopped transfer is discarded; the destination keeps what was written.
    // The key is known by now: no question.
    const std::string again = login(*user_) + "1\n2\n1\n\n\n\ny\n\\\\.\\PhysicalDrive1\ny\n";
    test_support::check_session_transcript({"remote_rig_to_disk_ctrl_c_again", again, 1},
                                      run({"remote-to-disk"}, again, interrupt_after_first_checkpoint));
    saved = pending();
    ASSERT_EQ(saved.size(), 1u);
    test_support::check_session_transcript({"remote_rig_discard", saved[0].id + "\n", 0},
                                      run({"discard-transfer", saved[0].id}, saved[0].id + "\n"));
    EXPECT_TRUE(pending().empty());
}

TEST_F(RemoteRigSessions, MenuItemSix) {
    // Item 6, then the image transfer of the submenu, then the pending list and back.
    const fs::path image = dir.path() / "images" / "menu.dd.lz4";
    const std::string input =
        "6\n2\n" + login(*user_) + "r\n1\n\nmenu\n\n\n\n\n\ny\n" + image.string() + "\ny\n3\n0\n0\n";
    Session s{"remote_rig_menu_to_image", input, 0};
    test_support::check_session_transcript(s, run({}, s.input));
    std::string decoded;
    test_support::run_shell("lz4 -dc '" + image.string() + "' | sha256sum | cut -c1-64", &decoded);
    EXPECT_EQ(decoded.substr(0, 64), ns_->device_sha256());
}

// Last in the suite: the rebind leaves the remote disk on Bulk-Only. A wrong sudo password of the USB
// preparation is asked for once more: two wrong ones stop the job with the transport's refusal, a wrong one
// and then the right one let the preparation and the copy go on.
TEST_F(RemoteRigSessions, ForcedBulkAsksTheSudoPasswordAgainAfterAWrongOne) {
    const auto input = [&](const std::string& name, bool ask_key, const std::string& sudo) {
        return login(*sudo_user_) + (ask_key ? "r\n" : "") + "1\n\n" + name + "\nraw\n\n\n\n\ny\n" +
               (dir.path() / "images" / (name + ".dd")).string() + "\ny\n" + sudo;
    };
    const Args bulk = {"remote-to-image", "--source-usb-transport", "bulk"};
    const Session wrong{"remote_rig_bulk_wrong_sudo", input("wrong", true, "wrong-sudo\nwrong-again\n"), 1};
    test_support::check_session_transcript(wrong, run(bulk, wrong.input));
    const Session right{"remote_rig_bulk_sudo", input("right", false, "wrong-sudo\n" + sudo_user_->password + "\n"), 0};
    test_support::check_session_transcript(right, run(bulk, right.input));
    EXPECT_EQ(image_sha256(dir.path() / "images" / "right.dd"), ns_->device_sha256());
}

}  // namespace
}  // namespace korvu::console
