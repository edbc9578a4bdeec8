/*
 * Claims a destination disk by creating a named event whose name is a hash of the disk's identity.
 * The existence of the event is the claim; nothing here signals it or waits on it.
 * acquire_destination_lock_for_identity stores the claim in held_slot, and
 * acquire_destination_lock_for_serial shares it with later opens on the same thread. A caller told
 * newly_acquired has to release the slot, or the thread keeps the disk claimed.
 */
#include "storage/destination_lock.hpp"

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "core/utf.hpp"

namespace korvu::storage {

namespace {

constexpr std::string_view busy_message =
    "Destination disk is busy in another running operation; wait for it to finish or cancel it";

// Another thread sees its own empty slot, so for the same disk it goes on to create the event and
// is told the disk is busy.
thread_local std::optional<DestinationLock> held_slot;

// The Global prefix selects the namespace shared by all Windows sessions, so a claim made in
// another logon session collides too.
std::u16string event_object_name(std::string_view lock_name) {
    std::u16string name = u"Global\\";
    for (char ch : lock_name) name.push_back(static_cast<char16_t>(static_cast<unsigned char>(ch)));
    return name;
}

}  // namespace

Result<std::string> destination_lock_name(std::string_view identity) {
    std::string_view trimmed = trim_white_space(identity);
    if (trimmed.empty() || trimmed.size() > max_destination_identity_bytes) {
        return fail(ErrorKind::invalid_input, "Destination has no bounded stable hardware identity");
    }
    // Trimming and folding come before the hash, so " AB12" and "ab12 " give the same lock name.
    const std::string folded = ascii_lower(trimmed);
    Sha256Digest digest = sha256(std::string_view(folded));
    std::string name(destination_lock_prefix);
    append_hex_lower(digest, name);
    return name;
}

Result<DestinationLock> create_destination_lock(NamedEventSource& events, std::string_view identity) {
    auto name = TRY(destination_lock_name(identity));
    auto created = TRY(events.create_named_event(event_object_name(name)));
    if (!created.event) return fail(ErrorKind::other, "named event creation returned no handle");
    if (created.already_existed) {
        created.event.reset();  // close at once: the other holder keeps the claim
        return fail(ErrorKind::would_block, std::string(busy_message));
    }
    return DestinationLock{std::move(name), std::shared_ptr<NamedEvent>(std::move(created.event))};
}

Result<DestinationLockAcquisition> acquire_destination_lock_for_identity(NamedEventSource& events,
                                                                         std::string_view identity) {
    auto name = TRY(destination_lock_name(identity));
    if (held_slot) {
        if (held_slot->name == name) return DestinationLockAcquisition{*held_slot, false};
        return fail(ErrorKind::would_block, std::string(busy_message));
    }
    auto lock = TRY(create_destination_lock(events, identity));
    held_slot = lock;
    return DestinationLockAcquisition{std::move(lock), true};
}

Result<DestinationLock> acquire_destination_lock_for_serial(NamedEventSource& events,
                                                            const std::optional<std::string>& serial) {
    std::string_view identity = serial ? std::string_view(*serial) : std::string_view();
    auto name = TRY(destination_lock_name(identity));
    if (held_slot) {
        if (held_slot->name == name) return *held_slot;
        return fail(ErrorKind::invalid_input, "Destination identity changed after the operation acquired its lock");
    }
    return create_destination_lock(events, identity);
}

void release_held_destination_lock() {
    // The lock is moved out first, so its handle closes after the slot is empty. A moved-from
    // optional still counts as filled, hence the reset.
    std::optional<DestinationLock> taken = std::move(held_slot);
    held_slot.reset();
}

std::optional<std::string> held_destination_lock_name() {
    if (!held_slot) return std::nullopt;
    return held_slot->name;
}

}  // namespace korvu::storage
