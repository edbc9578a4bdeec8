#include "transfer/job_rules.hpp"

#include <bit>
#include <filesystem>
#include <vector>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "storage/destination_lock.hpp"
#include "transfer/transfer_state.hpp"

namespace korvu::transfer {
namespace {

constexpr std::string_view kInvalidFields = "SSH job config contains invalid or oversized fields";
constexpr std::string_view kCheckpointLimits =
    "image checkpoint interval must be 1\u20134096 MiB and 1\u20133600 seconds; local buffer must be "
    "64\u2013500 MiB; remote buffer must be 64\u2013512 MiB";

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_windows_absolute(std::string_view t) {
    if (t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && is_sep(t[2])) return true;
    // Verbatim (\\?\) and device (\\.\) prefixes are rooted by themselves.
    if (t.size() >= 4 && t[0] == '\\' && t[1] == '\\' && (t[2] == '?' || t[2] == '.') && t[3] == '\\') return true;
    // UNC: two separators, a server and a share.
    if (t.size() >= 2 && is_sep(t[0]) && is_sep(t[1])) {
        std::size_t i = 2;
        std::size_t server = i;
        while (i < t.size() && !is_sep(t[i])) ++i;
        if (i == server || i == t.size()) return false;
        std::size_t share = ++i;
        while (i < t.size() && !is_sep(t[i])) ++i;
        return i > share;
    }
    return false;
}

bool bounded(std::string_view t) { return !t.empty() && t.size() <= 4096; }
bool bounded_absolute(std::string_view t) { return bounded(t) && is_absolute_job_path(t); }
bool has_nul(std::string_view t) { return t.find('\0') != std::string_view::npos; }
bool has_control(std::string_view t) {
    for (char c : t) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return true;
    }
    return false;
}
bool is_hex64(std::string_view t) {
    if (t.size() != 64) return false;
    for (char c : t)
        if (hex_digit_value(c) < 0) return false;
    return true;
}

Unexpected invalid_fields() { return fail(ErrorKind::invalid_input, std::string(kInvalidFields)); }

struct JobPathParts {
    std::size_t leading = 0;
    std::vector<std::string> components;
    friend bool operator==(const JobPathParts&, const JobPathParts&) = default;
};

JobPathParts job_path_parts(std::string_view text) {
    JobPathParts parts;
    std::size_t i = 0;
    while (i < text.size() && is_sep(text[i])) ++i;
    parts.leading = std::min<std::size_t>(i, 2);
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && !is_sep(text[end])) ++end;
        std::string c(text.substr(i, end - i));
        if (c != ".") {
            if (parts.components.empty() && parts.leading == 0 && c.size() == 2 && is_ascii_letter(c[0]) && c[1] == ':') {
                c[0] = static_cast<char>(c[0] | 0x20);
            }
            parts.components.push_back(std::move(c));
        }
        i = end;
        while (i < text.size() && is_sep(text[i])) ++i;
    }
    return parts;
}

std::string normalize_disk_model(const std::optional<std::string>& model) {
    std::string out;
    std::string_view text = model ? std::string_view(*model) : std::string_view();
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !space(text[i])) ++i;
        if (i == start) break;
        if (!out.empty()) out.push_back(' ');
        for (char c : text.substr(start, i - start)) out.push_back(ascii_lower(c));
    }
    return out;
}


bool selection_is_valid(const storage::LocalDiskSelection& s) {
    return bounded(s.path) && !has_nul(s.path) && s.size_bytes != 0 && !s.serial.empty() && s.serial.size() <= 256 &&
           s.connection_bus && *s.connection_bus != storage::ConnectionBus::unknown &&
           (!s.model || s.model->size() <= 256) && (s.logical_sector_bytes == 512 || s.logical_sector_bytes == 4096) &&
           s.size_bytes % s.logical_sector_bytes == 0;
}

}  // namespace

bool is_absolute_job_path(std::string_view text) {
    if (is_windows_absolute(text)) return true;
    // The host's own rooted paths: POSIX ones only, since the Windows forms are all checked above and the Windows
    // library also takes "1:\x" for a drive.
    return text.starts_with('/') && std::filesystem::path(text).is_absolute();
}

bool job_paths_equal(std::string_view a, std::string_view b) { return a == b || job_path_parts(a) == job_path_parts(b); }

Result<void> validate_transfer_options(const TransferOptions& o) {
    const std::uint64_t mib = 1024 * 1024;
    if (o.chunk_size < mib || o.chunk_size > 16 * mib || !std::has_single_bit(o.chunk_size)) {
        return fail(ErrorKind::invalid_input, "chunk size must be 1, 2, 4, 8, or 16 MiB");
    }
    bool level_fits = false;
    switch (o.compression) {
        case TransferCompression::none:
        case TransferCompression::lz4: level_fits = o.compression_level == 0; break;
        case TransferCompression::gzip: level_fits = o.compression_level >= 0 && o.compression_level <= 9; break;
        case TransferCompression::zstd:
        case TransferCompression::automatic:
            level_fits = o.compression_level >= -7 && o.compression_level <= 22;
            break;
    }
    if (!level_fits) return fail(ErrorKind::invalid_input, "compression level is out of range for selected codec");
    return {};
}

Result<void> check_image_checkpoint_options(const ImageCheckpointOptions& o) {
    auto in = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return v >= lo && v <= hi; };
    if (!in(o.interval_mib, 1, 4096) || !in(o.interval_seconds, 1, 3600) || !in(o.prefetch_ram_mib, 64, 500) ||
        !in(o.remote_buffer_mib, 64, 512)) {
        return fail(ErrorKind::invalid_data, std::string(kCheckpointLimits));
    }
    return {};
}

