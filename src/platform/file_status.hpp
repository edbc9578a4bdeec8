#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "platform/file.hpp"

namespace korvu::platform {

// What GetFileInformationByHandle reports of an open file: its kind, size and last-write time.
Result<FileStatus> status_of(const File& file);

// The directory's path as the file system reports it for the opened directory (GetFinalPathNameByHandleW).
Result<fs::path> final_directory_path(const fs::path& dir);

}  // namespace korvu::platform
