#pragma once

#include <string>
#include <string_view>

namespace korvu {

// Threads carry their full name for the program's own use; the system may cut the name it keeps (Linux keeps
// 15 bytes). The system's part is defined by the platform back end (platform/posix, platform/win32), which
// every program links with core.
void set_current_thread_name(std::string_view name);
const std::string& current_thread_name();
// The name as the system has it.
std::string os_thread_name();

}  // namespace korvu
