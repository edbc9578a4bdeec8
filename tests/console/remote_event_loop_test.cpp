/*
 * Checks the loop that runs an SSH worker, answers its questions from the console and turns its
 * final event into a result, and also the progress lines shown meanwhile. The workers here are
 * lambdas that send events or ask questions through a JobEventSender; the answers come from piped
 * text, so the order of the input lines must match the order of the questions. A run ends with the
 * worker's outcome, with an error when the worker stops or throws without one, or with a console
 * error. The progress tests use a hand-moved clock, so rates and intervals come out exact.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "console/remote_event_loop.hpp"
#include "support/console_pipe_input.hpp"

namespace korvu::console {
namespace {

using namespace std::chrono;
using test_support::PipeInput;
using transfer::JobEventSender;
using transfer::JobProgress;
using transfer::TransferStage;

// Members are initialised in the order they are declared, so the reader and the output exist
// before the console that is built from them. Keep console last.
struct Session {
    explicit Session(const std::string& input) : pipe(input), console{*pipe.reader, out} {}
    PipeInput pipe;
    StringOutput out;
    MenuConsole console;
};

transfer::SshJobOutcome done_outcome() {
    transfer::SshJobOutcome o;
    o.transfer_id = "0123456789abcdef0123456789abcdef";
    o.source_bytes = 1048576;
    o.output_bytes = 4096;
    return o;
}

TEST(TransferRun, QuestionsAreAnsweredAndTheOutcomePrinted) {
    Session s("t\nsudo-secret\ny\n");
    engine::CancelFlag stop;
    std::optional<ssh::HostKeyAnswer> key;
    std::optional<std::string> sudo;
    std::optional<bool> slow;
    // The three questions take the three input lines in turn: t, the password, y. The answers are
    // stored in locals of the test and compared after the run has returned.
    auto worker = [&](JobEventSender events, engine::CancelFlag) {
        key = transfer::ask_host_key_decision(events, ssh::HostKeyQuestion{"srv", "ssh-ed25519", "SHA256:x", 22, false});
        auto pw = transfer::ask_sudo_password(events, "srv", "alice");
        if (pw) sudo = pw->view();
        transfer::SlowUsbQuestion q;
        q.device = "/dev/sdb";
        q.link_speed_kbps = 480000;
        slow = transfer::ask_slow_usb_confirmation(events, q);
        events.send(transfer::Outcome{done_outcome()});
    };
    auto r = run_transfer_job_with(s.console, milliseconds(0), worker, stop);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(key, ssh::HostKeyAnswer::trust_once);
    EXPECT_EQ(sudo, "sudo-secret");
    EXPECT_EQ(slow, true);
    // The line break after the hidden prompt comes from the program, as the typed Enter is not
    // echoed when input is hidden.
    EXPECT_NE(s.out.text.find("Remote USB transport preparation on srv requires sudo authentication for alice.\n"
                              "Remote sudo password (input is hidden; blank cancels): \n"),
              std::string::npos);
    EXPECT_TRUE(s.out.text.ends_with(
        "Transfer 0123456789abcdef0123456789abcdef completed: 1048576 source bytes, 4096 output bytes.\n"));
    EXPECT_FALSE(stop.is_set());
}

TEST(TransferRun, EndsAndFailures) {
    struct Case {
        std::string name;
        std::string input;
        std::function<void(JobEventSender, engine::CancelFlag)> worker;
        std::string error;  // empty: success
        // The default kind covers the cases where the worker gives no result of its own. An error
        // sent by the job keeps its kind and gets a prefix in front of its message.
        ErrorKind kind = ErrorKind::other;
    };
    const Case cases[] = {
        {"no outcome", "", [](JobEventSender, engine::CancelFlag) {}, "SSH worker stopped without a result"},
        {"panic", "", [](JobEventSender, engine::CancelFlag) { throw std::runtime_error("boom"); },
         "SSH transfer worker panicked"},
        {"job error", "",
         [](JobEventSender e, engine::CancelFlag) {
             e.send(transfer::Outcome{Unexpected(Error(ErrorKind::interrupted, "operation cancelled"))});
         },
         "Transfer stopped; checkpoint retained when available: operation cancelled", ErrorKind::interrupted},
        {"inventory result ignored", "",
         [](JobEventSender e, engine::CancelFlag) {
             // An inventory result does not end a transfer run; the loop has to go on to the
             // outcome that follows.
             e.send(transfer::InventoryResult{std::vector<protocol::RemoteDisk>{}});
             e.send(transfer::Outcome{done_outcome()});
         },
         ""},
        // End of input at the sudo prompt sends no password and goes on.
        {"sudo at end of input", "",
         [](JobEventSender e, engine::CancelFlag) {
             // Returning here sends no outcome, so an unexpected password would show up as the
             // error "SSH worker stopped without a result" instead of passing unnoticed.
             if (transfer::ask_sudo_password(e, "h", "u")) return;
             e.send(transfer::Outcome{done_outcome()});
         },
         ""},
        // A changed key is refused without reading the "t".
        {"changed key", "t\n",
         [](JobEventSender e, engine::CancelFlag) {
             if (transfer::ask_host_key_decision(e, {"h", "a", "f", 22, true}) != ssh::HostKeyAnswer::cancel) return;
             e.send(transfer::Outcome{done_outcome()});
         },
         ""},
    };
    for (const auto& c : cases) {
        Session s(c.input);
        engine::CancelFlag stop;
        auto r = run_transfer_job_with(s.console, milliseconds(0), c.worker, stop);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
            EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        }
    }
}

TEST(TransferRun, ConsoleFailureStopsTheWorker) {
    // An over-long answer to the host-key question is a console error: the question is answered cancel,
    // the stop flag set for the worker, and the error returned once the worker has ended.
    Session s(std::string(5000, 'x') + "\n");
    engine::CancelFlag stop;
    bool stopped_seen = false;
    std::optional<ssh::HostKeyAnswer> key;
    // The worker leaves its loop only once the flag is set, so a run that forgot to set it would
    // hang here. It then sends an error of its own, "stopped", and the check below requires the
    // earlier console error to win over it.
    auto worker = [&](JobEventSender e, engine::CancelFlag flag) {
        key = transfer::ask_host_key_decision(e, {"h", "a", "f", 22, false});
        while (!flag.is_set()) std::this_thread::sleep_for(milliseconds(1));
        stopped_seen = true;
        e.send(transfer::Outcome{Unexpected(Error(ErrorKind::interrupted, "stopped"))});
    };
    auto r = run_transfer_job_with(s.console, milliseconds(0), worker, stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "input line exceeds 4096 bytes");
    EXPECT_EQ(key, ssh::HostKeyAnswer::cancel);
    EXPECT_TRUE(stopped_seen);
    EXPECT_FALSE(stop.is_set());  // taken up by the finished run
}

TEST(InventoryRun, ResultAndFailures) {
    Session s("");
    engine::CancelFlag stop;
    protocol::RemoteDisk disk;
    disk.path = "/dev/sdb";
    auto ok = run_remote_inventory_with(
        s.console,
        [&](JobEventSender e, engine::CancelFlag) {
            // Progress and a transfer outcome mean nothing to an inventory run: they must neither
            // end it nor print, and the disk list sent after them is what comes back.
            e.send(transfer::Progress{});
            e.send(transfer::Outcome{done_outcome()});
            e.send(transfer::InventoryResult{std::vector<protocol::RemoteDisk>{disk}});
        },
        stop);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ(s.out.text, "");

    auto none = run_remote_inventory_with(s.console, [](JobEventSender, engine::CancelFlag) {}, stop);
    EXPECT_EQ(none.error().message(), "SSH inventory worker stopped without a result");
    auto panic = run_remote_inventory_with(
        s.console, [](JobEventSender, engine::CancelFlag) { throw std::logic_error("x"); }, stop);
    EXPECT_EQ(panic.error().message(), "SSH inventory worker panicked");
    // The worker's error comes back with its text unchanged, unlike in a transfer run, which adds
    // a prefix about the checkpoint.
    auto failed = run_remote_inventory_with(
        s.console,
        [](JobEventSender e, engine::CancelFlag) {
            e.send(transfer::InventoryResult{Unexpected(Error(ErrorKind::permission_denied, "Permission denied"))});
        },
        stop);
    EXPECT_EQ(failed.error().message(), "Permission denied");
}

// The display against a clock the test moves.
struct Display {
    // The display is built from out and clock, so both must be declared before it. saved is active
    // time from earlier runs: 90000 ms appears as a total of 00:01:30 while the current step still
    // starts at 00:00:00.
    explicit Display(milliseconds saved = milliseconds(0)) : clock(seconds(1000)), display(out, clock, saved) {}
    // Gives back finished lines without their line break; text after the last break is left out.
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::size_t start = 0;
        for (std::size_t i; (i = out.text.find('\n', start)) != std::string::npos; start = i + 1)
            v.push_back(out.text.substr(start, i - start));
        return v;
    }
    StringOutput out;
    ManualClock clock;
    JobProgressDisplay display;
};

JobProgress copying(std::uint64_t done, std::uint64_t total) {
    JobProgress p;
    p.stage = TransferStage::copying;
    p.committed_source_bytes = done;
    p.total_source_bytes = total;
    return p;
}

TEST(ProgressDisplay, ThrottleStageChangesAndTexts) {
    // Without data the display must not divide by zero: 0 of 0 bytes shows 0.0%. The ETA depends
    // on the stage, Calculating while connecting and 0s while copying.
    Display d(milliseconds(90000));
    JobProgress connecting;
    connecting.stage = TransferStage::connecting;
    render_job_progress(d.display, connecting);
    d.clock.advance(milliseconds(400));
    render_job_progress(d.display, connecting);  // same stage within the second: not printed
    render_job_progress(d.display, copying(0, 0));  // stage change: at once
    ASSERT_EQ(d.lines().size(), 2u);
    EXPECT_EQ(d.lines()[0],
              "Connecting [----------------]: 0 B / 0 B (0.0%) \u00b7 0 MiB/s \u00b7 step elapsed 00:00:00 \u00b7 "
              "remaining 0 B \u00b7 total active 00:01:30 \u00b7 ETA Calculating \u00b7 finish --; output 0 B; network "
              "--; cipher --");
    EXPECT_NE(d.lines()[1].find("(0.0%)"), std::string::npos);
    EXPECT_NE(d.lines()[1].find("ETA 0s"), std::string::npos);
    // The interval counts from the last printed line and its end is included: after 999 ms the
    // update is dropped, after 1000 ms it is printed.
    d.clock.advance(milliseconds(999));
    render_job_progress(d.display, copying(0, 0));
    EXPECT_EQ(d.lines().size(), 2u);
    d.clock.advance(milliseconds(1));
    render_job_progress(d.display, copying(0, 0));
    EXPECT_EQ(d.lines().size(), 3u);
}

TEST(ProgressDisplay, RateEtaBarAndBytes) {
    Display d;
    JobProgress first = copying(1048576, 8 * 1048576);
    first.cipher = "AES-256-GCM";
    // One byte below 1 MiB is still shown in bytes; 1048576 in the second update becomes 1.0 MiB.
    first.network_bytes = 1048575;
    // The first update of a stage sets the starting count, so bytes committed earlier do not raise
    // the rate: (3 - 1) MiB in 2 s is 1 MiB/s, not 1.5.
    render_job_progress(d.display, first);  // baseline 1 MiB
    d.clock.advance(seconds(2));
    JobProgress p = copying(3 * 1048576, 8 * 1048576);
    p.cipher = "AES-256-GCM";
    p.network_bytes = 1048576;
    p.committed_output_bytes = 1048576;
    render_job_progress(d.display, p);
    ASSERT_EQ(d.lines().size(), 2u);
    const std::string line = d.lines()[1];
    // 2 MiB over the 2 s since the stage began; 5 MiB left at 1 MiB/s.
    EXPECT_NE(line.find("Copying [#####-----------]: 3.0 MiB / 8.0 MiB (37.5%) \u00b7 1 MiB/s \u00b7 step elapsed "
                        "00:00:02 \u00b7 remaining 5.0 MiB \u00b7 total active 00:00:02 \u00b7 ETA 5s \u00b7 finish "),
              std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with("; output 1.0 MiB; network this session 1.0 MiB; cipher AES-256-GCM")) << line;
    EXPECT_NE(d.lines()[0].find("network this session 1048575 B"), std::string::npos);
}

TEST(ProgressDisplay, EtaForms) {
    struct Case {
        std::uint64_t left_bytes;  // at 1 byte per second after one second
        std::string eta;
    };
    // From an hour up the seconds are dropped: 3661 s is 1h 1m 1s and shows as 1h 01m. 59 and 60
    // sit on either side of the change from seconds to minutes.
    const Case cases[] = {{3661, "1h 01m"}, {61, "1m 01s"}, {59, "59s"}, {60, "1m 00s"}};
    for (const auto& c : cases) {
        Display d;
        render_job_progress(d.display, copying(0, c.left_bytes + 1));
        d.clock.advance(seconds(1));
        render_job_progress(d.display, copying(1, c.left_bytes + 1));
        ASSERT_EQ(d.lines().size(), 2u);
        // The separator after the ETA is part of the match, so extra units behind the expected
        // text would fail.
        EXPECT_NE(d.lines()[1].find("ETA " + c.eta + " \u00b7"), std::string::npos) << d.lines()[1];
    }
    // An explicit pair replaces the source counters; finalizing carries its suffix.
    Display d;
    JobProgress fin;
    fin.stage = TransferStage::finalizing;
    // 2 of 4 gives 50.0% and 8 of the 16 bar cells; the source counters, 0 of 100, would have
    // given an empty bar.
    fin.explicit_progress = std::pair<std::uint64_t, std::uint64_t>{2, 4};
    fin.total_source_bytes = 100;
    render_job_progress(d.display, fin);
    EXPECT_NE(d.out.text.find("Finalizing [########--------]: 2 B / 4 B (50.0%)"), std::string::npos) << d.out.text;
    EXPECT_TRUE(d.out.text.ends_with("; flushing/finalizing\n"));
}

}  // namespace
}  // namespace korvu::console
