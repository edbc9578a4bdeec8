// Sudo passwords for the real helper behind the private sshd, run by the rig's account whose sudo wants a
// password: where a password comes from (remembered, supplied by the job, typed at the question), what a
// wrong one leads to, for the helper's launch and for the USB transport preparation.

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "ssh/remote_source.hpp"
#include "support/sshd_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/usb_namespace.hpp"

namespace korvu::ssh {
namespace {
namespace fs = std::filesystem;
using protocol::UsbTransportMode;
using test_support::SshdOptions;
using test_support::SshdRig;
using test_support::SshTestUser;
using test_support::SudoRule;
using test_support::TempDir;
using test_support::UsbDiskOptions;
using test_support::UsbNamespace;
using EventKind = SshSessionEvent::Kind;

// The tables cannot spell out the account's real password, which is known only once the rig has
// added the user. They write "right" for it, and SudoSession puts the real one in its place.
constexpr const char* kWrong = "not-the-sudo-password";

// One way a password can reach sudo, and what the user answers when asked.
struct SudoCase {
    const char* name;
    std::optional<std::string> remembered;  // kWrong or "right"
    std::optional<std::string> supplied;
    // False leaves the request without a callback, so nobody can be asked. That differs from an
    // answer of nullopt, where the question is put and counted but the user gives nothing.
    bool question = true;
    // Used up in order, one per question. A case may list more answers than it should need, so
    // that an unwanted second question would succeed and be noticed.
    std::vector<std::optional<std::string>> answers;  // "right" stands for the account's password
    std::optional<std::pair<ErrorKind, std::string>> failure;
    std::size_t asks = 0;
    bool authentication_failed_posted = false;
};

// The account, its sessions' questions and notices.
struct SudoSession {
    // The callbacks hold `this` and a reference to `user`, so both must outlive the connection
    // made from this request. The answers are copied into the lambda.
    SudoSession(const SshdRig& rig, const SshTestUser& user, const SudoCase& c, const fs::path& dir) {
        req.host = "127.0.0.1";
        req.port = rig.port();
        req.username = user.name;
        req.known_hosts_path = (dir / "known_hosts.json").string();
        req.auth = PasswordSecret{SecretText(user.password)};
        req.ignore_host_key_verification = true;
        if (c.question) {
            req.sudo_password_question = std::make_shared<SudoPasswordQuestion>(
                [this, &user, answers = c.answers](const std::string& host, const std::string& name) -> std::optional<SecretText> {
                    EXPECT_EQ(host, "127.0.0.1");
                    EXPECT_EQ(name, user.name);
                    std::lock_guard lock(mutex);
                    // Counted before the answer is looked up, so a question beyond the end of the
                    // list gets no password but still raises `asks`, which expect_outcome
                    // compares.
                    const std::size_t at = asks++;
                    if (at >= answers.size() || !answers[at]) return std::nullopt;
                    return SecretText(*answers[at] == "right" ? user.password : *answers[at]);
                });
        }
        status = std::make_shared<std::function<void(const SshSessionEvent&)>>([this](const SshSessionEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e.kind);
        });
    }

    // Connects and keeps only the session (its first helper, not under sudo, is stopped).
    Result<SessionHandle> connect(const SshTestUser& user, const SudoCase& c) {
        OpenTransportArgs args;
        args.request = &req;
        args.helper_path = KORVU_REAL_HELPER;
        args.status = status;
        auto t = TRY(negotiate_cipher_and_start(args));
        inventory = t.inventory;
        t.abort_device_stream();
        SessionHandle s = t.session;
        const auto password = [&](const std::string& p) { return SecretText(p == "right" ? user.password : p); };
        // Set after the first helper, which needs no sudo, has been stopped, so these passwords
        // are still untried when the caller starts the step under test.
        if (c.remembered) s->remember_sudo_password(password(*c.remembered));
        if (c.supplied) s->supply_sudo_password(password(*c.supplied));
        // The returned handle keeps the session usable after `t` is destroyed at the end of this
        // function.
        return s;
    }

    std::size_t asked() {
        std::lock_guard lock(mutex);
        return asks;
    }
    bool posted(EventKind kind) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), kind) != events.end();
    }

    SshConnectRequest req;
    StatusChannel status;
    std::mutex mutex;
    std::size_t asks = 0;
    std::vector<EventKind> events;
    std::vector<protocol::RemoteDisk> inventory;
};

