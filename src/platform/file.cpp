/*
 * Wraps Linux descriptors and name changes so that failures come back as Result values with the
 * errno of the failing call. Many operations begin with a fault point, which can end them before
 * the system is asked; those that change data or names announce the change to the crash journal
 * first and, for names, report its outcome through committed. File owns one descriptor and the
 * free functions work on paths. Both renames also flush directories, while links, removals and new
 * directories leave that to the caller. DataSyncBehind pushes data out on a thread of its own.
 */
#include "platform/file.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/thread_name.hpp"
#include "platform/file_crash.hpp"
#include "platform/file_faults.hpp"
#include "platform/file_mode.hpp"

namespace korvu::platform {
namespace {

Unexpected os_error(std::string_view what, const fs::path& path) {
    // Saved first, because formatting the message may allocate and change errno.
    int code = errno;
    return Unexpected(Error::from_os(code, fmt::format("{} {}", what, path.string())));
}

Unexpected os_error(std::string_view what) { return fail_os(errno, what); }

// Repeats `write_some(done)` (one write of the bytes from `done` on) until all are written; an interrupted
// write is retried and a write that takes nothing is an error.
template <class WriteSome>
Result<void> write_fully(std::span<const std::uint8_t> bytes, WriteSome write_some) {
    // `done` outlives a short write: if 10 bytes are wanted and 4 are taken, the next call starts
    // at 4. After an error some of the bytes may already be in the file.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write_some(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("write failed");
        }
        if (n == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Opens first and inspects the descriptor afterwards, so the file that is checked is the file that
// is used, even if the name is changed in between.
Result<File> open_regular(const fs::path& path, int access) {
    TRY_V(file_fault_point(FileOp::open));
    // O_NONBLOCK keeps an open of a FIFO from waiting for a writer; it is refused below anyway.
    int fd = ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // O_NOFOLLOW makes a symbolic link as the last component fail with ELOOP, which is
        // reported like any other file that is not regular. Links in earlier components are still
        // followed.
        if (errno == ELOOP) return failf(ErrorKind::invalid_input, "not a regular file: {}", path.string());
        return os_error("cannot open", path);
    }
    // Owned from here on, so the early returns below close the descriptor.
    File file = File::adopt(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error("cannot inspect", path);
    if (!S_ISREG(st.st_mode)) return failf(ErrorKind::invalid_input, "not a regular file: {}", path.string());
    int flags = ::fcntl(fd, F_GETFL);
    // The flag was wanted only for the open; it is cleared so that later reads and writes behave
    // as on an ordinary descriptor.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error("cannot configure", path);
    return file;
}

// Ends a change of names for the crash journal, which learns whether it happened; errno stays the change's.
bool committed(bool done) {
    // The journal call may overwrite errno, and the callers build their error message from it
    // right after this returns.
    const int saved = errno;
    journal_commit(done);
    errno = saved;
    return done;
}

// A bare name such as "image.bin" has an empty parent path, which cannot be opened; "." names the
// same directory.
fs::path parent_or_dot(const fs::path& p) {
    auto parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// A symbolic link is reported as itself, even when its target is gone. A missing path is an error,
// not a kind.
Result<FileKind> lookup_no_follow(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::lookup));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_error("cannot inspect", path);
    return kind_of_mode(st.st_mode);
}

Result<FileStatus> status_no_follow(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::lookup));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_error("cannot inspect", path);
    FileStatus status;
    status.kind = kind_of_mode(st.st_mode);
    status.size = static_cast<std::uint64_t>(st.st_size);
    // The nanoseconds count forward from the second, also before 1970: -1 s and 999,999,999 ns
    // give -1.
    status.last_write_unix_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return status;
}

File::~File() { close(); }

// The source is left at -1, so its destructor closes nothing and each descriptor has one owner.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

bool File::is_open() const { return fd_ >= 0; }

File& File::operator=(File&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Can be called repeatedly, since the number is reset to -1. An error from the close is not
// reported; whoever needs to know that the data arrived calls flush before.
void File::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<File> File::open_existing_regular(const fs::path& path) { return open_regular(path, O_RDONLY); }
Result<File> File::open_existing_regular_rw(const fs::path& path) { return open_regular(path, O_RDWR); }

// O_EXCL makes an existing name an error, a dangling symbolic link included, so a success means
// that this call made the file. The new name is durable only once its directory has been flushed.
Result<File> File::create_new(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::create));
    [[maybe_unused]] CrashJournalGuard guard;
    journal_create(path);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (!committed(fd >= 0)) return os_error("cannot create", path);
    return File(fd);
}

