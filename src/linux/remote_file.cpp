#include "linux/remote_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace korvu::linux_io {

Result<RemoteFile> open_remote_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail_os(errno);
    RemoteFile out{platform::File::adopt(fd), 0};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_os(errno);
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::permission_denied, "helper source must be a regular file");
    out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
}

}  // namespace korvu::linux_io

#include <unistd.h>

namespace korvu::linux_io {

Result<RemoteFile> open_read_only_device(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail_os(errno);
    RemoteFile out{platform::File::adopt(fd), 0};
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return fail_os(errno);
    out.size = static_cast<std::uint64_t>(end);
    return out;
}

}  // namespace korvu::linux_io
