#pragma once

// Steps the clone and the restore to disk share: the destination lock of one operation and the
// finalisation after the copy.

#include <string>

#include "core/error.hpp"
#include "disk/disk_engine.hpp"

namespace korvu::disk {

// The destination lock taken at the start of an operation; released at its end when this operation took it
// (rather than reusing the one this thread already held).
class LockedDestination {
public:
    static Result<LockedDestination> acquire(DiskAccess& access, const storage::WindowsDisk& destination);
    LockedDestination(LockedDestination&& other) noexcept;
    LockedDestination& operator=(LockedDestination&&) = delete;
    ~LockedDestination();

private:
    LockedDestination(storage::DestinationLock lock, bool newly_acquired)
        : lock_(std::move(lock)), newly_acquired_(newly_acquired) {}
    storage::DestinationLock lock_;
    bool newly_acquired_ = false;
};

// Records the destination's read-back digest in `report`; a failed read-back, or a digest other than the
// one of the bytes written, fails as an incomplete destination with the bytes written so far.
Result<void> record_read_back(Result<std::string> digest, DiskOperationReport& report);

// "Finalize GPT" (relocation or stale-header clear), "Flush destination", "Complete"; failures are wrapped as
// an incomplete destination with the bytes written so far.
Result<void> finalize_destination(storage::RawDisk& destination, const DiskCopyPlan& plan,
                                  DiskOperationReport& report, const engine::OperationControl& control);

}  // namespace korvu::disk
