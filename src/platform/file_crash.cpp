/*
 * Records enough about unflushed file changes to undo them, so that a process can end as if the
 * power had failed. Contents are kept per inode, as the flushed size and the old bytes about to be
 * overwritten or cut; names are kept as a list of changes in commit order. A caller reports a
 * change before making it, and follows a name change with journal_commit on the same thread. A
 * flush drops the records it makes durable; a rollback undoes what remains, contents before names.
 * The lock `changes` is taken before `mutex`.
 */
#include "platform/file_crash.hpp"

#if KORVU_TEST_HOOKS && !defined(_WIN32)  // the journal keeps POSIX descriptors

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvu::platform {
namespace {

using Inode = std::pair<dev_t, ino_t>;

// One file's changes since its last flush: its size then and the old bytes of every range overwritten
// since, oldest first. A duplicate descriptor reaches the file whatever its name is by then.
struct ContentRecord {
    // A duplicate owned by the record and closed when the record is dropped. While it is open the
    // inode cannot be freed, so its number, the key in the map, cannot pass to a new file.
    int fd = -1;
    std::uint64_t flushed_size = 0;
    std::vector<std::pair<std::uint64_t, std::string>> old_ranges;
};

enum class NameChange { create, link, remove, rename, make_directory, remove_directory };

// One change of names since the flush of the directories it touched; `kept` holds the flushed contents of a
// file that the change took away (a removal, or a rename over an existing name).
struct NameRecord {
    NameChange change = NameChange::create;
    fs::path path;
    fs::path other;  // rename: the old name
    // Parent directories not flushed since the change; once a flush leaves this set empty, the
    // record goes.
    std::set<Inode> directories;
    std::optional<std::string> kept;
};

struct Journal {
    std::shared_mutex changes;  // shared by changes in progress, taken whole by the crash
    std::mutex mutex;           // the records
    std::map<Inode, ContentRecord> contents;
    std::vector<NameRecord> names;
};

Journal& journal() {
    static Journal j;
    return j;
}

std::atomic<bool> g_active{false};
// Filled before the system call and taken by journal_commit after it, so both must run on one
// thread; being thread-local, it needs no lock.
thread_local std::optional<NameRecord> t_pending;

std::optional<Inode> inode_of_fd(int fd, struct stat* out = nullptr) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    if (out) *out = st;
    return Inode{st.st_dev, st.st_ino};
}

// stat follows links, so a directory named through a symlink gets the same key as fstat gives for
// its open descriptor.
std::optional<Inode> inode_of_path(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return Inode{st.st_dev, st.st_ino};
}

// Records outlive the call that made them, so their paths must not depend on a working directory
// that may change later.
fs::path absolute_path(const fs::path& p) {
    std::error_code ec;
    auto a = fs::absolute(p, ec);
    return ec ? p : a;
}

fs::path parent_of(const fs::path& p) {
    auto parent = absolute_path(p).parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// True with `out` shortened when the file ends early, false on a read error. pread leaves the file
// position alone, which the writes being journaled may depend on.
bool read_range(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
    out.resize(length);
    std::uint64_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            out.resize(done);
            return n == 0;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

void write_range(int fd, std::uint64_t offset, const std::string& bytes) {
    std::uint64_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += static_cast<std::uint64_t>(n);
    }
}

// Keeps the old bytes of [offset, offset + length) that lie within the flushed size. Caller holds the mutex.
void keep_old_bytes(int fd, std::uint64_t offset, std::uint64_t length) {
    struct stat st {};
    auto inode = inode_of_fd(fd, &st);
    if (!inode || !S_ISREG(st.st_mode)) return;
    auto& j = journal();
    auto it = j.contents.find(*inode);
    if (it == j.contents.end()) {
        // The duplicate shares the open file's access mode, so a descriptor that can make the
        // change can also write the old bytes back.
        int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return;
        // The first change since a flush fixes the flushed size, which is why it must be reported
        // before it reaches the file. The record is made even when no bytes are kept: an append is
        // undone by the size alone.
        it = j.contents.emplace(*inode, ContentRecord{dup, static_cast<std::uint64_t>(st.st_size), {}}).first;
    }
    ContentRecord& r = it->second;
    const std::uint64_t current = static_cast<std::uint64_t>(st.st_size);
    // With a flushed size of 100, a write of 100 bytes at 50 keeps 50 to 100. A cut to 20 then
    // finds a current size of 150 and keeps 20 to 100. A later write at 20 finds a current size of
    // 20 and keeps nothing, as the cut already kept what lay there.
    const std::uint64_t end = std::min({offset + length, r.flushed_size, current});
    if (offset >= end) return;
    std::string old;
    if (read_range(fd, offset, end - offset, old)) r.old_ranges.emplace_back(offset, std::move(old));
}

// The flushed contents of the file at `path`: what is there now with the unflushed changes undone.
std::optional<std::string> flushed_contents(const fs::path& path) {
    // O_NOFOLLOW makes a symlink yield nothing, and O_NONBLOCK keeps a FIFO from blocking the
    // open. The caller holds the mutex, since the records are read below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string bytes;
        if (read_range(fd, 0, static_cast<std::uint64_t>(st.st_size), bytes)) {
            auto it = journal().contents.find(Inode{st.st_dev, st.st_ino});
            if (it != journal().contents.end()) {
                const ContentRecord& r = it->second;
                // Newest first: where ranges overlap, the oldest bytes are the flushed ones and
                // must be laid down last.
                for (auto old = r.old_ranges.rbegin(); old != r.old_ranges.rend(); ++old) {
                    // A file cut since its flush is shorter than the kept range: with 20 bytes
                    // left and 80 kept at 20, the buffer first grows to 100.
                    if (bytes.size() < old->first + old->second.size()) bytes.resize(old->first + old->second.size());
                    bytes.replace(old->first, old->second.size(), old->second);
                }
                bytes.resize(r.flushed_size);
            }
            out = std::move(bytes);
        }
    }
    ::close(fd);
    return out;
}

void put_file(const fs::path& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_range(fd, 0, bytes);
    ::close(fd);
}

void forget_all() {
    auto& j = journal();
    for (auto& [_, r] : j.contents) ::close(r.fd);
    j.contents.clear();
    j.names.clear();
}

// A rename between two directories stays on record until both are flushed; within one directory
// the set holds a single inode, so one flush is enough.
void directory_flushed(const Inode& dir) {
    auto& names = journal().names;
    for (auto& r : names) r.directories.erase(dir);
    std::erase_if(names, [](const NameRecord& r) { return r.directories.empty(); });
}

NameRecord pending(NameChange change, const fs::path& path) {
    NameRecord r;
    r.change = change;
    r.path = absolute_path(path);
    if (auto dir = inode_of_path(parent_of(path))) r.directories.insert(*dir);
    return r;
}

}  // namespace

