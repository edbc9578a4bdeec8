// Streams a device through the helper's request loop and stream pipeline into a pipe, beside the standard
// tools on the same device: raw with checksums against `dd bs=4M | openssl sha256`, lz4 with two encoders
// against `lz4 -1`, zstd level 3 against `zstd -T2 -3`. Prints times, each ratio beside its goal, the
// helper's peak memory beside its bound, and asserts nothing.
//
// The helper side is this program run again with "--serve": the helper's own entry (helper_main) over a
// storage that lists the source as its only disk, so no test hooks are needed. As root the source is a loop
// device over the generated image; otherwise the image file itself (both sides read from the page cache).
//   helper_stream_bench [work-dir] [size-MiB] [chunk-MiB,...] [raw|lz4|zstd]
// (defaults: /dev/shm/korvu-helper-bench, 1024, "4,16", every case). KORVU_BENCH_REMOTE_BUFFER_MIB asks for
// another remote buffer than the default 256 MiB, to show what the budget rule costs with large chunks.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/handles.hpp"
#include "helper/helper_main.hpp"
#include "helper/helper_storage.hpp"
#include "protocol/helper_frame.hpp"
#include "protocol/helper_records.hpp"

namespace fs = std::filesystem;
using namespace korvu;
using protocol::FrameKind;

namespace {

constexpr std::uint64_t MiB = 1048576;
// Reported by both the opened disk and its inventory record, so the two agree.
constexpr std::uint32_t kSector = 512;

// ---- the helper side ---------------------------------------------------------------------------------------

class SourceDisk final : public helper::HelperDisk {
public:
    // Takes ownership of the descriptor, which the destructor closes.
    SourceDisk(int fd, std::uint64_t size, std::string identity) : fd_(fd), size_(size), identity_(std::move(identity)) {}
    ~SourceDisk() override { ::close(fd_); }
    const std::string& identity() const override { return identity_; }
    std::uint64_t capacity() const override { return size_; }
    std::uint32_t sector_size() const override { return kSector; }
    Result<void> revalidate() override { return {}; }
    // Fills the whole span unless the source ends first, retrying interrupted and short reads. A 4
    // MiB request 1 MiB before the end returns 1 MiB without an error, and a request at the end
    // returns 0. A real read error drops the partial count.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail_os(errno);
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

private:
    int fd_;
    std::uint64_t size_;
    std::string identity_;
};

// The one place that describes the source. The inventory sends this record to the client, and
// open() takes the disk's identity from its source_id, so the listed and the opened disk carry the
// same one.
protocol::RemoteDisk source_record(const std::string& path, std::uint64_t size) {
    protocol::RemoteDisk d;
    d.path = path;
    d.size_bytes = size;
    d.logical_sector_bytes = kSector;
    d.serial = "BENCH";
    d.source_id = "linux:7:0:BENCH:";
    // The optional has to hold a value before its bus can be set.
    d.connection = protocol::ConnectionInfo{};
    d.connection->bus = protocol::ConnectionBus::usb;
    return d;
}

class SourceStorage final : public helper::HelperStorage {
public:
    SourceStorage(std::string path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
    Result<std::vector<protocol::RemoteDisk>> build_remote_inventory() override {
        auto disk = TRY(open());
        protocol::RemoteDisk d = source_record(path_, size_);
        // Computed from the source's own bytes through a disk opened just for this; the descriptor
        // closes when disk goes out of scope.
        d.prefix_fingerprint = TRY(helper::compute_prefix_fingerprint(*disk));
        return std::vector{d};
    }
    // The requested disk is ignored since there is just one; each call opens a new descriptor.
    Result<std::unique_ptr<helper::HelperDisk>> open_raw_disk(const protocol::WindowsDisk&) override { return open(); }
    Result<protocol::WindowsDisk> prepare_usb_transport(const protocol::WindowsDisk&,
                                                        protocol::UsbTransportMode) override {
        return fail(ErrorKind::unsupported, "not in the bench");
    }

private:
    Result<std::unique_ptr<helper::HelperDisk>> open() {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail_os(errno);
        // From here the descriptor belongs to the SourceDisk. The pointer is turned into one to
        // the base class first, to match the declared result.
        return std::unique_ptr<helper::HelperDisk>(std::make_unique<SourceDisk>(fd, size_, source_record(path_, size_).source_id));
    }
    std::string path_;
    std::uint64_t size_;
};

// Body of the child process. The frames travel over its standard input and output, which
// helper_stream has connected to pipes, and the return value becomes the exit status that the
// client checks.
int serve(const std::string& path, std::uint64_t size) {
    SourceStorage storage(path, size);
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when the count is unknown; one processor is assumed then.
    helper::HelperEnvironment env{storage, static_cast<unsigned>(cpus > 0 ? cpus : 1), false};
    return helper::helper_main({}, env);
}

// ---- the client side ---------------------------------------------------------------------------------------

struct Run {
    double seconds = 0;
    double cpu_seconds = 0;  // user + system, children included
    long max_rss_kib = 0;
    bool ok = false;
    // Reason for a failure, printed in place of the figures.
    std::string why;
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

// Seconds and microseconds are summed apart: 1 s 600000 us of user time and 0 s 700000 us of
// system time give 1 + 1.3 = 2.3 s.
double cpu_seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times one command from fork to exit. Status 127 means that the shell itself could not be
// started.
Run shell_run(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The usage covers the shell and the children it waited for, so for dd | openssl both ends of
    // the pipe are counted.
    r.cpu_seconds = cpu_seconds(usage);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!r.ok) r.why = fmt::format("`{}` ended with status {}", command, status);
    return r;
}

// A pipe may take only part of a buffer, so the rest is offered again until all is written. Any
// error ends the attempt with false, and an empty buffer succeeds at once.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads frames off the helper's output through one reused buffer; chunk payloads are skipped, not kept,
// so the client costs the helper as little as a tool's `>/dev/null`.
class FrameScanner {
public:
    explicit FrameScanner(int fd) : fd_(fd), buffer_(4 * MiB) {}

