// Remote jobs over loopback SSH against the real helper, beside the device stream client's own throughput
// on the same disk and settings (zstd level 1, 4 MiB chunks, checksums on):
//   remote disk -> zstd image, remote disk -> disk of the simulated host.
// Each measurement runs in a child process of its own so that its peak resident memory is its own.
// Needs root, sshd and the mount-namespace fixture's tools; prints figures beside their goals, asserts nothing.
//   remote_job_bench [MiB] [rounds] [parts] [destination directory]
//   (default 1024 MiB, 1 round, parts "sidw": stream, image, disk, the destination's own write speed; the
//   destination directory, by default the temp dir, holds the image, the simulated disks and the job's state)
// With several rounds the parts run in turn, round after round, and the best figure of each is printed too.
// The jobs' figures are bounded by what the destination takes: part "w" writes the same amount there with
// `dd bs=4M oflag=direct conv=fsync` (a fresh file, as the simulated destination disk is), for comparison.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/sim/sim_host.hpp"
#include "ssh/remote_source.hpp"
#include "support/sim_fixtures.hpp"
#include "support/sshd_rig.hpp"
#include "support/usb_namespace.hpp"
#include "transfer/job_start.hpp"
#include "transfer/ssh_connector.hpp"

namespace fs = std::filesystem;
using namespace korvu;
using namespace korvu::transfer;

