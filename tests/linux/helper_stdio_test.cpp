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

struct PipeSizes {
    int before = -1;
    int after = -1;
};

// The pipe's size as it was made (asking for `asked` bytes when nonzero) and after the helper widened it.
PipeSizes enlarge_pipe(int asked) {
    PipeSizes sizes;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return sizes;
    if (asked > 0) (void)::fcntl(fds[1], F_SETPIPE_SZ, asked);
    sizes.before = ::fcntl(fds[0], F_GETPIPE_SZ);
    with_standard_output(fds[1], [] { enlarge_output_pipe(); });
    sizes.after = ::fcntl(fds[0], F_GETPIPE_SZ);
    ::close(fds[0]);
    ::close(fds[1]);
    return sizes;
}

TEST(HelperStdioTest, OutputPipeIsWidenedToOneMebibyteAndNeverNarrowed) {
    const PipeSizes plain = enlarge_pipe(0);
    EXPECT_LT(plain.before, 1 << 20);
    EXPECT_EQ(plain.after, 1 << 20);
    // Past the system's pipe size limit only a privileged process may go; where that worked, the wider pipe
    // is left as it is.
    const PipeSizes wide = enlarge_pipe(4 << 20);
    if (wide.before > (1 << 20)) {
        EXPECT_EQ(wide.after, wide.before);
    } else {
        EXPECT_EQ(wide.after, 1 << 20);
    }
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