    struct Frame {
        FrameKind kind = FrameKind::Error;
        std::vector<std::uint8_t> payload;  // kept only for frames other than chunks
    };

    // Returns the next frame, or nothing when the output ends, whether between frames or in the
    // middle of one.
    std::optional<Frame> next() {
        if (!fill(protocol::kFrameHeaderBytes)) return std::nullopt;
        const std::uint8_t* h = buffer_.data() + begin_;
        Frame f;
        // h points into the shared buffer and later fills may move its contents, so the kind and
        // the length are taken out before any payload is read.
        f.kind = static_cast<FrameKind>(h[2]);
        // The length is four bytes, most significant first: 00 40 00 00 is 4194304, a 4 MiB
        // payload.
        std::uint64_t length = std::uint64_t(h[8]) << 24 | std::uint64_t(h[9]) << 16 | std::uint64_t(h[10]) << 8 | h[11];
        begin_ += protocol::kFrameHeaderBytes;
        const bool keep = f.kind != FrameKind::StreamChunk;
        // The payload is consumed piece by piece as it arrives, so a 16 MiB chunk passes through
        // the 4 MiB buffer without having to fit in it.
        while (length > 0) {
            if (!fill(1)) return std::nullopt;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, end_ - begin_));
            if (keep) f.payload.insert(f.payload.end(), buffer_.data() + begin_, buffer_.data() + begin_ + n);
            begin_ += n;
            length -= n;
        }
        return f;
    }

private:
    // Makes at least n unread bytes available, or returns false at the end of the output or on an
    // error. n must not exceed the buffer size; the callers ask for a header or for one byte.
    bool fill(std::size_t n) {
        if (end_ - begin_ >= n) return true;
        // Unread bytes move to the front so that the read below has the rest of the buffer free.
        // The regions may overlap, hence memmove.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        while (end_ < n) {
            // Asks for as much as fits, not just n, so several small frames can arrive with one
            // system call.
            const ssize_t r = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            end_ += static_cast<std::size_t>(r);
        }
        return true;
    }

    int fd_;
    std::vector<std::uint8_t> buffer_;
    // Unread bytes lie in [begin_, end_), with begin_ <= end_ <= buffer_.size().
    std::size_t begin_ = 0, end_ = 0;
};

