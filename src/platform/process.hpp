#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace korvu::platform {

// Process-wide settings made once at the start of main: a closed pipe on standard output becomes a write
// error instead of ending the process.
void prepare_process();

// This process's id.
unsigned long process_id();

// The full path of the running program's own file.
Result<std::string> executable_path();

// The command-line arguments after the program name, as UTF-8 (Windows: from the UTF-16 command line).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The processors this process may run on (at least 1), which can be fewer than the machine has.
unsigned available_processors();

// Memory on an `alignment` boundary (a power of two); nullptr when it cannot be had. Freed by aligned_free.
void* aligned_allocate(std::size_t alignment, std::size_t size);
void aligned_free(void* p);
// Asks for large pages behind a big buffer; only a hint.
void advise_huge_pages(void* p, std::size_t size);

// Full Unicode lower-casing of UTF-8 text that does not depend on the process locale.
std::string lower_case(std::string_view text);

}  // namespace korvu::platform