// Waits as long as another holder keeps the lock. The file is created if absent and stays when the
// lock ends, which happens when the returned File and any duplicates of it are closed.
Result<File> File::lock_exclusive(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::open));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return os_error("cannot open lock file", path);
    // Takes ownership before the wait, so a failed lock does not leave the descriptor open.
    File file(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return os_error("cannot lock", path);
    }
    return file;
}

Result<File> File::open_directory(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::open));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_error("cannot open directory", path);
    return File(fd);
}

// One read at the current position, which may return less than asked. 0 means the end of the file,
// or that `out` was empty.
Result<std::size_t> File::read(std::span<std::uint8_t> out) {
    TRY_V(file_fault_point(FileOp::read));
    for (;;) {
        ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_error("read failed");
    }
}

// Leaves the file position alone, so it can be mixed with read and write_all without a seek.
Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    TRY_V(file_fault_point(FileOp::read));
    for (;;) {
        ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_error("read failed");
    }
}

// Collects short reads until `out` is full: for 100 bytes at 1000, a first read of 60 is followed
// by one of 40 at 1060. On an early end the bytes read so far stay in `out`. An empty `out`
// succeeds without a read.
Result<void> File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t n = TRY(read_at(offset + done, out.subspan(done)));
        if (n == 0) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        done += n;
    }
    return {};
}

Result<void> File::write_all(std::span<const std::uint8_t> bytes) {
    TRY_V(file_fault_point(FileOp::write));
    [[maybe_unused]] CrashJournalGuard guard;
    // The journal is told the full length before the first byte goes out, so it also covers a
    // write that stops halfway.
    journal_write_at_position(fd_, bytes.size());
    return write_fully(bytes, [&](std::size_t done) {
        return ::write(fd_, bytes.data() + done, bytes.size() - done);
    });
}

// Writes at the given offset without moving the position. Past the end of the file this leaves a
// gap that reads as zeros.
Result<void> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    TRY_V(file_fault_point(FileOp::write));
    [[maybe_unused]] CrashJournalGuard guard;
    journal_write(fd_, offset, bytes.size());
    return write_fully(bytes, [&](std::size_t done) {
        return ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    });
}

// A position beyond the end is accepted and does not make the file grow; only a later write does.
Result<std::uint64_t> File::seek(std::uint64_t offset) {
    TRY_V(file_fault_point(FileOp::seek));
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (r < 0) return os_error("seek failed");
    return static_cast<std::uint64_t>(r);
}

Result<std::uint64_t> File::position() const {
    off_t r = ::lseek(fd_, 0, SEEK_CUR);
    if (r < 0) return os_error("cannot query file position");
    return static_cast<std::uint64_t>(r);
}

Result<std::uint64_t> File::size() const {
    TRY_V(file_fault_point(FileOp::size));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return os_error("cannot inspect file");
    return static_cast<std::uint64_t>(st.st_size);
}

// Shrinking discards the tail and growing adds zeros. The position does not move, so after
// shrinking it can lie past the end.
Result<void> File::set_size(std::uint64_t size) {
    TRY_V(file_fault_point(FileOp::set_size));
    [[maybe_unused]] CrashJournalGuard guard;
    journal_set_size(fd_, size);
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return os_error("cannot set file size");
    return {};
}

Result<void> File::flush() {
    // A true result from the fault point skips the flush and still reports success.
    if (TRY(flush_fault_point(FileOp::flush))) return {};
    [[maybe_unused]] CrashJournalGuard guard;
    if (::fsync(fd_) != 0) return os_error("flush failed");
    // Told only after fsync has succeeded, so the journal never counts data as durable on the
    // strength of a failed flush.
    journal_flushed(fd_);
    return {};
}

