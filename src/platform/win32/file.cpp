/*
 * Implements file access and directory changes on Win32, reporting failures as Result errors that
 * carry the system's code. Opens go through FileOpener, which pairs a handle with a shared 64-bit
 * position; reads and writes take explicit offsets, so the system's own file pointer plays no
 * part. Paths are opened as themselves and links are refused where a regular file is required.
 * Replacing and removing try POSIX semantics first and fall back to older calls where the volume
 * lacks them. Most operations pass file_fault_point before they touch the system.
 */
#include "platform/file.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/utf.hpp"
#include "platform/file_faults.hpp"
#include "platform/win32/win32_api.hpp"

namespace korvu::platform {
namespace {

// Delete sharing matters as much as read and write: without it, a handle held here would make
// renaming or removing the file fail for everyone, this program included.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Win32 transfers count in DWORD; larger spans go in pieces.
constexpr std::size_t kMaxTransfer = 1u << 30;

// The error code is read first because formatting and path conversion may allocate and overwrite
// the thread's last error. Call it directly after the failed Win32 call for the same reason.
Unexpected os_error(std::string_view what, const fs::path& path) {
    const DWORD code = ::GetLastError();
    return Unexpected(win32::os_error(code, fmt::format("{} {}", what, path_to_utf8(path))));
}

Unexpected os_error(std::string_view what) { return Unexpected(win32::os_error(::GetLastError(), what)); }

HANDLE native(void* h) { return static_cast<HANDLE>(h); }

// The reparse test has to come first: a junction carries both bits (0x400 and 0x10, together
// 0x410) and must count as a link, not as a directory to walk into.
FileKind kind_of_attributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::directory;
    return FileKind::regular;
}

// Pipes, consoles and devices have no file attributes to query, so anything that is not a disk
// file is answered as `other` before the query, including a handle whose type the system cannot
// tell.
Result<FileKind> kind_of_handle(HANDLE h) {
    if (::GetFileType(h) != FILE_TYPE_DISK) return FileKind::other;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return os_error("cannot inspect file");
    return kind_of_attributes(info.dwFileAttributes);
}

// Splits the offset into the two halves Win32 expects: 0x100000005 becomes Offset 5 and OffsetHigh
// 1. The event field stays null, which suits handles opened without FILE_FLAG_OVERLAPPED: the
// calls finish before they return.
OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// Byte-range locks are mandatory on Windows: the lock takes one byte far past any data, so that reads and
// writes through other handles never meet it.
OVERLAPPED lock_range() { return at_offset(std::uint64_t{1} << 62); }

// One positional read; the end of the file reads as 0 bytes.
Result<std::size_t> read_once(HANDLE h, std::uint64_t offset, std::span<std::uint8_t> out) {
    OVERLAPPED o = at_offset(offset);
    DWORD read = 0;
    // A request above 1 GiB is cut here, so a short count does not by itself mean the end of the
    // file; callers that need every byte must loop.
    const DWORD n = static_cast<DWORD>(std::min(out.size(), kMaxTransfer));
    if (!::ReadFile(h, out.data(), n, &read, &o)) {
        const DWORD code = ::GetLastError();
        // With an explicit offset, a read at or past the end fails with this code instead of
        // succeeding with 0 bytes.
        if (code == ERROR_HANDLE_EOF) return std::size_t{0};
        return Unexpected(win32::os_error(code, "read failed"));
    }
    return static_cast<std::size_t>(read);
}

// Writes piece by piece: 2.5 GiB goes out as 1, 1 and 0.5 GiB, each at `offset + done`. A failure
// midway leaves the earlier pieces in the file. An empty span succeeds without a system call.
Result<void> write_fully(HANDLE h, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED o = at_offset(offset + done);
        DWORD written = 0;
        const DWORD n = static_cast<DWORD>(std::min(bytes.size() - done, kMaxTransfer));
        if (!::WriteFile(h, bytes.data() + done, n, &written, &o)) return os_error("write failed");
        // A successful call that wrote nothing would otherwise repeat forever.
        if (written == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        done += written;
    }
    return {};
}

}  // namespace

