/*
 * Runs the job event channel from both ends: senders post progress, outcomes and questions, and a
 * receiver standing in for the console takes them out in order. A question carries its own reply
 * object, so the asking function blocks until that reply is sent, dropped or overdue, and treats
 * anything but an answer as a refusal. The later tests check the texts built for events, the
 * request that connect_job_endpoint makes from an endpoint, its secrets and the shared stop flag,
 * and the host key check under a pinned fingerprint.
 */
#include "transfer/job_events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ssh/host_key.hpp"

namespace korvu::transfer {
namespace {

using namespace std::chrono_literals;

// Cuts the wait for an answer to 200 ms so that unanswered questions end quickly. The wait is set
// through a free function and so outlives the fixture object; TearDown passes nullopt to clear it,
// or later tests would inherit the short limit.
class QuestionWait : public ::testing::Test {
protected:
    void SetUp() override { set_question_wait_for_tests(200ms); }
    void TearDown() override { set_question_wait_for_tests(std::nullopt); }
};

TEST(JobEventChannel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
    auto [sender, receiver] = make_job_event_channel();
    {
        // The copy dies at the end of this block while the original lives on, so the channel has
        // to stay open until the last sender goes, not the first.
        JobEventSender clone = sender;
        JobProgress p;
        p.committed_source_bytes = 1;
        send_job_progress(clone, p);
        p.committed_source_bytes = 2;
        send_job_progress(sender, p);
    }
    {
        // Moving the sender leaves the outer variable empty. It must no longer count as a sender,
        // or the fourth recv below would wait without end.
        JobEventSender moved = std::move(sender);
        ASSERT_TRUE(moved.send(Outcome{fail(ErrorKind::other, "x")}));
    }
    auto a = receiver.recv();
    auto b = receiver.recv();
    auto c = receiver.recv();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(std::get<Progress>(*a).progress.committed_source_bytes, 1u);
    EXPECT_EQ(std::get<Progress>(*b).progress.committed_source_bytes, 2u);
    EXPECT_TRUE(std::holds_alternative<Outcome>(*c));
    // The three queued events were still handed over after the last sender had gone; only the
    // empty queue turns the disconnection into nullopt.
    EXPECT_FALSE(receiver.recv().has_value());
    EXPECT_TRUE(receiver.disconnected());
}

TEST(JobEventChannel, SendAfterTheConsoleHasGoneIsDroppedQuietly) {
    auto [sender, receiver] = make_job_event_channel();
    receiver.close();
    EXPECT_FALSE(sender.connected());
    EXPECT_FALSE(sender.send(Progress{}));
    send_job_progress(sender, JobProgress{});  // no effect, no failure
}

TEST(JobEventChannel, ReceiveWithLimitTellsTimeOutFromDisconnection) {
    auto [sender, receiver] = make_job_event_channel();
    EXPECT_FALSE(receiver.recv_for(10ms).has_value());
    // An empty result alone does not say why nothing came. A caller has to ask disconnected() to
    // tell a quiet channel, worth polling again, from a finished one.
    EXPECT_FALSE(receiver.disconnected());
    { JobEventSender gone = std::move(sender); }
    EXPECT_FALSE(receiver.recv_for(10ms).has_value());
    EXPECT_TRUE(receiver.disconnected());
}

TEST_F(QuestionWait, AnsweredQuestionsReturnTheConsolesAnswer) {
    auto [sender, receiver] = make_job_event_channel();
    // Declared after the channel, so the jthread joins before the receiver it refers to is
    // destroyed. The three passes match the three questions asked below; with fewer questions the
    // last recv would wait until the sender is gone. A failed ASSERT in here leaves only the
    // lambda, not the test.
    std::jthread console([&receiver] {
        for (int i = 0; i < 3; ++i) {
            auto event = receiver.recv();
            ASSERT_TRUE(event);
            if (auto* q = std::get_if<HostKeyQuestion>(&*event)) {
                EXPECT_EQ(q->host, "nas");
                EXPECT_EQ(q->port, 2222);
                EXPECT_TRUE(q->changed);
                EXPECT_TRUE(q->reply.send(HostKeyDecision::remember));
            } else if (auto* s = std::get_if<SudoPasswordRequest>(&*event)) {
                EXPECT_EQ(s->place, "nas");
                EXPECT_EQ(s->account, "root");
                EXPECT_TRUE(s->reply.send(ssh::SecretText("pw")));
            } else if (auto* u = std::get_if<SlowUsbConfirmation>(&*event)) {
                EXPECT_EQ(u->question.link_speed_kbps, 480000u);
                EXPECT_TRUE(u->reply.send(true));
            }
        }
    });
    auto callbacks = make_console_callbacks(sender);
    ssh::HostKeyQuestion q{"nas", "ssh-ed25519", "SHA256:x", 2222, true};
    // The call blocks this thread until the console thread has replied, so the questions are
    // strictly one after another and the loop sees them one per pass.
    EXPECT_EQ((*callbacks.host_key)(q), HostKeyDecision::remember);
    auto pw = (*callbacks.sudo_password)("nas", "root");
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->view(), "pw");
    SlowUsbQuestion slow;
    slow.link_speed_kbps = 480000;
    EXPECT_TRUE((*callbacks.slow_usb)(slow));
}

TEST_F(QuestionWait, ConsoleGoneOrSilentOrDroppingMeansRefusal) {
    struct Case {
        const char* name;
        enum { gone, silent, dropped } console;
    };
    const Case cases[] = {{"console gone", Case::gone}, {"no answer in time", Case::silent},
                          {"question dropped unanswered", Case::dropped}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = make_job_event_channel();
        if (c.console == Case::gone) receiver.close();
        // Stays empty unless the case drops questions; an empty jthread has nothing to join.
        std::jthread console;
        if (c.console == Case::dropped) {
            console = std::jthread([&receiver] {
                // The returned event is a temporary that dies at the end of the statement, and its
                // reply object with it. That must wake the asking side at once instead of letting
                // the wait run out.
                for (int i = 0; i < 3; ++i) (void)receiver.recv();  // each event, with its reply, dropped
            });
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ask_host_key_decision(sender, {"h", "a", "f", 22, false}), HostKeyDecision::cancel);
        EXPECT_FALSE(ask_sudo_password(sender, "h", "u").has_value());
        EXPECT_FALSE(ask_slow_usb_confirmation(sender, {}));
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.console == Case::silent) {
            // Three questions that each wait out the full 200 ms take at least 600 ms together. In
            // the other two cases a closed channel or a dropped reply ends the wait early, so the
            // sum stays below that.
            EXPECT_GE(took, 600ms);
        } else {
            EXPECT_LT(took, 600ms);
        }
    }
}

