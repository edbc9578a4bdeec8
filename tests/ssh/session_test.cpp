/*
 * Drives whole SSH sessions against an sshd started by the test rig, from the host-key question
 * through login, helper upload and sudo to closing and reconnecting. The fixture's request()
 * builds the connection data and open() runs the connect with a fake helper whose appended mode
 * marker selects its behaviour. What happened is read back from the questions asked, the session
 * events, the server's log and the notes the helper leaves behind. The server and its accounts are
 * shared by the suite, while the directory, known-hosts file and records are new for each test.
 * Client and server share one machine, so the tests look at "remote" files directly.
 */
#include "ssh/session.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/sha256.hpp"
#include "embedded/embedded_helper.hpp"
#include "ssh/helper_cache.hpp"
#include "ssh/helper_file.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/remote_source.hpp"
#include "ssh/usb_prepare.hpp"
#include "support/sshd_rig.hpp"
#include "support/temp_dir.hpp"

namespace korvu::ssh {
namespace {
namespace fs = std::filesystem;
using test_support::SshdRig;
using test_support::SshTestUser;
using test_support::TempDir;

// A file that cannot be opened yields an empty string, so a missing note shows up as a failed
// comparison rather than an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A copy of the stand-in helper with its behaviour marker appended.
// What it notes down (its effective uid, a USB request) lands in `notes`, which every account may write.
fs::path fake_helper(const TempDir& dir, const std::string& mode = "") {
    fs::path notes = dir / "notes";
    fs::create_directories(notes);
    // The helper may run as the connecting account or as root, neither of which need own this
    // directory. The parent therefore grants group and others passage without listing, and the
    // notes directory grants everything.
    fs::permissions(notes, fs::perms::all);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    // The mode is hashed into the name, so helpers with different modes can exist side by side in
    // one test, while the same mode gives the same path again.
    fs::path path = dir / ("helper-" + std::to_string(std::hash<std::string>{}(mode)));
    // Starting from a clean copy keeps exactly one marker in the file when the same mode is
    // requested twice; appending to the earlier copy would stack them.
    fs::copy_file(KORVU_FAKE_HELPER, path, fs::copy_options::overwrite_existing);
    // The marker follows the program image, where it does not hinder execution. The temporary
    // stream closes at the end of this statement, so the file is complete before its path is
    // returned.
    std::ofstream(path, std::ios::binary | std::ios::app)
        << "\nKORVU-FAKE-MODE:" << mode << ";notes=" << notes.string() << "\n";
    return path;
}

// Records the host-key questions, with log_at_question[i] holding the server log as it stood at
// asked[i]. The callback may run on a thread of the client, hence the mutex. The default answer
// trusts once, so a test that needs a known-hosts file must choose remember.
struct Questions {
    std::mutex mutex;
    std::vector<HostKeyQuestion> asked;
    std::vector<std::string> log_at_question;
    HostKeyAnswer answer = HostKeyAnswer::trust_once;
};

class SshSessionTest : public ::testing::Test {
protected:
    // Three accounts cover the sudo cases: none, without a password and with one. When the rig is
    // unavailable the pointers stay null, and SetUp() skips each test before anything follows
    // them.
    static void SetUpTestSuite() {
        if (!SshdRig::unavailable_reason().empty()) return;
        rig_ = new SshdRig();
        user_ = new SshTestUser(rig_->add_user());
        sudo_nopasswd_ = new SshTestUser(rig_->add_user());
        rig_->allow_sudo(*sudo_nopasswd_, test_support::SudoRule::nopasswd);
        sudo_password_ = new SshTestUser(rig_->add_user());
        rig_->allow_sudo(*sudo_password_, test_support::SudoRule::password);
    }
    // The accounts go before the rig that created them. After an unavailable rig the pointers are
    // null, and deleting null does nothing.
    static void TearDownTestSuite() {
        delete sudo_password_;
        delete sudo_nopasswd_;
        delete user_;
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override {
        if (auto why = SshdRig::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        // Only the path is set. Neither the file nor its "work" directory exists yet, so each test
        // starts with an unknown host key.
        known_hosts_ = dir_ / "work/known_hosts.json";
    }
    // A session whose last holder let go on a runtime thread is torn down on a thread of its own: the test
    // ends (and the leak check runs) only once that is done.
    void TearDown() override { wait_for_detached_releases(); }

    // Password login for the given account; port 0 selects the shared server. No sudo question is
    // set, so a test that expects one must add it, and those that leave it out reach the "no
    // password prompt" refusal.
    SshConnectRequest request(const SshTestUser& user, std::uint16_t port = 0) {
        SshConnectRequest r;
        r.host = "127.0.0.1";
        r.port = port ? port : rig_->port();
        r.username = user.name;
        r.known_hosts_path = known_hosts_.string();
        r.auth = PasswordSecret{SecretText(user.password)};
        // The callback uses the fixture through this, so it must not run after the fixture is
        // gone. A test whose question can outlive the open installs its own callback with shared
        // state instead.
        r.host_key_question = std::make_shared<HostKeyQuestionFn>([this](const HostKeyQuestion& q) {
            std::lock_guard lock(questions_.mutex);
            questions_.asked.push_back(q);
            // The server's log lags a little behind its work: wait (the client is held here meanwhile) until
            // it shows this connection's finished key exchange, then keep what it says at this moment.
            std::string log = rig_->log_text();
            // Five seconds bound the wait, so a log that never shows the line lets the test fail
            // on its own checks instead of hanging. The search starts at the last "Connection
            // from", because the log is shared and earlier connections have finished exchanges of
            // their own.
            const auto until = Clock::now() + std::chrono::seconds(5);
            while (Clock::now() < until && log.find("KEX done", log.rfind("Connection from")) == std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                log = rig_->log_text();
            }
            questions_.log_at_question.push_back(log);
            return questions_.answer;
        });
        r.cancel = std::make_shared<std::atomic<bool>>(false);
        return r;
    }

    // Runs the full connect with a helper of the given mode. The request is passed by pointer and
    // must live through the call. Events are appended, so several opens in one test add to the
    // same list; the lock is needed because the status callback may come from another thread.
    Result<SshTransport> open(const SshConnectRequest& req, const std::string& mode = "",
                              std::optional<std::string> remote_file = std::nullopt) {
        OpenTransportArgs args;
        args.remote_file = std::move(remote_file);
        args.request = &req;
        args.helper_path = fake_helper(dir_, mode);
        args.status = std::make_shared<std::function<void(const SshSessionEvent&)>>([this](const SshSessionEvent& e) {
            std::lock_guard lock(events_mutex_);
            events_.push_back(e.kind);
        });
        return negotiate_cipher_and_start(args);
    }

    static inline SshdRig* rig_ = nullptr;
    static inline SshTestUser* user_ = nullptr;
    static inline SshTestUser* sudo_nopasswd_ = nullptr;
    static inline SshTestUser* sudo_password_ = nullptr;
    TempDir dir_{"korvu-ssh"};
    std::string notes() const { return (dir_ / "notes").string(); }
    fs::path known_hosts_;
    Questions questions_;
    std::mutex events_mutex_;
    std::vector<SshSessionEvent::Kind> events_;
};

TEST_F(SshSessionTest, UnknownKeyTrustedOnceIsJudgedBeforeAnyAuthenticationAndAskedAgainNextTime) {
    // The default answer is trust_once, which must leave no trace for the second open.
    auto req = request(*user_);
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(questions_.asked.size(), 1u);
    const auto& q = questions_.asked[0];
    EXPECT_EQ(q.host, "127.0.0.1");
    EXPECT_EQ(q.port, rig_->port());
    EXPECT_FALSE(q.changed);
    EXPECT_EQ(q.algorithm, "ssh-ed25519");
    EXPECT_EQ(q.fingerprint, rig_->host_key_fingerprint());
    // A fingerprint is "SHA256:" (7 characters) and the unpadded base64 of 32 bytes (43
    // characters), which makes 50.
    EXPECT_EQ(q.fingerprint.size(), 50u);
    // The server had finished the key exchange but seen no authentication request when the key was judged.
    const std::string& log = questions_.log_at_question[0];
    // Looks from the finished key exchange of the newest connection onwards, so logins of earlier
    // tests in the shared log cannot disturb the result.
    const auto since = log.find("KEX done", log.rfind("Connection from"));
    ASSERT_NE(since, std::string::npos) << log;
    EXPECT_EQ(log.find("userauth", since), std::string::npos) << log.substr(since);
    EXPECT_NE(rig_->log_text().find("Accepted password for " + user_->name), std::string::npos);
    EXPECT_EQ(t->accepted_host_key.fingerprint, rig_->host_key_fingerprint());
    // Trusting once must not write the known-hosts file; otherwise the second open would not ask.
    EXPECT_FALSE(fs::exists(known_hosts_));
    EXPECT_EQ(t->capabilities.architecture, "x86_64");
    // Overwriting the result destroys the transport and its hold on the session, so the second
    // open makes a connection of its own.
    t = fail(ErrorKind::other, "dropped");
    auto again = open(req);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(questions_.asked.size(), 2u);
}

TEST_F(SshSessionTest, RememberedKeyIsKnownNextTimeAndAChangedKeyIsAskedThenRefused) {
    // Stays in force for the whole test, so the refusal at the end happens although the answer is
    // to remember.
    questions_.answer = HostKeyAnswer::remember;
    auto req = request(*user_);
    {
        auto t = open(req);
        ASSERT_TRUE(t) << t.error().message();
    }
    // Looks the key up directly as well, so a failure tells a record that was not written from one
    // that was not used.
    ASSERT_EQ(find_known_host(known_hosts_, "127.0.0.1", rig_->port(), "ssh-ed25519", rig_->host_key_fingerprint()).value(),
              KnownHostMatch::known);
    {
        auto t = open(req);
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(questions_.asked.size(), 1u);  // known: not asked
    }
    // Another key on record for this host and port: asked with changed, refused even on "remember".
    ASSERT_TRUE(store_known_host(known_hosts_, "127.0.0.1", rig_->port(), "ssh-ed25519",
                                 "SHA256:0000000000000000000000000000000000000000000"));
    // The content is kept to show that a refused key changes nothing on disk: the other key stays
    // on record.
    const std::string before = slurp(known_hosts_);
    auto changed = open(req);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(changed.error().message(), "SSH host key was not verified");
    ASSERT_EQ(questions_.asked.size(), 2u);
    EXPECT_TRUE(questions_.asked[1].changed);
    EXPECT_EQ(slurp(known_hosts_), before);
}

TEST_F(SshSessionTest, CancelledKeyQuestionSendsNoCredentials) {
    questions_.answer = HostKeyAnswer::cancel;
    // A new account gives a name that appears nowhere else in the shared log, so the searches
    // below speak for this attempt alone.
    auto user = rig_->add_user();
    auto req = request(user);
    auto t = open(req);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "SSH host key was not verified");
    EXPECT_EQ(t.error().kind(), ErrorKind::permission_denied);
    const std::string log = rig_->log_text();
    EXPECT_EQ(log.find("userauth-request for user " + user.name), std::string::npos);
    EXPECT_EQ(log.find("password for " + user.name), std::string::npos);
    EXPECT_EQ(questions_.asked.size(), 1u);  // not retried
}

TEST_F(SshSessionTest, KeyEncryptedKeyAndWrongPassword) {
    auto key = request(*user_);
    key.auth = KeySecret{user_->key.string(), std::nullopt};
    auto a = open(key);
    ASSERT_TRUE(a) << a.error().message();

    auto enc = request(*user_);
    enc.auth = KeySecret{user_->encrypted_key.string(), SecretText(user_->key_passphrase)};
    auto b = open(enc);
    ASSERT_TRUE(b) << b.error().message();
    // Session a was opened with the plain key file and session b with the encrypted one, so the
    // same secret fits b and not a. A session can thus be checked against newly entered
    // credentials without handing them out.
    EXPECT_FALSE(a->session->same_auth_secret(enc.auth));
    EXPECT_TRUE(b->session->same_auth_secret(enc.auth));

    auto wrong_phrase = request(*user_);
    wrong_phrase.auth = KeySecret{user_->encrypted_key.string(), SecretText("nope")};
    auto c = open(wrong_phrase);
    ASSERT_FALSE(c);
    // A wrong passphrase fails while the key file is being unlocked, so it is reported as other; a
    // password turned down by the server is permission_denied. Code that decides whether to ask
    // again can tell the two apart.
    EXPECT_EQ(c.error().kind(), ErrorKind::other);

    auto wrong = request(*user_);
    wrong.auth = PasswordSecret{SecretText("not-the-password")};
    auto d = open(wrong);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(d.error().message(), "SSH password authentication failed");
}

TEST_F(SshSessionTest, HelperIsUploadedExactlyStartedAndRemovedOnClose) {
    auto req = request(*user_);
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    // The directory name ends in 32 characters after the prefix. The test reads it through the
    // local file system because the server runs on the same machine.
    const std::string remote = t->session->remote_directory();
    EXPECT_EQ(remote.rfind("/tmp/korvu-ssh-", 0), 0u);
    EXPECT_EQ(remote.size(), std::string("/tmp/korvu-ssh-").size() + 32);
    // The two slurp() results are temporaries that live until the full expression ends, so the
    // span stays valid while it is hashed. The digest must equal the session's helper identity,
    // which shows that the upload arrived byte for byte.
    EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(slurp(remote + "/helper").data()),
                                   slurp(remote + "/helper").size())),
              t->session->helper_identity());
    // Only the owner may enter the directory, so other accounts on the host can neither read nor
    // replace the helper.
    EXPECT_EQ(fs::status(remote).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(slurp(notes() + "/started-euid"), std::to_string(::getpwnam(user_->name.c_str())->pw_uid));
    EXPECT_TRUE(t->inventory.empty());
    {
        std::lock_guard lock(events_mutex_);
        using K = SshSessionEvent::Kind;
        // The order matters as much as the content: authentication comes before the directory, the
        // upload before the start, and helper_ready comes last.
        EXPECT_EQ(events_, (std::vector<K>{K::connecting, K::authenticated, K::remote_directory_created,
                                           K::helper_installed, K::helper_ready}));
    }
    // Plants a sudo password so that the checks after close() can show it was wiped.
    t->session->remember_sudo_password(SecretText("secret"));
    // A second handle keeps the session object alive for the checks after it has been closed.
    SessionHandle session = t->session;
    auto closed = session->close("test done");
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_FALSE(fs::exists(remote));
    EXPECT_FALSE(session->remembered_sudo_password());
    EXPECT_FALSE(session->is_connected());
    EXPECT_FALSE(req.cancel->load());  // the session's own flag stopped it, not the job's
    EXPECT_TRUE(session->close("again"));  // once only
}

TEST_F(SshSessionTest, SudoWithoutPasswordWithPasswordAndAWrongPasswordAskedAgain) {
    {
        auto req = request(*sudo_nopasswd_);
        auto t = open(req);
        ASSERT_TRUE(t) << t.error().message();
        auto ch = t->session->start_helper_with_sudo();
        ASSERT_TRUE(ch) << ch.error().message();
        // open() has already started the helper once as the plain user, so a "0" here can come
        // only from the start under sudo, which replaced the note.
        EXPECT_EQ(slurp(notes() + "/started-euid"), "0");
    }
    auto req = request(*sudo_password_);
    // at() throws on a third call, so asking more often than expected cannot go unnoticed.
    std::vector<std::string> answers = {"wrong-one", sudo_password_->password};
    int asked = 0;
    req.sudo_password_question = std::make_shared<SudoPasswordQuestion>(
        [&](const std::string& host, const std::string& user) -> std::optional<SecretText> {
            EXPECT_EQ(host, "127.0.0.1");
            EXPECT_EQ(user, sudo_password_->name);
            return SecretText(answers.at(static_cast<std::size_t>(asked++)));
        });
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    auto ch = t->session->start_helper_with_sudo();
    ASSERT_TRUE(ch) << ch.error().message();
    // The wrong answer led to one more question, and the second answer was accepted.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(slurp(notes() + "/started-euid"), "0");
    ASSERT_TRUE(t->session->remembered_sudo_password());
    // The remembered password is used next time without a question; -k keeps sudo asking for it.
    auto again = t->session->start_helper_with_sudo();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(asked, 2);
}

// Makes the client write a remote command's first input only after the command has ended.
struct InputAfterExit {
    // The switch is not tied to one session. Setting it in a constructor and clearing it in the
    // destructor keeps it from leaking into later tests when an assertion leaves the test early.
    InputAfterExit() { set_input_after_exit(true); }
    ~InputAfterExit() { set_input_after_exit(false); }
};

// "sudo -n" wanting a password ends before the client writes its first frame: still a question, not a failure.
TEST_F(SshSessionTest, SudoThatEndsBeforeTheFirstFrameIsWrittenStillAsksForThePassword) {
    auto req = request(*sudo_password_);
    int asked = 0;
    req.sudo_password_question = std::make_shared<SudoPasswordQuestion>(
        [&](const std::string&, const std::string&) -> std::optional<SecretText> {
            ++asked;
            return SecretText(sudo_password_->password);
        });
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    // Held in an optional so that it can be ended in the middle of the test. The switch covers the
    // one launch without a password; the open before it and the full sudo start after it run in
    // the usual order.
    std::optional<InputAfterExit> after_exit(std::in_place);
    // No password is given, so sudo must not prompt and ends at once. The resulting error still
    // has to be recognised as a request for a password.
    auto refused = t->session->start_helper(HelperPrivilege::sudo, std::nullopt);
    after_exit.reset();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(sudo_asks_for_password(refused.error().message())) << refused.error().message();
    auto ch = t->session->start_helper_with_sudo();
    ASSERT_TRUE(ch) << ch.error().message();
    EXPECT_EQ(asked, 1);
}

TEST_F(SshSessionTest, ChaChaOnlyServerTakesTheThirdAttempt) {
    // A second server that offers one cipher. It is declared before the account and the transport,
    // so it outlives both when the test ends.
    SshdRig chacha({.ciphers = "chacha20-poly1305@openssh.com"});
    auto user = chacha.add_user();
    auto req = request(user, chacha.port());
    req.cipher = SshCipherChoice::automatic;
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->negotiated_cipher.value_or(""), "chacha20-poly1305@openssh.com");
    // The notice tells the user that the preferred cipher was not available. It is checked only
    // where this computer supports AES.
    if (local_aes_support()) {
        EXPECT_EQ(t->notice.value_or(""), "Preferred cipher was unavailable; selected the first mutually supported cipher.");
    }
    auto explicit_aes = request(user, chacha.port());
    // A cipher chosen by name is not replaced by another: the open fails in negotiation, whereas
    // the automatic choice above found ChaCha20.
    explicit_aes.cipher = SshCipherChoice::aes256_gcm;
    auto refused = open(explicit_aes);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("no match for method encryption"), std::string::npos)
        << refused.error().message();
}

