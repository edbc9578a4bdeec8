#include "linux/command_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "core/thread_name.hpp"

extern char** environ;

namespace korvu::linux_io {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadPiece = 16'384;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string trim_zeros(std::string digits) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

// whole.fraction with `frac_digits` fractional digits at most, trailing zeros removed.
std::string decimal(std::uint64_t value, std::uint64_t unit, int frac_digits, std::string_view suffix) {
    std::uint64_t whole = value / unit;
    std::uint64_t rest = value % unit;
    std::string text = std::to_string(whole);
    if (rest != 0) {
        std::string frac = std::to_string(rest);
        frac.insert(0, static_cast<std::size_t>(frac_digits) - frac.size(), '0');
        text += '.';  // not "." + ...: GCC 12 warns -Wrestrict there in optimised builds
        text += trim_zeros(frac);
    }
    text += suffix;
    return text;
}

// One reader thread: its result is published before `done` is set.
struct ReaderSlot {
    std::atomic<bool> done{false};
    std::optional<Result<CappedOutput>> result;
    std::jthread thread;
    bool taken = false;
};

Result<void> start_reader(ReaderSlot& slot, int fd, const char* name) {
    try {
        slot.thread = std::jthread([&slot, fd, name] {
            try {
                set_current_thread_name(name);
                slot.result.emplace(read_capped_output(fd, kNativeOutputCap));
            } catch (...) {
                slot.result.emplace(fail(ErrorKind::other, "native inventory output reader panicked"));
            }
            slot.done.store(true, std::memory_order_release);
        });
    } catch (const std::system_error& e) {
        return fail(Error::from_os(e.code().value()));
    }
    return {};
}

// Joins the thread and takes its result (once).
Result<CappedOutput> take(ReaderSlot& slot) {
    if (slot.thread.joinable()) slot.thread.join();
    slot.taken = true;
    if (!slot.result) return fail(ErrorKind::other, "native inventory reader result is missing");
    return std::move(*slot.result);
}

class Child {
public:
    Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~Child() {
        stop();
        close_fd(pidfd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // SIGKILL unless reaped already, then reap; errors are ignored.
    void stop() {
        if (reaped_) return;
        bool sent = false;
        if (pidfd_ >= 0) sent = ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
        if (!sent) ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    // The wait status once the child has exited.
    Result<std::optional<int>> poll() {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return fail_os(errno);
        if (r == 0) return std::optional<int>{};
        reaped_ = true;
        return std::optional<int>{status};
    }

private:
    pid_t pid_;
    int pidfd_;
    bool reaped_ = false;
};

Unexpected over_cap_error() {
    return failf(ErrorKind::invalid_data, "native inventory command output exceeded {} bytes", kNativeOutputCap);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
    std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    if (ns >= 1'000'000'000) return decimal(ns, 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return decimal(ns, 1'000'000, 6, "ms");
    if (ns >= 1'000) return decimal(ns, 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

Result<std::string> find_program(const std::string& program, const LinuxHost& host) {
    if (program.empty()) return fail_os(ENOENT);
    if (program.find('/') != std::string::npos) return program;
    std::vector<std::filesystem::path> dirs;
    if (host.search_path) {
        dirs = *host.search_path;
    } else {
        const char* env = std::getenv("PATH");
        std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
        while (true) {
            auto colon = path.find(':');
            // Relative entries (an empty one means the working directory) would let whatever directory
            // the helper was started in supply the inventory programs; only absolute ones are searched.
            std::string_view piece = path.substr(0, colon);
            if (piece.starts_with('/')) dirs.emplace_back(std::string(piece));
            if (colon == std::string_view::npos) break;
            path.remove_prefix(colon + 1);
        }
    }
    int last = ENOENT;
    for (const auto& dir : dirs) {
        std::string candidate = (dir / program).string();
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        last = EACCES;
    }
    return fail_os(last);
}

Result<CappedOutput> read_capped_output(int fd, std::size_t cap) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    CappedOutput out;
    out.bytes.reserve(std::min<std::size_t>(cap, 65'536));
    char piece[kReadPiece];
    while (true) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return out;
        std::size_t room = cap > out.bytes.size() ? cap - out.bytes.size() : 0;
        std::size_t got = static_cast<std::size_t>(n);
        out.bytes.append(piece, std::min(room, got));
        if (got > room) {
            out.over_cap = true;
            return out;
        }
    }
}

Result<NativeCommandOutput> run_native_command(const NativeCommand& command, std::chrono::nanoseconds deadline,
                                               const LinuxHost& host) {
    const auto start = host.now();
    const auto budget = deadline > start ? deadline - start : std::chrono::nanoseconds{0};

    std::string program = TRY(find_program(command.program, host));
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail_os(errno);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        close_fd(out_pipe[0]);
        close_fd(out_pipe[1]);
        return fail_os(e);
    }
    auto close_all = [&] {
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
    };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    std::vector<std::string> storage;
    storage.reserve(command.args.size() + 1);
    storage.push_back(command.program);
    for (const auto& a : command.args) storage.push_back(a);
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The helper ignores SIGPIPE for its own output; lsblk and findmnt get the default handling back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        close_all();
        return fail_os(rc);
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    Child child(pid, pidfd < 0 ? -1 : pidfd);

    // Every path below stops the child before the slots are destroyed, so their joins end with the pipes.
    ReaderSlot out_slot;
    ReaderSlot err_slot;
    if (auto started = start_reader(out_slot, out_pipe[0], "inventory-stdout"); !started) {
        close_all();
        child.stop();
        return fail(started.error());
    }
    out_pipe[0] = -1;
    if (auto started = start_reader(err_slot, err_pipe[0], "inventory-stderr"); !started) {
        close_all();
        child.stop();
        (void)take(out_slot);
        return fail(started.error());
    }
    err_pipe[0] = -1;

    std::optional<CappedOutput> out_bytes;
    std::optional<CappedOutput> err_bytes;
    auto stop_and_join = [&] {
        child.stop();
        if (!out_slot.taken) (void)take(out_slot);
        if (!err_slot.taken) (void)take(err_slot);
    };
    // Takes a finished reader's result; an error ends the call.
    auto check = [&](ReaderSlot& mine, std::optional<CappedOutput>& bytes, ReaderSlot& other) -> Result<void> {
        if (mine.taken || !mine.done.load(std::memory_order_acquire)) return {};
        auto got = take(mine);
        if (!got) {
            stop_and_join();
            return fail(got.error());
        }
        if (got->over_cap) {
            child.stop();
            if (!other.taken) {
                auto theirs = take(other);
                if (!theirs) return fail(theirs.error());
            }
            return over_cap_error();
        }
        bytes = std::move(*got);
        return {};
    };

    const auto poll_start = host.now();
    int status = 0;
    while (true) {
        TRY_V(check(out_slot, out_bytes, err_slot));
        TRY_V(check(err_slot, err_bytes, out_slot));
        if (host.now() - poll_start >= budget) {
            stop_and_join();
            return failf(ErrorKind::timed_out, "native inventory command exceeded {}", format_duration(budget));
        }
        auto exited = child.poll();
        if (!exited) {
            stop_and_join();
            return fail(exited.error());
        }
        if (*exited) {
            status = **exited;
            break;
        }
        host.clock->sleep_for(10ms);
    }

    std::optional<Result<CappedOutput>> out_result;
    std::optional<Result<CappedOutput>> err_result;
    if (out_bytes) out_result.emplace(std::move(*out_bytes));
    else if (!out_slot.taken) out_result.emplace(take(out_slot));
    if (err_bytes) err_result.emplace(std::move(*err_bytes));
    else if (!err_slot.taken) err_result.emplace(take(err_slot));
    if (!out_result) return fail(ErrorKind::other, "native inventory reader result is missing");
    if (!err_result) return fail(ErrorKind::other, "native inventory reader result is missing");
    if (!*out_result) return fail(out_result->error());
    if (!*err_result) return fail(err_result->error());
    if ((*out_result)->over_cap || (*err_result)->over_cap) return over_cap_error();
    return NativeCommandOutput{status, std::move((*out_result)->bytes), std::move((*err_result)->bytes)};
}

}  // namespace korvu::linux_io