// Opens through CreateFileW and wraps the handle; shared by the open functions.
struct FileOpener {
    // Each open starts its own position at 0. CreateFileW reports failure as INVALID_HANDLE_VALUE,
    // not null, so it is caught here; inside File, null alone means closed.
    static Result<File> open(const fs::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                             std::string_view what) {
        HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) return os_error(what, path);
        return File(h, std::make_shared<std::atomic<std::uint64_t>>(0));
    }
    // Lends the raw handle to code outside the class; the File still owns and closes it.
    static HANDLE handle(const File& file) { return static_cast<HANDLE>(file.handle_); }
};

namespace {

Result<File> open_regular(const fs::path& path, DWORD access) {
    TRY_V(file_fault_point(FileOp::open));
    // A reparse point (link, junction) is opened itself, never followed, and then refused.
    auto file = FileOpener::open(path, access, kShareAll, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, "cannot open");
    // CreateFileW refuses a directory without backup semantics, with a plain access error. The
    // attribute probe turns that case into the clearer "not a regular file"; otherwise the first
    // error, already stored in `file`, is returned unchanged.
    if (!file) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return failf(ErrorKind::invalid_input, "not a regular file: {}", path_to_utf8(path));
        return file;
    }
    // The kind is asked of the open handle, not of the path, so the answer concerns the very
    // object that will be used even if the name is changed meanwhile. A refused file closes when
    // `file` goes out of scope.
    if (TRY(file->kind()) != FileKind::regular)
        return failf(ErrorKind::invalid_input, "not a regular file: {}", path_to_utf8(path));
    return file;
}

// Renames the open file (opened with DELETE access) to `to`, never replacing an existing file.
Result<void> rename_handle(HANDLE h, const fs::path& to, const fs::path& named) {
    const std::wstring target = to.wstring();
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    // FILE_RENAME_INFO ends in a variable-length name, so the buffer is sized from the offset of
    // that field plus the name and its terminator. FileNameLength counts bytes without the
    // terminator: "C:\a.txt" is 8 characters, hence 16.
    std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
    if (!::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())))
        return os_error("cannot remove", named);
    return {};
}

// These codes say that the volume or system does not know the request, as opposed to refusing this
// particular file. Only they justify falling back to an older call.
bool rename_unsupported(DWORD code) {
    return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

// One replacing, write-through rename of `from` to `to`: ERROR_SUCCESS or the Win32 error. POSIX semantics
// (NTFS, Windows 10 1709) replace a target that readers hold open, as rename(2) does; where the volume or
// system lacks them, `posix_semantics` is cleared and MoveFileExW, which refuses an open target, does it.
DWORD replace_once(const fs::path& from, const fs::path& to, bool& posix_semantics) {
    if (posix_semantics) {
        // DELETE access permits the rename and GENERIC_WRITE the flush after it. The reparse flag
        // makes a link move itself instead of its target.
        HANDLE h = ::CreateFileW(from.c_str(), DELETE | GENERIC_WRITE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            const std::wstring target = to.wstring();
            const std::size_t name_bytes = target.size() * sizeof(wchar_t);
            std::vector<std::byte> buffer(offsetof(win32::FileRenameInfoEx, FileName) + name_bytes + sizeof(wchar_t));
            auto* info = reinterpret_cast<win32::FileRenameInfoEx*>(buffer.data());
            info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
            info->RootDirectory = nullptr;
            info->FileNameLength = static_cast<DWORD>(name_bytes);
            std::memcpy(info->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
            DWORD code = ERROR_SUCCESS;
            if (!::SetFileInformationByHandle(h, win32::file_rename_info_ex, info, static_cast<DWORD>(buffer.size())))
                code = ::GetLastError();
            // As MOVEFILE_WRITE_THROUGH does: the rename is on the disk before the call returns.
            else if (!::FlushFileBuffers(h)) code = ::GetLastError();
            ::CloseHandle(h);
            // Any other code, success included, is the final answer of this attempt; a refusal
            // such as a sharing violation goes back to rename_replace, which decides whether to
            // wait.
            if (!rename_unsupported(code)) return code;
        }
        // Cleared through the reference, so that later attempts by the same caller go straight to
        // MoveFileExW. A source that could not be opened ends up here too.
        posix_semantics = false;
    }
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return ERROR_SUCCESS;
    return ::GetLastError();
}

}  // namespace

// The attributes are those of the path itself, so a link is reported as a link even when its
// target is gone. A missing path is an error, not a kind.
Result<FileKind> lookup_no_follow(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::lookup));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return os_error("cannot inspect", path);
    return kind_of_attributes(data.dwFileAttributes);
}

