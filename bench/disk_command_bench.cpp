// The disk commands run as whole processes on loop devices, each beside its floor and dd with direct I/O:
//   create-disk-image zstd and raw, clone-disks and restore-image-to-disk zstd.
// The floor is one SHA-256 stream over the disk's bytes with a reader thread ahead of it; every verified
// capture, clone and restore hashes those bytes once in series (a restore twice: validation, then the write).
// Needs root, losetup, dd and zstd; prints figures beside their goals, asserts nothing.
//   disk_command_bench [--bin korvu-clone] [--against OTHER-korvu-clone] [--dir DIR] [--rounds N]
//                      [--only create|create-raw|clone|restore] [--setup-only] [MiB]
// --against runs another build beside ours in each round, for before/after figures under the same load.
// Each timed run starts after a sync, so that the writeback of an earlier run does not land on it, and the
// order of the contenders turns round by round, so that none always runs first after the file removals.
//   (defaults: beside this program, /var/tmp (a disk-backed file system), 3 rounds, every case, 1024 MiB)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/sha256.hpp"

namespace fs = std::filesystem;

namespace {

// Builds a source disk image in a file, attaches it and an equally large destination to loop
// devices, and times the program under test against dd and a hashing floor. main prepares the
// devices and a JSON description of a simulated machine, then goes through the chosen cases round
// by round, handing child processes to run_process or run_shell. Their figures gather in one Case
// per command, which print_case turns into ranges and ratios at the end. The restore case needs an
// image kept from a zstd capture, so that capture has to come before it. Failed runs and hash
// mismatches are counted per case and decide the exit status.
constexpr std::size_t kBlock = 4u << 20;

// Returns what the shell command wrote to stdout, with trailing newlines and spaces cut off, so
// that a device name or a hash line can be used and compared directly. The exit status is not
// passed on: callers judge by the text, and a command that prints nothing gives an empty string.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        // The buffer size does not limit the output: fgets hands over a longer line in pieces,
        // which are joined in `out`.
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The steady clock has no meaningful zero, so use only differences between two calls; in return,
// an adjustment of the system time cannot distort a measurement.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One child's result. `ok` stays false unless the process exited by itself with status 0, so death
// by a signal counts as failure.
struct Timed {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

// Runs `argv` as a child with stdin from /dev/null and its output in `log`; wall time and peak resident size.
Timed run_process(const std::vector<std::string>& argv, const fs::path& log, const std::string& env = {}) {
    Timed t;
    // Taken before the fork, so the figure covers process start-up and exit as well as the work
    // itself.
    const double t0 = now_seconds();
    const pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        // O_TRUNC empties the log for each run, so it holds the output of the latest process
        // alone. Whoever wants to show that output has to read it before the next run starts.
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // Set in the child after the fork, so the parent's environment, and with it the helper
        // commands started through run, stays unchanged.
        if (!env.empty()) ::setenv("KORVU_SIMULATED_HOST", env.c_str(), 1);
        std::vector<char*> args;
        // execv takes pointers to non-const characters, hence the cast; the strings belong to
        // `argv`, which outlives the call. execv does not search PATH either, so the first element
        // must be a path, absolute or relative to the current directory.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    t.seconds = now_seconds() - t0;
    // Linux reports ru_maxrss in KiB. For a shell command it is the largest single process among
    // the shell and the children it waited for, not their sum.
    t.peak_kib = usage.ru_maxrss;
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

// For command lines with pipes or redirections. The time includes starting the shell, and the
// simulated host variable is not set here.
Timed run_shell(const std::string& command, const fs::path& log) {
    return run_process({"/bin/sh", "-c", command}, log);
}

// The floor: the device read with direct I/O on a reader thread, four blocks ahead of one SHA-256 stream.
double floor_seconds(const std::string& device, std::uint64_t size) {
    const double t0 = now_seconds();
    // O_DIRECT demands aligned memory, offsets and lengths. The buffers come from aligned_alloc
    // with 4096, offsets are multiples of 4 MiB, and a disk size in whole MiB keeps the last
    // block's length aligned too.
    const int fd = ::open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return 0;
    constexpr std::size_t depth = 4;
    std::vector<std::uint8_t*> buffers;
    for (std::size_t i = 0; i < depth; ++i) buffers.push_back(static_cast<std::uint8_t*>(std::aligned_alloc(4096, kBlock)));
    std::vector<std::size_t> lengths(depth, 0);
    std::mutex m;
    std::condition_variable cv;
    // Both are running totals guarded by `m`, not slot numbers; block k lives in slot k % depth.
    // The order hashed <= filled <= hashed + depth holds throughout.
    std::uint64_t filled = 0, hashed = 0;
    // Rounded up, so a last partial block counts: 1024 MiB gives 256 blocks, while 5 MiB gives 2,
    // one of 4 MiB and one of 1 MiB.
    const std::uint64_t blocks = (size + kBlock - 1) / kBlock;
    std::thread reader([&] {
        for (std::uint64_t k = 0; k < blocks; ++k) {
            {
                std::unique_lock lock(m);
                // Waits until the slot's previous block has been hashed. With nothing hashed yet,
                // blocks 0 to 3 pass at once; block 4 would reuse slot 0 and waits until `hashed`
                // is 1. k never falls below `hashed`, so the unsigned difference cannot wrap.
                cv.wait(lock, [&] { return k - hashed < depth; });
            }
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - k * kBlock));
            std::size_t got = 0;
            // pread may deliver less than asked for, so the loop continues from where the last
            // call stopped.
            while (got < want) {
                ssize_t r = ::pread(fd, buffers[k % depth] + got, want - got, static_cast<off_t>(k * kBlock + got));
                if (r <= 0) break;
                got += static_cast<std::size_t>(r);
            }
            // The lock is taken only after the read. Held during pread it would stop the hashing
            // meanwhile, and the two threads would work in turn rather than side by side.
            std::lock_guard lock(m);
            lengths[k % depth] = got;
            ++filled;
            // Both threads wait on the same condition variable with different predicates; each
            // rechecks its own after waking.
            cv.notify_all();
        }
    });
    korvu::Sha256 digest;
    for (std::uint64_t k = 0; k < blocks; ++k) {
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return filled > k; });
        }
        // Hashed without the lock: between `filled` passing k and `hashed` being raised, the
        // reader does not touch this slot.
        digest.update(std::span(buffers[k % depth], lengths[k % depth]));
        std::lock_guard lock(m);
        // Raised only after the update, because this hands the slot back to the reader. Any
        // earlier, the next block could overwrite bytes still being hashed.
        ++hashed;
        cv.notify_all();
    }
    // The reader uses the descriptor, the buffers and the locals of this function, so it must have
    // ended before they are released.
    reader.join();
    (void)digest.finish();
    ::close(fd);
    for (auto* b : buffers) std::free(b);
    return now_seconds() - t0;
}

