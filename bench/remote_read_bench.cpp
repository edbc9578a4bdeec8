// Reads a whole remote loop device over loopback SSH through the transport (the real helper in the USB
// namespace fixture, behind a private sshd) and beside it `ssh host cat /dev/loopN > /dev/null` with the same
// cipher in the same run. Prints times, the ratio and CPU of this process, split by stage (the reading thread,
// which checks and hashes the chunks; the session's threads, where the SSH library receives and decrypts;
// threads that ended with their stream, the receive worker); asserts nothing. Needs root.
//   remote_read_bench [size-MiB]
// KORVU_BENCH_MODE chooses the read path: pipelined (default: bounded streams sent ahead, a receive worker),
// continuous, nobuffer (bounded streams, no worker) or positioned.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "core/sha256.hpp"
#include "ssh/remote_source.hpp"
#include "support/sshd_rig.hpp"
#include "support/usb_namespace.hpp"

using namespace korvu;
using namespace korvu::ssh;
using test_support::SshdOptions;
using test_support::SshdRig;
using test_support::UsbDiskOptions;
using test_support::UsbNamespace;

namespace {

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of each live thread of this process, by thread id.
std::map<long, double> thread_cpu() {
    std::map<long, double> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream f(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out[std::stol(task.path().filename().string())] = (utime + stime) / tick;
    }
    return out;
}

struct Stages {
    double reader = 0;   // the thread that calls read: chunk checks, decoding, SHA-256, the copy out
    double session = 0;  // the session's live threads: the SSH library's receive and decryption
    double ended = 0;    // threads that ended meanwhile: the receive worker of each stream
};

struct Figure {
    double seconds = 0;
    double open_seconds = 0;
    double cpu = 0;
    Stages stages;
    std::uint64_t network = 0;
    bool ok = false;
};

Figure read_through(const SessionHandle& session, const protocol::RemoteDisk& disk, TransferCompression compression,
                    bool checksum) {
    Figure f;
    const auto threads0 = thread_cpu();
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    auto t = open_remote_disk(session, disk, TransferOptions{compression, 0, 4u << 20, checksum},
                              protocol::UsbTransportMode::automatic);
    if (!t) {
        fmt::print(stderr, "open failed: {}\n", t.error().message());
        return f;
    }
    f.open_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string mode = std::getenv("KORVU_BENCH_MODE") ? std::getenv("KORVU_BENCH_MODE") : "pipelined";
    if (mode != "positioned") (void)t->enable_device_streaming(true);
    if (mode == "continuous") (void)t->enable_continuous_streaming(true);
    if (mode == "pipelined") (void)t->enable_stream_pipelining(true);
    if (mode != "nobuffer") (void)t->set_receive_buffer_mib(128);
    std::vector<std::uint8_t> buf(4u << 20);
    for (;;) {
        auto n = t->read(buf);
        if (!n) {
            fmt::print(stderr, "read failed: {}\n", n.error().message());
            return f;
        }
        if (*n == 0) break;
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    const long self = ::getpid();
    double live = 0;
    for (const auto& [tid, seconds] : thread_cpu()) {
        const auto before = threads0.find(tid);
        const double used = seconds - (before == threads0.end() ? 0.0 : before->second);
        live += used;
        (tid == self ? f.stages.reader : f.stages.session) += used;
    }
    f.stages.ended = std::max(0.0, f.cpu - live);
    f.network = t->received_bytes();
    f.ok = true;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto why = SshdRig::unavailable_reason(); !why.empty()) return fmt::print("skipped: {}\n", why), 0;
    if (auto why = UsbNamespace::unavailable_reason(); !why.empty()) return fmt::print("skipped: {}\n", why), 0;
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    UsbDiskOptions disk_options;
    disk_options.size_bytes = mib << 20;
    UsbNamespace ns(disk_options);
    SshdOptions o;
    o.mount_namespace_of = ns.holder_pid();
    o.ciphers = "aes128-gcm@openssh.com";
    SshdRig rig(o);
    auto user = rig.add_user();

    SshConnectRequest req;
    req.host = "127.0.0.1";
    req.port = rig.port();
    req.username = user.name;
    req.known_hosts_path = "/nonexistent/known_hosts.json";
    req.auth = KeySecret{user.key.string(), std::nullopt};
    req.ignore_host_key_verification = true;
    req.cipher = SshCipherChoice::aes128_gcm;
    OpenTransportArgs args;
    args.request = &req;
    args.helper_path = KORVU_BENCH_HELPER;
    auto first = negotiate_cipher_and_start(args);
    if (!first) return fmt::print(stderr, "connect failed: {}\n", first.error().message()), 1;
    auto disks = list_remote_disks(first->session);
    if (!disks || disks->size() != 1) return fmt::print(stderr, "no remote disk\n"), 1;

    const double child0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto c0 = std::chrono::steady_clock::now();
    const std::string cat = fmt::format(
        "ssh -q -c aes128-gcm@openssh.com -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
        "-i {} -p {} {}@127.0.0.1 cat {} > /dev/null",
        user.key.string(), rig.port(), user.name, ns.loop_device());
    const int rc = std::system(cat.c_str());
    const double cat_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    const double cat_cpu = cpu_seconds(RUSAGE_CHILDREN) - child0;

    const Figure raw = read_through(first->session, disks->front(), TransferCompression::none, true);
    const Figure lz4 = read_through(first->session, disks->front(), TransferCompression::lz4, true);
    const double mb = static_cast<double>(mib);
    fmt::print("remote read of {} MiB over loopback SSH, cipher {}\n", mib, first->negotiated_cipher.value_or("?"));
    fmt::print("  ssh cat /dev/loopN      {:7.2f} s {:8.1f} MiB/s  ssh client CPU {:.2f} s{}\n", cat_seconds,
               mb / cat_seconds, cat_cpu, rc == 0 ? "" : " (FAILED)");
    for (auto [name, f] : {std::pair{"raw + SHA-256 ", raw}, std::pair{"lz4 + SHA-256 ", lz4}}) {
        if (!f.ok) {
            fmt::print("  transport {}  FAILED\n", name);
            continue;
        }
        fmt::print("  transport {} {:7.2f} s {:8.1f} MiB/s  {:5.2f}x of ssh cat  client CPU {:.2f} s  network {:.1f} MiB"
                   "  (open {:.2f} s)\n",
                   name, f.seconds, mb / f.seconds, cat_seconds / f.seconds, f.cpu,
                   static_cast<double>(f.network) / 1048576.0, f.open_seconds);
        fmt::print("      client CPU by stage: reading thread {:.2f} s, session threads {:.2f} s, ended threads {:.2f} s\n",
                   f.stages.reader, f.stages.session, f.stages.ended);
    }
    return 0;
}