TEST_F(SshSessionTest, HelperWithoutAesIsReconnectedOnChaChaPinnedToTheFirstKey) {
    if (!local_aes_support()) GTEST_SKIP() << "this computer has no AES instructions";
    auto req = request(*user_);
    // The first connection learns from the helper that the remote side has no AES, and a second
    // one is then made with ChaCha20. The caller sees one open and one result.
    auto t = open(req, "noaes");
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->negotiated_cipher.value_or(""), "chacha20-poly1305@openssh.com");
    EXPECT_EQ(t->notice.value_or(""), "Remote helper has no AES hardware; selected ChaCha20-Poly1305.");
    EXPECT_EQ(questions_.asked.size(), 1u);  // the second connection was pinned, not asked
}

TEST_F(SshSessionTest, NonFrameHelperOutput) {
    auto req = request(*user_);
    // A loader error about the C library gets its own message and the unsupported kind, since
    // another helper build is needed and not another try. The line feed check shows that the
    // output is flattened to a single line.
    auto glibc = open(req, "glibc");
    ASSERT_FALSE(glibc);
    EXPECT_EQ(glibc.error().kind(), ErrorKind::unsupported);
    EXPECT_EQ(glibc.error().message().rfind("helper libc is incompatible with the remote host: ", 0), 0u);
    EXPECT_EQ(glibc.error().message().find('\n'), std::string::npos);
    // Any other text where a frame was due is quoted after "invalid helper output: ", so a login
    // banner can be recognised from the error.
    auto banner = open(req, "banner");
    ASSERT_FALSE(banner);
    EXPECT_EQ(banner.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(banner.error().message().rfind("invalid helper output: Welcome to the test host", 0), 0u);
    // From here on the frames themselves are well formed, but the capability data in them is not
    // acceptable: first the id, then an architecture that does not fit.
    auto id = open(req, "badid");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "remote helper returned invalid capability data");
    auto arch = open(req, "arch=aarch64");
    ASSERT_FALSE(arch);
    EXPECT_EQ(arch.error().message(), "remote helper returned invalid architecture capability");
}