void start_crash_journal() {
    std::lock_guard lock(journal().mutex);
    forget_all();
    g_active = true;
}

void stop_crash_journal() {
    std::lock_guard lock(journal().mutex);
    g_active = false;
    forget_all();
}

CrashJournalGuard::CrashJournalGuard() {
    if (!g_active.load(std::memory_order_relaxed)) return;
    journal().changes.lock_shared();
    // Remembered because the journal may start or stop during the guard's life, and the destructor
    // must unlock only what was locked.
    held_ = true;
}

CrashJournalGuard::~CrashJournalGuard() {
    if (held_) journal().changes.unlock_shared();
}

void journal_write(int fd, std::uint64_t offset, std::uint64_t length) {
    if (!g_active) return;
    std::lock_guard lock(journal().mutex);
    keep_old_bytes(fd, offset, length);
}

void journal_write_at_position(int fd, std::uint64_t length) {
    if (!g_active) return;
    // Asks for the position without moving it; a descriptor that has none, such as a pipe, gives
    // -1 and is not journaled.
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0) journal_write(fd, static_cast<std::uint64_t>(at), length);
}

void journal_set_size(int fd, std::uint64_t size) {
    if (!g_active) return;
    std::lock_guard lock(journal().mutex);
    struct stat st {};
    if (!inode_of_fd(fd, &st)) return;
    const auto current = static_cast<std::uint64_t>(st.st_size);
    // A cut loses the bytes behind the new end; a growth changes nothing the flushed size does not undo.
    keep_old_bytes(fd, size, current > size ? current - size : 0);
}

void journal_create(const fs::path& path) {
    if (g_active) t_pending = pending(NameChange::create, path);
}

void journal_link(const fs::path& link) {
    if (g_active) t_pending = pending(NameChange::link, link);
}

