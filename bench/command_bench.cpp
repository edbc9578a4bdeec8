// The file commands run as whole processes (start-up, cold buffers and the final flush included) beside the
// floor and the standard tools, on 1 GiB of mixed input: half text-like, a quarter zeros, a quarter random.
// Prints each figure, each ratio beside its goal and each command's peak memory; asserts nothing.
//   command_bench [--bin korvu-clone] [--against OTHER-korvu-clone] [--only COMMAND] [--dir DIR]... [--mib N]
//                 [--rounds N]
// Directories default to /dev/shm (a tmpfs) and the current directory (disk-backed). Each figure is the
// median of the rounds; the peak is the largest seen, also at --block-mib 16.
// The floor is one SHA-256 stream over the bytes with a reader thread ahead of it (`--floor FILE`).
// --against runs another build of the program in the same rounds, right after ours, so that a before/after
// comparison on a shared machine sees the same load.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/sha256.hpp"

namespace fs = std::filesystem;

namespace {

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

// Runs argv (no shell) or, with one element, `bash -c` on it; peak memory is the largest process of the run.
Run run_once(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv.size() == 1 ? std::vector<std::string>{"/bin/bash", "-c", argv[0]} : argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::fflush(stdout);  // or the child would write the figures printed so far once more
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // Our commands print a summary and progress; only the exit status matters here.
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr)
            _exit(126);
        execvp(cargs[0], cargs.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peak_kib = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

struct Figure {
    std::vector<double> times;
    long peak_kib = 0;
    bool ok = true;
    void add(const Run& r) {
        times.push_back(r.seconds);
        peak_kib = std::max(peak_kib, r.peak_kib);
        ok = ok && r.ok;
    }
    double median() const {
        if (times.empty()) return 0;
        auto t = times;
        std::sort(t.begin(), t.end());
        return (t[(t.size() - 1) / 2] + t[t.size() / 2]) / 2;
    }
};

// The mixed input: per 16 MiB, 8 MiB of text-like lines, 4 MiB of zeros, 4 MiB of random bytes.
void make_input(const fs::path& path, std::uint64_t mib) {
    static const char* const words[] = {
        "the", "of", "and", "to", "in", "is", "that", "for", "it", "as", "with", "was", "on", "be", "at", "by",
        "this", "had", "not", "are", "but", "from", "or", "have", "an", "they", "which", "one", "you", "were",
        "disk", "image", "sector", "partition", "block", "stream", "digest", "frame", "buffer", "kernel",
        "int", "return", "const", "struct", "void", "static", "unsigned", "if", "else", "while", "0x1f8b",
        "size_t", "uint64_t", "error", "result", "offset", "length", "count", "value", "config", "=", "{", "}"};
    constexpr std::size_t kWords = sizeof words / sizeof words[0];
    std::uint64_t s = 0x9e3779b97f4a7c15ULL;
    auto next = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    for (std::uint64_t m = 0; m < mib; ++m) {
        const std::uint64_t part = m % 16;
        if (part < 8) {
            std::size_t i = 0;
            std::size_t line = 0;
            while (i < block.size()) {
                const char* w = words[next() % kWords];
                for (; *w && i < block.size(); ++w) block[i++] = *w;
                if (i < block.size()) block[i++] = ++line % 12 == 0 ? '\n' : ' ';
            }
        } else if (part < 12) {
            std::fill(block.begin(), block.end(), 0);
        } else {
            for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
                const std::uint64_t v = next();
                std::memcpy(block.data() + i, &v, 8);
            }
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// One SHA-256 stream with a reader thread ahead of it over a ring of touched 4 MiB buffers.
int floor_digest(const char* path) {
    constexpr std::size_t kBlock = 4 << 20;
    constexpr std::size_t kDepth = 4;
    FILE* f = std::fopen(path, "rb");
    if (!f) return 1;
    std::vector<std::vector<std::uint8_t>> ring(kDepth, std::vector<std::uint8_t>(kBlock));
    std::array<std::size_t, kDepth> filled{};
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t produced = 0, consumed = 0;
    bool done = false;
    std::thread reader([&] {
        while (true) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return produced - consumed < kDepth; });
            const std::size_t slot = produced % kDepth;
            lock.unlock();
            const std::size_t n = std::fread(ring[slot].data(), 1, kBlock, f);
            lock.lock();
            filled[slot] = n;
            if (n == 0) {
                done = true;
                cv.notify_all();
                return;
            }
            ++produced;
            cv.notify_all();
        }
    });
    korvu::Sha256 digest;
    while (true) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return produced > consumed || done; });
        if (produced == consumed) break;
        const std::size_t slot = consumed % kDepth;
        lock.unlock();
        digest.update(std::span<const std::uint8_t>(ring[slot].data(), filled[slot]));
        lock.lock();
        ++consumed;
        cv.notify_all();
    }
    reader.join();
    std::fclose(f);
    std::printf("%s\n", korvu::digest_hex(digest.finish()).c_str());
    return 0;
}

std::string q(const fs::path& p) { return fmt::format("'{}'", p.string()); }