// Half text-like, a quarter zeros, a quarter random, mixed in 1 MiB pieces so every frame sees some of each.
bool write_source(const fs::path& path, std::uint64_t size) {
    static const char* words[] = {"disk ", "image ", "sector ", "partition ", "table ", "korvu ", "copy ", "the ",
                                  "of ", "and ", "block ", "frame ", "restore ", "\n", "2026 ", "0x1f ", "GPT ",
                                  "boot ", "volume ", "file "};
    // The fixed seed makes the same size yield the same bytes on every run, which keeps figures
    // from separate runs comparable.
    std::mt19937_64 rng(29);
    std::vector<std::uint8_t> piece(1u << 20);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // `k` counts pieces and picks the kind: 0 and 1 text, 2 zeros, 3 random. An aligned 4 MiB
    // stretch therefore holds 2 MiB of text, 1 MiB of zeros and 1 MiB of random bytes.
    for (std::uint64_t off = 0, k = 0; off < size; off += piece.size(), ++k) {
        switch (k % 4) {
            case 0:
            case 1: {
                std::size_t at = 0;
                while (at < piece.size()) {
                    const char* w = words[rng() % std::size(words)];
                    // The second condition cuts a word off at the end of the piece, so the text
                    // fills it exactly without writing past it.
                    for (; *w && at < piece.size(); ++w) piece[at++] = static_cast<std::uint8_t>(*w);
                }
                break;
            }
            case 2: std::fill(piece.begin(), piece.end(), 0); break;
            default:
                // The piece length is a multiple of 8, so the last 8-byte copy ends exactly at its
                // end.
                for (std::size_t i = 0; i < piece.size(); i += 8) {
                    const std::uint64_t v = rng();
                    std::memcpy(piece.data() + i, &v, 8);
                }
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - off));
        // A short write, as on a full file system, counts as failure just like an error.
        if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n)) return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