void journal_make_directory(const fs::path& path) {
    if (g_active) t_pending = pending(NameChange::make_directory, path);
}

void journal_remove_directory(const fs::path& path) {
    if (g_active) t_pending = pending(NameChange::remove_directory, path);
}

void journal_remove(const fs::path& path) {
    if (!g_active) return;
    std::lock_guard lock(journal().mutex);
    t_pending = pending(NameChange::remove, path);
    // Read now, because after the removal the path no longer leads to the file.
    t_pending->kept = flushed_contents(path);
}

void journal_rename(const fs::path& from, const fs::path& to, RenameTarget target) {
    if (!g_active) return;
    std::lock_guard lock(journal().mutex);
    t_pending = pending(NameChange::rename, to);
    t_pending->other = absolute_path(from);
    if (auto dir = inode_of_path(parent_of(from))) t_pending->directories.insert(*dir);
    if (target == RenameTarget::may_replace) t_pending->kept = flushed_contents(to);
}

void journal_commit(bool done) {
    if (!t_pending) return;
    // Taken out before the checks, so that a failed change leaves nothing behind for a later
    // commit.
    NameRecord r = std::move(*t_pending);
    t_pending.reset();
    if (!done || !g_active) return;
    std::lock_guard lock(journal().mutex);
    journal().names.push_back(std::move(r));
}

void journal_flushed(int fd) {
    if (!g_active) return;
    std::lock_guard lock(journal().mutex);
    struct stat st {};
    auto inode = inode_of_fd(fd, &st);
    if (!inode) return;
    if (S_ISDIR(st.st_mode)) return directory_flushed(*inode);
    auto it = journal().contents.find(*inode);
    if (it == journal().contents.end()) return;
    ::close(it->second.fd);
    // The next change to this file starts a new record, with the size found then as its flushed
    // size.
    journal().contents.erase(it);
}

void journal_flushed_directory(const fs::path& dir) {
    if (!g_active) return;
    std::lock_guard lock(journal().mutex);
    if (auto inode = inode_of_path(dir)) directory_flushed(*inode);
}

namespace {

// Contents are restored through the kept descriptors, so files renamed or removed since are still
// reached. Names are undone newest first, because a later change may build on an earlier one.
void roll_back(Journal& j) {
    for (auto& [_, r] : j.contents) {
        for (auto old = r.old_ranges.rbegin(); old != r.old_ranges.rend(); ++old) write_range(r.fd, old->first, old->second);
        (void)::ftruncate(r.fd, static_cast<off_t>(r.flushed_size));
    }
    std::error_code ec;
    for (auto r = j.names.rbegin(); r != j.names.rend(); ++r) {
        switch (r->change) {
            case NameChange::create:
            case NameChange::link: (void)::unlink(r->path.c_str()); break;
            // The directory need not be empty: if a file was created in it and the directory
            // itself was flushed, but not its parent, the file's record is gone and the file is
            // still there.
            case NameChange::make_directory: fs::remove_all(r->path, ec); break;
            // Files removed from the directory before it was removed are put back after this step,
            // so they find it in place.
            case NameChange::remove_directory: (void)::mkdir(r->path.c_str(), 0755); break;
            case NameChange::remove:
                if (r->kept) put_file(r->path, *r->kept);
                break;
            // The file must move back to its old name first; put_file opens with O_TRUNC and would
            // otherwise overwrite the renamed file itself.
            case NameChange::rename:
                (void)::rename(r->path.c_str(), r->other.c_str());
                if (r->kept) put_file(r->path, *r->kept);
                break;
        }
    }
}

}  // namespace

void roll_back_unflushed_changes() {
    if (!g_active) return;
    auto& j = journal();
    // The calling thread must not hold a CrashJournalGuard here, or it would wait for its own
    // shared lock.
    j.changes.lock();  // kept: the process ends after this
    std::lock_guard lock(j.mutex);
    roll_back(j);
}

void roll_back_unflushed_changes_at_exit() {
    if (!g_active) return;
    auto& j = journal();
    std::unique_lock changes(j.changes);
    std::lock_guard lock(j.mutex);
    roll_back(j);
    // Cleared while `changes` is still held, so that threads waiting in a guard find the journal
    // inactive once they get through.
    g_active = false;
    forget_all();
}

}  // namespace korvu::platform

#endif
