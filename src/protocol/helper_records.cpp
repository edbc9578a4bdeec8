#include "protocol/helper_records.hpp"

#include "core/hex.hpp"
#include "core/utf.hpp"

namespace korvu::protocol {

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_hex_fingerprint(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (hex_digit_value(c) < 0) return false;
    }
    return true;
}

bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

Result<std::vector<std::uint8_t>> encode_remote_inventory(std::span<const RemoteDisk> disks) {
    if (disks.size() > kMaxInventoryDisks)
        return fail(ErrorKind::invalid_input, "remote disk inventory exceeds count limit");
    return encode_json_payload(std::vector<RemoteDisk>(disks.begin(), disks.end()));
}

Result<std::vector<RemoteDisk>> decode_remote_disk_inventory(std::span<const std::uint8_t> payload) {
    auto disks = TRY(decode_json_payload<std::vector<RemoteDisk>>(payload));
    if (disks.size() > kMaxInventoryDisks)
        return fail(ErrorKind::invalid_data, "remote disk inventory exceeds count limit");
    return disks;
}

Result<void> validate_remote_disk(const RemoteDisk& d) {
    const bool ok = !d.path.empty() && d.path.size() <= 4096 && d.path.find('\0') == std::string::npos &&
                    !d.serial.empty() && d.serial.size() <= 256 && (!d.model || d.model->size() <= 256) &&
                    !d.source_id.empty() && d.source_id.size() <= 512 && is_hex_fingerprint(d.prefix_fingerprint) &&
                    is_power_of_two(d.logical_sector_bytes) && d.size_bytes != 0 &&
                    d.size_bytes % d.logical_sector_bytes == 0;
    if (!ok) return fail(ErrorKind::invalid_data, "invalid remote disk identity");
    return {};
}

bool remote_disk_matches(const RemoteDisk& a, const RemoteDisk& b) { return a == b; }

void append_sanitized_chars(std::string_view text, std::size_t max_chars, std::string& out) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
        const char32_t cp = decode_utf8_at(text, i);
        append_utf8(out, is_control(cp) ? U' ' : cp);
    }
}

std::vector<std::uint8_t> build_error_payload(const Error& error) {
    HelperErrorPayload record;
    record.code = error.kind() == ErrorKind::permission_denied ? "permission_denied" : "error";
    const std::string& text = error.message();
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < kHelperErrorChars) {
        const char32_t cp = decode_utf8_at(text, i);
        if (is_control(cp)) continue;
        append_utf8(record.message, cp);
        ++chars;
    }
    if (auto payload = encode_json_payload(record)) return std::move(*payload);
    constexpr std::string_view fallback = "remote helper operation failed";
    return std::vector<std::uint8_t>(fallback.begin(), fallback.end());
}

Error decode_helper_error(std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxHelperErrorPayload) return Error(ErrorKind::invalid_data, "remote helper error exceeds limit");
    ErrorKind kind = ErrorKind::other;
    std::string text;
    if (auto record = decode_json_payload<HelperErrorPayload>(payload)) {
        if (record->code == "permission_denied") kind = ErrorKind::permission_denied;
        text = std::move(record->message);
    } else {
        text = sanitize_utf8(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    }
    std::string message = "remote helper error: ";
    append_sanitized_chars(text, kHelperErrorChars, message);
    return Error(kind, std::move(message));
}

}  // namespace korvu::protocol