std::string disk_json(const std::string& id, int number, const std::string& backing, bool offline) {
    return fmt::format(
        R"({{"id": "{0}", "number": {1}, "backing": "{2}", "sector_size": 512, "model": "Bench USB Disk {0}",
      "serial": "BENCH-{0}", "bus_type": 7, "offline": {3}, "device": "SCSI\\DISK&VEN_SIM&PROD_{0}\\7&1&0&000000"}})",
        id, number, backing, offline ? "true" : "false");
}

// Two entries for the "devices" list, joined by a comma so that they fill one placeholder: the USB
// device below the hub and the disk below that device. The driver numbers stay distinct: disk 1
// gets 0011 for the USB entry and 0001 for the disk entry, disk 2 gets 0012 and 0002.
std::string device_json(const std::string& id, int number) {
    return fmt::format(
        R"({{"instance_id": "USB\\VID_1A2B&PID_3C4D\\{0}", "parent": "USB\\ROOT_HUB30\\4&1&0&0", "service": "UASPStor",
       "driver": "{{36fc9e60-c465-11cf-8056-444553540000}}\\{2:04}"}},
      {{"instance_id": "SCSI\\DISK&VEN_SIM&PROD_{0}\\7&1&0&000000", "parent": "USB\\VID_1A2B&PID_3C4D\\{0}",
       "service": "disk", "driver": "{{4d36e967-e325-11ce-bfc1-08002be10318}}\\{1:04}"}})",
        id, number, 10 + number);
}

// A system disk in a file and two USB 3 disks on one hub, backed by the loop devices.
bool write_host(const fs::path& path, const std::string& src, const std::string& dst) {
    // The four bare {} take the two disks and then the two device pairs, in argument order. The
    // ids "src" and "dst" also appear in the hub's port list, so renaming one means changing it
    // there too. The system volume's extent ends at 1048576 + 15728640 = 16777216 bytes, exactly
    // the 16 MiB that main gives system.img.
    const std::string text = fmt::format(
        R"({{
  "elevated": true,
  "executable": {{"path": "C:\\Program Files\\korvu-clone\\korvu-clone.exe",
                  "volume": "\\\\?\\Volume{{c0000000-0000-0000-0000-000000000001}}\\"}},
  "page_files": ["C:\\pagefile.sys"],
  "disks": [
    {{"id": "nvme", "number": 0, "backing": "system.img", "sector_size": 512, "model": "Bench NVMe SSD",
      "serial": "NVME-0001", "bus_type": 17, "boot": true, "system": true,
      "partitions": [{{"access_paths": ["C:\\", "\\\\?\\Volume{{c0000000-0000-0000-0000-000000000001}}\\"]}}]}},
    {},
    {}
  ],
  "devices": [
    {{"instance_id": "USB\\ROOT_HUB30\\4&1&0&0", "service": "USBHUB3",
      "driver": "{{36fc9e60-c465-11cf-8056-444553540000}}\\0001"}},
    {},
    {}
  ],
  "hubs": [{{"device": "USB\\ROOT_HUB30\\4&1&0&0", "highest_port": 4,
            "ports": [{{"port": 1, "device": "USB\\VID_1A2B&PID_3C4D\\src", "speed": 3, "v2_flags": 1}},
                      {{"port": 2, "device": "USB\\VID_1A2B&PID_3C4D\\dst", "speed": 3, "v2_flags": 1}}]}}],
  "volumes": [{{"name": "\\\\?\\Volume{{c0000000-0000-0000-0000-000000000001}}\\", "busy": true,
               "extents": [{{"disk": "nvme", "offset": 1048576, "length": 15728640}}]}}]
}}
)",
        disk_json("src", 1, src, false), disk_json("dst", 2, dst, true), device_json("src", 1), device_json("dst", 2));
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result matters as well, since buffered text may reach the file only then.
    return std::fclose(f) == 0 && ok;
}

