/*
 * Starts the built program with pipes as its standard streams and gathers its output and exit
 * status. run_program forks and executes it, then hands the parent's pipe ends to collect_child,
 * which serves them in one poll loop, closes them and reaps the child. Feeding and draining
 * together keeps both processes from blocking on full pipes.
 */
#include "support/console_run.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvu::test_support {

RunResult collect_child(pid_t pid, int in_write, int out_read, int err_read, const std::string& input) {
    RunResult result;
    std::string_view pending = input;
    int in_fd = in_write;
    // With nothing to send, closing at once lets the child see end of input immediately.
    if (pending.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // poll ignores negative descriptors and reports no events for them, so a finished stream
        // keeps its slot and the indexes stay fixed.
        pollfd fds[3] = {{out_open ? out_read : -1, POLLIN, 0}, {err_open ? err_read : -1, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[65536];
        for (int k = 0; k < 2; ++k) {
            // A hang-up must lead to a read too: the read that returns 0 is what clears the open
            // flag and ends the loop.
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n <= 0) {
                (k == 0 ? out_open : err_open) = false;
            } else {
                (k == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(in_fd, pending.data(), pending.size());
            // A pipe may take only part of the input: if 65536 of 100000 bytes go in, 34464 wait
            // for the next round.
            if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 || pending.empty()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    ::close(out_read);
    ::close(err_read);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string program_path() {
    const char* p = std::getenv("KORVU_CLONE_BIN");
    return p ? p : KORVU_BINARY_DIR "/korvu-clone";
}

RunResult run_program(const std::vector<std::string>& args, const RunOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that ends before reading its input must not kill the test
    int in[2], out[2], err[2];
    // dup2 clears close-on-exec on its copies, so only descriptors 0 to 2 pass through exec.
    // Otherwise the program would hold the write end of its own input and never see it end.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
    std::string path = program_path();
    std::vector<char*> argv;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = options.env;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (options.stderr_to_dev_full) {
            int full = ::open("/dev/full", O_WRONLY);
            ::dup2(full, 2);
        } else {
            ::dup2(err[1], 2);
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        for (auto& e : env_copy) ::putenv(e.data());
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    return collect_child(pid, in[1], out[0], err[0], options.input);
}

}  // namespace korvu::test_support
