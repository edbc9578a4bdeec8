#pragma once

#include <cstdint>
#include <string>

namespace korvu::sim {

// One handle's share of a simulated disk as every process sees it, so that a second run of the program is
// refused as Windows refuses it: open file description locks on the disk's backing file, one byte each for
// "reads", "writes", "denies reading to others" and "denies writing to others", held shared for as long as
// the handle is open. The kernel drops them when the handle closes or the process ends.
class DiskShareClaim {
public:
    enum class Outcome { claimed, sharing_violation, unavailable };

    // What the handle does and what it lets others do.
    struct Access {
        bool read = false;
        bool write = false;
        bool share_read = false;
        bool share_write = false;
    };

    DiskShareClaim() = default;
    ~DiskShareClaim();
    DiskShareClaim(DiskShareClaim&& other) noexcept;
    DiskShareClaim& operator=(DiskShareClaim&& other) noexcept;
    DiskShareClaim(const DiskShareClaim&) = delete;
    DiskShareClaim& operator=(const DiskShareClaim&) = delete;

    // Checks the wanted access against every other open of the backing and its sharing against theirs,
    // and claims both; `claim` is left empty unless the outcome is claimed.
    static Outcome acquire(const std::string& backing, Access access, DiskShareClaim& claim);

private:
    int fd_ = -1;
};

}  // namespace korvu::sim