fs::path default_binary() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // Looks beside this program first, then one directory up. With neither present the bare name
    // is returned, which main's existence check resolves against the current directory.
    for (const fs::path& dir : {self.parent_path(), self.parent_path().parent_path()}) {
        if (fs::exists(dir / "korvu-clone")) return dir / "korvu-clone";
    }
    return "korvu-clone";
}

// The one-minute load average, printed beside the figures.
double load_average() {
    // Stays 0 when the file cannot be opened or parsed, so a missing figure does not stop the
    // benchmark.
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    return load;
}

// The vectors run in parallel: index i is round i, whatever order the contenders ran in. A round
// adds one entry to `ours`, `dd`, `floor` and `load`, failed runs included, and one to `against`
// if another build was given; print_case relies on the equal lengths.
struct Case {
    std::string name;
    double goal_floor;   // our time at most this many floors
    std::vector<double> ours{}, dd{}, floor{}, against{}, load{};
    long peak_kib = 0;
    long against_peak_kib = 0;
    int failures = 0;
};

void print_case(const Case& c) {
    // A case that was not selected has no entries, and min_element on an empty vector would give
    // an end iterator that must not be dereferenced.
    if (c.ours.empty()) return;
    auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    // Each round's ratio uses that round's floor, so a busy moment of the machine weighs on both.
    std::vector<double> ratios, vs_dd;
    for (std::size_t i = 0; i < c.ours.size(); ++i) {
        // The two ratios point in opposite directions: lower is better against the floor, higher
        // against dd. With ours 0.60 s, floor 0.50 s and dd 0.90 s, they are 1.20 and 1.50.
        ratios.push_back(c.ours[i] / c.floor[i]);
        vs_dd.push_back(c.dd[i] / c.ours[i]);
    }
    std::printf("%-27s ours %.2f-%.2f s, floor %.2f-%.2f s, dd %.2f-%.2f s, peak %ld MiB, load %.1f-%.1f%s\n",
                c.name.c_str(), best(c.ours), worst(c.ours), best(c.floor), worst(c.floor), best(c.dd), worst(c.dd),
                c.peak_kib / 1024, best(c.load), worst(c.load), c.failures ? " (FAILED RUNS)" : "");
    std::printf("%-27s ours/floor %.2f-%.2f (goal <= %.2f), speed vs dd %.2f-%.2f (goal >= 1.00), peak %s 200 MiB\n",
                "", best(ratios), worst(ratios), c.goal_floor, best(vs_dd), worst(vs_dd),
                c.peak_kib < 200 * 1024 ? "<" : ">=");
    if (c.against.empty()) return;
    std::vector<double> other_ratios, speedup;
    for (std::size_t i = 0; i < c.against.size(); ++i) {
        other_ratios.push_back(c.against[i] / c.floor[i]);
        // Above 1 means ours is faster: 0.90 s for the other build against 0.60 s for ours prints
        // as 1.50x.
        speedup.push_back(c.against[i] / c.ours[i]);
    }
    std::printf("%-27s against: %.2f-%.2f s, its /floor %.2f-%.2f, peak %ld MiB; ours is %.2f-%.2fx as fast\n", "",
                best(c.against), worst(c.against), best(other_ratios), worst(other_ratios), c.against_peak_kib / 1024,
                best(speedup), worst(speedup));
}

}  // namespace