struct Format {
    const char* word;
    const char* ext;
    std::string tool;        // compress IN to OUT: {in} {out}
    std::string compressor;  // the pipeline's stage, stdin to stdout
    std::string decoder;     // stdin-less: decode {img} to {out}
    std::string decode_pipe; // decode {img} to stdout
};

// The template with {in} / {img} (the input) and {out} filled in.
std::string fill(const std::string& t, const fs::path& in, const fs::path& out) {
    std::string r;
    for (std::size_t i = 0; i < t.size();) {
        if (t.compare(i, 4, "{in}") == 0 || t.compare(i, 5, "{img}") == 0) {
            r += q(in);
            i += t[i + 1] == 'i' && t[i + 2] == 'n' ? 4 : 5;
        } else if (t.compare(i, 5, "{out}") == 0) {
            r += q(out);
            i += 5;
        } else {
            r += t[i++];
        }
    }
    return r;
}

std::string g_against;  // another build, run beside ours
std::string g_only;     // run only the commands whose name starts with this ("restore raw", "create")

bool wanted(const std::string& command) { return command.starts_with(g_only); }

std::string ratio(double value, const char* goal) { return fmt::format("{:5.2f} ({})", value, goal); }

void print_other(const Figure& other, const Figure& other16, double floor) {
    if (g_against.empty()) return;
    fmt::print("{:<18} {:7.3f} {:9.1f} {:10.1f} {:>17}{}\n", "  against", other.median(), other.peak_kib / 1024.0,
               other16.peak_kib / 1024.0, ratio(other.median() / floor, "-"), other.ok && other16.ok ? "" : "  FAILED");
}