Result<FileStatus> status_no_follow(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::lookup));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return os_error("cannot inspect", path);
    // FILETIME counts 100 ns from 1601-01-01; the Unix epoch is 11644473600 s later.
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
    FileStatus status;
    status.kind = kind_of_attributes(data.dwFileAttributes);
    status.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // The constant is 11644473600 s times 10,000,000 ticks. One second after the Unix epoch is
    // 116444736010000000 ticks and gives 1000000000 ns; times before 1970 come out negative, hence
    // the signed arithmetic.
    status.last_write_unix_ns = (ticks - 116444736000000000LL) * 100;
    return status;
}

File::~File() { close(); }

// Both handles are taken out of `other`, since its destructor would otherwise close them under the
// new owner. The moved-from File has no position either, so it may only be closed, destroyed,
// assigned to or asked is_open().
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      position_(std::move(other.position_)),
      directory_lock_(std::exchange(other.directory_lock_, nullptr)) {}

File& File::operator=(File&& other) noexcept {
    // Closing first releases what this object held; on self-assignment that would destroy the very
    // handle to be kept.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        position_ = std::move(other.position_);
        directory_lock_ = std::exchange(other.directory_lock_, nullptr);
    }
    return *this;
}

bool File::is_open() const { return handle_ != nullptr; }

// May be called repeatedly, as the fields are cleared. Closing the event gives up a directory
// lock, and the system drops a byte-range lock when the file is closed. Resetting the position
// releases only this object's share; duplicates keep theirs.
void File::close() {
    if (directory_lock_) ::CloseHandle(native(directory_lock_));
    directory_lock_ = nullptr;
    if (handle_) ::CloseHandle(native(handle_));
    handle_ = nullptr;
    position_.reset();
}

Result<File> File::open_existing_regular(const fs::path& path) { return open_regular(path, GENERIC_READ); }
Result<File> File::open_existing_regular_rw(const fs::path& path) {
    return open_regular(path, GENERIC_READ | GENERIC_WRITE);
}

// CREATE_NEW makes the existence check and the creation one step, so of two callers racing for a
// name just one succeeds.
Result<File> File::create_new(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::create));
    return FileOpener::open(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, "cannot create");
}

// Creates the lock file if it is missing, then blocks until the lock is free, unlike
// try_lock_exclusive, which takes the same byte but returns at once. The lock lasts as long as the
// returned File stays open.
Result<File> File::lock_exclusive(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::open));
    auto file = TRY(FileOpener::open(path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, "cannot open lock file"));
    if (TRY(file.kind()) != FileKind::regular) return failf(ErrorKind::invalid_input, "not a regular file: {}", path_to_utf8(path));
    OVERLAPPED o = lock_range();
    if (!::LockFileEx(FileOpener::handle(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o)) return os_error("cannot lock", path);
    return file;
}

