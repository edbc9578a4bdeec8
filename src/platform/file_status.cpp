/*
 * Reads facts about opened files from the kernel: kind, size and write time through fstat, and a
 * directory's resolved path through its /proc/self/fd link. Both ask about an open descriptor, not
 * about a name looked up again.
 */
#include "platform/file_status.hpp"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_faults.hpp"
#include "platform/file_mode.hpp"

namespace korvu::platform {

Result<FileStatus> status_of(const File& file) {
    TRY_V(file_fault_point(FileOp::identity));
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return fail_os(errno, "cannot inspect file");
    FileStatus out;
    out.kind = kind_of_mode(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.last_write_unix_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return out;
}

Result<fs::path> final_directory_path(const fs::path& dir) {
    auto handle = TRY(File::open_directory(dir));
    const std::string link = "/proc/self/fd/" + std::to_string(handle.fd());
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return fail_os(errno, "cannot resolve directory path");
    // readlink cuts a long target without an error, so a completely filled buffer may hold a
    // shortened path and is refused.
    if (static_cast<std::size_t>(n) >= buf.size()) return fail(ErrorKind::invalid_data, "directory path is too long");
    buf.resize(static_cast<std::size_t>(n));
    return fs::path(buf);
}

}  // namespace korvu::platform
