#include "platform/sim/disk_share.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvu::sim {
namespace {

// Far behind any data, though advisory locks never block I/O anyway.
constexpr off_t kBase = off_t(1) << 40;
enum Byte : off_t { reads = 0, writes = 1, denies_read = 2, denies_write = 3 };

bool held_by_another(int fd, Byte byte) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kBase + byte;
    probe.l_len = 1;
    // Every other open holds its locks on another description, so each of them conflicts with this probe.
    return ::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

bool hold(int fd, Byte byte) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kBase + byte;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

DiskShareClaim::~DiskShareClaim() {
    if (fd_ >= 0) ::close(fd_);
}

DiskShareClaim::DiskShareClaim(DiskShareClaim&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DiskShareClaim& DiskShareClaim::operator=(DiskShareClaim&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DiskShareClaim::Outcome DiskShareClaim::acquire(const std::string& backing, Access access, DiskShareClaim& claim) {
    const auto [read, write, share_read, share_write] = access;
    int fd = ::open(backing.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Outcome::unavailable;
    DiskShareClaim mine;
    mine.fd_ = fd;
    // The check and the claim are one step for every process: a whole-file lock on a second description.
    int gate = ::open(backing.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (gate < 0) return Outcome::unavailable;
    while (::flock(gate, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(gate);
            return Outcome::unavailable;
        }
    }
    Outcome outcome = Outcome::claimed;
    if ((read && held_by_another(fd, denies_read)) || (write && held_by_another(fd, denies_write)) ||
        (!share_read && held_by_another(fd, reads)) || (!share_write && held_by_another(fd, writes))) {
        outcome = Outcome::sharing_violation;
    } else if ((read && !hold(fd, reads)) || (write && !hold(fd, writes)) || (!share_read && !hold(fd, denies_read)) ||
               (!share_write && !hold(fd, denies_write))) {
        outcome = Outcome::unavailable;
    }
    ::close(gate);
    if (outcome == Outcome::claimed) claim = std::move(mine);
    return outcome;
}

}  // namespace korvu::sim