TEST_F(SshSessionTest, KilledConnectionIsSeenByTheHealthWorkerAndWipesSecrets) {
    // Signals go to the sessions of an account by name. An account of its own keeps the shared
    // accounts out of it.
    auto user = rig_->add_user();
    auto req = request(user);
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    t->session->remember_sudo_password(SecretText("secret"));
    ASSERT_GT(rig_->signal_sessions(user.name, SIGKILL), 0);
    // The loss is noticed by a worker in the background, so the state is polled, for five seconds
    // at most.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (t->session->health_snapshot().state == HealthState::connected && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(t->session->is_connected());
    auto h = t->session->health_snapshot();
    EXPECT_EQ(h.state, HealthState::closed);
    EXPECT_EQ(h.reason.value_or(""), "SSH transport was closed");
    EXPECT_FALSE(t->session->remembered_sudo_password());
    // A closed session takes no new secret either; otherwise a password arriving late would stay
    // in memory after the wipe.
    t->session->remember_sudo_password(SecretText("later"));
    EXPECT_FALSE(t->session->remembered_sudo_password());
}

TEST_F(SshSessionTest, StalledServerTimesOutWithinTheStepLimit) {
    auto user = rig_->add_user();
    auto req = request(user);
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    // A stopped process keeps the TCP connection open but answers nothing, so no error arrives and
    // only the client's own time limit can end the call.
    ASSERT_GT(rig_->signal_sessions(user.name, SIGSTOP), 0);
    const auto start = Clock::now();
    auto r = t->session->start_helper(HelperPrivilege::user, std::nullopt);
    const auto took = Clock::now() - start;
    // Resumes the server before the assertions, since a failing ASSERT would leave the test with
    // the process still stopped.
    rig_->signal_sessions(user.name, SIGCONT);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::timed_out) << r.error().message();
    EXPECT_LT(took, std::chrono::seconds(60));
}