std::vector<std::uint8_t> frame(FrameKind kind, std::uint32_t id, const std::vector<std::uint8_t>& payload = {}) {
    std::vector<std::uint8_t> out;
    (void)protocol::encode_helper_frame(kind, id, payload, out);
    return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One whole stream of the device through a fresh helper; the time from the stream request to its end frame.
Run helper_stream(const std::string& self, const std::string& source, std::uint64_t size, std::uint32_t chunk,
                  std::uint8_t codec, std::int32_t level) {
    // in carries requests to the helper and out its replies. With O_CLOEXEC the original
    // descriptors vanish at exec while the dup2 copies on 0 and 1 remain. The helper therefore
    // holds no write end of its own input and sees its end when the client closes it.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return {.why = "pipe failed"};
    // Made before the fork, so the child only has to redirect and exec.
    const std::string size_text = std::to_string(size);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl(self.c_str(), self.c_str(), "--serve", source.c_str(), size_text.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    Run r;
    FrameScanner scanner(out[0]);
    // One request and its one reply, used for the handshake. Any other kind of frame ends the
    // exchange, with its payload quoted in why, since an error frame carries text that explains
    // it.
    auto step = [&](FrameKind kind, std::uint32_t id, const std::vector<std::uint8_t>& payload,
                    FrameKind expected) -> std::optional<std::vector<std::uint8_t>> {
        if (!write_all(in[1], frame(kind, id, payload))) return std::nullopt;
        auto f = scanner.next();
        if (!f || f->kind != expected) {
            r.why = f ? fmt::format("frame {} instead of {}: {}", int(f->kind), int(expected), text_of(f->payload))
                      : "the helper ended";
            return std::nullopt;
        }
        return std::move(f->payload);
    };
    // The order is fixed by the data: the inventory supplies the disk record that the open request
    // sends, and the open reply supplies the handle, source id and fingerprint that the stream
    // request needs.
    if (auto inv = step(FrameKind::Inventory, 1, {}, FrameKind::InventoryReply)) {
        auto disks = protocol::decode_remote_disk_inventory(*inv);
        // A failed or empty inventory is turned into an error result here, so the open step is
        // skipped and the run ends as not ok.
        auto open_request = disks && !disks->empty()
                                ? protocol::encode_json_payload(protocol::OpenDeviceRequest{disks->front()})
                                : Result<std::vector<std::uint8_t>>(fail(ErrorKind::other, "no disk"));
        auto opened = open_request ? step(FrameKind::OpenDevice, 2, *open_request, FrameKind::DeviceOpenedReply)
                                   : std::nullopt;
        if (opened) {
            auto h = *protocol::decode_json_payload<protocol::DeviceOpened>(*opened);
            protocol::StreamDeviceRequest s;
            s.read = {h.handle_id, h.source_id, h.prefix_fingerprint, 0, chunk, codec, level, true};
            // The whole device is asked for in one request, so nothing more is sent while the
            // stream runs.
            s.total_length = size;
            // The budget rule's cost shows beside a larger budget: KORVU_BENCH_REMOTE_BUFFER_MIB.
            if (const char* mib = std::getenv("KORVU_BENCH_REMOTE_BUFFER_MIB"))
                s.remote_buffer_mib = static_cast<std::uint32_t>(std::strtoul(mib, nullptr, 10));
            // The clock starts after the handshake, so starting the process, listing and opening
            // are not part of the time.
            const auto start = std::chrono::steady_clock::now();
            write_all(in[1], frame(FrameKind::ContinuousStream, 3, *protocol::encode_json_payload(s)));
            // Drains frames until the end frame, an error frame or the end of the output. Chunks
            // and any other kinds are passed over, and only the end frame makes the run ok.
            for (;;) {
                auto f = scanner.next();
                if (!f) {
                    r.why = "the helper ended inside the stream";
                    break;
                }
                if (f->kind == FrameKind::Error) {
                    r.why = "error frame: " + text_of(f->payload);
                    break;
                }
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
    // Waiting comes after both pipe ends are closed: the closed input tells the helper that no
    // more requests will come, whereas waiting first could leave both processes waiting for each
    // other.
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    r.max_rss_kib = usage.ru_maxrss;
    // CPU time and peak memory cover the helper's whole life, handshake included, unlike the
    // elapsed time.
    r.cpu_seconds = cpu_seconds(usage);
    // A complete stream is not enough; the helper must also exit with status 0.
    if (r.ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        r.ok = false;
        r.why = fmt::format("helper exit status {}", status);
    }
    return r;
}

template <class F>
Run best_of(int n, F&& f) {
    // The first failed run is returned as it is, with its reason, and the remaining ones are
    // skipped. Otherwise elapsed and CPU time come from the fastest run and the peak is the
    // largest of all runs.
    Run best;
    for (int i = 0; i < n; ++i) {
        Run r = f();
        if (!r.ok) return r;
        if (!best.ok || r.seconds < best.seconds) best.seconds = r.seconds, best.cpu_seconds = r.cpu_seconds, best.ok = true;
        best.max_rss_kib = std::max(best.max_rss_kib, r.max_rss_kib);
    }
    return best;
}

// Half text-like (compressible with some noise), a quarter zeros, a quarter random.
void make_input(const fs::path& path, std::uint64_t size) {
    std::ofstream f(path, std::ios::binary);
    // The fixed seed gives the same image on each run, so figures from different runs can be
    // compared.
    std::mt19937_64 gen(7);
    std::vector<std::uint8_t> block(MiB);
    for (std::uint64_t m = 0; m < size / MiB; ++m) {
        // Which quarter this MiB belongs to. With 1024 MiB, m = 511 gives 1 (text), 512 gives 2
        // (zeros) and 768 gives 3 (random).
        const int part = static_cast<int>(m * 4 / (size / MiB));
        for (std::size_t i = 0; i < block.size(); ++i) {
            switch (part) {
                case 0:
                // The text has 42 characters, so the index stays clear of the terminating zero,
                // and adding m shifts the pattern from one MiB to the next. One byte in 4096 is
                // mixed with a random value, 256 per MiB, so that the text does not repeat
                // perfectly.
                case 1: block[i] = static_cast<std::uint8_t>("the quick brown fox jumps over 0123456789\n"[(i * 7 + m) % 42]
                                                             ^ ((i % 4096 == 0) ? gen() : 0)); break;
                case 2: block[i] = 0; break;
                default: block[i] = static_cast<std::uint8_t>(gen()); break;
            }
        }
        f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
}

// Turns a list in MiB into bytes and leaves out what is not between 1 and 16. Text that is not a
// number reads as 0 and drops out too: "4,x,32,16" gives 4194304 and 16777216. An empty result
// makes main print the usage.
std::vector<std::uint32_t> chunk_sizes(const char* list) {
    std::vector<std::uint32_t> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        const unsigned long long mib = std::strtoull(item.c_str(), nullptr, 10);
        if (mib >= 1 && mib <= 16) out.push_back(static_cast<std::uint32_t>(mib * MiB));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before anything else, as "--serve" would otherwise be taken for the work directory.
    if (argc == 4 && std::string_view(argv[1]) == "--serve") return serve(argv[2], std::strtoull(argv[3], nullptr, 10));
    const fs::path work = argc > 1 ? argv[1] : "/dev/shm/korvu-helper-bench";
    const std::uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) * MiB;
    const std::vector<std::uint32_t> chunks = chunk_sizes(argc > 3 ? argv[3] : "4,16");
    const std::string only = argc > 4 ? argv[4] : "";
    if (size == 0 || chunks.empty()) {
        fmt::print("usage: helper_stream_bench [work-dir] [size-MiB] [chunk-MiB,...] [raw|lz4|zstd]\n");
        return 2;
    }
    // The real path of this program, which helper_stream executes again as the helper; argv[0]
    // might be relative or a bare name.
    const std::string self = fs::canonical("/proc/self/exe").string();
    fs::create_directories(work);
    const fs::path image = work / "device.img";
    make_input(image, size);
    std::string source = image.string();
    std::string loop;
    if (::geteuid() == 0) {
        // direct-io=off keeps the loop device reading its image through the page cache, so the
        // disk under the work directory does not set the pace.
        loop = run_text("losetup -f --show --direct-io=off " + image.string() + " 2>/dev/null");
        // Without a usable device name, loop is emptied: the source stays the plain file and the
        // detach at the end is skipped.
        if (loop.rfind("/dev/loop", 0) == 0) source = loop;
        else loop.clear();
    }
    fmt::print("helper stream bench: {} MiB {}, {} processors\n", size / MiB,
               loop.empty() ? "file (a loop device needs root and losetup)" : "loop device " + loop,
               run_text("nproc"));
    struct Case {
        const char* name;
        std::uint8_t codec;
        std::int32_t level;
        std::string tool;
        double goal;
    };
    // The helper's raw stream carries a SHA-256 of every chunk, as all three do.
    const Case cases[] = {
        {"raw", 0, 0, "dd if=" + source + " bs=4M status=none | openssl sha256 >/dev/null", 1.0},
        {"lz4", 3, 0, "lz4 -q -1 -c " + source + " >/dev/null", 1.2},
        {"zstd", 2, 3, "zstd -q -f -T2 -3 -c " + source + " >/dev/null", 1.0},
    };
    const double mib_total = static_cast<double>(size) / MiB;
    const char* budget_text = std::getenv("KORVU_BENCH_REMOTE_BUFFER_MIB");
    // Reads the same variable as helper_stream, so the printed bound follows the budget that was
    // requested. With 256 it is 2 * 256 + 32 = 544 MiB.
    const unsigned long budget_mib = budget_text ? std::strtoul(budget_text, nullptr, 10) : 256;
    // A block device's page cache is dropped at its last close; held open, both sides read from the cache.
    const int held = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    // Loads the source into the cache before the first measurement, so the tool, which runs first,
    // does not pay for it.
    std::system(("cat " + source + " >/dev/null").c_str());
    for (const Case& c : cases) {
        if (!only.empty() && only != c.name) continue;
        // The tool does not depend on the chunk size, so its figure is taken once and reused in
        // each row of this case.
        const Run tool = best_of(3, [&] { return shell_run(c.tool); });
        for (const std::uint32_t chunk : chunks) {
            const Run ours = best_of(3, [&] { return helper_stream(self, source, size, chunk, c.codec, c.level); });
            const std::string name = fmt::format("{}, {} MiB", c.name, chunk / MiB);
            if (!ours.ok || !tool.ok) {
                fmt::print("{:<15} failed: {}\n", name, !ours.ok ? ours.why : tool.why);
                // A failure costs only this row; the other chunk sizes and cases still run.
                continue;
            }
            // Two budgets (the default 256 MiB each), plus 32 MiB for everything else.
            fmt::print("{:<15} helper {:5.2f} s {:5.0f} MiB/s cpu {:5.2f} s peak {:3} MiB (bound {}) | tool {:5.2f} s"
                       " {:5.0f} MiB/s cpu {:5.2f} s | {:.2f}x (goal {:.1f}x)\n",
                       name, ours.seconds, mib_total / ours.seconds, ours.cpu_seconds, ours.max_rss_kib / 1024,
                       2 * budget_mib + 32, tool.seconds, mib_total / tool.seconds, tool.cpu_seconds, tool.seconds / ours.seconds, c.goal);
        }
    }
    // Closed before the detach, because a loop device is not released while something still holds
    // it open.
    if (held >= 0) ::close(held);
    if (!loop.empty()) std::system(("losetup -d " + loop).c_str());
    fs::remove_all(work);
    return 0;
}
