#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/utf.hpp"

namespace korvu::storage {

// An open handle to a named event; destroying it closes the handle.
class NamedEvent {
public:
    virtual ~NamedEvent() = default;
};

struct CreatedNamedEvent {
    std::unique_ptr<NamedEvent> event;
    bool already_existed = false;  // the name was taken by another holder (ERROR_ALREADY_EXISTS)
};

// Where named events come from: the Windows host, or a stand-in for tests.
class NamedEventSource {
public:
    virtual ~NamedEventSource() = default;
    // A manual-reset, non-signalled event under `object_name`, with no security attributes.
    virtual Result<CreatedNamedEvent> create_named_event(std::u16string_view object_name) = 0;
};

inline constexpr std::string_view destination_lock_prefix = "korvu-clone.destination.v1.";
inline constexpr std::size_t max_destination_identity_bytes = 4096;

// The claim on one destination disk. Copies share the event; the claim ends with the last copy.
struct DestinationLock {
    std::string name;
    std::shared_ptr<NamedEvent> event;
};

struct DestinationLockAcquisition {
    DestinationLock lock;
    bool newly_acquired = false;
};

using korvu::trim_white_space;

Result<std::string> destination_lock_name(std::string_view identity);
Result<DestinationLock> create_destination_lock(NamedEventSource& events, std::string_view identity);
// The entry point of an operation: reuses this thread's lock for the same name, refuses another one.
Result<DestinationLockAcquisition> acquire_destination_lock_for_identity(NamedEventSource& events,
                                                                         std::string_view identity);
// For a destination open: reuses this thread's lock for the same name; otherwise a new claim that is
// not stored in the slot. An absent serial counts as empty.
Result<DestinationLock> acquire_destination_lock_for_serial(NamedEventSource& events,
                                                            const std::optional<std::string>& serial);
// Empties this thread's slot.
void release_held_destination_lock();
// The name of the lock in this thread's slot, if any.
std::optional<std::string> held_destination_lock_name();

}  // namespace korvu::storage
