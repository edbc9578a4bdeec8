/*
 * Runs remote work on a worker thread while the calling thread talks to the console. The worker
 * sends events through a channel; run_event_loop answers its questions, draws progress and stops
 * at the result, at a console error or when the channel ends. Both entry points then close the
 * receiver, join the worker and clear the stop flag, in that order, before they turn the collected
 * LoopEnd into a result. JobProgressDisplay carries the throttle, the stage start and the rate
 * baseline from one progress event to the next.
 */
#include "console/remote_event_loop.hpp"

#include <cmath>
#include <thread>

#include "console/ctrl_c.hpp"
#include "console/overloaded.hpp"
#include "console/text.hpp"
#include "core/thread_name.hpp"
#include "engine/progress.hpp"

namespace korvu::console {
namespace {

using namespace std::chrono;
using transfer::TransferStage;

// A worker thread with its body guarded: an exception leaving the body is the worker's panic.
class WorkerThread {
public:
    // The thread keeps a reference to body and a pointer to this object, so both must stay in
    // place until join() has returned.
    WorkerThread(std::string name, const RemoteWorker& body, transfer::JobEventSender sender,
                 engine::CancelFlag stop)
        : thread_([this, name = std::move(name), &body, sender = std::move(sender), stop]() mutable {
              set_current_thread_name(name);
              try {
                  body(std::move(sender), stop);
              } catch (...) {
                  panicked_ = true;
              }
              // Whatever the body kept, its sender is gone once it returns: the console sees the end.
              sender = transfer::JobEventSender();
          }) {}
    // Joining first lets the plain bool be read without a race. It must run before destruction,
    // because destroying a joinable std::thread ends the program.
    bool join() {
        if (thread_.joinable()) thread_.join();
        return panicked_;
    }

private:
    // Declared before thread_, so it is initialised before the thread that may write it starts.
    bool panicked_ = false;
    std::thread thread_;
};

enum class LoopKind { transfer, inventory };

// At most one field is set, since filling one ends the loop. All three empty means the channel
// ended without a result.
struct LoopEnd {
    std::optional<Error> console_error;
    std::optional<Result<transfer::SshJobOutcome>> outcome;
    std::optional<Result<std::vector<protocol::RemoteDisk>>> inventory;
};

Result<void> answer_sudo(MenuConsole& console, transfer::SudoPasswordRequest& request) {
    TRY_V(console.out.write(fmt::format("Remote USB transport preparation on {} requires sudo authentication for {}.\n",
                                        plain_text(request.place), plain_text(request.account))));
    auto password = TRY(read_hidden_line(console, "Remote sudo password (input is hidden; blank cancels): "));
    // A late answer (the worker stopped waiting) is dropped.
    (void)request.reply.send(std::move(password));
    return {};
}

// The kind decides which result event ends the loop; a result of the other kind is ignored.
// Console errors are stored rather than returned directly, so the caller can still release and
// join the worker.
LoopEnd run_event_loop(MenuConsole& console, transfer::JobEventReceiver& events, LoopKind kind,
                       JobProgressDisplay* display) {
    LoopEnd end;
    for (;;) {
        std::optional<transfer::JobEvent> event = events.recv();
        if (!event) return end;
        bool done = false;
        std::visit(Overloaded{
                       [&](transfer::HostKeyQuestion& q) {
                           auto answer = decide_host_key_trust(
                               console, ssh::HostKeyQuestion{q.host, q.algorithm, q.fingerprint, q.port, q.changed});
                           // This question is answered with an explicit cancel on a console error,
                           // whereas the sudo and slow USB questions are then left without a
                           // reply.
                           if (!answer) {
                               (void)q.reply.send(ssh::HostKeyAnswer::cancel);
                               end.console_error = std::move(answer).error();
                               done = true;
                               return;
                           }
                           (void)q.reply.send(*answer);
                       },
                       [&](transfer::SudoPasswordRequest& r) {
                           // On a console error the reply is dropped unanswered: the worker reads a refusal.
                           if (auto answered = answer_sudo(console, r); !answered) {
                               end.console_error = std::move(answered).error();
                               done = true;
                           }
                       },
                       [&](transfer::SlowUsbConfirmation& c) {
                           auto yes = confirm_slow_remote_usb(console, c.question);
                           if (!yes) {
                               end.console_error = std::move(yes).error();
                               done = true;
                               return;
                           }
                           (void)c.reply.send(*yes);
                       },
                       [&](transfer::Progress& p) {
                           if (kind == LoopKind::transfer && display) render_job_progress(*display, p.progress);
                       },
                       [&](transfer::InventoryResult& r) {
                           if (kind != LoopKind::inventory) return;
                           end.inventory = std::move(r.disks);
                           done = true;
                       },
                       [&](transfer::Outcome& o) {
                           if (kind != LoopKind::transfer) return;
                           end.outcome = std::move(o.result);
                           done = true;
                       },
                   },
                   *event);
        if (done) return end;
    }
}

std::string byte_text(std::uint64_t value) { return engine::format_progress_bytes(value); }

// Zero and negative spans become 0.0, which the rate and ETA code test for before they divide or
// trust a rate.
double seconds_of(nanoseconds d) { return d.count() <= 0 ? 0.0 : duration<double>(d).count(); }

// Rounds up to whole seconds: 100 bytes left at 30 bytes/s give "4s", while 125 seconds give "2m
// 05s" and 3725 give "1h 02m".
std::string eta_text(double step_elapsed, double rate, std::uint64_t done, std::uint64_t total, TransferStage stage) {
    if (step_elapsed > 0 && rate > 0 && done < total) {
        const double seconds = std::ceil(static_cast<double>(total - done) / rate);
        // The limit is 2^64: converting a double that large to uint64_t is undefined, so it is
        // turned away before the cast.
        if (!std::isfinite(seconds) || seconds >= 18446744073709551616.0) return "--";
        const auto s = static_cast<std::uint64_t>(seconds);
        if (s <= 59) return fmt::format("{}s", s);
        if (s <= 3599) return fmt::format("{}m {:02}s", s / 60, s % 60);
        return fmt::format("{}h {:02}m", s / 3600, s / 60 % 60);
    }
    if (stage == TransferStage::connecting || done < total) return "Calculating";
    return "0s";
}

std::string finish_text(double rate, std::uint64_t total_source, std::uint64_t done, const Clock& clock) {
    // Written as a negation so that a NaN rate is refused along with zero.
    if (!(rate > 0)) return "--";
    const double remaining = static_cast<double>(total_source > done ? total_source - done : 0) / rate;
    if (!std::isfinite(remaining) || remaining < 0 || remaining >= 18446744073709551616.0) return "--";
    // 2.5 seconds left become 2 whole seconds and 500,000,000 ns; the cap keeps the fraction below
    // a full second.
    const double whole = std::floor(remaining);
    engine::ProgressDuration d{static_cast<std::uint64_t>(whole),
                               static_cast<std::uint32_t>(std::min(999'999'999.0, (remaining - whole) * 1e9))};
    return engine::format_finish_clock(d, clock.utc_nanos()).value_or("--");
}

// Hours are not wrapped into days: 90061 seconds give 25:01:01.
std::string hms(std::uint64_t seconds) {
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

}  // namespace

JobProgressDisplay::JobProgressDisplay(OutputStream& o, const Clock& c, milliseconds saved)
    : out(o), clock(c), run_start(c.monotonic()), saved_active(saved), stage_start(run_start) {}

void render_job_progress(JobProgressDisplay& d, const transfer::JobProgress& p) {
    const nanoseconds now = d.clock.monotonic();
    const auto stage = static_cast<std::uint8_t>(p.stage);
    // The first event passes because last_print is still empty. A clock reading earlier than the
    // last print counts as too soon.
    if (d.last_print && stage == d.last_stage) {
        if (now < *d.last_print || now - *d.last_print < seconds(1)) return;
    }
    // A stage change is never held back by the test above, so each new stage gets its start time
    // here. last_stage must keep the old value until the line is printed.
    if (stage != d.last_stage) d.stage_start = now;

    const nanoseconds active = d.saved_active + (now > d.run_start ? now - d.run_start : nanoseconds(0));
    const auto active_seconds = static_cast<std::uint64_t>(duration_cast<seconds>(active).count());

    std::uint64_t done = p.committed_source_bytes, total = p.total_source_bytes;
    if (p.explicit_progress) std::tie(done, total) = *p.explicit_progress;
    // Bytes committed before the first event of this run must not count as speed. With a baseline
    // of 600 MiB, 700 MiB done and 50 s elapsed, the rate is 2 MiB/s instead of 14.
    if (!d.rate_baseline) d.rate_baseline = p.committed_source_bytes;

    // The two times are subtracted below, so step_started must count from the same epoch as
    // d.clock. Without it the step is timed from the event that first showed the stage here.
    const nanoseconds step_start =
        p.step_started ? duration_cast<nanoseconds>(p.step_started->time_since_epoch()) : d.stage_start;
    const double step_elapsed = seconds_of(now - step_start);

    // Stays 0 outside copying unless the event has explicit counters; the ETA then cannot be
    // computed and the finish time is "--".
    double rate = 0;
    if (step_elapsed > 0 && p.stage == TransferStage::copying)
        rate = static_cast<double>(done > *d.rate_baseline ? done - *d.rate_baseline : 0) / step_elapsed;
    else if (step_elapsed > 0 && p.explicit_progress)
        rate = static_cast<double>(done) / step_elapsed;

    const std::uint64_t shown = std::min(done, total);
    const double percent = total == 0 ? 0.0 : std::min(100.0, static_cast<double>(shown) / static_cast<double>(total) * 100.0);
    // Rounded down so that the bar fills only at a true 100: 99.96% prints as 100.0%, but counts
    // as 99 here and gives 99 * 16 / 100 = 15 cells.
    const std::uint64_t whole_percent =
        total == 0 ? 0 : std::min<std::uint64_t>(100, static_cast<std::uint64_t>(std::floor(percent)));
    const std::size_t cells = total == 0 ? 0 : static_cast<std::size_t>(whole_percent * 16 / 100);
    // Sixteen cells and two brackets.
    std::string bar(18, '-');
    bar.front() = '[';
    bar.back() = ']';
    for (std::size_t i = 0; i < cells && i < 16; ++i) bar[1 + i] = '#';

    const std::uint64_t remaining_bytes = total > done ? total - done : 0;
    const std::string network =
        p.network_bytes ? "network this session " + byte_text(*p.network_bytes) : std::string("network --");
    const std::string_view suffix =
        p.stage == TransferStage::finalizing || p.stage == TransferStage::publishing ? "; flushing/finalizing" : "";
    const auto step_seconds = static_cast<std::uint64_t>(step_elapsed);

    // Write and flush failures are ignored, so a lost progress line does not end the job.
    std::string line = fmt::format(
        "{} {}: {} / {} ({:.1f}%) \u00b7 {} MiB/s \u00b7 step elapsed {} \u00b7 remaining {} \u00b7 total active {} "
        "\u00b7 ETA {} \u00b7 finish {}; output {}; {}; cipher {}{}\n",
        transfer::transfer_stage_label(p.stage), bar, byte_text(done), byte_text(total), percent, rate / 1048576.0,
        hms(step_seconds), byte_text(remaining_bytes), hms(active_seconds),
        eta_text(step_elapsed, rate, done, total, p.stage),
        finish_text(rate, p.total_source_bytes, done, d.clock), byte_text(p.committed_output_bytes), network,
        p.cipher ? plain_text(*p.cipher) : std::string("--"), suffix);
    (void)d.out.write(line);
    (void)d.out.flush();
    d.last_print = now;
    d.last_stage = stage;
}

// The fallback is static, so repeated calls before the handler is installed hand out the same
// flag. The loops rely on copies of a flag sharing one state, as the worker holds its own copy.
engine::CancelFlag remote_stop_flag() {
    if (auto flag = installed_cancel_flag()) return *flag;
    static const engine::CancelFlag flag;
    return flag;
}

Result<void> run_transfer_job_with(MenuConsole& console, milliseconds saved_active, const RemoteWorker& worker,
                                   const engine::CancelFlag& stop, const Clock& clock) {
    auto [sender, receiver] = transfer::make_job_event_channel();
    JobProgressDisplay display(console.out, clock, saved_active);
    WorkerThread thread("korvu-ssh-cli-job", worker, std::move(sender), stop);
    LoopEnd end = run_event_loop(console, receiver, LoopKind::transfer, &display);
    // With the console gone nobody can answer the worker, so it is told to stop before the join
    // waits for it.
    if (end.console_error) stop.set();
    // Questions still queued or asked later are refused at once.
    receiver.close();
    const bool panicked = thread.join();
    // The worker has taken up the request; a stale one would stop the next job.
    stop.clear();
    // Tested first because a worker that threw usually leaves no outcome either, and would
    // otherwise be reported as having merely stopped.
    if (panicked) return fail(ErrorKind::other, "SSH transfer worker panicked");
    if (end.console_error) return fail(std::move(*end.console_error));
    if (!end.outcome) return fail(ErrorKind::other, "SSH worker stopped without a result");
    // The outer optional says that an outcome arrived, the inner Result whether the job succeeded.
    // The error kind is kept and only the message gains a prefix.
    if (!*end.outcome) {
        const Error& e = end.outcome->error();
        return fail(e.kind(), "Transfer stopped; checkpoint retained when available: " + e.message());
    }
    const transfer::SshJobOutcome& o = **end.outcome;
    TRY_V(console.out.write(fmt::format("Transfer {} completed: {} source bytes, {} output bytes.\n",
                                        plain_text(o.transfer_id), o.source_bytes, o.output_bytes)));
    return console.out.flush();
}

// No display is passed, so progress events are dropped. When an inventory event arrives, its own
// error, if it has one, is returned unchanged.
Result<std::vector<protocol::RemoteDisk>> run_remote_inventory_with(MenuConsole& console, const RemoteWorker& worker,
                                                                    const engine::CancelFlag& stop) {
    auto [sender, receiver] = transfer::make_job_event_channel();
    WorkerThread thread("korvu-ssh-cli-inventory", worker, std::move(sender), stop);
    LoopEnd end = run_event_loop(console, receiver, LoopKind::inventory, nullptr);
    receiver.close();
    const bool panicked = thread.join();
    stop.clear();
    if (panicked) return fail(ErrorKind::other, "SSH inventory worker panicked");
    if (end.console_error) return fail(std::move(*end.console_error));
    if (!end.inventory) return fail(ErrorKind::other, "SSH inventory worker stopped without a result");
    return std::move(*end.inventory);
}

}  // namespace korvu::console
