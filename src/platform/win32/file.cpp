#include "platform/file.hpp"

#include <algorithm>

#include "core/utf.hpp"
#include "platform/file_faults.hpp"
#include "platform/win32/win32_api.hpp"

namespace korvu::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Win32 transfers count in DWORD; larger spans go in pieces.
constexpr std::size_t kMaxTransfer = 1u << 30;

Unexpected os_error(std::string_view what, const fs::path& path) {
    const DWORD code = ::GetLastError();
    return Unexpected(win32::os_error(code, fmt::format("{} {}", what, path_to_utf8(path))));
}

Unexpected os_error(std::string_view what) { return Unexpected(win32::os_error(::GetLastError(), what)); }

HANDLE native(void* h) { return static_cast<HANDLE>(h); }

FileKind kind_of_attributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::directory;
    return FileKind::regular;
}

Result<FileKind> kind_of_handle(HANDLE h) {
    if (::GetFileType(h) != FILE_TYPE_DISK) return FileKind::other;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return os_error("cannot inspect file");
    return kind_of_attributes(info.dwFileAttributes);
}

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// One positional read; the end of the file reads as 0 bytes.
Result<std::size_t> read_once(HANDLE h, std::uint64_t offset, std::span<std::uint8_t> out) {
    OVERLAPPED o = at_offset(offset);
    DWORD read = 0;
    const DWORD n = static_cast<DWORD>(std::min(out.size(), kMaxTransfer));
    if (!::ReadFile(h, out.data(), n, &read, &o)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_HANDLE_EOF) return std::size_t{0};
        return Unexpected(win32::os_error(code, "read failed"));
    }
    return static_cast<std::size_t>(read);
}

Result<void> write_fully(HANDLE h, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED o = at_offset(offset + done);
        DWORD written = 0;
        const DWORD n = static_cast<DWORD>(std::min(bytes.size() - done, kMaxTransfer));
        if (!::WriteFile(h, bytes.data() + done, n, &written, &o)) return os_error("write failed");
        if (written == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        done += written;
    }
    return {};
}

}  // namespace

// Opens through CreateFileW and wraps the handle; shared by the open functions.
struct FileOpener {
    static Result<File> open(const fs::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                             std::string_view what) {
        HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) return os_error(what, path);
        return File(h, std::make_shared<std::atomic<std::uint64_t>>(0));
    }
    static HANDLE handle(const File& file) { return static_cast<HANDLE>(file.handle_); }
};

namespace {

Result<File> open_regular(const fs::path& path, DWORD access) {
    TRY_V(file_fault_point(FileOp::open));
    // A reparse point (link, junction) is opened itself, never followed, and then refused.
    auto file = FileOpener::open(path, access, kShareAll, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, "cannot open");
    if (!file) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return failf(ErrorKind::invalid_input, "not a regular file: {}", path_to_utf8(path));
        return file;
    }
    if (TRY(file->kind()) != FileKind::regular)
        return failf(ErrorKind::invalid_input, "not a regular file: {}", path_to_utf8(path));
    return file;
}

}  // namespace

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
    status.last_write_unix_ns = (ticks - 116444736000000000LL) * 100;
    return status;
}

File::~File() { close(); }

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), position_(std::move(other.position_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        position_ = std::move(other.position_);
    }
    return *this;
}

bool File::is_open() const { return handle_ != nullptr; }

void File::close() {
    if (handle_) ::CloseHandle(native(handle_));
    handle_ = nullptr;
    position_.reset();
}

Result<File> File::open_existing_regular(const fs::path& path) { return open_regular(path, GENERIC_READ); }
Result<File> File::open_existing_regular_rw(const fs::path& path) {
    return open_regular(path, GENERIC_READ | GENERIC_WRITE);
}

Result<File> File::create_new(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::create));
    return FileOpener::open(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, "cannot create");
}

Result<File> File::open_directory(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::open));
    return FileOpener::open(path, GENERIC_READ, kShareAll, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, "cannot open directory");
}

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
    position_->store(at + bytes.size());
    return {};
}

Result<void> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    TRY_V(file_fault_point(FileOp::write));
    return write_fully(native(handle_), offset, bytes);
}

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

Result<File> File::duplicate() const {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), native(handle_), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return os_error("could not duplicate the image handle");
    return File(copy, position_);
}

Result<FileIdentity> File::identity() const {
    TRY_V(file_fault_point(FileOp::identity));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(native(handle_), &info)) return os_error("cannot inspect file");
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<FileKind> File::kind() const { return kind_of_handle(native(handle_)); }

Result<void> flush_directory(const fs::path& dir) {
    TRY_V(file_fault_point(FileOp::flush_directory));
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
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return os_error("cannot rename to", to);
    return {};
}

Result<void> hard_link(const fs::path& existing, const fs::path& link) {
    TRY_V(file_fault_point(FileOp::hard_link));
    if (!::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) return os_error("cannot link", link);
    return {};
}

Result<void> remove_file(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::remove));
    if (!::DeleteFileW(path.c_str())) return os_error("cannot remove", path);
    return {};
}

Result<void> make_directory(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::create_directory));
    if (!::CreateDirectoryW(path.c_str(), nullptr)) return os_error("cannot create directory", path);
    return {};
}

Result<void> remove_directory(const fs::path& path) {
    TRY_V(file_fault_point(FileOp::remove_directory));
    if (!::RemoveDirectoryW(path.c_str())) return os_error("cannot remove directory", path);
    return {};
}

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
        if (name == L"." || name == L"..") continue;
        DirEntry e;
        e.name = utf16_to_utf8(std::u16string(name.begin(), name.end()));
        e.kind = kind_of_attributes(data.dwFileAttributes);
        e.is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        out.push_back(std::move(e));
    } while (::FindNextFileW(search, &data));
    const DWORD code = ::GetLastError();
    ::FindClose(search);
    if (code != ERROR_NO_MORE_FILES) return Unexpected(win32::os_error(code, "cannot list directory"));
    return out;
}

}  // namespace korvu::platform
