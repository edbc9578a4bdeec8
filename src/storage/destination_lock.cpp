#include "storage/destination_lock.hpp"

#include <cstdint>

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "core/utf.hpp"

namespace korvu::storage {

namespace {

constexpr std::string_view busy_message =
    "Destination disk is busy in another running operation; wait for it to finish or cancel it";

thread_local std::optional<DestinationLock> held_slot;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i`, with its length; nothing for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    if (!is_valid_utf8(s.substr(i, len))) return std::nullopt;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return std::pair{c, len};
}

bool is_continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

std::u16string event_object_name(std::string_view lock_name) {
    std::u16string name = u"Global\\";
    for (char ch : lock_name) name.push_back(static_cast<char16_t>(static_cast<unsigned char>(ch)));
    return name;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto cp = decode_at(text, begin);
        if (!cp || !is_white_space(cp->first)) break;
        begin += cp->second;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(text[start]) && end - start < 4) --start;
        auto cp = decode_at(text, start);
        if (!cp || start + cp->second != end || !is_white_space(cp->first)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

Result<std::string> destination_lock_name(std::string_view identity) {
    std::string_view trimmed = trim_white_space(identity);
    if (trimmed.empty() || trimmed.size() > max_destination_identity_bytes) {
        return fail(ErrorKind::invalid_input, "Destination has no bounded stable hardware identity");
    }
    std::string folded(trimmed);
    for (char& ch : folded) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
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
    std::optional<DestinationLock> taken = std::move(held_slot);
    held_slot.reset();
}

std::optional<std::string> held_destination_lock_name() {
    if (!held_slot) return std::nullopt;
    return held_slot->name;
}

}  // namespace korvu::storage