TEST_F(SshSessionTest, CancelWhileTheKeyQuestionIsOpenEndsTheOpenPromptly) {
    auto req = request(*user_);
    auto cancel = req.cancel;
    // Shared, not on this frame: the question may still be running on a runtime thread after the test returns.
    // The question stays open until the open has returned; an open that waited for it would see it answer
    // only after its own minute.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    req.host_key_question = std::make_shared<HostKeyQuestionFn>([cancel, release, answered](const HostKeyQuestion&) {
        // Cancelling from inside the question guarantees that it is open at that moment, with no
        // timing to guess.
        cancel->store(true);
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (!release->load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        answered->store(true);
        return HostKeyAnswer::trust_once;
    });
    auto t = open(req);
    // Still false means that the open returned while the question was waiting. This must be read
    // before release is set, because the callback may answer at any time afterwards.
    EXPECT_FALSE(answered->load());
    release->store(true);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), ErrorKind::interrupted);
    EXPECT_EQ(t.error().message(), "SSH connection cancelled");
}

TEST_F(SshSessionTest, RemoteCommandStatusAndBoundedDiagnostics) {
    auto req = request(*user_);
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    // Writes 10,000 bytes to stdout and a short line to stderr, then exits with 2. The diagnostics
    // keep 8192 bytes, so the message is exactly the prefix plus 8192 characters.
    auto noisy = t->session->with_connection([](SshConnection& c) {
        return run_remote_command(c, "head -c 10000 /dev/zero | tr '\\0' x; echo err >&2; exit 2", {});
    });
    ASSERT_FALSE(noisy);
    EXPECT_EQ(noisy.error().kind(), ErrorKind::other);
    const std::string prefix = "remote command failed (status Some(2)); diagnostics: ";
    ASSERT_EQ(noisy.error().message().rfind(prefix, 0), 0u) << noisy.error().message().substr(0, 80);
    EXPECT_EQ(noisy.error().message().size(), prefix.size() + 8192);
    // The shell kills itself by signal, so there is no exit status to report: the text shows None
    // and empty diagnostics.
    auto killed = t->session->with_connection([](SshConnection& c) { return run_remote_command(c, "kill -9 $$", {}); });
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().message(), "remote command failed (status None); diagnostics: ");
    // Output on stderr does not make a command fail; the exit status decides.
    EXPECT_TRUE(t->session->with_connection([](SshConnection& c) { return run_remote_command(c, "echo x >&2", {}); }));
}