void bench_dir(const fs::path& base, const std::string& bin, const std::string& self, std::uint64_t mib, int rounds) {
    const fs::path dir = base / fmt::format("korvu-command-bench-{}", getpid());
    fs::remove_all(dir);
    fs::create_directories(dir / "img");
    const fs::path input = dir / "input.bin";
    make_input(input, mib);
    const bool tmpfs = base.string().starts_with("/dev/shm");
    const fs::path out_dir = dir / "out";
    auto fresh = [&] {
        fs::remove_all(out_dir);
        fs::create_directories(out_dir);
    };

    Figure floor;
    for (int i = 0; i < rounds; ++i) floor.add(run_once({self, "--floor", input.string()}));
    const double fl = floor.median();
    fmt::print("\n{} ({}): {} MiB, floor {:.3f} s ({:.2f} GB/s), {} rounds, medians\n", dir.string(),
               tmpfs ? "tmpfs" : "disk-backed", mib, fl, static_cast<double>(mib << 20) / fl / 1e9, rounds);
    fmt::print("{:<18} {:>7} {:>9} {:>10} {:>17} {:>7} {:>17} {:>17}\n", "command", "ours s", "peak MiB",
               "peak16 MiB", "ours/floor", "tool s", "tool/ours", "pipeline/ours");

    const std::vector<Format> formats = {
        {"zstd", ".dd.zst", "zstd -q -f -T0 -3 {in} -o {out}", "zstd -q -T0 -3 -c", "zstd -q -f -d -T0 {img} -o {out}",
         "zstd -q -d -c {img}"},
        {"lz4", ".dd.lz4", "lz4 -q -f {in} {out}", "lz4 -q -c", "lz4 -q -f -d {img} {out}", "lz4 -q -d -c {img}"},
        {"gzip", ".dd.gz", "pigz -6 -c {in} > {out}", "pigz -6 -c", "pigz -d -c {img} > {out}", "pigz -d -c {img}"},
        {"raw", ".dd", "cp {in} {out}", "cat", "cp {img} {out}", "cat {img}"},
    };
    const double create_goal = tmpfs ? 1.10 : 1.25;
    for (const auto& f : formats) {
        const fs::path image = out_dir / (std::string("img") + f.ext);
        const fs::path tool_out = out_dir / "tool.out";
        // The restores need the image even when its creation is not measured.
        const bool measure = wanted(fmt::format("create {}", f.word));
        if (!measure) {
            fresh();
            run_once({bin, "create-image", input.string(), image.string(), "--format", f.word});
        }
        Figure ours, ours16, tool, tool_sync, pipe, other, other16;
        for (int i = 0; measure && i < rounds; ++i) {
            fresh();
            ours.add(run_once({bin, "create-image", input.string(), image.string(), "--format", f.word}));
            if (!g_against.empty()) {
                fresh();
                other.add(run_once({g_against, "create-image", input.string(), image.string(), "--format", f.word}));
            }
            fresh();
            tool.add(run_once({fill(f.tool, input, tool_out)}));
            if (!tmpfs) {
                fresh();
                tool_sync.add(run_once({fill(f.tool, input, tool_out) + " && sync " + q(tool_out)}));
            }
            fresh();
            pipe.add(run_once({fmt::format("tee >(openssl sha256 >/dev/null) < {} | {} | tee {} | openssl sha256 >/dev/null",
                                           q(input), f.compressor, q(tool_out))}));
        }
        if (measure) fresh();
        if (measure && !g_against.empty()) {
            other16.add(run_once({g_against, "create-image", input.string(), image.string(), "--format", f.word, "--block-mib", "16"}));
            fresh();
        }
        if (measure) ours16.add(run_once({bin, "create-image", input.string(), image.string(), "--format", f.word, "--block-mib", "16"}));
        const double o = ours.median();
        const bool floor_goal = std::string(f.word) != "gzip";
        if (measure) fmt::print("{:<18} {:7.3f} {:9.1f} {:10.1f} {:>17} {:7.3f} {:>17} {:>17}{}\n", fmt::format("create {}", f.word),
                   o, ours.peak_kib / 1024.0, ours16.peak_kib / 1024.0,
                   ratio(o / fl, floor_goal ? (create_goal == 1.10 ? "<=1.10" : "<=1.25") : "-"), tool.median(),
                   ratio(tool.median() / o, std::string(f.word) == "gzip" ? ">=1.00" : "-"),
                   ratio(pipe.median() / o, ">=1.20"), ours.ok && ours16.ok ? "" : "  FAILED");
        if (measure) print_other(other, other16, fl);
        if (measure && !tmpfs)
            fmt::print("{:<18} {:>7} {:>9} {:>10} {:>17} {:7.3f} {:>17}\n", "  tool + sync", "", "", "", "",
                       tool_sync.median(), ratio(tool_sync.median() / o, ">=1.00"));
        fs::rename(image, dir / "img" / image.filename());
        for (const char* side : {".meta.ini", ".seek"}) {
            const fs::path s = image.string() + side;
            if (fs::exists(s)) fs::rename(s, dir / "img" / s.filename());
        }
    }
    for (const auto& f : formats) {
        const fs::path image = dir / "img" / (std::string("img") + f.ext);
        const fs::path back = out_dir / "back.bin";
        if (!wanted(fmt::format("restore {}", f.word))) continue;
        Figure ours, ours16, tool, tool_sync, pipe, other, other16;
        // Our create drops its image from the cache as it writes it: read it once, so that every run meets
        // it cached, not only those after the first.
        run_once({"/bin/sh", "-c", "cat " + q(image) + " > /dev/null"});
        for (int i = 0; i < rounds; ++i) {
            fresh();
            ours.add(run_once({bin, "restore-image", image.string(), back.string()}));
            if (!g_against.empty()) {
                fresh();
                other.add(run_once({g_against, "restore-image", image.string(), back.string()}));
            }
            fresh();
            tool.add(run_once({fill(f.decoder, image, back)}));
            if (!tmpfs) {
                fresh();
                tool_sync.add(run_once({fill(f.decoder, image, back) + " && sync " + q(back)}));
            }
            fresh();
            pipe.add(run_once({fmt::format("openssl sha256 < {} >/dev/null && {} | tee {} | openssl sha256 >/dev/null",
                                           q(image), fill(f.decode_pipe, image, back), q(back))}));
        }
        fresh();
        ours16.add(run_once({bin, "restore-image", image.string(), back.string(), "--block-mib", "16"}));
        if (!g_against.empty()) {
            fresh();
            other16.add(run_once({g_against, "restore-image", image.string(), back.string(), "--block-mib", "16"}));
        }
        const double o = ours.median();
        fmt::print("{:<18} {:7.3f} {:9.1f} {:10.1f} {:>17} {:7.3f} {:>17} {:>17}{}\n", fmt::format("restore {}", f.word),
                   o, ours.peak_kib / 1024.0, ours16.peak_kib / 1024.0, ratio(o / fl, "<=1.25"), tool.median(),
                   ratio(tool.median() / o, ">=1.00"), ratio(pipe.median() / o, ">=1.20"),
                   ours.ok && ours16.ok ? "" : "  FAILED");
        print_other(other, other16, fl);
        if (!tmpfs)
            fmt::print("{:<18} {:>7} {:>9} {:>10} {:>17} {:7.3f} {:>17}\n", "  decoder + sync", "", "", "", "",
                       tool_sync.median(), ratio(tool_sync.median() / o, ">=1.00"));
    }
    fmt::print("peak memory goal: under 200 MiB for every command at any --block-mib\n");
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--floor") return floor_digest(argv[2]);
    const fs::path self = fs::canonical("/proc/self/exe");
    std::string bin = (self.parent_path().parent_path() / "korvu-clone").string();
    std::vector<fs::path> dirs;
    std::uint64_t mib = 1024;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--bin") bin = argv[i + 1];
        else if (a == "--against") g_against = argv[i + 1];
        else if (a == "--only") g_only = argv[i + 1];
        else if (a == "--dir") dirs.emplace_back(argv[i + 1]);
        else if (a == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: command_bench [--bin PATH] [--against PATH] [--only COMMAND] [--dir DIR]... [--mib N] [--rounds N]\n");
            return 2;
        }
    }
    if (dirs.empty()) dirs = {"/dev/shm", fs::current_path()};
    fmt::print("ours: {}{}\n", bin, g_against.empty() ? "" : fmt::format("; against: {}", g_against));
    for (const auto& d : dirs) bench_dir(d, bin, self.string(), mib, rounds);
    return 0;
}
