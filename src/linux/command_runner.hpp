#pragma once

// Runs lsblk or findmnt to completion under an absolute deadline: standard output and standard error
// go to pipes drained by two reader threads ("inventory-stdout", "inventory-stderr"), each capped at
// 4 MiB; the child is killed with SIGKILL when the budget runs out or a reader fails, and it is always
// reaped before the call returns. Standard input is inherited.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "linux/linux_host.hpp"

namespace korvu::linux_io {

inline constexpr std::size_t kNativeOutputCap = 4'194'304;

struct NativeCommand {
    std::string program;  // looked up through the host's search path unless it holds a '/'
    std::vector<std::string> args;
};

struct NativeCommandOutput {
    int wait_status = 0;  // as waitpid reports it; 0 is success
    std::string stdout_bytes;
    std::string stderr_bytes;
};

struct CappedOutput {
    std::string bytes;
    bool over_cap = false;
};

// `deadline` is a point on host.clock's monotonic time.
Result<NativeCommandOutput> run_native_command(const NativeCommand& command, std::chrono::nanoseconds deadline,
                                               const LinuxHost& host = real_linux_host());

// Reads `fd` to its end or until more than `cap` bytes arrived; owns and closes `fd`.
Result<CappedOutput> read_capped_output(int fd, std::size_t cap);

// A duration as "9.998712003s", "250ms", "1.5µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);

// The program's full path through the search path, or the system's not-found error.
Result<std::string> find_program(const std::string& program, const LinuxHost& host = real_linux_host());

}  // namespace korvu::linux_io