int main(int argc, char** argv) {
    fs::path bin = default_binary();
    fs::path base = "/var/tmp";
    fs::path against;  // another build, run right after ours in each round (before/after under the same load)
    int rounds = 3;
    std::string only;  // create, clone or restore (which also needs a capture)
    bool setup_only = false;  // leave the loop devices and the host description for runs by hand
    std::uint64_t mib = 1024;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--bin" && i + 1 < argc) bin = argv[++i];
        else if (a == "--dir" && i + 1 < argc) base = argv[++i];
        else if (a == "--against" && i + 1 < argc) against = argv[++i];
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--setup-only") setup_only = true;
        else mib = std::strtoull(argv[i], nullptr, 10);
    }
    // Missing root rights or a missing tool end the program with status 0, as a skip; a missing
    // binary under test is an error and gives 1.
    if (::geteuid() != 0) {
        std::puts("disk_command_bench: skipped (needs root for loop devices)");
        return 0;
    }
    for (const char* tool : {"losetup", "dd", "zstd"}) {
        if (run(fmt::format("command -v {}", tool)).empty()) {
            std::printf("disk_command_bench: skipped (%s missing)\n", tool);
            return 0;
        }
    }
    if (!fs::exists(bin)) {
        std::printf("disk_command_bench: %s not found (give --bin)\n", bin.c_str());
        return 1;
    }
    const std::uint64_t size = mib << 20;
    // The process id keeps two benchmarks running at the same time out of each other's directory.
    const fs::path dir = base / fmt::format("korvu-disk-command-bench-{}", ::getpid());
    fs::create_directories(dir);
    std::string src, dst;
    // Captures by reference, so it can be called at any stage: a device name is still empty until
    // losetup has returned one and is then passed over. The devices are detached before their
    // backing files are removed.
    auto cleanup = [&] {
        if (!src.empty()) run("losetup -d " + src);
        if (!dst.empty()) run("losetup -d " + dst);
        fs::remove_all(dir);
    };
    if (!write_source(dir / "src.img", size)) {
        std::puts("disk_command_bench: cannot write the source");
        cleanup();
        return 1;
    }
    // Must come before losetup, because a loop device takes its size from the file when it is
    // attached. The destination gets exactly the source's size in bytes.
    run(fmt::format("truncate -s 16M {0}/system.img && truncate -s {1} {0}/dst.img", dir.string(), size));
    src = run(fmt::format("losetup -f --show {}/src.img", dir.string()));
    dst = run(fmt::format("losetup -f --show {}/dst.img", dir.string()));
    // losetup --show prints the device's path; on failure stdout stays empty, which this test
    // catches.
    if (!src.starts_with("/dev/loop") || !dst.starts_with("/dev/loop")) {
        std::puts("disk_command_bench: no loop devices");
        cleanup();
        return 1;
    }
    const fs::path host = dir / "host.json";
    if (!write_host(host, src, dst)) {
        std::puts("disk_command_bench: cannot write the host description");
        cleanup();
        return 1;
    }
    // Every block of the destination's file allocated, as on a real disk.
    run(fmt::format("dd if={} of={} bs=4M oflag=direct conv=fsync status=none", src, dst));

    if (setup_only) {
        std::printf("KORVU_SIMULATED_HOST=%s source %s destination %s\n", host.c_str(), src.c_str(), dst.c_str());
        // Returns without cleanup(), so the devices and the directory have to be removed by hand
        // afterwards.
        return 0;
    }
    // The whole output line is kept, not just the digest. The later checks also feed sha256sum
    // through stdin, so the file name column is "-" on both sides and the strings can be compared
    // as they are.
    const std::string src_sha256 = run(fmt::format("sha256sum < {}", src));
    auto dst_sha256 = [&] { return run(fmt::format("head -c {} {} | sha256sum", size, dst)); };
    // The digits are the "number" values that write_host gives the two disks, 1 for the source and
    // 2 for the destination.
    const std::string D1 = "\\\\.\\PhysicalDrive1", D2 = "\\\\.\\PhysicalDrive2";
    const fs::path image = dir / "disk.img.zst", log = dir / "log.txt";
    auto remove_image = [&](const fs::path& p) {
        // The empty extension stands for the image itself. Files that do not exist are simply
        // passed over, so this also works before a first capture.
        for (const char* ext : {"", ".meta.ini", ".seek", ".sfdisk"}) fs::remove(p.string() + ext);
    };
    // Call it straight after the run it judges: it prints the end of the shared log, which the
    // next process overwrites.
    auto failed = [&](Case& c, const Timed& t) {
        if (t.ok) return;
        ++c.failures;
        std::printf("%s failed:\n%s\n", c.name.c_str(), run("tail -n 5 " + log.string()).c_str());
    };
    // The goals are multiples of the floor: with a floor of 0.50 s, 1.25 allows 0.625 s and 2.25
    // allows 1.125 s for the restore.
    Case capture{"create-disk-image zstd", 1.25}, capture_raw{"create-disk-image raw", 1.25}, clone{"clone-disks", 1.25}, restore{"restore-image-to-disk zstd", 2.25};
    const fs::path dd_out = dir / "dd-out.img";
    std::printf("disk_command_bench: %llu MiB, %d rounds, %s, backings in %s\n", static_cast<unsigned long long>(mib),
                rounds, bin.c_str(), dir.c_str());
    // One round's timed runs in the round's order: the list turned by the round number. The floor stays first
    // (it only reads); every run starts after a sync.
    auto in_turn = [&](int round, std::vector<std::function<void()>> runs) {
        const std::size_t n = runs.size();
        for (std::size_t i = 0; i < n; ++i) {
            run("sync");
            // With three contenders A, B, C, round 0 runs A B C, round 1 B C A, round 2 C A B, and
            // round 3 starts over.
            runs[(i + static_cast<std::size_t>(round)) % n]();
        }
    };
    auto floor_run = [&](Case& c) {
        run("sync");
        c.floor.push_back(floor_seconds(src, size));
    };
    // The capture: the source disk into an image set beside dd copying it into a file. The first zstd
    // capture's image is kept for the restores.
    auto capture_round = [&](Case& capture, const char* format, int round) {
        const bool zstd = std::string_view(format) == "zstd";
        const fs::path out = dir / (zstd ? "round.img.zst" : "round.img");
        remove_image(out);
        floor_run(capture);
        // Declared outside the closure because the checks after in_turn need the result. By then
        // the round's timed runs are over, so hashing the image does not fall between them.
        Timed t;
        std::vector<std::function<void()>> runs;
        runs.push_back([&] {
            capture.load.push_back(load_average());
            t = run_process({bin, "create-disk-image", D1, out, "--confirm-source", D1, "--format", format}, log, host);
            failed(capture, t);
            capture.ours.push_back(t.seconds);
            capture.peak_kib = std::max(capture.peak_kib, t.peak_kib);
        });
        if (!against.empty()) {
            runs.push_back([&] {
                // A name of its own, so that our image is still in place for the checks at the end
                // of the round.
                const fs::path other = dir / (zstd ? "other.img.zst" : "other.img");
                remove_image(other);
                Timed o = run_process(
                    {against, "create-disk-image", D1, other, "--confirm-source", D1, "--format", format}, log, host);
                // A failed run of the other build counts for this case too, and therefore affects
                // the exit status.
                failed(capture, o);
                capture.against.push_back(o.seconds);
                capture.against_peak_kib = std::max(capture.against_peak_kib, o.peak_kib);
                remove_image(other);
            });
        }
        runs.push_back([&] {
            fs::remove(dd_out);
            // conv=fsync makes dd flush the file before it exits, so its time includes the data
            // reaching the file system's storage rather than just being handed over.
            capture.dd.push_back(run_shell(fmt::format("dd if={} of={} bs=4M iflag=direct oflag=direct conv=fsync "
                                                       "status=none", src, dd_out.string()), log).seconds);
            fs::remove(dd_out);
        });
        in_turn(round, std::move(runs));
        if (!zstd && t.ok && run(fmt::format("sha256sum < {}", out.string())) != src_sha256) {
            std::puts("create-disk-image raw: the image is not the source");
            ++capture.failures;
        }
        // Keeps the first zstd capture that succeeded: if round 0 fails, round 1 supplies the
        // image. The companion files move along under the new base name, those that exist.
        if (zstd && t.ok && !fs::exists(image)) {
            for (const char* ext : {"", ".meta.ini", ".seek", ".sfdisk"}) {
                if (fs::exists(out.string() + ext)) fs::rename(out.string() + ext, image.string() + ext);
            }
        }
        remove_image(out);
    };
    auto clone_round = [&](int round) {
        floor_run(clone);
        std::vector<std::function<void()>> runs;
        runs.push_back([&] {
            clone.load.push_back(load_average());
            Timed t = run_process({bin, "clone-disks", D1, D2, "--confirm-source", D1, "--confirm-destination", D2},
                                  log, host);
            failed(clone, t);
            clone.ours.push_back(t.seconds);
            clone.peak_kib = std::max(clone.peak_kib, t.peak_kib);
            // Runs inside the closure because the contenders that follow write to the same
            // destination. The time is already recorded by then, so the hashing is not part of it.
            if (round == 0 && t.ok && dst_sha256() != src_sha256) {
                std::puts("clone-disks: the destination does not hold the source's bytes");
                ++clone.failures;
            }
        });
        if (!against.empty()) {
            runs.push_back([&] {
                Timed o = run_process(
                    {against, "clone-disks", D1, D2, "--confirm-source", D1, "--confirm-destination", D2}, log, host);
                failed(clone, o);
                clone.against.push_back(o.seconds);
                clone.against_peak_kib = std::max(clone.against_peak_kib, o.peak_kib);
            });
        }
        runs.push_back([&] {
            clone.dd.push_back(run_shell(fmt::format("dd if={} of={} bs=4M iflag=direct oflag=direct conv=fsync "
                                                     "status=none", src, dst), log).seconds);
        });
        in_turn(round, std::move(runs));
    };
    // The destination's bytes are checked after our restore of the last round, which then runs last.
    auto restore_round = [&](int round) {
        floor_run(restore);
        // With the default 3 rounds this is round 2; with a single round it is round 0.
        const bool check = round == rounds - 1;
        std::vector<std::function<void()>> runs;
        runs.push_back([&] {
            // Reads from a pipe often return less than a block. iflag=fullblock makes dd collect
            // the full 4 MiB before writing, which direct output needs to keep its lengths
            // aligned.
            restore.dd.push_back(run_shell(fmt::format("zstd -q -dc {} | dd of={} bs=4M iflag=fullblock oflag=direct "
                                                       "conv=fsync status=none", image.string(), dst), log).seconds);
        });
        if (!against.empty()) {
            runs.push_back([&] {
                Timed o = run_process({against, "restore-image-to-disk", image, D2, "--confirm-destination", D2}, log,
                                      host);
                failed(restore, o);
                restore.against.push_back(o.seconds);
                restore.against_peak_kib = std::max(restore.against_peak_kib, o.peak_kib);
            });
        }
        runs.push_back([&] {
            restore.load.push_back(load_average());
            Timed t = run_process({bin, "restore-image-to-disk", image, D2, "--confirm-destination", D2}, log, host);
            failed(restore, t);
            restore.ours.push_back(t.seconds);
            restore.peak_kib = std::max(restore.peak_kib, t.peak_kib);
            if (check && t.ok && dst_sha256() != src_sha256) {
                std::puts("restore-image-to-disk: the destination does not hold the source's bytes");
                ++restore.failures;
            }
        });
        // Turned so that ours comes last in the checked round.
        in_turn(check ? 0 : round, std::move(runs));
    };
    for (int round = 0; round < rounds; ++round) {
        // With "restore" alone, captures are run until one has left an image, so normally just in
        // round 0. Its figures are printed along with the restore's.
        if (only.empty() || only == "create" || (only == "restore" && !fs::exists(image)))
            capture_round(capture, "zstd", round);
        if (only.empty() || only == "create-raw") capture_round(capture_raw, "raw", round);
        if (only.empty() || only == "clone") clone_round(round);
        if (fs::exists(image) && (only.empty() || only == "restore")) restore_round(round);
    }
    // Decodes with the stock zstd tool rather than the program under test, so the image is judged
    // by an independent decoder. It runs once, after the rounds, outside any timing.
    if (fs::exists(image) && run(fmt::format("zstd -q -dc {} | sha256sum", image.string())) != src_sha256) {
        std::puts("create-disk-image: the image does not decode to the source");
        ++capture.failures;
    }
    print_case(capture);
    print_case(capture_raw);
    print_case(clone);
    print_case(restore);
    cleanup();
    // The sum is formed before the ?: applies, so a single failure in any case gives exit status
    // 1. Missed goals are only printed and do not change it.
    return capture.failures + capture_raw.failures + clone.failures + restore.failures ? 1 : 0;
}