// CreateFileW opens a directory only with backup semantics. Read access is enough for identity()
// and the directory lock; flushing needs write access, which flush_directory obtains with a handle
// of its own.
Result<File> File::open_directory(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::open));
    return FileOpener::open(path, GENERIC_READ, kShareAll, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, "cannot open directory");
}

// Moves the shared position by the count really read, so a duplicate continues where this handle
// stopped. At the end it returns 0 and the position stays.
Result<std::size_t> File::read(std::span<std::uint8_t> out) {
    TRY_V(file_fault_point(FileOp::read));
    const std::size_t n = TRY(read_once(native(handle_), position_->load(), out));
    position_->fetch_add(n);
    return n;
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    TRY_V(file_fault_point(FileOp::read));
    return read_once(native(handle_), offset, out);
}

// Short reads are continued: if 6 of 10 bytes arrive from offset 100, the next pass asks for 4 at
// 106. Hitting the end early is an error, and `out` then holds whatever was read before it.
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
    const std::uint64_t at = position_->load();
    TRY_V(write_fully(native(handle_), at, bytes));
    // Stored only after the whole span is written; a failed write leaves the position at the
    // start, even if some bytes reached the file.
    position_->store(at + bytes.size());
    return {};
}

Result<void> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    TRY_V(file_fault_point(FileOp::write));
    return write_fully(native(handle_), offset, bytes);
}

// Only the stored position changes, and no system call is made. Going past the end is allowed;
// offsets above INT64_MAX are refused because Windows file offsets are signed.
Result<std::uint64_t> File::seek(std::uint64_t offset) {
    TRY_V(file_fault_point(FileOp::seek));
    if (offset > static_cast<std::uint64_t>(INT64_MAX))
        return Unexpected(win32::os_error(ERROR_NEGATIVE_SEEK, "seek failed"));
    position_->store(offset);
    return offset;
}

Result<std::uint64_t> File::position() const { return position_->load(); }

Result<std::uint64_t> File::size() const {
    TRY_V(file_fault_point(FileOp::size));
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(native(handle_), &size)) return os_error("cannot inspect file");
    return static_cast<std::uint64_t>(size.QuadPart);
}

// Sets the end directly by size, where SetEndOfFile would cut at the system's file pointer, which
// is not maintained here. The stored position is untouched, even if it now lies past the end.
Result<void> File::set_size(std::uint64_t size) {
    TRY_V(file_fault_point(FileOp::set_size));
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(native(handle_), FileEndOfFileInfo, &info, sizeof info))
        return os_error("cannot set file size");
    return {};
}

Result<void> File::flush() {
    TRY_V(file_fault_point(FileOp::flush));
    if (!::FlushFileBuffers(native(handle_))) return os_error("flush failed");
    return {};
}

// Windows has no user-level writeback hint of this kind; the writes stay plain writes.
void File::start_writeback(std::uint64_t, std::uint64_t) {}
void File::finish_writeback(std::uint64_t, std::uint64_t) {}

// Nor is there a data sync of its own beside a flush there.
struct DataSyncBehind::State {};
// With no background sync, request() starts nothing and settle() returns 0 at once; flush() is
// what puts a file's data on the disk.
DataSyncBehind::DataSyncBehind(const File&) {}
DataSyncBehind::~DataSyncBehind() = default;
void DataSyncBehind::request() {}
std::uint64_t DataSyncBehind::settle() { return 0; }

Result<File> File::duplicate() const {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), native(handle_), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return os_error("could not duplicate the image handle");
    // Passing the same position object makes reads and seeks on either handle move both, as dup()
    // does on POSIX. A directory lock is not handed over: it stays with the File that took it.
    return File(copy, position_);
}

// The file index is unique only within its volume, so both parts are needed to compare two files,
// and the index may be reused once a file is deleted.
Result<FileIdentity> File::identity() const {
    TRY_V(file_fault_point(FileOp::identity));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(native(handle_), &info)) return os_error("cannot inspect file");
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<FileKind> File::kind() const { return kind_of_handle(native(handle_)); }