TEST_F(SshSessionTest, CloseOfAStalledServerGivesUpAfterTwoSecondsEach) {
    auto user = rig_->add_user();
    auto req = request(user);
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    SessionHandle session = t->session;
    ASSERT_GT(rig_->signal_sessions(user.name, SIGSTOP), 0);
    const auto start = Clock::now();
    auto closed = session->close("stalled");
    const auto took = Clock::now() - start;
    rig_->signal_sessions(user.name, SIGCONT);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "SSH operation timed out");
    // The lower bound shows that the close really waited for the server, with 100 ms allowed below
    // two seconds. The upper one leaves room for two such waits in a row, 4 seconds, and some
    // delay.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
}

TEST_F(SshSessionTest, TwoThreadsClosingRunTheCleanUpOnce) {
    auto req = request(*user_);
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    const std::string remote = t->session->remote_directory();
    SessionHandle session = t->session;
    Result<void> a, b;
    {
        // The threads join at the end of the block, so both results are written before they are
        // read.
        std::jthread one([&] { a = session->close("one"); });
        std::jthread two([&] { b = session->close("two"); });
    }
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(fs::exists(remote));
    const std::string log = rig_->log_text();
    std::size_t count = 0;
    // Counts the removal commands for this session's directory, whose name no other session
    // shares. Zero is accepted because the log may lag; the missing directory above is what proves
    // that the removal happened.
    for (auto at = log.find("rm -f -- '" + remote); at != std::string::npos; at = log.find("rm -f -- '" + remote, at + 1)) {
        ++count;
    }
    EXPECT_LE(count, 1u);
}

TEST_F(SshSessionTest, LastReleaseOnARuntimeThreadDoesNotWaitForItself) {
    auto req = request(*user_);
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    const std::string remote = t->session->remote_directory();
    // Keeps the runtime alive by a handle of its own, so its thread can run the step that lets go
    // of the session.
    auto runtime = t->session->runtime();
    SessionHandle last = t->session;
    t = fail(ErrorKind::other, "dropped");  // the transport's channel goes first
    // The step below holds the last reference to the session and drops it on the runtime's own thread.
    auto done = runtime->run<int>([held = std::make_shared<SessionHandle>(std::move(last))]() -> Result<int> {
        held->reset();
        return 0;
    });
    EXPECT_TRUE(done);
    runtime.reset();
    // run() returns before the clean-up is complete, so the removal of the remote directory is
    // polled for up to ten seconds.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (fs::exists(remote) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(remote));
}

