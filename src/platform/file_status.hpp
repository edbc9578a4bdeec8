#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"
#include "platform/file.hpp"

namespace korvu::platform {

// What GetFileInformationByHandle reports beside the identity: the kind of the open object, its size and
// its last-write time in nanoseconds since 1970 (earlier times count as 0).
struct FileStatus {
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;
    std::uint64_t last_write_unix_ns = 0;
};

Result<FileStatus> file_status(const File& file);

// The kind and size of the entry itself, without following a final link (FindFirstFileW's view).
struct EntryStatus {
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;
};
Result<EntryStatus> lookup_status_no_follow(const fs::path& path);

// The directory's path as the file system reports it for the opened directory (GetFinalPathNameByHandleW).
Result<fs::path> final_directory_path(const fs::path& dir);

}  // namespace korvu::platform
