#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvu::test_support {

// The built program on a pseudo-terminal: standard input, output and error are the terminal.
class PtySession {
public:
    PtySession(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env = {});
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    // Reads until `text` has appeared in the output since the last match; false on timeout or end.
    bool expect(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void send(const std::string& bytes);
    // Waits for the program to end: its exit status, or 128 + signal.
    int wait();
    // Everything the terminal showed so far.
    const std::string& output() const { return output_; }
    // Whether the terminal has echo on now.
    bool echo_enabled() const;

private:
    bool read_some(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int master_ = -1;
    std::string output_;
    std::size_t matched_ = 0;
    bool exited_ = false;
    int status_ = -1;
};

}  // namespace korvu::test_support