TEST_F(SshSessionTest, PurposeRemoteFileSizeAndARefusedInventory) {
    auto req = request(*user_);
    auto file = open(req, "", "/etc/hostname");
    ASSERT_TRUE(file) << file.error().message();
    // The helper reports the size from the server's side; both sides see the same file here. A
    // missing size reads as 0 and fails the comparison.
    EXPECT_EQ(file->file_size.value_or(0), fs::file_size("/etc/hostname"));
    // A refused inventory is not a failed open: the session is usable and the list is simply
    // empty. An unacceptable file path, tried next, does end the open.
    auto refused = open(req, "denyinventory");
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_TRUE(refused->inventory.empty());
    auto bad_path = open(req, "", std::string(4097, 'p'));
    ASSERT_FALSE(bad_path);
    EXPECT_EQ(bad_path.error().message(), "invalid helper path");
}

TEST_F(SshSessionTest, ReuseNeedsTheSameEndpointAnUnchangedKnownHostsFileAndTheSameHelper) {
    // Remembering creates the known-hosts file, whose unchanged content is part of what reuse
    // depends on.
    questions_.answer = HostKeyAnswer::remember;
    auto req = request(*user_);
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    // The same empty mode gives the same path and the same bytes as the helper that was uploaded,
    // so its identity matches the session's.
    const fs::path helper = fake_helper(dir_);
    SshEndpointConfig endpoint;
    endpoint.host = req.host;
    endpoint.port = req.port;
    endpoint.username = req.username;
    endpoint.auth = PasswordAuth{};
    endpoint.known_hosts_path = req.known_hosts_path;
    endpoint.cipher = req.cipher;
    const SshSession& s = *t->session;
    EXPECT_TRUE(s.matches_endpoint(endpoint, known_hosts_, helper));
    // The authentication is the jobs' separate check.
    auto other = endpoint;
    other.auth = PrivateKeyAuth{user_->key.string()};
    EXPECT_TRUE(s.matches_endpoint(other, known_hosts_, helper));
    // The known-hosts path compares by its components.
    const std::string kh = known_hosts_.string();
    EXPECT_TRUE(s.matches_endpoint(endpoint, kh.substr(0, kh.rfind('/')) + "//./" + "known_hosts.json", helper));

    struct Change {
        const char* what;
        std::function<void(SshEndpointConfig&)> edit;
    };
    // Each entry spoils one field of an endpoint that otherwise matches, so each field is shown to
    // matter by itself. That includes the host-key bypass: a session opened with verification does
    // not serve a request without it.
    const Change changes[] = {
        {"host", [](SshEndpointConfig& e) { e.host = "127.0.0.2"; }},
        {"port", [](SshEndpointConfig& e) { e.port = static_cast<std::uint16_t>(e.port + 1); }},
        {"username", [](SshEndpointConfig& e) { e.username += "x"; }},
        {"cipher", [](SshEndpointConfig& e) { e.cipher = SshCipherChoice::aes256_gcm; }},
        {"host-key bypass", [](SshEndpointConfig& e) { e.ignore_host_key_verification = true; }},
    };
    for (const auto& c : changes) {
        // A fresh copy for each entry keeps the changes from adding up.
        auto e = endpoint;
        c.edit(e);
        EXPECT_FALSE(s.matches_endpoint(e, known_hosts_, helper)) << c.what;
    }
    EXPECT_FALSE(s.matches_endpoint(endpoint, dir_ / "work/other.json", helper));
    // Another helper file, and one that cannot be read.
    EXPECT_FALSE(s.matches_endpoint(endpoint, known_hosts_, fake_helper(dir_, "noaes")));
    // A helper that cannot be read counts as different, so doubt leads to a new session and not to
    // reuse.
    EXPECT_FALSE(s.matches_endpoint(endpoint, known_hosts_, dir_ / "missing-helper"));
    // The file changed after the session was opened: no reuse.
    ASSERT_TRUE(store_known_host(known_hosts_, "elsewhere", 22, "ssh-ed25519", "SHA256:x"));
    EXPECT_FALSE(s.matches_endpoint(endpoint, known_hosts_, helper));
}

