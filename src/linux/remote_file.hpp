#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "platform/file.hpp"

namespace korvu::linux_io {

struct RemoteFile {
    platform::File file;
    std::uint64_t size = 0;
};

// Read-only, close-on-exec, non-blocking, never following a final symbolic link (that is the system's
// symbolic-link-loop error); anything but a regular file is permission denied "helper source must be a
// regular file".
Result<RemoteFile> open_remote_file(const std::string& path);

}  // namespace korvu::linux_io

namespace korvu::linux_io {

// A file or block device opened read-only, with its size found by seeking to its end.
Result<RemoteFile> open_read_only_device(const std::string& path);

}  // namespace korvu::linux_io