// Effective user ids of the processes that run the helper at `path`.
std::vector<std::string> helper_euids(const std::string& path) {
    std::vector<std::string> out;
    // Processes can vanish during the walk. With an error code the iterator reports a failure here
    // and ends the loop instead of throwing.
    std::error_code walk;
    for (fs::directory_iterator it("/proc", walk), end; !walk && it != end; it.increment(walk)) {
        const std::string cmdline = test_support::read_proc_file(it->path() / "cmdline");
        // The arguments in cmdline are separated by NUL bytes, so this compares the program name
        // alone. A sudo process that merely has the helper's path among its arguments is not
        // counted.
        if (cmdline.substr(0, cmdline.find('\0')) != path) continue;
        std::istringstream status(test_support::read_proc_file(it->path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) != 0) continue;
            // The fields after "Uid:" are the real, effective, saved and filesystem ids. From
            // "Uid: 1000 0 0 0" the loop keeps the second, "0".
            std::istringstream fields(line.substr(4));
            std::string real, effective;
            fields >> real >> effective;
            out.push_back(effective);
        }
    }
    return out;
}

// Returns void because the ASSERT macros need it. A fatal failure leaves this function alone, and
// the caller's loop goes on with its next statement, so the messages carry the case name.
void expect_outcome(const SudoCase& c, const Result<void>& r, SudoSession& session, const SessionHandle& s) {
    if (c.failure) {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.failure->first) << c.name;
        EXPECT_EQ(r.error().message(), c.failure->second) << c.name;
        EXPECT_FALSE(s->remembered_sudo_password()) << c.name;  // a refused password is forgotten
    } else {
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        // Wherever an accepted password came from, it must end up remembered, since later launches
        // rely on it. Its presence is checked, not its value.
        auto remembered = s->remembered_sudo_password();
        ASSERT_TRUE(remembered) << c.name;
    }
    EXPECT_EQ(session.asked(), c.asks) << c.name;
    EXPECT_EQ(session.posted(EventKind::sudo_authentication_failed), c.authentication_failed_posted) << c.name;
}

