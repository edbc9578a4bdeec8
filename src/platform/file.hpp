#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace korvu::platform {

namespace fs = std::filesystem;

enum class FileKind { regular, directory, link, other };

// What the file layer knows of a file, without following a final link ("do not follow reparse points").
Result<FileKind> lookup_no_follow(const fs::path& path);

struct FileStatus {
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;
    std::int64_t last_write_unix_ns = 0;  // negative before 1970
};
// The same lookup with the entry's size and last-write time.
Result<FileStatus> status_no_follow(const fs::path& path);

struct FileIdentity {
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // An existing regular file, read-only; a final link is not followed and a FIFO never blocks the open.
    static Result<File> open_existing_regular(const fs::path& path);
    // The same for reading and writing.
    static Result<File> open_existing_regular_rw(const fs::path& path);
    // A new file, read and write; fails with already exists when the name is taken (CREATE_NEW).
    static Result<File> create_new(const fs::path& path);
    // A directory, for flushing it or for identity checks.
    static Result<File> open_directory(const fs::path& path);
    // Opens (creating when missing) a lock file and waits for an exclusive lock on it, held until the
    // handle closes; a final link is not followed.
    static Result<File> lock_exclusive(const fs::path& path);

#if !defined(_WIN32)
    // Takes ownership of an open descriptor (POSIX only: harnesses over memory files).
    static File adopt(int fd) { return File(fd); }
    // The descriptor, for the POSIX back end's own use inside platform/.
    int fd() const { return fd_; }
#endif

    bool is_open() const;
    void close();

    Result<std::size_t> read(std::span<std::uint8_t> out);
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out);
    // Fills `out` completely or fails with unexpected end of data.
    Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out);
    Result<void> write_all(std::span<const std::uint8_t> bytes);
    Result<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    Result<std::uint64_t> seek(std::uint64_t offset);
    // Where read and write_all go next (shared with duplicates); asking moves nothing.
    Result<std::uint64_t> position() const;
    Result<std::uint64_t> size() const;
    Result<void> set_size(std::uint64_t size);
    Result<void> flush();
    // Write-behind hints for a file written front to back, so that its final flush has little left: hand the
    // bytes of [offset, offset + length) just written to the system's writeback without waiting, and, for a
    // range handed over earlier, wait until it is written and drop it from the cache. Neither makes anything
    // durable (flush does) and neither can fail the write; on Windows they do nothing.
    void start_writeback(std::uint64_t offset, std::uint64_t length);
    void finish_writeback(std::uint64_t offset, std::uint64_t length);
    Result<FileIdentity> identity() const;
    // A second handle on the same open file, sharing its position (as DuplicateHandle does).
    Result<File> duplicate() const;
    Result<FileKind> kind() const;
    // An exclusive advisory lock on the open file or directory, held until the handle closes; false when
    // another handle holds it.
    Result<bool> try_lock_exclusive();

private:
    friend struct FileOpener;
    friend struct FileStatusAccess;
#if defined(_WIN32)
    // The handle (a HANDLE) and the position that read and write_all use. Positional Win32 reads move the
    // handle's own pointer, so the position is kept here, shared with duplicates as the handle's would be.
    File(void* handle, std::shared_ptr<std::atomic<std::uint64_t>> position)
        : handle_(handle), position_(std::move(position)) {}
    void* handle_ = nullptr;
    std::shared_ptr<std::atomic<std::uint64_t>> position_;
    // A directory cannot carry a byte-range lock: its exclusive lock is a named event held with the handle.
    void* directory_lock_ = nullptr;
#else
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
#endif
};

// Makes what was written to a file so far durable on a thread of its own while the writes go on, so that the
// file's final flush has little left to wait for. It syncs through a second open of the same file: each open
// file is told of a failed writeback by its own flush, so the file's flush still reports what a sync here
// met, and nothing here fails. A request while a sync runs is dropped. On Windows, and where the file cannot
// be opened a second time, it does nothing.
class DataSyncBehind {
public:
    explicit DataSyncBehind(const File& file);
    ~DataSyncBehind();
    DataSyncBehind(const DataSyncBehind&) = delete;
    DataSyncBehind& operator=(const DataSyncBehind&) = delete;

    void request();
    // Waits for a sync in progress; the number of syncs done so far.
    std::uint64_t settle();

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct DirEntry {
    std::string name;
    FileKind kind = FileKind::other;  // of the entry itself, not of a link's target
    bool is_link = false;
};

Result<void> flush_directory(const fs::path& dir);
// Publishes `from` as `to` without ever replacing `to`, then flushes the directory (write-through).
Result<void> rename_no_replace(const fs::path& from, const fs::path& to);
Result<void> rename_replace(const fs::path& from, const fs::path& to);
Result<void> hard_link(const fs::path& existing, const fs::path& link);
Result<void> remove_file(const fs::path& path);
Result<void> make_directory(const fs::path& path);
Result<void> remove_directory(const fs::path& path);
Result<std::vector<DirEntry>> list_directory(const fs::path& dir);

}  // namespace korvu::platform