TEST_F(SshSessionTest, SameAuthMethodComparesTheMethodAndTheKeyPathByComponents) {
    // One session for each method, both open together, so each case below can be put to both.
    auto pw = request(*user_);
    auto by_password = open(pw);
    ASSERT_TRUE(by_password) << by_password.error().message();
    auto key = request(*user_);
    key.auth = KeySecret{user_->key.string(), std::nullopt};
    auto by_key = open(key);
    ASSERT_TRUE(by_key) << by_key.error().message();

    const std::string path = user_->key.string();  // absolute, with '/' separators
    std::string backslashed = path;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    struct Case {
        const char* what;
        // The first two fields are the request. The last two are the answers expected from the
        // password session and from the key session.
        bool password_requested;
        std::optional<std::string> key_path;
        bool password_session, key_session;
    };
    // A password request ignores any key path given with it. For keys, separators of either kind,
    // doubled separators, dots and a trailing separator make no difference, but a missing root or
    // a different case does. The case row relies on the key file's name starting with a lower-case
    // letter.
    const Case cases[] = {
        {"password requested", true, std::nullopt, true, false},
        {"password requested with a key path", true, path, true, false},
        {"the same key path", false, path, false, true},
        {"backslashes", false, backslashed, false, true},
        {"doubled separators and a dot", false, dir + "//.\\" + name, false, true},
        {"a trailing separator", false, path + "/", false, true},
        {"another file", false, path + ".pub", false, false},
        {"a relative path", false, path.substr(1), false, false},
        {"a name's case", false, dir + "/" + std::string(1, static_cast<char>(std::toupper(name[0]))) + name.substr(1),
         false, false},
        {"no key path", false, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(by_password->session->same_auth_method(c.password_requested, c.key_path), c.password_session) << c.what;
        EXPECT_EQ(by_key->session->same_auth_method(c.password_requested, c.key_path), c.key_session) << c.what;
    }
}

TEST(PathComponents, PrefixRootAndSeparators) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Both kinds of slash separate, and the letter of a drive compares without case. "C:keys" is
    // relative to the drive's current directory, so it differs from "C:\keys", just as a path with
    // a root differs from one without. Empty components and a leading "." drop out. ".." is not
    // resolved, so "keys/../id" is not "id".
    const Case cases[] = {
        {"C:\\keys\\id", "C:/keys/id", true},    {"c:\\keys\\id", "C:\\keys\\id", true},
        {"C:keys\\id", "C:\\keys\\id", false},  {"D:\\keys\\id", "C:\\keys\\id", false},
        {"\\\\srv\\share\\id", "//srv/share/id", true}, {"//srv/share/id", "//srv/other/id", false},
        {"/keys/id", "keys/id", false},          {"keys//id", "keys/id", true},
        {"./keys/id", "keys/id", true},          {"keys/../id", "id", false},
        {"", "", true},                          {"/", "\\", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST_F(SshSessionTest, ShutdownClosesTheSessionInForce) {
    auto req = request(*user_);
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    const std::string remote = t->session->remote_directory();
    SessionHandle session = t->session;
    ASSERT_TRUE(SshSession::shutdown(session));
    EXPECT_FALSE(session->is_connected());
    EXPECT_FALSE(fs::exists(remote));
    EXPECT_FALSE(req.cancel->load());
    // Shutting down twice reports success, so callers need not keep track of whether it has been
    // done.
    EXPECT_TRUE(SshSession::shutdown(session));  // closed already: nothing to do

    // After a reconnect the replacement is the session in force.
    auto lost_user = rig_->add_user();
    auto lost_req = request(lost_user);
    auto lost = open(lost_req);
    ASSERT_TRUE(lost) << lost.error().message();
    SessionHandle first = lost->session;
    // Lets go of the transport while first keeps the lost session, which recovery takes as its
    // starting point.
    lost = fail(ErrorKind::other, "dropped");
    ASSERT_GT(rig_->signal_sessions(lost_user.name, SIGKILL), 0);
    auto replacement = recover_ssh_connection(first);
    ASSERT_TRUE(replacement) << replacement.error().message();
    // Recovery builds a new session object and leaves the old one in place. current() leads from
    // the lost handle to the replacement.
    ASSERT_NE(replacement->get(), first.get());
    EXPECT_EQ(SshSession::current(first), *replacement);
    ASSERT_TRUE((*replacement)->is_connected());
    const std::string replacement_dir = (*replacement)->remote_directory();
    // Called with the old handle on purpose: shutdown must follow it to the replacement, or a
    // caller that still holds the first session would leave the live connection and its remote
    // directory behind.
    ASSERT_TRUE(SshSession::shutdown(first));
    EXPECT_FALSE((*replacement)->is_connected());
    EXPECT_FALSE(fs::exists(replacement_dir));

    // A stalled server: the close's time-out is what shutdown returns.
    auto user = rig_->add_user();
    auto stalled_req = request(user);
    auto stalled = open(stalled_req);
    ASSERT_TRUE(stalled) << stalled.error().message();
    SessionHandle s2 = stalled->session;
    // Stopped, not killed, so the connection looks intact and the close has to run into its time
    // limit. The server is resumed before the assertions.
    ASSERT_GT(rig_->signal_sessions(user.name, SIGSTOP), 0);
    auto r = SshSession::shutdown(s2);
    rig_->signal_sessions(user.name, SIGCONT);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::timed_out);
    EXPECT_EQ(r.error().message(), "SSH operation timed out");
}

TEST_F(SshSessionTest, ConnectionLossIsRetriedWithBackOffAndCancelledDuringIt) {
    auto req = request(*user_, 1);  // nothing listens on port 1
    // The flag is captured by value as a shared pointer. 1.5 seconds leave time for the first
    // attempt to fail and a second to begin; the four-second bound below shows that the open does
    // not sit out a series of retries once cancelled.
    std::jthread stopper([cancel = req.cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cancel->store(true);
    });
    const auto start = Clock::now();
    auto t = open(req);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), ErrorKind::interrupted);
    EXPECT_EQ(t.error().message(), "SSH connection cancelled");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    std::lock_guard lock(events_mutex_);
    using K = SshSessionEvent::Kind;
    // Further attempts may have begun before the cancel, so only the first five events are fixed:
    // one attempt, its problem, the scheduled retry and the start of the next attempt.
    ASSERT_GE(events_.size(), 5u);
    EXPECT_EQ(std::vector<K>(events_.begin(), events_.begin() + 5),
              (std::vector<K>{K::connecting, K::connection_problem, K::retry_scheduled, K::reconnect_attempt,
                              K::connecting}));
}

