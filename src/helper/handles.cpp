#include "helper/handles.hpp"

#include <algorithm>
#include <limits>

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "linux/remote_file.hpp"
#include "protocol/data_payload.hpp"

namespace korvu::helper {

using protocol::ConnectionBus;
using protocol::RemoteDisk;

namespace {

bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool is_hex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

Unexpected ambiguous() {
    return fail(ErrorKind::invalid_data,
                "selected disk identity or partition layout changed or is ambiguous; refresh inventory");
}

}  // namespace

Result<std::uint32_t> allocate_handle_id(HandleTable& table) {
    if (table.entries.size() >= kMaxHandles) return fail(ErrorKind::other, "too many remote disk handles");
    for (std::uint64_t tries = 0; tries < std::numeric_limits<std::uint32_t>::max(); ++tries) {
        const std::uint32_t candidate = table.last_id == std::numeric_limits<std::uint32_t>::max() ? 1 : table.last_id + 1;
        table.last_id = candidate;
        if (!table.entries.contains(candidate)) return candidate;
    }
    return fail(ErrorKind::other, "remote disk handle space exhausted");
}

Result<protocol::WindowsDisk> remote_disk_to_selection(const RemoteDisk& disk) {
    if (!disk.connection || !disk.connection->bus || *disk.connection->bus == ConnectionBus::unknown)
        return fail(ErrorKind::permission_denied, "remote disk transport identity is missing or unknown");
    protocol::WindowsDisk w;
    w.path = disk.path;
    w.model = disk.model;
    w.serial = disk.serial;
    w.size_bytes = disk.size_bytes;
    w.logical_sector_size = disk.logical_sector_bytes;
    w.connection = disk.connection;
    switch (*disk.connection->bus) {
        case ConnectionBus::usb: w.transport_kind = protocol::TransportKind::usb; break;
        case ConnectionBus::nvme:
        case ConnectionBus::sata:
        case ConnectionBus::scsi: w.transport_kind = protocol::TransportKind::internal; break;
        default: w.transport_kind = protocol::TransportKind::other; break;
    }
    w.usb_ancestry_verified = *disk.connection->bus == ConnectionBus::usb;
    w.protection_known = true;
    w.executable_host_mapping_known = true;
    return w;
}

Result<std::string> compute_prefix_fingerprint(HelperDisk& disk) {
    const std::uint64_t sector = disk.sector_size();
    std::uint64_t f = std::min(disk.capacity(), kFingerprintBytes);
    if (sector != 0) f -= f % sector;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(f));
    const std::size_t got = TRY(disk.read_at(0, bytes));
    if (got != bytes.size()) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
    TRY_V(disk.revalidate());
    return sha256_hex(bytes);
}

Result<protocol::DeviceOpened> open_remote_disk(HelperStorage& storage, HandleTable& table,
                                                const protocol::OpenDeviceRequest& request) {
    const RemoteDisk& wanted = request.disk;
    TRY_V(protocol::validate_remote_disk(wanted));
    const auto inventory = TRY(storage.build_remote_inventory());
    std::size_t matches = 0;
    for (const RemoteDisk& d : inventory) {
        if (protocol::remote_disk_matches(d, wanted)) {
            ++matches;
        } else if (d.path == wanted.path || d.source_id == wanted.source_id) {
            return ambiguous();
        }
    }
    if (matches != 1) return ambiguous();
    const auto record = TRY(remote_disk_to_selection(wanted));
    auto disk = TRY(storage.open_raw_disk(record));
    TRY_V(disk->revalidate());
    if (disk->identity() != wanted.source_id || disk->capacity() != wanted.size_bytes ||
        disk->sector_size() != wanted.logical_sector_bytes)
        return fail(ErrorKind::invalid_data, "opened disk identity changed");
    if (TRY(compute_prefix_fingerprint(*disk)) != wanted.prefix_fingerprint)
        return fail(ErrorKind::invalid_data, "disk partition layout changed while opening; refresh inventory");
    const std::uint32_t id = TRY(allocate_handle_id(table));
    protocol::DeviceOpened opened{id, wanted.source_id, disk->capacity(), disk->sector_size(), wanted.prefix_fingerprint};
    table.entries.emplace(id, OpenDiskEntry{std::move(disk), wanted.source_id, wanted.prefix_fingerprint});
    return opened;
}

