// Sharing rules of the simulated host between processes: a second run of the program on the same disk is
// refused as Windows refuses it, whichever run came first.

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/sim/sim_host.hpp"
#include "support/sim_fixtures.hpp"

namespace korvu::sim {
namespace {

using namespace platform;
using test_support::TempDir;

constexpr std::uint32_t rw = generic_read | generic_write;
constexpr std::uint32_t share_all = file_share_read | file_share_write | file_share_delete;

// The access and share masks of one create_file call, the two values that decide whether opens can
// coexist.
struct Open {
    std::uint32_t access;
    std::uint32_t share;
};
constexpr Open capture{generic_read, share_all};  // a source: read, everything shared
constexpr Open restore{rw, 0};                    // a destination: read and write, nothing shared

// Reads the whole file, so that a backing can be compared before and after the opens.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Another process holds `held` on disk 1 until told to let go.
class OtherRun {
public:
    // Returns only after the child has tried its open and reported the outcome, so the caller's
    // own open surely comes second. The child then blocks until the parent closes its end of the
    // done pipe.
    OtherRun(const HostDescription& desc, Open held) {
        int ready_pipe[2], done_pipe[2];
        EXPECT_EQ(::pipe(ready_pipe), 0);
        EXPECT_EQ(::pipe(done_pipe), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready_pipe[0]);
            ::close(done_pipe[1]);
            char status = 'n';
            {
                // The inner scope destroys the host before _exit, which runs no destructors.
                SimHost host(desc);
                Handle h = invalid_handle;
                if (host.create_file(to_wide("\\\\.\\PhysicalDrive1"), held.access, held.share, open_existing, 0, &h) ==
                    error_success)
                    status = 'y';
                (void)!::write(ready_pipe[1], &status, 1);
                // Nothing is ever sent on this pipe; the read returns at end of file. That is why
                // the child closed its own copy of the write end, which would otherwise keep it
                // waiting forever.
                char c;
                (void)!::read(done_pipe[0], &c, 1);
            }
            ::_exit(status == 'y' ? 0 : 1);
        }
        ::close(ready_pipe[1]);
        ::close(done_pipe[0]);
        // The last open write end of the done pipe; closing it is the signal to let go.
        done_ = done_pipe[1];
        char status = 'n';
        EXPECT_EQ(::read(ready_pipe[0], &status, 1), 1);
        ::close(ready_pipe[0]);
        holding_ = status == 'y';
    }
    // The close must precede the wait, or both processes would wait for each other. Once waitpid
    // returns the child has ended, so its hold is over.
    ~OtherRun() {
        ::close(done_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    bool holding_ = false;
};

TEST(SimHostSharing, HoldsAcrossProcesses) {
    struct Case {
        const char* name;
        Open first;   // the other run's open, held
        Open second;  // this run's
        Win32Error expected;
    };
    // Both directions count: the later open must be allowed by the held share mask, and its own
    // share mask must allow the access already held. A restore during a capture fails on the
    // second point, because the capture shares everything but the restore does not share reading.
    // A query asks for no access, so even a held share of 0 lets it in.
    const Case cases[] = {
        {"capture during a restore", restore, capture, error_sharing_violation},
        {"restore during a capture", capture, restore, error_sharing_violation},
        {"restore during a restore", restore, restore, error_sharing_violation},
        {"two captures", capture, capture, error_success},
        {"a query during a restore", restore, {0, file_share_read | file_share_write}, error_success},
    };
    TempDir dir;
    auto desc = test_support::usual_host(dir);
    std::string backing;
    for (const auto& d : desc.disks)
        if (d.number == 1) backing = d.backing;
    ASSERT_FALSE(backing.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = contents(backing);
        {
            // The fork happens before this process builds its own host, so the child inherits none
            // of that host's state.
            OtherRun other(desc, c.first);
            ASSERT_TRUE(other.holding());
            SimHost host(desc);
            Handle h = invalid_handle;
            EXPECT_EQ(host.create_file(to_wide("\\\\.\\PhysicalDrive1"), c.second.access, c.second.share,
                                       open_existing, 0, &h),
                      c.expected);
            if (h != invalid_handle) host.close_handle(h);
        }
        // Neither granted nor refused opens may change the disk's bytes.
        EXPECT_EQ(contents(backing), before);
        // Once the other run has ended, its share is gone.
        SimHost host(desc);
        // The same open that may have been refused above must now succeed in all cases.
        Handle h = invalid_handle;
        EXPECT_EQ(host.create_file(to_wide("\\\\.\\PhysicalDrive1"), c.second.access, c.second.share, open_existing,
                                   0, &h),
                  error_success);
        host.close_handle(h);
    }
}

}  // namespace
}  // namespace korvu::sim
