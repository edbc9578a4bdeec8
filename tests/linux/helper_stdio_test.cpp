#include "linux/helper_stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace korvu::linux_io {
namespace {

// Runs `body` with standard output replaced by `fd`, then puts the real one back.
template <class Body>
void with_standard_output(int fd, Body body) {
    const int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(fd, 1), 1);
    body();
    ASSERT_EQ(::dup2(saved, 1), 1);
    ::close(saved);
}

int pipe_bytes_after_enlarging(int before) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    if (before > 0) (void)::fcntl(fds[1], F_SETPIPE_SZ, before);
    with_standard_output(fds[1], [] { enlarge_output_pipe(); });
    const int after = ::fcntl(fds[0], F_GETPIPE_SZ);
    ::close(fds[0]);
    ::close(fds[1]);
    return after;
}

TEST(HelperStdioTest, OutputPipeIsWidenedToOneMebibyteAndNeverNarrowed) {
    EXPECT_GE(pipe_bytes_after_enlarging(0), 1 << 20);
    // Only root may go past the system's pipe size limit; a wider pipe is left as it is.
    if (::geteuid() == 0) EXPECT_EQ(pipe_bytes_after_enlarging(4 << 20), 4 << 20);
}

TEST(HelperStdioTest, OutputThatIsNoPipeIsLeftAlone) {
    const int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    with_standard_output(file, [] { enlarge_output_pipe(); });
    EXPECT_EQ(::fcntl(file, F_GETPIPE_SZ), -1);
    ::close(file);
}

}  // namespace
}  // namespace korvu::linux_io