namespace {

// Measures up to four ways of moving the same disk's bytes and prints speed and peak memory for
// each. main builds the fixtures once and looks up the remote disk, then each part forks through
// in_child, which sends time and byte count back over a pipe and takes peak memory from the
// child's exit. The stream part reads and discards the data; the image and disk parts share
// job_for and run_job, so they differ in destination and local access only. A body that returns 0
// bytes counts as failed. The stream's best result so far is the base of the other parts' ratios,
// so it runs first in a round.
constexpr std::uint64_t MiB = 1u << 20;

// Seconds and bytes come from the line the child writes, peak and ok from its exit. The defaults
// describe a run that never got going: no bytes, not ok.
struct Figures {
    double seconds = 0;
    std::uint64_t bytes = 0;
    long peak_kib = 0;
    bool ok = false;
};

// Runs `body` in a child; its time, byte count and peak resident memory.
template <class F>
Figures in_child(F body) {
    // The pipe is made before the fork so that both processes hold its two ends; each then closes
    // the end it does not use.
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const auto start = std::chrono::steady_clock::now();
        // The clock spans the whole body, so connecting, set-up and the destruction of the body's
        // locals all count toward the time.
        const std::uint64_t bytes = body();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string line = fmt::format("{} {}\n", s, bytes);
        (void)!write(fds[1], line.data(), line.size());
        // _exit skips destructors and stdio flushing. The child holds copies of the parent's
        // namespace, sshd rig and temp directory objects, and a normal return through main would
        // tear those down while the parent still needs them.
        _exit(bytes ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies before writing gives end of file here
    // instead of a read that blocks forever.
    close(fds[1]);
    char buf[128] = {};
    // One read is enough, since the line is short and written in a single call. The last byte of
    // the zeroed buffer is left out of the read so that sscanf finds a terminator.
    const auto n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where getrusage with RUSAGE_CHILDREN would give the
    // largest peak of the children so far. On Linux ru_maxrss is in KiB.
    wait4(pid, &status, 0, &usage);
    Figures f;
    if (n > 0) std::sscanf(buf, "%lf %lu", &f.seconds, &f.bytes);
    f.peak_kib = usage.ru_maxrss;
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

// Decimal megabytes per second, although sizes are given in MiB: 1024 MiB in 4 s is 1073741824 / 4
// / 1e6, or 268.4. A run without a time gives 0 rather than a division by zero.
double rate(const Figures& f) { return f.seconds > 0 ? f.bytes / f.seconds / 1e6 : 0; }

// The machine's load averages, printed beside the figures: on a shared machine they say what the figures are worth.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    // atoi gives 0 for text that is not a number, which the lower bound turns into one round.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const std::string parts = argc > 3 ? argv[3] : "sidw";
    const fs::path destination_parent = argc > 4 ? fs::path(argv[4]) : fs::path{};
    if (auto why = test_support::SshdRig::unavailable_reason(); !why.empty()) {
        fmt::print("skipped: {}\n", why);
        return 0;
    }
    if (auto why = test_support::UsbNamespace::unavailable_reason(); !why.empty()) {
        fmt::print("skipped: {}\n", why);
        return 0;
    }
    test_support::UsbDiskOptions disk_options;
    disk_options.size_bytes = mib * MiB;
    test_support::UsbNamespace ns(disk_options);
    // Mixed content: compressible text-like halves and random halves.
    (void)std::system(fmt::format("(for i in $(seq 1 {}); do head -c 1048576 /dev/urandom; yes korvu | head -c 1048576; done) "
                                  "| head -c {} | dd of={} conv=notrunc status=none",
                                  mib / 2 + 1, mib * MiB, ns.backing_file().string())
                          .c_str());
    test_support::SshdOptions o;
    // The namespace is built first because sshd needs the pid of its holder; being declared
    // earlier, it also outlives the rig.
    o.mount_namespace_of = ns.holder_pid();
    test_support::SshdRig rig(o);
    auto user = rig.add_user();
    rig.allow_sudo(user, test_support::SudoRule::nopasswd);
    test_support::TempDir dir{"korvu-remote-bench", destination_parent};

    ssh::SshEndpointConfig endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = rig.port();
    endpoint.username = user.name;
    // This states only the kind of login. The password travels in `secrets`, handed over beside
    // the endpoint.
    endpoint.auth = ssh::PasswordAuth{};
    endpoint.known_hosts_path = (dir.path() / "known_hosts.json").string();
    endpoint.ignore_host_key_verification = true;
    JobSecrets secrets;
    secrets.password = ssh::SecretText(user.password);
    const TransferOptions options{TransferCompression::zstd, 1, 4 * MiB, true};

    // The disk as the inventory lists it (the parent keeps no connection open).
    protocol::RemoteDisk disk;
    {
        // The block ends the connection before the first fork. A fork copies only the calling
        // thread, so a child could not rely on a session opened here, and each body connects for
        // itself.
        auto [sender, receiver] = make_job_event_channel();
        engine::CancelFlag stop;
        auto request = connect_job_endpoint(endpoint, secrets, sender, stop);
        SshRemoteConnector connector;
        auto disks = connector.list_remote_disks(*request, KORVU_HELPER_PATH);
        if (!disks) {
            fmt::print("inventory failed: {}\n", disks.error().message());
            return 1;
        }
        // The source is picked by the serial set in the fixture's options, not by its place in the
        // list.
        for (const auto& d : *disks) {
            if (d.serial == disk_options.serial) disk = d;
        }
    }

    // The baseline: it pulls the disk through one reused buffer and writes nothing locally, so the
    // destination's speed has no part in it.
    auto measure_stream = [&] { return in_child([&]() -> std::uint64_t {
        auto [sender, receiver] = make_job_event_channel();
        engine::CancelFlag stop;
        auto request = connect_job_endpoint(endpoint, secrets, sender, stop);
        SshJobConfig job;
        job.source = disk;
        job.helper_binary = KORVU_HELPER_PATH;
        job.transfer = options;
        SshRemoteConnector connector;
        auto opened = connector.open_job_source(*request, job);
        if (!opened) return 0;
        ImageStreamSettings s;
        s.receive_buffer_mib = 250;
        s.stream_boundary = disk.size_bytes;
        if (!opened->source->configure_image_stream(s)) return 0;
        std::vector<std::uint8_t> buf(4 * MiB);
        std::uint64_t total = 0;
        for (;;) {
            auto n = opened->source->read(buf);
            // An error and the end of the disk both leave the loop; the comparison of the total
            // with the disk's size tells them apart, so a short read is reported as a failure.
            if (!n || *n == 0) break;
            total += *n;
        }
        return total == disk.size_bytes ? total : 0;
    }); };

    // Both jobs get the same source, block size, transfer options and hashing, so their figures
    // can be compared. Hashing is work that the stream baseline's own settings do not ask for.
    auto job_for = [&](Destination destination) {
        SshJobConfig job;
        job.endpoint = endpoint;
        job.helper_binary = KORVU_HELPER_PATH;
        job.source = disk;
        job.destination = std::move(destination);
        job.block_mib = 16;
        job.transfer = options;
        job.hash_batches = job.hash_image = true;
        return job;
    };
    // Runs one job to its end on a worker thread while this thread drains its events. Returns the
    // source bytes from a successful outcome, or 0, which in_child turns into a failed run.
    auto run_job = [&](SshJobConfig job, LocalDestinationAccess* local) -> std::uint64_t {
        auto [sender, receiver] = make_job_event_channel();
        SshRemoteConnector connector;
        SshJobRequest r;
        r.job = std::move(job);
        r.executable_directory = dir.path();
        r.secrets = secrets;
        r.events = sender;
        // The connector and `local` are passed as plain pointers, so they must outlive the worker;
        // the join below ensures that before this function returns.
        r.connector = &connector;
        r.local = local;
        const auto start = std::chrono::steady_clock::now();
        JobWorkerThread t = JobWorkerThread::start_job(std::move(r));
        { JobEventSender gone = std::move(sender); }
        // When each stage was first reported, to show where the time goes.
        std::vector<std::pair<TransferStage, double>> stages;
        std::uint64_t bytes = 0;
        // recv yields nothing once the senders are gone. The local sender was moved into a scope
        // that has just ended, leaving the job's copy; if it were still held here, the loop could
        // wait forever after the job finished.
        while (auto e = receiver.recv()) {
            // Only a change of stage adds an entry, so repeated progress within a stage keeps its
            // first time.
            if (auto* p = std::get_if<Progress>(&*e); p && (stages.empty() || stages.back().first != p->progress.stage)) {
                stages.emplace_back(p->progress.stage,
                                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
            if (auto* out = std::get_if<Outcome>(&*e)) {
                if (!out->result) fmt::print("job failed: {}\n", out->result.error().message());
                if (out->result) bytes = out->result->source_bytes;
            }
        }
        t.join();
        const double end = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string split;
        for (std::size_t i = 0; i < stages.size(); ++i) {
            // A stage lasts until the next one is first reported, the last until the worker has
            // joined. First reports at 0.50 and 6.25 with an end at 7.00 print 0.50 to the first
            // stage, then 5.75 and 0.75.
            const double until = i + 1 < stages.size() ? stages[i + 1].second : end;
            split += fmt::format("{}{} {:.2f}", split.empty() ? "" : ", ", transfer_stage_label(stages[i].first),
                                 until - stages[i].second);
        }
        fmt::print("    seconds from the start to the first stage {:.2f}, then {}\n",
                   stages.empty() ? end : stages.front().second, split);
        // Needed because the child leaves through _exit, which would drop text still in the stdio
        // buffer.
        std::fflush(stdout);
        return bytes;
    };

    const fs::path image = dir.path() / "bench.img.zst";
    auto measure_image = [&] {
        Figures f = in_child([&]() -> std::uint64_t {
            return run_job(job_for(ImageDestination{image.string(), SshImageFormat::zstandard, std::nullopt}), nullptr);
        });
        // Clean-up happens in the parent, after the child has ended, so it adds nothing to the
        // time and the next round does not find the old image. The prefix also catches other files
        // named after the image.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir.path(), ec)) {
            if (e.path().filename().string().starts_with("bench.img")) fs::remove(e.path(), ec);
        }
        return f;
    };

    // The simulated host is built inside the child, so creating its disks falls within the timed
    // span, and the host is gone when the body returns.
    auto measure_disk = [&] { return in_child([&]() -> std::uint64_t {
        sim::HostDescription d;
        d.event_scope = dir.path().string();
        d.disks.push_back(test_support::nvme_system_disk(d, dir, 0));
        // The target is 16 MiB larger than the source, so the whole source fits.
        d.disks.push_back(test_support::usb_data_disk(d, dir, "usb1", 1, disk.size_bytes + 16 * MiB));
        sim::SimHost host(std::move(d));
        HostDestinationAccess access(host);
        auto inventory = access.inventory();
        if (!inventory) return 0;
        DiskDestination target;
        for (const auto& w : *inventory) {
            // The selection is copied from the inventory, so its path, size and serial agree with
            // what the access object reports. A missing sector size is taken as 512.
            if (w.serial && w.serial->find("usb1") != std::string::npos) {
                target.selection = {w.path, w.size_bytes, w.logical_sector_size.value_or(512), w.model, *w.serial,
                                    w.connection ? w.connection->bus : std::nullopt};
            }
        }
        return run_job(job_for(target), &access);
    }); };

    auto measure_destination = [&] { return in_child([&]() -> std::uint64_t {
        const fs::path file = dir.path() / "dd.out";
        const std::string command = fmt::format("dd if=/dev/zero of={} bs=4M count={} oflag=direct conv=fsync status=none",
                                                file.string(), mib / 4);
        const int status = std::system(command.c_str());
        std::error_code ec;
        fs::remove(file, ec);
        // Counts what dd really wrote, in whole 4 MiB blocks: for 1022 MiB, 1022 / 4 gives 255
        // blocks, or 1020 MiB.
        return status == 0 ? mib / 4 * 4 * MiB : 0;
    }); };

    // `best` stays empty until a run succeeds, which keeps the part out of the summary and, for
    // the stream, out of the ratios.
    struct Part {
        char key;
        const char* label;
        std::function<Figures()> run;
        std::optional<Figures> best;
        bool failed = false;
    };
    std::vector<Part> selected;
    // This list sets the running order, whatever the order of the letters: "ds" still runs the
    // stream before the disk job.
    for (Part p : {Part{'s', "device stream client", measure_stream, std::nullopt},
                   Part{'i', "remote -> zstd image", measure_image, std::nullopt},
                   Part{'d', "remote -> disk      ", measure_disk, std::nullopt},
                   Part{'w', "destination dd      ", measure_destination, std::nullopt}}) {
        if (parts.find(p.key) != std::string::npos) selected.push_back(std::move(p));
    }
    // Compares with the best stream run so far, which may come from an earlier round: 240 MB/s
    // against 300 prints 0.80x. Without a successful stream run the text is empty.
    auto ratio = [&](const Figures& f, bool goal) {
        for (const Part& p : selected) {
            if (p.key == 's' && p.best && rate(*p.best) > 0)
                return fmt::format("  {:4.2f}x of the stream{}", rate(f) / rate(*p.best), goal ? " (goal 0.80x)" : "");
        }
        return std::string{};
    };
    auto line = [&](const Part& p, const Figures& f) {
        // Only the two jobs have goals; dd gets a ratio without one, and the stream gets neither.
        const bool goal = p.key == 'i' || p.key == 'd';
        fmt::print("  {} : {:8.1f} MB/s{}  peak {:6.1f} MiB{}{}\n", p.label, rate(f), p.key != 's' ? ratio(f, goal) : "",
                   f.peak_kib / 1024.0, goal ? " (goal < 300)" : "", f.ok ? "" : "  (failed)");
    };
    fmt::print("remote disk {} MiB over loopback SSH, zstd level 1, 4 MiB chunks; destination in {}\n", mib,
               dir.path().parent_path().string());
    // Rounds are the outer loop, so a busy spell on the machine is less likely to fall on every
    // run of one part.
    for (int round = 1; round <= rounds; ++round) {
        for (Part& p : selected) {
            const std::string before = load_average();
            const Figures f = p.run();
            if (!f.ok) p.failed = true;
            // A failed run never replaces a good figure, and an equal rate keeps the earlier one.
            if (f.ok && (!p.best || rate(f) > rate(*p.best))) p.best = f;
            fmt::print("round {} load {} before, {} after\n", round, before, load_average());
            line(p, f);
            // Emptying the buffer before the next fork matters: a job's child flushes its own copy
            // of stdout and would otherwise print these lines a second time.
            std::fflush(stdout);
        }
    }
    if (rounds > 1) {
        fmt::print("best of {} rounds (a ratio is against the best stream figure):\n", rounds);
        for (const Part& p : selected) {
            if (p.best) line(p, *p.best);
        }
    }
    return 0;
}
