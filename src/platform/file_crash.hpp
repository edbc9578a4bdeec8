#pragma once

#include <cstdint>
#include <filesystem>

// A crash that keeps only what was flushed. Ending the process with _exit leaves the page cache alone, so a
// missing fsync would go unnoticed; while a crash is armed, the file layer reports every change here, and
// the crash first puts back what a power cut could lose: each file's contents as of its last flush and each
// directory's names as of its last flush. Only in builds with KORVU_TEST_HOOKS; elsewhere these are empty.
namespace korvu::platform {

namespace fs = std::filesystem;

// Whether a rename may replace an existing target, whose flushed contents a crash must then put back.
enum class RenameTarget { must_be_free, may_replace };

#if KORVU_TEST_HOOKS && !defined(_WIN32)  // the Win32 file layer keeps no journal

// Starts recording, forgetting anything recorded before; stopping forgets the record.
void start_crash_journal();
void stop_crash_journal();

// Held around every change the journal records, so that a crash on another thread sees no change half made.
// Never held across a fault point.
class CrashJournalGuard {
public:
    CrashJournalGuard();
    ~CrashJournalGuard();
    CrashJournalGuard(const CrashJournalGuard&) = delete;
    CrashJournalGuard& operator=(const CrashJournalGuard&) = delete;

private:
    bool held_ = false;
};

// Contents, before the change: the bytes it may overwrite or cut off.
void journal_write(int fd, std::uint64_t offset, std::uint64_t length);
void journal_write_at_position(int fd, std::uint64_t length);
void journal_set_size(int fd, std::uint64_t size);

// Names, before the change; journal_commit after it says whether it happened.
void journal_create(const fs::path& path);
void journal_link(const fs::path& link);
void journal_remove(const fs::path& path);
void journal_rename(const fs::path& from, const fs::path& to, RenameTarget target);
void journal_make_directory(const fs::path& path);
void journal_remove_directory(const fs::path& path);
void journal_commit(bool done);

// After a flush succeeded: what it made durable. `fd` may be a directory's.
void journal_flushed(int fd);
void journal_flushed_directory(const fs::path& dir);

// Puts back what was not flushed, in reverse order. Called by the crash fault just before the process ends;
// the other threads' changes stay blocked from here on.
void roll_back_unflushed_changes();
// The same when the process ends normally; the journal stops, so that later changes pass.
void roll_back_unflushed_changes_at_exit();

#else

// Without a journal a crash keeps whatever the system has (Windows test builds: crash faults end the process
// as they are).
inline void start_crash_journal() {}
inline void stop_crash_journal() {}
inline void roll_back_unflushed_changes() {}
inline void roll_back_unflushed_changes_at_exit() {}
struct CrashJournalGuard {};
inline void journal_write(int, std::uint64_t, std::uint64_t) {}
inline void journal_write_at_position(int, std::uint64_t) {}
inline void journal_set_size(int, std::uint64_t) {}
inline void journal_create(const fs::path&) {}
inline void journal_link(const fs::path&) {}
inline void journal_remove(const fs::path&) {}
inline void journal_rename(const fs::path&, const fs::path&, RenameTarget) {}
inline void journal_make_directory(const fs::path&) {}
inline void journal_remove_directory(const fs::path&) {}
inline void journal_commit(bool) {}
inline void journal_flushed(int) {}
inline void journal_flushed_directory(const fs::path&) {}

#endif

}  // namespace korvu::platform
