/*
 * Forks the test process with three pipes as the child's standard streams, runs a callable there,
 * and leaves feeding, capturing and reaping to collect_child.
 */
#include "support/console_child.hpp"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace korvu::test_support {

RunResult run_in_child(const std::function<int()>& body, const std::string& input) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(in[1]);
        ::_exit(body());
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's copies of the child's ends are closed by now; otherwise the output pipes would
    // not reach end of file.
    return collect_child(pid, in[1], out[0], err[0], input);
}

}  // namespace korvu::test_support