TEST(CarriedHelper, CachedFromTheEmbeddedBytes) {
    TempDir dir("korvu-carried");
    // The argument names a program file, and the cache is placed beside it under work/helpers. The
    // helper's digest is part of the path, so helpers with different contents do not overwrite
    // each other.
    auto helper = carried_helper_path(dir / "korvu-clone");
    ASSERT_TRUE(helper) << helper.error().message();
    EXPECT_EQ(*helper, dir / "work/helpers" / std::string(embedded::helper_sha256_hex()) / "korvu-ssh-helper");
    const std::string bytes = slurp(*helper);
    EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
              embedded::helper_sha256_hex());
    EXPECT_EQ(check_helper_elf(*helper).value(), "x86_64");
    EXPECT_EQ(carried_helper_path(dir / "korvu-clone").value(), *helper);  // verified, not rewritten
}

TEST_F(SshSessionTest, UsbPreparationUnderSudo) {
    const std::string request_json = R"({"disk":{"path":"/dev/sdz"}})";
    {
        auto req = request(*sudo_nopasswd_);
        int asked = 0;
        req.sudo_password_question = std::make_shared<SudoPasswordQuestion>(
            [&](const std::string&, const std::string&) -> std::optional<SecretText> { ++asked; return std::nullopt; });
        auto t = open(req);
        ASSERT_TRUE(t) << t.error().message();
        // The request carries on to the helper under sudo: it arrives unchanged, the helper runs
        // with uid 0, and no question is put where the account needs no password.
        auto r = t->session->prepare_usb_transport(request_json);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(slurp(notes() + "/usb-request"), request_json);
        EXPECT_EQ(slurp(notes() + "/usb-euid"), "0");
        // One byte over the limit is refused, and exactly the limit passes below.
        auto big = t->session->prepare_usb_transport(std::string(kUsbRequestMaxBytes + 1, ' '));
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error().message(), "USB preparation request exceeds limit");
        EXPECT_TRUE(t->session->prepare_usb_transport(std::string(kUsbRequestMaxBytes, ' ')));
    }
    // Removes the note of the first half, so the "0" read further down must come from the
    // preparation with a password.
    fs::remove(notes() + "/usb-euid");
    auto req = request(*sudo_password_);
    // The answers are used up in order: the first serves the first preparation, the two wrong ones
    // the third, and the empty one stands for a declined question in the last. The second
    // preparation takes none, so asked goes 1, 1, 3, 4, and at() throws on a fifth question.
    std::vector<std::optional<std::string>> answers = {sudo_password_->password, "wrong", "wrong-again", std::nullopt};
    std::size_t asked = 0;
    req.sudo_password_question = std::make_shared<SudoPasswordQuestion>(
        [&](const std::string&, const std::string&) -> std::optional<SecretText> {
            auto a = answers.at(asked++);
            if (!a) return std::nullopt;
            return SecretText(*a);
        });
    auto t = open(req);
    ASSERT_TRUE(t) << t.error().message();
    auto ok = t->session->prepare_usb_transport(request_json);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(slurp(notes() + "/usb-euid"), "0");
    // The password that worked is remembered and serves the next preparation without a question.
    ASSERT_TRUE(t->session->remembered_sudo_password());
    ASSERT_TRUE(t->session->prepare_usb_transport(request_json));
    EXPECT_EQ(asked, 1u);
    // A wrong answer is asked for once more; a second wrong one ends the preparation.
    t->session->forget_remembered_sudo_password();
    auto wrong = t->session->prepare_usb_transport(request_json);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(wrong.error().message(), "remote USB transport preparation failed");
    EXPECT_EQ(asked, 3u);
    // Declining gives a message of its own, so a user's choice can be told from failed
    // authentication. The two wrong passwords were not remembered; otherwise no question would
    // have come up here.
    auto declined = t->session->prepare_usb_transport(request_json);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().message(), "remote USB transport preparation was cancelled");
}

TEST_F(SshSessionTest, UsbPreparationRefusalCarriesTheHelpersReason) {
    auto req = request(*sudo_nopasswd_);
    auto t = open(req, "usbrefuse");
    ASSERT_TRUE(t) << t.error().message();
    // The helper runs but turns the preparation down. Its reason follows a fixed prefix, and the
    // kind is other, not permission_denied, so it is not mistaken for a sudo problem.
    auto r = t->session->prepare_usb_transport("{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
    EXPECT_EQ(r.error().message(), "USB transport preparation refused: disk is busy");
    // Without sudo rights and without a question: refused before any password is sent.
    auto plain = request(*user_);
    auto u = open(plain);
    ASSERT_TRUE(u) << u.error().message();
    auto no_prompt = u->session->prepare_usb_transport("{}");
    ASSERT_FALSE(no_prompt);
    EXPECT_EQ(no_prompt.error().message(),
              "remote sudo authentication is required, but no password prompt is available");
}

// "sudo -n" ends at once without reading the request, so its channel may be closed before the request is
// written: the refusal is what counts, never the failed write.
TEST_F(SshSessionTest, UsbPreparationRefusedBySudoBeforeTheRequestIsWrittenIsStillARefusal) {
    auto plain = request(*user_);
    auto u = open(plain);
    ASSERT_TRUE(u) << u.error().message();
    // Declared after the session, so it is destroyed first and the session is torn down in the
    // usual order.
    InputAfterExit after_exit;
    // Uses the largest request allowed, which leaves the most input unread when sudo ends. The
    // limit itself must not be what refuses it.
    auto r = u->session->prepare_usb_transport(std::string(kUsbRequestMaxBytes, ' '));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "remote sudo authentication is required, but no password prompt is available");
}

}  // namespace
}  // namespace korvu::ssh