TEST_F(QuestionWait, AnswerAfterTheTimeOutIsDropped) {
    auto [sender, receiver] = make_job_event_channel();
    EXPECT_FALSE(ask_slow_usb_confirmation(sender, {}));
    // The question outlives its asker in the queue, so a slow console can still pick it up. Its
    // reply then reports false, which tells the console that the answer reached nobody.
    auto event = receiver.try_recv();
    ASSERT_TRUE(event);
    EXPECT_FALSE(std::get<SlowUsbConfirmation>(*event).reply.send(true));
}

TEST(JobEventTexts, StageLabelsAndCipherLabels) {
    const std::pair<TransferStage, std::string_view> stages[] = {
        {TransferStage::finalize_partitions, "Finalize partitions"},
        {TransferStage::flush_partition_changes, "Flush partition changes"},
        {TransferStage::verify_image_file_hash, "Verify image file hash"},
        {TransferStage::verify_decoded_image_contents, "Verify decoded image contents"},
        {TransferStage::write_image_metadata_and_index, "Write image metadata and index"},
        {TransferStage::connecting, "Connecting"},
        {TransferStage::copying, "Copying"},
        {TransferStage::finalizing, "Finalizing"},
        {TransferStage::publishing, "Publishing"},
    };
    for (auto [stage, label] : stages) EXPECT_EQ(transfer_stage_label(stage), label);
    // The numbers are pinned as well as the labels: both stages carry their place in the table
    // above, counted from 1.
    EXPECT_EQ(static_cast<int>(TransferStage::verify_image_file_hash), 3);
    EXPECT_EQ(static_cast<int>(TransferStage::publishing), 9);

    const std::pair<std::string_view, std::optional<std::string>> ciphers[] = {
        {"chacha20-poly1305@openssh.com", "ChaCha20-Poly1305"},
        {"aes128-gcm@openssh.com", "AES-128-GCM"},
        {"aes256-gcm@openssh.com", "AES-256-GCM"},
        {"aes256-ctr", std::nullopt},
        {"AES128-GCM@openssh.com", std::nullopt},
        {"", std::nullopt},
    };
    // Identifiers are compared exactly, so the upper-case spelling gets no label, just like a
    // cipher outside the known set.
    for (const auto& [id, label] : ciphers) EXPECT_EQ(cipher_label(id), label) << id;
}

TEST(JobEventTexts, ProgressContextFillsCounterAndLabel) {
    auto [sender, receiver] = make_job_event_channel();
    // The byte counter is a shared atomic, so progress() takes the 77 from it when the event is
    // built rather than from its arguments.
    ProgressContext ctx{"AES-256-GCM", sender, std::make_shared<std::atomic<std::uint64_t>>(77)};
    ctx.send(ctx.progress(TransferStage::copying, 1, 2, 3));
    auto event = receiver.try_recv();
    ASSERT_TRUE(event);
    const auto& p = std::get<Progress>(*event).progress;
    EXPECT_EQ(p.network_bytes, 77u);
    EXPECT_EQ(p.cipher, "AES-256-GCM");
    EXPECT_EQ(p.stage, TransferStage::copying);
    EXPECT_EQ(p.committed_source_bytes, 1u);
    EXPECT_EQ(p.committed_output_bytes, 2u);
    EXPECT_EQ(p.total_source_bytes, 3u);
}

