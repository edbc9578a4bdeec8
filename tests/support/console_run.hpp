#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace korvu::test_support {

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

struct RunOptions {
    std::string input{};               // fed to standard input, then closed
    std::vector<std::string> env{};    // extra NAME=value entries
    std::string cwd{};                 // empty: inherit
    bool stderr_to_dev_full = false;   // standard error opened on /dev/full
};

// Runs the built program (KORVU_CLONE_BIN) with `args`.
RunResult run_program(const std::vector<std::string>& args, const RunOptions& options = {});

std::string program_path();

// Feeds `input` to the child's standard input, collects its output and error until both close, and waits for it.
RunResult collect_child(pid_t pid, int in_write, int out_read, int err_read, const std::string& input);

}  // namespace korvu::test_support