Result<bool> File::try_lock_exclusive() {
    TRY_V(file_fault_point(FileOp::lock));
    // LockFileEx works on files, not directories, so the two kinds lock differently. In both,
    // `false` means that the lock is held already, while an error means that it could not be
    // tried.
    if (TRY(kind()) != FileKind::directory) {
        OVERLAPPED o = lock_range();
        if (::LockFileEx(native(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) return true;
        const DWORD code = ::GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
        return Unexpected(win32::os_error(code, "cannot lock"));
    }
    if (directory_lock_) return true;
    // The event is named after the directory's identity, so every handle on it, in any process of the session,
    // meets the same one; it lives while a handle holds it.
    const auto id = TRY(identity());
    // Volume 0x1a2b with index 0x50 gives "Local\korvu-clone-lock-00001a2b-0000000000000050". The
    // text is pure ASCII, so widening it character by character is exact.
    const std::string narrow = fmt::format("Local\\korvu-clone-lock-{:08x}-{:016x}", id.volume_serial, id.file_index);
    const std::wstring name(narrow.begin(), narrow.end());
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    if (!event) return os_error("cannot lock");
    // CreateEventW also succeeds when the name exists, and only the last error tells the cases
    // apart, so it is read before any other call. The loser must close its handle, or it would
    // keep the name alive after the owner has gone. The event is never signalled; its existence is
    // the lock.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(event);
        return false;
    }
    directory_lock_ = event;
    return true;
}

Result<void> flush_directory(const fs::path& dir) {
    TRY_V(file_fault_point(FileOp::flush_directory));
    // FlushFileBuffers demands write access, even on a directory. The reparse flag is left out, so
    // a link to a directory is followed and the real one is flushed.
    auto holder = TRY(FileOpener::open(dir, GENERIC_WRITE, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                       "cannot open directory"));
    if (!::FlushFileBuffers(FileOpener::handle(holder))) return os_error("directory flush failed", dir);
    return {};
}

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
    TRY_V(file_fault_point(FileOp::rename_no_replace));
    // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move (ERROR_ALREADY_EXISTS).
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return os_error("cannot rename to", to);
    return {};
}

Result<void> rename_replace(const fs::path& from, const fs::path& to) {
    TRY_V(file_fault_point(FileOp::rename_replace));
    // Readers hold the target for a moment (a journal polled by another run, a virus scanner), and the classic
    // replace is refused while any handle is open on it, even one that shares delete. Where POSIX semantics
    // are missing, a refusal is tried again until a bounded deadline, then reported.
    constexpr ULONGLONG kPatienceMillis = 5000;
    const ULONGLONG deadline = ::GetTickCount64() + kPatienceMillis;
    // Lives outside the loop so that one discovery of missing support serves all later attempts.
    bool posix_semantics = true;
    DWORD pause = 1;
    for (;;) {
        const DWORD code = replace_once(from, to, posix_semantics);
        if (code == ERROR_SUCCESS) return {};
        // Access denied can also be permanent, for example for lack of rights; such a failure is
        // therefore reported only after the full five seconds.
        const bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        if (!held || ::GetTickCount64() >= deadline) {
            return Unexpected(win32::os_error(code, fmt::format("cannot rename to {}", path_to_utf8(to))));
        }
        ::Sleep(pause);
        // The waits run 1, 2, 4, 8, 16, then 20 ms, quick for a brief reader and cheap for a long
        // one. The deadline is checked before each wait, so the total can slightly exceed it.
        pause = std::min<DWORD>(pause * 2, 20);
    }
}

Result<void> hard_link(const fs::path& existing, const fs::path& link) {
    TRY_V(file_fault_point(FileOp::hard_link));
    // CreateHardLinkW takes the new name first, the reverse of this function's order. An existing
    // `link` is not replaced.
    if (!::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) return os_error("cannot link", link);
    return {};
}