// Starts the writing of dirty pages without waiting for them to be stored. It is a hint whose
// result is ignored, and it replaces no flush: neither metadata nor the drive's cache is covered.
// A length of 0 means up to the end of the file.
void File::start_writeback(std::uint64_t offset, std::uint64_t length) {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

// Waits for writes under way in the range, starts those still due and waits for them too, then
// gives the pages back to the system. If the wait fails the pages stay cached. Durability still
// needs flush.
void File::finish_writeback(std::uint64_t offset, std::uint64_t length) {
    constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), kWait) != 0) return;
    // Only clean pages are dropped, so this never loses a byte; a file system without writeback keeps them.
    (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

// The flags and the counter are shared with the worker and touched only under `mutex`. `wanted` is
// a request not yet picked up and `running` a sync in progress; both false means idle.
struct DataSyncBehind::State {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable_any wake;
    bool wanted = false;
    bool running = false;
    std::uint64_t done = 0;
    std::jthread thread;

    void run(std::stop_token stop) {
        set_current_thread_name("korvu-data-sync");
        std::unique_lock lock(mutex);
        // On a stop request the wait returns the value of `wanted`, so a request still pending is
        // carried out before the thread ends.
        while (wake.wait(lock, stop, [&] { return wanted; })) {
            wanted = false;
            running = true;
            // Unlocked during the sync, which can take long; otherwise request and settle could
            // not get the mutex in the meantime.
            lock.unlock();
            // Its outcome is left to the file's own flush.
            (void)::fdatasync(fd);
            lock.lock();
            running = false;
            // Counts finished syncs, failed ones included.
            ++done;
            wake.notify_all();
        }
    }
};

// When the file cannot be opened a second time, `state_` stays empty and the object does nothing:
// request returns at once and settle gives 0. Callers therefore need no error path.
DataSyncBehind::DataSyncBehind(const File& file) {
    if (!file.is_open()) return;
    // A new open of the very file the descriptor holds (renamed or unlinked too), not of a path.
    const std::string link = fmt::format("/proc/self/fd/{}", file.fd());
    // Gives a separate open file description, so the worker does not depend on the caller's File
    // staying open. Read access is enough for fdatasync.
    const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    struct stat mine {}, theirs {};
    // Device and inode together identify a file, so this confirms that the link led back to the
    // same one before the descriptor is used.
    if (::fstat(fd, &mine) != 0 || ::fstat(file.fd(), &theirs) != 0 || mine.st_dev != theirs.st_dev ||
        mine.st_ino != theirs.st_ino) {
        ::close(fd);
        return;
    }
    state_ = std::make_unique<State>();
    state_->fd = fd;
}

DataSyncBehind::~DataSyncBehind() {
    if (!state_) return;
    if (state_->thread.joinable()) {
        // The worker has to end before the descriptor is closed: it might otherwise sync another
        // file that had been given the same number. The join waits for a sync in progress.
        state_->thread.request_stop();
        state_->thread.join();
    }
    ::close(state_->fd);
}

void DataSyncBehind::request() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // Requests do not queue up. One that arrives while another is pending or running is dropped,
    // so data written after the running sync began may have to wait for a later request or for the
    // file's flush.
    if (state_->running || state_->wanted) return;
    state_->wanted = true;
    // The thread starts with the first request. It then waits for the mutex held here and finds
    // `wanted` already set, so no wake-up can be missed. The raw pointer stays valid because the
    // destructor joins before `state_` is released.
    if (!state_->thread.joinable()) state_->thread = std::jthread([s = state_.get()](std::stop_token stop) {
        s->run(stop);
    });
    state_->wake.notify_all();
}

// Returns once no sync is pending or running, with the number finished so far. That says nothing
// about their success.
std::uint64_t DataSyncBehind::settle() {
    if (!state_) return 0;
    std::unique_lock lock(state_->mutex);
    state_->wake.wait(lock, [&] { return !state_->wanted && !state_->running; });
    return state_->done;
}

// The copy shares the file position and any flock with the original: a seek on one moves both, and
// closing one does not release the lock while the other is open.
Result<File> File::duplicate() const {
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return os_error("could not duplicate the image handle");
    return File(fd);
}

// Names the file by device and inode, so two paths to one file give the same value. It can be
// relied on only while the file exists, as a freed inode number may be reused. Device 8:1 gives 8
// * 1,048,576 + 1 = 8,388,609 for the volume.
Result<FileIdentity> File::identity() const {
    TRY_V(file_fault_point(FileOp::identity));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return os_error("cannot inspect file");
    // The device number stands in for the volume serial; major and minor fit in 32 bits on every real system.
    std::uint32_t volume = (static_cast<std::uint32_t>(major(st.st_dev)) << 20) ^
                           static_cast<std::uint32_t>(minor(st.st_dev));
    return FileIdentity{volume, static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileKind> File::kind() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return os_error("cannot inspect file");
    return kind_of_mode(st.st_mode);
}

// Never waits: false means the lock is held through another open of the file, possibly in this
// same process. Only other failures are errors.
Result<bool> File::try_lock_exclusive() {
    TRY_V(file_fault_point(FileOp::lock));
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return os_error("cannot lock");
    }
}

// Makes changes to the names in `dir` durable, which flushing the files themselves does not
// promise.
Result<void> flush_directory(const fs::path& dir) {
    if (TRY(flush_fault_point(FileOp::flush_directory))) return {};
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error("cannot open directory", dir);
    File holder = File::adopt(fd);
    [[maybe_unused]] CrashJournalGuard guard;
    if (::fsync(fd) != 0) return os_error("directory flush failed", dir);
    journal_flushed(fd);
    return {};
}