Result<std::size_t> read_open_disk(HandleTable& table, const protocol::ReadDeviceRequest& r,
                                   std::span<std::uint8_t> out) {
    auto it = table.entries.find(r.handle_id);
    if (it == table.entries.end()) return fail(ErrorKind::not_found, "remote disk handle is not open");
    OpenDiskEntry& entry = it->second;
    if (r.source_id != entry.source_id || r.prefix_fingerprint != entry.prefix_fingerprint)
        return fail(ErrorKind::invalid_data, "remote disk source identity mismatch");
    const std::uint64_t sector = entry.disk->sector_size();
    const std::uint64_t capacity = entry.disk->capacity();
    if (r.length == 0 || r.length > protocol::kMaxReadLength || sector == 0 || r.offset % sector != 0 ||
        r.length % sector != 0 || r.offset > capacity || r.length > capacity - r.offset || out.size() != r.length)
        return fail(ErrorKind::invalid_input, "remote disk read is out of bounds or not sector aligned");
    TRY_V(entry.disk->revalidate());
    const std::size_t got = TRY(entry.disk->read_at(r.offset, out));
    TRY_V(entry.disk->revalidate());
    return got;
}

Result<void> helper_validate_stream_request(const protocol::StreamDeviceRequest& request,
                                            std::optional<std::uint64_t> capacity, std::uint32_t sector_size,
                                            StreamLimits limits) {
    const auto& r = request.read;
    const std::uint64_t s = sector_size;
    bool ok = (!request.remote_buffer_mib || (*request.remote_buffer_mib >= 64 && *request.remote_buffer_mib <= 512)) &&
              is_power_of_two(s) && r.handle_id != 0 && !r.source_id.empty() && r.source_id.size() <= 512 &&
              is_hex64(r.prefix_fingerprint) && r.length >= 1 && r.length <= protocol::kMaxReadLength &&
              r.length % s == 0 && request.total_length != 0 && r.offset % s == 0;
    if (ok && limits == StreamLimits::bounded) {
        const std::uint64_t chunks = (request.total_length + r.length - 1) / r.length;
        ok = request.total_length <= kBoundedStreamLimit && chunks <= kBoundedStreamChunks;
    }
    if (ok) {
        ok = request.total_length % s == 0 && r.offset <= std::numeric_limits<std::uint64_t>::max() - request.total_length &&
             (!capacity || r.offset + request.total_length <= *capacity);
    }
    if (!ok) return fail(ErrorKind::invalid_input, "invalid bounded device stream range or identity");
    return {};
}

Result<void> check_stream_request_against_handle(const HandleTable& table, const protocol::StreamDeviceRequest& request,
                                                 StreamLimits limits) {
    auto it = table.entries.find(request.read.handle_id);
    if (it == table.entries.end()) return fail(ErrorKind::not_found, "remote disk handle is not open");
    const OpenDiskEntry& entry = it->second;
    TRY_V(helper_validate_stream_request(request, entry.disk->capacity(), entry.disk->sector_size(), limits));
    if (request.read.source_id != entry.source_id || request.read.prefix_fingerprint != entry.prefix_fingerprint)
        return fail(ErrorKind::invalid_data, "remote stream source identity mismatch");
    return protocol::check_codec_level(request.read.codec, request.read.level);
}

Result<std::vector<std::uint8_t>> remote_file_size_reply(std::span<const std::uint8_t> payload) {
    const std::string path = TRY(protocol::decode_path(payload, payload.size()));
    auto file = TRY(linux_io::open_remote_file(path));
    std::vector<std::uint8_t> out;
    protocol::append_u64_be(file.size, out);
    return out;
}

Result<std::vector<std::uint8_t>> remote_file_read_reply(std::span<const std::uint8_t> payload) {
    const auto request = TRY(protocol::decode_file_read_request(payload));
    auto file = TRY(linux_io::open_remote_file(request.path));
    std::vector<std::uint8_t> bytes(request.length);
    std::size_t got = 0;
    // At or past the end nothing is read (an offset beyond the signed file-offset range could not be).
    if (!bytes.empty() && request.offset < file.size) got = TRY(file.file.read_at(request.offset, bytes));
    bytes.resize(got);
    return protocol::encode_data_payload(bytes, request.codec, request.level, request.checksum);
}

Result<std::vector<std::uint8_t>> read_device_reply(HandleTable& table, std::span<const std::uint8_t> payload) {
    const auto request = TRY(protocol::decode_json_payload<protocol::ReadDeviceRequest>(payload));
    TRY_V(protocol::check_codec_level(request.codec, request.level));
    auto it = table.entries.find(request.handle_id);
    // The bound is checked before the buffer is made; read_open_disk repeats every check.
    std::vector<std::uint8_t> bytes(it != table.entries.end() && request.length <= protocol::kMaxReadLength
                                        ? request.length
                                        : 0);
    const std::size_t got = TRY(read_open_disk(table, request, bytes));
    if (got != bytes.size()) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
    return protocol::encode_data_payload(bytes, request.codec, request.level, request.checksum);
}

}  // namespace korvu::helper
