#include "platform/file_status.hpp"

#include "platform/file_faults.hpp"
#include "platform/win32/win32_api.hpp"

namespace korvu::platform {
namespace {

// FILETIME counts 100 ns from 1601-01-01; the Unix epoch is 11644473600 s later.
constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000LL;

}  // namespace

struct FileStatusAccess {
    static HANDLE handle(const File& file) { return static_cast<HANDLE>(file.handle_); }
};

Result<FileStatus> status_of(const File& file) {
    TRY_V(file_fault_point(FileOp::identity));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(FileStatusAccess::handle(file), &info))
        return Unexpected(win32::os_error(::GetLastError(), "cannot inspect file"));
    FileStatus out;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) out.kind = FileKind::link;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) out.kind = FileKind::directory;
    else out.kind = FileKind::regular;
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    out.last_write_unix_ns = (ticks - kUnixEpochIn100ns) * 100;
    return out;
}

Result<fs::path> final_directory_path(const fs::path& dir) {
    auto handle = TRY(File::open_directory(dir));
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = ::GetFinalPathNameByHandleW(FileStatusAccess::handle(handle), buffer.data(),
                                                    static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
        if (n == 0) return Unexpected(win32::os_error(::GetLastError(), "cannot resolve directory path"));
        if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n));
        buffer.resize(n + 1);
    }
    return fail(ErrorKind::invalid_data, "directory path is too long");
}

}  // namespace korvu::platform
