// Throughput of the image engine beside the standard tools on the same 1 GiB mixed input in the page cache:
// half a tar of /usr, a quarter zeros, a quarter random bytes. Prints figures and ratios; asserts nothing.
//   engine_bench [work-dir] [size-MiB] [workers]   (workers default 16, the most the engine uses)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "engine/benchmark.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/image_creation.hpp"
#include "engine/restore.hpp"

namespace fs = std::filesystem;
using namespace korvu;

namespace {

// ok means the child exited normally with status 0; a child killed by a signal counts as failed.
struct Run {
    double seconds = 0;
    long max_rss_kib = 0;
    bool ok = false;
};

// Runs `body` in a child process so that its peak memory is its own.
Run timed_child_once(const std::function<int()>& body) {
    // The body works on a forked copy of this process: files it writes remain, but changes to
    // variables are lost, and its return value comes back only as the exit status.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    // _exit leaves without flushing stdio buffers inherited from the parent, which would otherwise
    // print pending text twice.
    if (pid == 0) _exit(body());
    int status = 0;
    rusage usage{};
    // wait4 reports usage for this child and the descendants it waited for, so a tool started
    // through the shell is included. On Linux ru_maxrss is in KiB.
    wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.max_rss_kib = usage.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// The machine is shared, so each figure is the best of five runs (peak memory the largest).
Run timed_child(const std::function<int()>& body, const std::function<void()>& cleanup = [] {}) {
    // Cleanup comes before each run and not after the last, so the output of the fifth run is left
    // on disk. The restore comparison relies on that for its input image.
    Run best;
    for (int i = 0; i < 5; ++i) {
        cleanup();
        Run r = timed_child_once(body);
        // Time and peak memory are picked separately and may come from different runs.
        if (i == 0 || r.seconds < best.seconds) best.seconds = r.seconds;
        best.max_rss_kib = std::max(best.max_rss_kib, r.max_rss_kib);
        // One failed run out of the five is enough to mark the result as failed.
        best.ok = (i == 0 ? true : best.ok) && r.ok;
    }
    return best;
}

Run timed_shell(const std::string& command) {
    return timed_child([&] { return std::system(command.c_str()) == 0 ? 0 : 1; });
}

// Deletes the image together with its two side files; a file that does not exist is no error for
// fs::remove.
void remove_set(const fs::path& image) {
    for (auto suffix : {"", ".meta.ini", ".seek"}) fs::remove(image.string() + suffix);
}

// Quotes a path for the shell so that spaces survive; the path itself must not contain a single
// quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
    // The default work directory is memory-backed so that flushing to the device costs nothing for either side.
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path()) / "korvu-engine-bench";
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const std::uint64_t size = mib * 1048576;
    fs::create_directories(dir);
    const fs::path input = dir / "input.bin";
    // An input of the right size is reused, so repeated runs in the same directory skip the slow
    // build and measure the same bytes.
    if (!fs::exists(input) || fs::file_size(input) != size) {
        // For 1024 MiB this asks for 512 MiB of tar, 256 MiB of zeros and 256 MiB of random bytes.
        // If /usr yields less than its half, the last step fills the gap with random bytes, so the
        // size still matches.
        std::string make = fmt::format(
            "set -e; f={0}; : > $f; "
            "(tar cf - /usr 2>/dev/null || true) | head -c {1} >> $f; "
            "head -c {2} /dev/zero >> $f; head -c {2} /dev/urandom >> $f; "
            "s=$(stat -c %s $f); if [ $s -lt {3} ]; then head -c $(({3} - s)) /dev/urandom >> $f; fi",
            q(input), size / 2, size / 4, size);
        if (std::system(make.c_str()) != 0) {
            fmt::print(stderr, "could not build the input\n");
            return 1;
        }
    }
    std::system(("cat " + q(input) + " > /dev/null").c_str());
    engine::set_engine_worker_count(argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 16);
    // Read back rather than taken from the argument, so the heading shows the count the engine
    // reports.
    const unsigned workers = engine::engine_worker_count();
    fmt::print("input {} MiB, {} workers\n", mib, workers);
    fmt::print("{:<34} {:>10} {:>10} {:>9} {:>7} {:>9}\n", "operation", "ours MiB/s", "tool MiB/s", "ratio",
               "target", "peak MiB");