ssh::SshEndpointConfig endpoint(ssh::AuthReference auth) {
    ssh::SshEndpointConfig e;
    e.host = "nas.example";
    e.port = 2222;
    e.username = "backup";
    e.auth = std::move(auth);
    e.known_hosts_path = "C:\\kh.json";
    e.cipher = ssh::SshCipherChoice::aes256_gcm;
    e.ignore_host_key_verification = true;
    return e;
}

TEST(ConnectJobEndpoint, CopiesTheEndpointAndTakesTheSecretItsMethodNeeds) {
    auto [sender, receiver] = make_job_event_channel();
    engine::CancelFlag stop;
    JobSecrets secrets;
    // No password has been stored yet, so the call must fail here, before any request exists.
    auto missing = connect_job_endpoint(endpoint(ssh::PasswordAuth{}), secrets, sender, stop);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(missing.error().message(), "password was not supplied");

    secrets.password = ssh::SecretText("pw");
    auto r = connect_job_endpoint(endpoint(ssh::PasswordAuth{}), secrets, sender, stop);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->request.host, "nas.example");
    EXPECT_EQ(r->request.port, 2222);
    EXPECT_EQ(r->request.username, "backup");
    EXPECT_EQ(r->request.known_hosts_path, "C:\\kh.json");
    EXPECT_EQ(r->request.cipher, ssh::SshCipherChoice::aes256_gcm);
    EXPECT_TRUE(r->request.ignore_host_key_verification);
    EXPECT_EQ(std::get<ssh::PasswordSecret>(r->request.auth).password.view(), "pw");
    EXPECT_FALSE(r->pinned);
    ASSERT_TRUE(r->request.host_key_question && r->request.sudo_password_question && r->callbacks.slow_usb);
    // The stop flag is the job's own, shared.
    stop.set();
    EXPECT_TRUE(ssh::is_set(r->request.cancel));

    secrets.passphrase = ssh::SecretText("phrase");
    // The stop flag is already set at this point and the call still succeeds: it builds a request
    // and leaves reacting to the flag to whoever uses it.
    auto k = connect_job_endpoint(endpoint(ssh::PrivateKeyAuth{"C:\\id_ed25519"}), secrets, sender, stop,
                                  std::string("SHA256:pin"));
    ASSERT_TRUE(k);
    const auto& key = std::get<ssh::KeySecret>(k->request.auth);
    EXPECT_EQ(key.key_path, "C:\\id_ed25519");
    ASSERT_TRUE(key.passphrase);
    EXPECT_EQ(key.passphrase->view(), "phrase");
    ASSERT_TRUE(k->pinned);
    EXPECT_EQ(k->pinned->fingerprint, "SHA256:pin");
}

// A resumed job pins the journal's fingerprint: no other key gets through, not even with the bypass or
// an answer of the console, and the console is never asked.
TEST(ConnectJobEndpoint, JournalPinRefusesEveryOtherKeyWithoutAsking) {
    int asked = 0;
    auto question = std::make_shared<ssh::HostKeyQuestionFn>([&](const ssh::HostKeyQuestion&) {
        ++asked;
        return ssh::HostKeyAnswer::trust_once;
    });
    struct Case {
        const char* name;
        ssh::HostKeyRecord presented;
        bool bypass;
        bool accepted;
    };
    const Case cases[] = {
        {"same key", {"ssh-ed25519", "SHA256:pin"}, false, true},
        {"other key", {"ssh-ed25519", "SHA256:other"}, false, false},
        {"other key with bypass", {"ssh-ed25519", "SHA256:other"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ssh::HostKeyHandler h;
        h.host = "nas";
        h.port = 22;
        h.known_hosts_path = "/nonexistent/kh.json";
        // The pin has an empty algorithm and therefore compares the fingerprint alone, which is
        // why the presented ssh-ed25519 key passes.
        h.pinned = ssh::HostKeyRecord{"", "SHA256:pin"};
        h.bypass = c.bypass;
        h.question = question;
        h.accepted = std::make_shared<ssh::AcceptedKeySlot>();
        EXPECT_EQ(ssh::check_server_key(h, c.presented), c.accepted);
        // The slot must hold a key exactly when the check passed, so that a refused key is not
        // taken for the accepted one.
        EXPECT_EQ(h.accepted->key.has_value(), c.accepted);
    }
    EXPECT_EQ(asked, 0);
    // A full pin still compares the algorithm too.
    ssh::HostKeyHandler full;
    full.pinned = ssh::HostKeyRecord{"ssh-rsa", "SHA256:pin"};
    EXPECT_FALSE(ssh::check_server_key(full, {"rsa-sha2-256", "SHA256:pin"}));
}

}  // namespace
}  // namespace korvu::transfer
