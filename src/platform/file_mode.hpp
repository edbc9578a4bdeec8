#pragma once

// The POSIX file layer's reading of a file mode (file.cpp and file_status.cpp; not in the Windows build).

#include <sys/stat.h>

#include "platform/file.hpp"

namespace korvu::platform {

inline FileKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::regular;
    if (S_ISDIR(mode)) return FileKind::directory;
    if (S_ISLNK(mode)) return FileKind::link;
    return FileKind::other;
}

}  // namespace korvu::platform
