/*
 * Moves protocol bytes over the three standard descriptors and answers a few questions about the
 * process. Input goes through poll and read directly, so wait_readable and read_some see the same
 * unread bytes with no user-space buffer between them. Output collects in pending_ until flush is
 * called or a write no longer fits, so a caller must flush before waiting for a reply to what it
 * wrote. Calls interrupted by a signal are repeated.
 */
#include "linux/helper_stdio.hpp"

#include <cpuid.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvu::linux_io {

namespace {
// Small frames are gathered; a large payload goes straight out after what is pending.
constexpr std::size_t kGatherBytes = 1 << 16;
constexpr int kOutputPipeBytes = 1 << 20;
}  // namespace

// Descriptors 0 to 2 stay open, which lets borrow_standard_input hand out descriptor 0 without
// giving up ownership.
DescriptorInput::~DescriptorInput() {
    if (fd_ > 2) ::close(fd_);
}

Result<bool> DescriptorInput::wait_readable(std::optional<std::chrono::milliseconds> timeout) {
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, timeout ? static_cast<int>(timeout->count()) : -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (rc == 0) return false;
        if (p.revents & POLLNVAL) return fail(ErrorKind::other, "invalid helper input handle");
        // Hang-up and error events count as readable too; the read_some that follows then reports
        // end of data or the errno.
        return true;
    }
}

Result<std::size_t> DescriptorInput::read_some(std::span<std::uint8_t> out) {
    for (;;) {
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return fail_os(errno);
    }
}

Result<void> DescriptorInput::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = TRY(read_some(out.subspan(done)));
        if (n == 0) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        done += n;
    }
    return {};
}

Result<std::unique_ptr<DescriptorInput>> duplicate_standard_input() {
    // The lower bound of 3 puts the duplicate in the range that the destructor closes.
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return fail_os(errno);
    return std::make_unique<DescriptorInput>(fd);
}

std::unique_ptr<DescriptorInput> borrow_standard_input() { return std::make_unique<DescriptorInput>(0); }

StandardOutput::StandardOutput() { pending_.reserve(kGatherBytes); }

Result<void> StandardOutput::write_out(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// With 60,000 bytes pending, a 10,000-byte frame would pass 65,536, so the pending bytes go out
// first and the frame starts the next batch. A 70,000-byte payload is written directly after that
// flush, which keeps the order of bytes.
Result<void> StandardOutput::write_all(std::span<const std::uint8_t> bytes) {
    if (pending_.size() + bytes.size() <= kGatherBytes) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        return {};
    }
    TRY_V(flush());
    if (bytes.size() <= kGatherBytes) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        return {};
    }
    return write_out(bytes);
}

Result<void> StandardOutput::flush() {
    if (pending_.empty()) return {};
    auto r = write_out(pending_);
    // Cleared even when the write failed, so a later flush cannot send the same bytes twice.
    pending_.clear();
    return r;
}

void enlarge_output_pipe() {
    struct stat st{};
    if (::fstat(1, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    if (::fcntl(1, F_GETPIPE_SZ) >= kOutputPipeBytes) return;
    (void)::fcntl(1, F_SETPIPE_SZ, kOutputPipeBytes);
}

// With the signal ignored, write returns EPIPE and write_out passes it on as an ordinary error.
void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

void write_standard_error(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(2, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool processor_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_AES) != 0;
#else
    return false;
#endif
}

}  // namespace korvu::linux_io