// Fails if `to` exists and leaves it as it was. An error can also come from the directory flush at
// the end, when the new name is already in place, so a failure does not prove that nothing moved.
Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
    TRY_V(file_fault_point(FileOp::rename_no_replace));
    {
        [[maybe_unused]] CrashJournalGuard guard;
        journal_rename(from, to, RenameTarget::must_be_free);
        long r = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (r != 0) {
            // Only these codes mean that the kernel or file system lacks the flag. Others, such as
            // EEXIST, are real answers and must not lead to the fallback.
            if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
                committed(false);
                return os_error("cannot rename to", to);
            }
            // No RENAME_NOREPLACE here: link + unlink also never replaces. Where links are refused too, say so.
            if (::link(from.c_str(), to.c_str()) != 0) {
                committed(false);
                if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP)
                    return failf(ErrorKind::unsupported, "filesystem cannot rename without replacing: {}",
                                 to.string());
                return os_error("cannot rename to", to);
            }
            // Between the link and this call the file has both names, so an interruption leaves
            // one too many and never none.
            if (::unlink(from.c_str()) != 0) {
                // Both names remain: to the journal, the new one was linked.
                const int saved = errno;
                // Ends the announced rename as not done and records the link in its place. errno
                // is put back afterwards, since the message below reports the failed unlink.
                journal_commit(false);
                journal_link(to);
                committed(true);
                errno = saved;
                return os_error("cannot remove", from);
            }
        }
        committed(true);
    }
    auto dir = parent_or_dot(to);
    // The directory with the new name goes first, so the name is durable before the loss of the
    // old one is made so. Within a single directory one flush covers both.
    TRY_V(flush_directory(dir));
    auto from_dir = parent_or_dot(from);
    if (from_dir != dir) TRY_V(flush_directory(from_dir));
    return {};
}

// An existing `to` is swapped in one step, so other processes see either the old file or the new
// one. As above, a failed directory flush is reported after the rename has taken effect.
Result<void> rename_replace(const fs::path& from, const fs::path& to) {
    TRY_V(file_fault_point(FileOp::rename_replace));
    {
        [[maybe_unused]] CrashJournalGuard guard;
        journal_rename(from, to, RenameTarget::may_replace);
        if (!committed(::rename(from.c_str(), to.c_str()) == 0)) return os_error("cannot rename to", to);
    }
    TRY_V(flush_directory(parent_or_dot(to)));
    return {};
}

// Does not replace an existing `link`. The new name is durable only after flush_directory on its
// parent.
Result<void> hard_link(const fs::path& existing, const fs::path& link) {
    TRY_V(file_fault_point(FileOp::hard_link));
    [[maybe_unused]] CrashJournalGuard guard;
    journal_link(link);
    if (!committed(::link(existing.c_str(), link.c_str()) == 0)) return os_error("cannot link", link);
    return {};
}

// Takes away the name only; the data lives on while another link or an open descriptor refers to
// it. A missing file is an error, and a symbolic link is removed itself, not its target.
Result<void> remove_file(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::remove));
    [[maybe_unused]] CrashJournalGuard guard;
    journal_remove(path);
    if (!committed(::unlink(path.c_str()) == 0)) return os_error("cannot remove", path);
    return {};
}

// Creates one level: a missing parent and an existing directory are both errors.
Result<void> make_directory(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::create_directory));
    [[maybe_unused]] CrashJournalGuard guard;
    journal_make_directory(path);
    if (!committed(::mkdir(path.c_str(), 0755) == 0)) return os_error("cannot create directory", path);
    return {};
}

// Removes only an empty directory; contents are never deleted along with it.
Result<void> remove_directory(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::remove_directory));
    [[maybe_unused]] CrashJournalGuard guard;
    journal_remove_directory(path);
    if (!committed(::rmdir(path.c_str()) == 0)) return os_error("cannot remove directory", path);
    return {};
}

// The entries come in the order the file system gives, unsorted. Links are described as links and
// not followed.
Result<std::vector<DirEntry>> list_directory(const fs::path& dir) {
    TRY_V(file_fault_point(FileOp::list_directory));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error("cannot open directory", dir);
    DIR* d = ::fdopendir(fd);
    if (!d) {
        // The error is built before the close, which could change errno. The descriptor is closed
        // by hand because fdopendir takes it over only when it succeeds.
        auto e = os_error("cannot list directory", dir);
        ::close(fd);
        return e;
    }
    std::vector<DirEntry> out;
    errno = 0;
    while (struct dirent* ent = ::readdir(d)) {
        std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
        DirEntry e;
        e.name = std::string(name);
        e.kind = kind_of_mode(st.st_mode);
        e.is_link = S_ISLNK(st.st_mode);
        out.push_back(std::move(e));
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return fail_os(err, "cannot list directory");
    return out;
}

}  // namespace korvu::platform
