// Streams a loop device through the built korvu-ssh-helper into a pipe, beside the standard tools on the
// same device: raw with checksums against `dd bs=4M | openssl sha256`, lz4 with two encoders against
// `lz4 -1`, zstd level 3 against `zstd -T2 -3`. Prints times, ratios and the helper's peak memory; asserts
// nothing. Needs root (losetup) and a build with KORVU_TEST_HOOKS=ON, whose helper streams a described disk.
//   helper_stream_bench [work-dir] [size-MiB] [chunk-MiB]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocol/helper_frame.hpp"
#include "protocol/helper_records.hpp"

namespace fs = std::filesystem;
using namespace korvu;
using protocol::FrameKind;

namespace {

constexpr std::uint64_t MiB = 1048576;

struct Run {
    double seconds = 0;
    long max_rss_kib = 0;
    bool ok = false;
};

std::string run_text(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

Run shell_run(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.ok = rc == 0;
    return r;
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_exact(int fd, std::vector<std::uint8_t>& out, std::size_t n) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd, out.data() + done, n - done);
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<protocol::HelperFrame> read_frame(int fd, std::vector<std::uint8_t>& scratch) {
    if (!read_exact(fd, scratch, 12)) return std::nullopt;
    const std::uint32_t length = std::uint32_t(scratch[8]) << 24 | std::uint32_t(scratch[9]) << 16 |
                                 std::uint32_t(scratch[10]) << 8 | scratch[11];
    std::vector<std::uint8_t> payload;
    if (!read_exact(fd, payload, length)) return std::nullopt;
    scratch.insert(scratch.end(), payload.begin(), payload.end());
    auto f = protocol::decode_helper_frame(scratch);
    if (!f) return std::nullopt;
    return std::move(*f);
}

std::vector<std::uint8_t> frame(FrameKind kind, std::uint32_t id, const std::vector<std::uint8_t>& payload = {}) {
    std::vector<std::uint8_t> out;
    (void)protocol::encode_helper_frame(kind, id, payload, out);
    return out;
}

// One whole stream of the device through a fresh helper; the time from the stream request to its end frame.
Run helper_stream(const std::string& helper, const std::string& description, std::uint64_t size,
                  std::uint32_t chunk, std::uint8_t codec, std::int32_t level) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::setenv("KORVU_HELPER_TEST_DISKS", description.c_str(), 1);
        ::execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    Run r;
    std::vector<std::uint8_t> scratch;
    bool ok = write_all(in[1], frame(FrameKind::Inventory, 1));
    auto inv = ok ? read_frame(out[0], scratch) : std::nullopt;
    auto disks = inv && inv->kind == FrameKind::InventoryReply ? protocol::decode_remote_disk_inventory(inv->payload)
                                                                : Result<std::vector<protocol::RemoteDisk>>(
                                                                      fail(ErrorKind::other, "no inventory"));
    if (disks && !disks->empty()) {
        ok = write_all(in[1], frame(FrameKind::OpenDevice, 2,
                                    *protocol::encode_json_payload(protocol::OpenDeviceRequest{disks->front()})));
        auto opened = ok ? read_frame(out[0], scratch) : std::nullopt;
        if (opened && opened->kind == FrameKind::DeviceOpenedReply) {
            auto h = *protocol::decode_json_payload<protocol::DeviceOpened>(opened->payload);
            protocol::StreamDeviceRequest s;
            s.read = {h.handle_id, h.source_id, h.prefix_fingerprint, 0, chunk, codec, level, true};
            s.total_length = size;
            const auto start = std::chrono::steady_clock::now();
            write_all(in[1], frame(FrameKind::ContinuousStream, 3, *protocol::encode_json_payload(s)));
            for (;;) {
                auto f = read_frame(out[0], scratch);
                if (!f || f->kind == FrameKind::Error) break;
                if (f->kind == FrameKind::StreamEnd) {
                    r.ok = true;
                    break;
                }
            }
            r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    r.max_rss_kib = usage.ru_maxrss;
    r.ok = r.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

template <class F>
Run best_of(int n, F&& f) {
    Run best;
    for (int i = 0; i < n; ++i) {
        Run r = f();
        if (!r.ok) return r;
        if (!best.ok || r.seconds < best.seconds) best.seconds = r.seconds, best.ok = true;
        best.max_rss_kib = std::max(best.max_rss_kib, r.max_rss_kib);
    }
    return best;
}

void make_input(const fs::path& path, std::uint64_t size) {
    std::ofstream f(path, std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<std::uint8_t> block(MiB);
    for (std::uint64_t m = 0; m < size / MiB; ++m) {
        const int part = static_cast<int>(m * 4 / (size / MiB));
        for (std::size_t i = 0; i < block.size(); ++i) {
            switch (part) {
                case 0:
                case 1: block[i] = static_cast<std::uint8_t>("the quick brown fox jumps over 0123456789\n"[(i * 7 + m) % 42]
                                                             ^ ((i % 4096 == 0) ? gen() : 0)); break;
                case 2: block[i] = 0; break;
                default: block[i] = static_cast<std::uint8_t>(gen()); break;
            }
        }
        f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? argv[1] : "/dev/shm/korvu-helper-bench";
    const std::uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) * MiB;
    const std::uint32_t chunk = static_cast<std::uint32_t>((argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4) * MiB);
    if (::geteuid() != 0) {
        fmt::print("helper_stream_bench needs root for its loop device\n");
        return 0;
    }
    const std::string helper = (fs::path(argv[0]).parent_path().parent_path() / "korvu-ssh-helper").string();
    fs::create_directories(work);
    const fs::path image = work / "device.img";
    make_input(image, size);
    const std::string loop = run_text("losetup -f --show --direct-io=off " + image.string());
    if (loop.rfind("/dev/loop", 0) != 0) {
        fmt::print("losetup failed\n");
        return 1;
    }
    const fs::path description = work / "disks.json";
    std::ofstream(description) << fmt::format(
        R"([{{"disk":{{"path":"/dev/sdbench","size_bytes":{},"logical_sector_bytes":512,"model":null,"serial":"BENCH",)"
        R"("source_id":"linux:7:0:BENCH:","prefix_fingerprint":"{}","connection":{{"bus":"usb"}}}},"backing":"{}"}}])",
        size, std::string(64, '0'), loop);
    const double gib = static_cast<double>(size) / (1024.0 * MiB);
    fmt::print("helper stream bench: {} MiB loop device, {} MiB chunks, {} processors\n", size / MiB, chunk / MiB,
               run_text("nproc"));
    struct Case {
        const char* name;
        std::uint8_t codec;
        std::int32_t level;
        std::string tool;
        double goal;
    };
    const Case cases[] = {
        {"raw + SHA-256", 0, 0, "dd if=" + loop + " bs=4M status=none | openssl sha256 >/dev/null", 1.0},
        {"lz4", 3, 0, "lz4 -1 -c " + loop + " >/dev/null", 1.2},
        {"zstd -3", 2, 3, "zstd -T2 -3 -c " + loop + " >/dev/null 2>&1", 1.0},
    };
    std::system(("cat " + loop + " >/dev/null").c_str());  // both sides read from the page cache
    for (const Case& c : cases) {
        const Run ours = best_of(3, [&] { return helper_stream(helper, description.string(), size, chunk, c.codec, c.level); });
        const Run tool = best_of(3, [&] { return shell_run(c.tool); });
        if (!ours.ok || !tool.ok) {
            fmt::print("{:<14} failed (helper {}, tool {})\n", c.name, ours.ok, tool.ok);
            continue;
        }
        fmt::print("{:<14} helper {:6.2f} s {:6.0f} MiB/s  peak {:4} MiB | tool {:6.2f} s {:6.0f} MiB/s | "
                   "speed-up {:.2f}x (goal {:.1f}x)\n",
                   c.name, ours.seconds, gib * 1024 / ours.seconds, ours.max_rss_kib / 1024, tool.seconds,
                   gib * 1024 / tool.seconds, tool.seconds / ours.seconds, c.goal);
    }
    std::system(("losetup -d " + loop).c_str());
    fs::remove_all(work);
    return 0;
}