class RemoteSudo : public ::testing::Test {
protected:
    // One sshd and one account serve the whole suite. Without an sshd the pointers stay null;
    // SetUp then skips before a test body can use them, and deleting null at teardown does
    // nothing.
    static void SetUpTestSuite() {
        if (!SshdRig::unavailable_reason().empty()) return;
        rig_ = new SshdRig();
        user_ = new SshTestUser(rig_->add_user());
        rig_->allow_sudo(*user_, SudoRule::password);
    }
    static void TearDownTestSuite() {
        delete user_;
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override {
        if (auto why = SshdRig::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    }
    static inline SshdRig* rig_ = nullptr;
    static inline SshTestUser* user_ = nullptr;
    TempDir dir_{"korvu-remote-sudo"};
};

TEST_F(RemoteSudo, HelperLaunchAsksAgainOnlyForAStoredPassword) {
    using E = ErrorKind;
    const std::pair<ErrorKind, std::string> failed{E::permission_denied, "remote sudo authentication failed"};
    // A stored password that fails leads to one question, while a typed one that fails ends the
    // launch: "typed wrong" has "right" as its second answer, yet expects one question. The last
    // column is true where a password was refused for good or none could be had, and false where
    // the user cancelled.
    const SudoCase cases[] = {
        {"supplied wrong, then the right answer", std::nullopt, kWrong, true, {"right"}, std::nullopt, 1, false},
        {"remembered wrong, then the right answer", kWrong, std::nullopt, true, {"right"}, std::nullopt, 1, false},
        {"supplied right", std::nullopt, "right", true, {}, std::nullopt, 0, false},
        {"typed right", std::nullopt, std::nullopt, true, {"right"}, std::nullopt, 1, false},
        {"supplied wrong, then a wrong answer", std::nullopt, kWrong, true, {"still-wrong"}, failed, 1, true},
        {"supplied wrong without a question", std::nullopt, kWrong, false, {}, failed, 0, true},
        {"supplied wrong, the question unanswered", std::nullopt, kWrong, true, {std::nullopt},
         std::pair{E::permission_denied, std::string("remote sudo authentication was cancelled")}, 1, false},
        {"supplied wrong, a blank answer", std::nullopt, kWrong, true, {""},
         std::pair{E::permission_denied, std::string("remote sudo authentication was cancelled")}, 1, false},
        // What the user just typed is not asked for again.
        {"typed wrong", std::nullopt, std::nullopt, true, {kWrong, "right"}, failed, 1, true},
        {"no password anywhere", std::nullopt, std::nullopt, false, {},
         std::pair{E::permission_denied, std::string("remote sudo password is required")}, 0, true},
    };
    for (const auto& c : cases) {
        // A new session for each case, so that a password remembered in one cannot help the next.
        SudoSession session(*rig_, *user_, c, dir_.path());
        auto s = session.connect(*user_, c);
        ASSERT_TRUE(s) << c.name << ": " << s.error().message();
        PrepareSourceArgs args;
        args.use_sudo = true;
        auto t = prepare_remote_source(*s, args);
        expect_outcome(c, t ? Result<void>{} : Result<void>(fail(t.error())), session, *s);
        if (!t) continue;
        const std::string helper = (*s)->remote_directory() + "/helper";
        // Exactly one process, running as root. A second entry would mean that the unprivileged
        // helper from connect() was still alive.
        EXPECT_EQ(helper_euids(helper), std::vector<std::string>{"0"}) << c.name;
        EXPECT_TRUE(session.posted(EventKind::sudo_accepted)) << c.name;
        // Overwriting the result destroys the transport it held, so the first helper is let go
        // before the next launch.
        t = fail(ErrorKind::other, "dropped");
        // The remembered password serves the next launch without a question, and "-k" keeps sudo reading it
        // rather than passing the line on to the helper as a frame.
        const std::size_t before = session.asked();
        auto again = prepare_remote_source(*s, args);
        ASSERT_TRUE(again) << c.name << ": " << again.error().message();
        EXPECT_EQ(session.asked(), before) << c.name;
        args.sudo_password = SecretText(user_->password);
        auto given = prepare_remote_source(*s, args);
        ASSERT_TRUE(given) << c.name << ": " << given.error().message();
    }
}

// The USB preparation under sudo: the namespace's UAS disk switched to Bulk-Only by the real helper.
TEST(RemoteSudoUsb, PreparationAsksAgainAfterAWrongPassword) {
    if (auto why = SshdRig::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = UsbNamespace::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    UsbDiskOptions disk;
    disk.size_bytes = 8u << 20;
    disk.rebind_responder = true;
    // Must come before the sshd, which joins it through the holder's pid, and is destroyed after
    // it.
    UsbNamespace ns(disk);
    TempDir dir("korvu-remote-sudo-usb");
    SshdOptions o;
    o.mount_namespace_of = ns.holder_pid();
    SshdRig rig(o);
    SshTestUser user = rig.add_user();
    rig.allow_sudo(user, SudoRule::password);

    using E = ErrorKind;
    const std::pair<ErrorKind, std::string> failed{E::permission_denied, "remote USB transport preparation failed"};
    // Unlike the helper launch, the preparation also asks again after a typed password fails, so
    // up to two passwords are tried wherever the first came from. "typed wrong twice" therefore
    // counts 2 questions, and "remembered wrong, then a wrong answer" counts 1. The failure notice
    // is expected only where there is no question to ask.
    const SudoCase cases[] = {
        {"typed wrong, asked again, right", std::nullopt, std::nullopt, true, {kWrong, "right"}, std::nullopt, 2, false},
        {"supplied wrong, then the right answer", std::nullopt, kWrong, true, {"right"}, std::nullopt, 1, false},
        {"remembered wrong, then the right answer", kWrong, std::nullopt, true, {"right"}, std::nullopt, 1, false},
        {"remembered right", "right", std::nullopt, true, {}, std::nullopt, 0, false},
        {"typed wrong twice", std::nullopt, std::nullopt, true, {kWrong, "still-wrong"}, failed, 2, false},
        {"remembered wrong, then a wrong answer", kWrong, std::nullopt, true, {"still-wrong"}, failed, 1, false},
        {"supplied wrong without a question", std::nullopt, kWrong, false, {},
         std::pair{E::permission_denied, std::string("remote sudo authentication failed")}, 0, true},
        {"the question unanswered", std::nullopt, std::nullopt, true, {std::nullopt},
         std::pair{E::permission_denied, std::string("remote USB transport preparation was cancelled")}, 1, false},
        {"a blank answer", std::nullopt, std::nullopt, true, {""},
         std::pair{E::permission_denied, std::string("remote USB transport preparation was cancelled")}, 1, false},
        {"supplied wrong, the re-asked question unanswered", std::nullopt, kWrong, true, {std::nullopt},
         std::pair{E::permission_denied, std::string("remote USB transport preparation was cancelled")}, 1, false},
    };
    for (const auto& c : cases) {
        // The cases share one disk, and a successful one leaves it on Bulk-Only. Without this
        // reset the next case would fail its check for UAS below.
        ns.set_uas_transport();
        SudoSession session(rig, user, c, dir.path());
        auto s = session.connect(user, c);
        ASSERT_TRUE(s) << c.name << ": " << s.error().message();
        ASSERT_EQ(session.inventory.size(), 1u) << c.name;
        const protocol::RemoteDisk target = session.inventory.front();
        ASSERT_EQ(target.connection->active_transport, protocol::UsbTransport::uas) << c.name;
        auto t = open_remote_disk(*s, target, TransferOptions{}, UsbTransportMode::force_bulk);
        expect_outcome(c, t ? Result<void>{} : Result<void>(fail(t.error())), session, *s);
        // The same value is expected after success, refusal and cancellation, so no outcome may
        // leave the quirk list changed.
        EXPECT_EQ(ns.quirks(), "1234:5678:u") << c.name;
        if (!t) continue;
        ASSERT_TRUE(t->disk_record) << c.name;
        EXPECT_EQ(t->disk_record->connection->active_transport, protocol::UsbTransport::bulk_only) << c.name;
    }
}

}  // namespace
}  // namespace korvu::ssh