    // Ratio is our rate over the tool's: 1024 MiB in 0.5 s against 0.8 s prints 2048, 1280 and
    // 1.60x. The target is printed beside it and not checked, and the peak is ours alone.
    auto report = [&](const char* name, const Run& ours, const Run& tool, double target) {
        double a = static_cast<double>(mib) / ours.seconds;
        double b = static_cast<double>(mib) / tool.seconds;
        fmt::print("{:<34} {:>10.0f} {:>10.0f} {:>8.2f}x {:>6.1f}x {:>9.0f}{}\n", name, a, b, a / b, target,
                   static_cast<double>(ours.max_rss_kib) / 1024.0, ours.ok && tool.ok ? "" : "  (a run failed)");
        // Shows each row as soon as it is measured, even when the output goes to a pipe or file.
        std::fflush(stdout);
    };
    // The cancel flag and sink are made inside the child, so each run starts with fresh ones, and
    // cleanup removes the earlier image set before the next run.
    auto create = [&](image::ImageFormat format, const fs::path& out) {
        return timed_child(
            [&, format] {
                engine::CancelFlag cancel;
                engine::EngineProgressSink sink;
                auto r = engine::create_image(input, out, format, 4 * 1048576, cancel, sink);
                if (!r) fmt::print(stderr, "create_image: {}\n", r.error().message());
                return r ? 0 : 1;
            },
            [&] { remove_set(out); });
    };

    struct Case {
        const char* name;
        image::ImageFormat format;
        const char* file;
        std::string tool;
        double target;
    };
    const fs::path tool_out = dir / "tool.out";
    const Case cases[] = {
        {"create-image zstd vs zstd -T0 -3", image::ImageFormat::zstandard, "img.zst",
         "zstd -q -T0 -3 -c " + q(input) + " > " + q(tool_out), 1.2},
        {"create-image gzip vs pigz -6", image::ImageFormat::gzip, "img.gz",
         "pigz -6 -c " + q(input) + " > " + q(tool_out), 1.0},
        {"create-image lz4 vs lz4 -1", image::ImageFormat::lz4, "img.lz4",
         "lz4 -q -1 -c " + q(input) + " > " + q(tool_out), 2.0},
        {"create-image raw vs openssl sha256", image::ImageFormat::raw, "img.dd",
         "openssl sha256 " + q(input) + " > /dev/null", 0.7},
    };
    for (const auto& c : cases) {
        const fs::path out = dir / c.file;
        remove_set(out);
        Run ours = create(c.format, out);
        Run tool = timed_shell(c.tool);
        fs::remove(tool_out);
        report(c.name, ours, tool, c.target);
        // The zstd image is kept because the restore comparison below reads it; the others go at
        // once to free space in the work directory.
        if (c.format != image::ImageFormat::zstandard) remove_set(out);
    }

    const fs::path zst = dir / "img.zst";
    const fs::path restored = dir / "restored.bin";
    fs::remove(restored);
    // The target is deleted before each of our runs, so the restore starts without an existing
    // file.
    Run restore = timed_child(
        [&] {
            engine::CancelFlag cancel;
            engine::EngineProgressSink sink;
            auto r = engine::restore_image(zst, restored, 4 * 1048576, image::VerificationMode::require, cancel, sink);
            if (!r) fmt::print(stderr, "restore_image: {}\n", r.error().message());
            return r ? 0 : 1;
        },
        [&] { fs::remove(restored); });
    fs::remove(restored);
    Run zstd_dc = timed_shell("zstd -q -dc " + q(zst) + " > " + q(restored));
    fs::remove(restored);
    report("restore-image zstd vs zstd -dc", restore, zstd_dc, 1.0);
    // Only now can the zstd image go, as both restore sides have finished with it.
    remove_set(zst);

    Run bench = timed_child([&] {
        auto r = engine::run_benchmark_file(input, 4 * 1048576, 1);
        return r ? 0 : 1;
    });
    Run dd = timed_shell("dd if=" + q(input) + " bs=4M of=/dev/null status=none");
    report("benchmark-file vs dd bs=4M", bench, dd, 0.9);
    return 0;
}