Result<void> remove_file(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::remove));
    // Opened itself (a link is removed, never its target); a directory refuses the open as DeleteFileW would.
    auto held = FileOpener::open(path, DELETE, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, "cannot remove");
    if (!held) return Unexpected(std::move(held).error());
    const HANDLE h = FileOpener::handle(*held);
    // A plain delete leaves the name in place, delete pending, until every other handle on the file closes:
    // recreating the name fails and the file still shows. POSIX semantics (NTFS, Windows 10 1709) unlink
    // the name at once, as the POSIX back end does.
    FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
    if (::SetFileInformationByHandle(h, win32::file_disposition_info_ex, &posix, sizeof posix)) return {};
    const DWORD refused = ::GetLastError();
    if (refused != ERROR_INVALID_PARAMETER && refused != ERROR_NOT_SUPPORTED && refused != ERROR_INVALID_FUNCTION)
        return Unexpected(win32::os_error(refused, fmt::format("cannot remove {}", path_to_utf8(path))));
    // Elsewhere the file first moves to a unique name beside it, so that the name is free at once and only the
    // moved name lingers until the last handle closes.
    std::array<std::uint8_t, 8> suffix{};
    TRY_V(random_bytes(suffix));
    // Eight random bytes become 16 hex digits, as in "a.txt.0011223344556677.removed". Staying in
    // the same directory keeps the move on one volume, and rename_handle refuses a name already
    // taken.
    const fs::path aside = path.parent_path() / (path.filename().wstring() + L"." +
                                                 path_from_utf8(hex_lower(suffix)).wstring() + L".removed");
    TRY_V(rename_handle(h, aside, path));
    FILE_DISPOSITION_INFO dispose{TRUE};
    // Marks the file for deletion; it goes once the last handle closes, `held` among them. The
    // code is saved before the move back, which may overwrite the last error.
    if (!::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) {
        const DWORD code = ::GetLastError();
        (void)rename_handle(h, path, path);  // put the file back under its name
        return Unexpected(win32::os_error(code, fmt::format("cannot remove {}", path_to_utf8(path))));
    }
    return {};
}

Result<void> make_directory(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::create_directory));
    if (!::CreateDirectoryW(path.c_str(), nullptr)) return os_error("cannot create directory", path);
    return {};
}

// Windows removes only an empty directory; the contents have to go first.
Result<void> remove_directory(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::remove_directory));
    if (!::RemoveDirectoryW(path.c_str())) return os_error("cannot remove directory", path);
    return {};
}

// Lists one level, in the order the file system gives, unsorted. FindExInfoBasic skips the short
// 8.3 names, which are not used here.
Result<std::vector<DirEntry>> list_directory(const fs::path& dir) {
    TRY_V(file_fault_point(FileOp::list_directory));
    const fs::path pattern = dir / L"*";
    WIN32_FIND_DATAW data{};
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return os_error("cannot open directory", dir);
    std::vector<DirEntry> out;
    do {
        std::wstring_view name(data.cFileName);
        // `continue` in a do-while jumps to the condition, so the search still advances past the
        // skipped entry.
        if (name == L"." || name == L"..") continue;
        DirEntry e;
        e.name = utf16_to_utf8(std::u16string(name.begin(), name.end()));
        e.kind = kind_of_attributes(data.dwFileAttributes);
        e.is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        out.push_back(std::move(e));
    } while (::FindNextFileW(search, &data));
    // Read before FindClose can overwrite it. Running out of entries is the normal end; any other
    // code discards the partial list, so that it cannot pass for a complete one.
    const DWORD code = ::GetLastError();
    ::FindClose(search);
    if (code != ERROR_NO_MORE_FILES) return Unexpected(win32::os_error(code, "cannot list directory"));
    return out;
}

}  // namespace korvu::platform
