#pragma once

// The cross-process claim on a destination disk on Linux: an abstract-namespace AF_UNIX stream socket
// bound to "korvu-clone.destination.v1." + SHA-256 of the trimmed, lower-cased identity. No other
// process can bind the name while any copy of the lock lives. Each thread keeps at most one lock in
// its slot for the operation it runs.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "linux/fs_util.hpp"

namespace korvu::linux_io {

struct DestinationLock {
    std::string name;
    std::shared_ptr<UniqueFd> socket;
};

Result<std::string> destination_lock_name(std::string_view identity);
// A new claim; would block "Destination disk is busy ..." when another holder has the name.
Result<DestinationLock> create_destination_lock(std::string_view identity);
// For a destination open: this thread's lock when its name matches, a refusal when it holds another,
// else a new claim that is not stored in the slot. An absent serial counts as empty.
Result<DestinationLock> acquire_destination_lock_for_serial(const std::optional<std::string>& serial);
// The entry point of an operation: stores the lock in this thread's slot (or reuses it).
Result<DestinationLock> acquire_destination_lock_for_identity(std::string_view identity);
void release_held_destination_lock();

}  // namespace korvu::linux_io
