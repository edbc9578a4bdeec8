#pragma once

#include <string>
#include <string_view>

namespace korvu::platform {

// The system may cut thread names (Linux keeps 15 bytes); the full name is kept for the program's own use.
void set_current_thread_name(std::string_view name);
const std::string& current_thread_name();
// The name as the system has it.
std::string os_thread_name();

}  // namespace korvu::platform