Result<void> validate_ssh_job_config(const SshJobConfig& c) {
    TRY_V(validate_transfer_options(c.transfer));
    if (c.transfer.checksum != c.hash_batches) {
        return fail(ErrorKind::invalid_input, "transfer checksum setting must match the batch-hash setting");
    }
    if (!c.id.empty() && !is_transfer_id(c.id)) return invalid_fields();
    const SshEndpointConfig& e = c.endpoint;
    if (e.host.empty() || e.host.size() > 255 || storage::trim_white_space(e.host).size() != e.host.size() ||
        has_control(e.host)) {
        return invalid_fields();
    }
    if (e.port == 0) return invalid_fields();
    if (e.username.empty() || e.username.size() > 255 || has_control(e.username)) return invalid_fields();
    if (e.known_hosts_path.empty() || !is_absolute_job_path(e.known_hosts_path)) return invalid_fields();
    if (!bounded_absolute(c.helper_binary)) return invalid_fields();
    const RemoteDisk& s = c.source;
    if (!bounded(s.path) || has_nul(s.path)) return invalid_fields();
    if (s.serial.empty() || s.serial.size() > 256 || (s.model && s.model->size() > 256) || s.source_id.empty() ||
        s.source_id.size() > 512 || !is_hex64(s.prefix_fingerprint)) {
        return invalid_fields();
    }
    if (!std::has_single_bit(s.logical_sector_bytes) || s.size_bytes == 0 || s.size_bytes % s.logical_sector_bytes != 0) {
        return invalid_fields();
    }
    if (const auto* key = std::get_if<ssh::PrivateKeyAuth>(&e.auth); key && !bounded_absolute(key->key_path)) {
        return fail(ErrorKind::invalid_input, "private-key path must be absolute and bounded");
    }
    TRY_V(check_image_checkpoint_options(c.image_checkpoint));
    if (c.block_mib != 1 && c.block_mib != 2 && c.block_mib != 4 && c.block_mib != 8 && c.block_mib != 16) {
        return fail(ErrorKind::invalid_input, "SSH job block size must be 1, 2, 4, 8 or 16 MiB");
    }
    if (const ImageDestination* image = image_destination(c.destination)) {
        if (!bounded_absolute(image->output_path)) {
            return fail(ErrorKind::invalid_input, "image output path must be absolute and bounded");
        }
        if (image->replacement_plan &&
            !job_paths_equal(image->replacement_plan->consent.image.string(), image->output_path)) {
            return fail(ErrorKind::invalid_input, "replacement plan does not match image output path");
        }
    } else if (!selection_is_valid(std::get<DiskDestination>(c.destination).selection)) {
        return fail(ErrorKind::invalid_input, "local disk selection is invalid");
    }
    auto text = c.serialize();
    if (!text) return fail(Error(ErrorKind::other, text.error().message()).with_cause_kind(text.error().kind()));
    if (text->size() > kMaxJobConfigBytes) return fail(ErrorKind::invalid_input, "SSH job config exceeds size limit");
    return {};
}

Result<std::string> ssh_job_config_digest(const SshJobConfig& config) {
    SshJobConfig copy = config;
    copy.id.clear();
    auto text = copy.serialize();
    if (!text) return fail(Error(ErrorKind::other, text.error().message()).with_cause_kind(text.error().kind()));
    return digest_hex(sha256(std::string_view(*text)));
}

Result<void> check_saved_endpoint_settings(const SshEndpointConfig& saved, const SshEndpointConfig& session) {
    if (saved.host != session.host || saved.port != session.port || saved.username != session.username ||
        saved.cipher != session.cipher || saved.ignore_host_key_verification != session.ignore_host_key_verification) {
        return fail(ErrorKind::invalid_input, "SSH options do not match the saved endpoint settings");
    }
    const auto* saved_key = std::get_if<ssh::PrivateKeyAuth>(&saved.auth);
    const auto* session_key = std::get_if<ssh::PrivateKeyAuth>(&session.auth);
    const bool same = saved_key ? session_key && job_paths_equal(saved_key->key_path, session_key->key_path)
                                : session_key == nullptr;
    if (!same) return fail(ErrorKind::invalid_input, "SSH authentication method does not match saved settings");
    return {};
}

bool local_destination_matches(const storage::LocalDiskSelection& s, const storage::WindowsDisk& d) {
    if (d.size_bytes != s.size_bytes) return false;
    if (!d.logical_sector_size || *d.logical_sector_size != s.logical_sector_bytes) return false;
    if (normalize_disk_model(d.model) != normalize_disk_model(s.model)) return false;
    if (!d.serial) return false;
    const std::string_view serial = storage::trim_white_space(*d.serial);
    if (serial.empty() || !equal_ascii_case(serial, storage::trim_white_space(s.serial))) return false;
    if (d.transport_kind == storage::TransportKind::unknown) return false;
    if (!s.connection_bus || *s.connection_bus == storage::ConnectionBus::unknown || !d.connection ||
        d.connection->bus != s.connection_bus) {
        return false;
    }
    return storage::classify_disk_protection(d) == storage::ProtectionClass::eligible;
}

Result<storage::WindowsDisk> check_local_destination_eligible(const storage::InventorySource& inventory,
                                                              const storage::LocalDiskSelection& selection) {
    const std::vector<storage::WindowsDisk> disks = TRY(inventory());
    const storage::WindowsDisk* found = nullptr;
    for (const storage::WindowsDisk& d : disks) {
        if (!local_destination_matches(selection, d)) continue;
        if (found) return fail(ErrorKind::invalid_data, "local destination hardware identity is ambiguous");
        found = &d;
    }
    if (!found) return fail(ErrorKind::invalid_data, "local destination is no longer eligible; refresh inventory");
    return *found;
}

}  // namespace korvu::transfer
