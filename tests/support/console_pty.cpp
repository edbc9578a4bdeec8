/*
 * Runs the program as a child on a pseudo-terminal so a test can converse with it. What the
 * terminal shows is appended to one growing buffer, and reading happens only while expect or wait
 * runs. The destructor kills and reaps a child that was not waited for.
 */
#include "support/console_pty.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/console_run.hpp"

namespace korvu::test_support {

PtySession::PtySession(const std::vector<std::string>& args, const std::string& cwd,
                       const std::vector<std::string>& env) {
    std::string path = program_path();
    // execv takes mutable pointers, so the arguments are copied into strings that outlive argv.
    std::vector<std::string> copy = args;
    std::vector<char*> argv{path.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        for (auto& e : env_copy) ::putenv(e.data());
        ::signal(SIGINT, SIG_DFL);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
}

PtySession::~PtySession() {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

bool PtySession::read_some(std::chrono::milliseconds timeout) {
    pollfd p{master_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A timeout, a poll error and the end of the terminal all give false, so callers cannot tell
    // them apart here.
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the program has ended and the terminal closed
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool PtySession::expect(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto at = output_.find(text, matched_);
        if (at != std::string::npos) {
            // The next search starts after this hit. With "a> a> " in the buffer, expecting "> "
            // twice moves matched_ to 3 and then to 6.
            matched_ = at + text.size();
            return true;
        }
        // The time is checked only after the search, so text already buffered is found even with a
        // zero timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(left)) return false;
    }
}

void PtySession::send(const std::string& bytes) { [[maybe_unused]] ssize_t n = ::write(master_, bytes.data(), bytes.size()); }

int PtySession::wait() {
    if (!exited_) {
        // A program that does not end by itself within the bound is killed, so a fault fails the test, not CI.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        for (;;) {
            // Reading while waiting keeps a talkative program from blocking on a full terminal
            // buffer and never exiting.
            read_some(std::chrono::milliseconds(50));
            if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
        }
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Picks up what the program wrote just before it ended.
        while (read_some(std::chrono::milliseconds(0))) {
        }
    }
    return status_;
}

bool PtySession::echo_enabled() const {
    termios t{};
    // A failed query counts as echo off.
    if (::tcgetattr(master_, &t) != 0) return false;
    return (t.c_lflag & ECHO) != 0;
}

}  // namespace korvu::test_support
