#include "storage/windows_raw_disk.hpp"

#include <algorithm>
#include <vector>

#include "core/escape.hpp"
#include "storage/windows_disk_replies.hpp"

namespace korvu::storage {

namespace pf = platform;

namespace {

constexpr std::string_view identity_prefix = "windows:";
// One transfer is at most this long; a power of two, so it stays whole sectors.
constexpr std::size_t max_transfer_bytes = std::size_t{1} << 30;

bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool serial_blank(const std::optional<std::string>& serial) { return !serial || trim_white_space(*serial).empty(); }

std::optional<ConnectionBus> bus_of(const WindowsDisk& disk) {
    if (!disk.connection) return std::nullopt;
    return disk.connection->bus;
}

bool bus_is_wired(const WindowsDisk& disk) {
    auto bus = bus_of(disk);
    return bus == ConnectionBus::nvme || bus == ConnectionBus::sata || bus == ConnectionBus::scsi ||
           bus == ConnectionBus::other;
}

bool usb_proved(const WindowsDisk& disk) { return disk.usb_ancestry_verified && bus_of(disk) == ConnectionBus::usb; }

// A text in double quotes with quotes, backslashes and control characters escaped, for diagnostics.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    append_escaped_literal(out, text, NulSpelling::code_point);
    out += "\"";
    return out;
}

Result<HostHandle> create_disk_handle(pf::WinHost& host, std::string_view path, std::uint32_t access,
                                      std::uint32_t share) {
    pf::Handle handle = pf::invalid_handle;
    pf::Win32Error e = host.create_file(pf::to_wide(path), access, share, pf::open_existing, 0, &handle);
    if (e != pf::error_success || handle == pf::invalid_handle) {
        return pf::fail_win32(host, e != pf::error_success ? e : pf::error_invalid_handle);
    }
    return HostHandle(host, handle);
}

Result<HostHandle> open_source_handle(pf::WinHost& host, std::string_view path) {
    auto handle = create_disk_handle(host, path, pf::generic_read,
                                     pf::file_share_read | pf::file_share_write | pf::file_share_delete);
    if (!handle && handle.error().kind() == ErrorKind::permission_denied) {
        return fail(ErrorKind::permission_denied,
                    "Windows denied read-only raw disk access; retry this source read as administrator");
    }
    return handle;
}

// The RawDisk's device calls on a Windows handle; its revalidation re-proves the held identity.
class WindowsDiskDevice final : public DiskDevice {
public:
    WindowsDiskDevice(pf::WinHost& host, HostHandle handle, std::string held_identity, std::uint64_t capacity,
                      std::uint32_t sector_size, HeldOffline offline, TransportKind kind)
        : host_(host),
          handle_(std::move(handle)),
          held_identity_(std::move(held_identity)),
          capacity_(capacity),
          sector_size_(sector_size),
          offline_(offline),
          kind_(kind) {}

    Result<void> revalidate() override {
        return revalidate_held_disk(host_, handle_.get(),
                                    {.identity = held_identity_,
                                     .capacity = capacity_,
                                     .sector_size = sector_size_,
                                     .offline = offline_,
                                     .kind = kind_});
    }
    Result<std::uint64_t> position() override {
        std::int64_t position = 0;
        pf::Win32Error e = host_.set_file_pointer_ex(handle_.get(), 0, pf::file_current, &position);
        if (e != pf::error_success) return pf::fail_win32(host_, e);
        if (position < 0) return fail(ErrorKind::other, "device reported a negative position");
        return static_cast<std::uint64_t>(position);
    }
    Result<void> set_position(std::uint64_t offset) override {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(ErrorKind::invalid_input, "seek is outside device capacity");
        }
        std::int64_t position = 0;
        pf::Win32Error e =
            host_.set_file_pointer_ex(handle_.get(), static_cast<std::int64_t>(offset), pf::file_begin, &position);
        if (e != pf::error_success) return pf::fail_win32(host_, e);
        return {};
    }
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        std::uint32_t count = 0;
        pf::Win32Error e =
            host_.read_file(handle_.get(), buffer.first(std::min(buffer.size(), max_transfer_bytes)), &count);
        if (e != pf::error_success) return pf::fail_win32(host_, e);
        return count;
    }
    Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        std::uint32_t count = 0;
        pf::Win32Error e =
            host_.write_file(handle_.get(), bytes.first(std::min(bytes.size(), max_transfer_bytes)), &count);
        if (e != pf::error_success) return pf::fail_win32(host_, e);
        return count;
    }
    Result<void> flush() override {
        pf::Win32Error e = host_.flush_file_buffers(handle_.get());
        if (e != pf::error_success) return pf::fail_win32(host_, e);
        return {};
    }

private:
    pf::WinHost& host_;
    HostHandle handle_;
    std::string held_identity_;
    std::uint64_t capacity_;
    std::uint32_t sector_size_;
    HeldOffline offline_;
    TransportKind kind_;
};

}  // namespace

bool bus_type_in_kind(std::uint32_t bus_type, TransportKind kind) {
    switch (kind) {
        case TransportKind::usb: return bus_type == 7;
        case TransportKind::internal:
            return bus_type == 1 || bus_type == 2 || bus_type == 3 || bus_type == 10 || bus_type == 11 ||
                   bus_type == 17;
        case TransportKind::other:
            return bus_type == 4 || bus_type == 5 || bus_type == 6 || bus_type == 8 || bus_type == 9 ||
                   (bus_type >= 12 && bus_type <= 16) || bus_type == 18 || bus_type == 19;
        case TransportKind::unknown: return false;
    }
    return false;
}

Result<void> check_source_rules(const WindowsDisk& disk, protocol::DiskOpenAccess open) {
    auto refuse = [](std::string_view message) { return fail(ErrorKind::permission_denied, std::string(message)); };
    if (open.writable) return refuse("Source access must be read-only");
    if (disk.transport_kind == TransportKind::unknown) return refuse("Disk transport is unknown");
    if (serial_blank(disk.serial)) return refuse("Disk serial number is missing or could not be verified");
    if (disk.transport_kind == TransportKind::usb) {
        if (!usb_proved(disk)) return refuse("USB device identity or ancestry verification failed; see Log");
    } else if (!bus_is_wired(disk)) {
        return refuse("Disk connection bus is missing or inconsistent");
    }
    if (disk.size_bytes == 0) return refuse("Disk capacity is unknown or zero");
    if (!disk.logical_sector_size || !power_of_two(*disk.logical_sector_size) ||
        disk.size_bytes % *disk.logical_sector_size != 0) {
        return refuse("Disk logical sector size is missing, invalid, or inconsistent with capacity");
    }
    return {};
}

bool check_source_disk_facts(const WindowsDisk& disk) { return check_source_rules(disk, protocol::source_access).has_value(); }

Result<void> require_eligible_whole_disk(const WindowsDisk& disk) {
    bool kind_ok = false;
    switch (disk.transport_kind) {
        case TransportKind::usb: kind_ok = usb_proved(disk); break;
        case TransportKind::internal:
        case TransportKind::other: kind_ok = bus_is_wired(disk); break;
        case TransportKind::unknown: kind_ok = false; break;
    }
    bool ok = disk.protection_known && !disk.is_system && !disk.is_boot && !disk.holds_pagefile &&
              !disk.is_executable_host && disk.executable_host_mapping_known && kind_ok && disk.serial &&
              !disk.serial->empty() && disk.size_bytes != 0 && disk.logical_sector_size &&
              *disk.logical_sector_size != 0;
    if (!ok) {
        return fail(ErrorKind::permission_denied,
                    "disk is not a positively identified eligible whole disk; refresh inventory and resolve all "
                    "protection/identity ambiguity");
    }
    return {};
}

Result<void> revalidate_held_disk(pf::WinHost& host, pf::Handle handle, const HeldDisk& held) {
    const std::string_view held_identity = held.identity;
    const std::uint64_t capacity = held.capacity;
    const std::uint32_t sector_size = held.sector_size;
    const TransportKind kind = held.kind;
    if (!held_identity.starts_with(identity_prefix) ||
        held_identity.find(':', identity_prefix.size()) == std::string_view::npos) {
        return fail(ErrorKind::other, "invalid held Windows disk identity");
    }
    std::string_view rest = held_identity.substr(identity_prefix.size());
    TRY_V(verify_handle_device_number(host, handle, rest.substr(0, rest.find(':'))));
    auto geometry = TRY(query_disk_geometry(host, handle));
    auto parts = parse_held_identity(held_identity);
    if (!parts || !bus_type_in_kind(geometry.bus_type, kind)) {
        return fail(ErrorKind::invalid_data, "held disk identity or geometry changed");
    }
    TRY_V(check_held_disk({parts->serial, capacity, sector_size},
                          {geometry.serial, geometry.capacity_bytes, geometry.logical_sector_size}));
    if (held.offline == HeldOffline::required) TRY_V(require_disk_offline(host, handle));
    return {};
}

Result<DestinationLock> acquire_destination_lock_for_disk(pf::WinHost& host, const WindowsDisk& disk) {
    WinHostNamedEvents events(host);
    return acquire_destination_lock_for_serial(events, disk.serial);
}

Result<PhysicalDiskOpen> open_physical_disk(pf::WinHost& host, const WindowsDisk& disk,
                                            protocol::DiskOpenAccess open) {
    const bool writable = open.writable, destination = open.destination;
    if (destination) {
        auto number = physical_drive_number(disk.path);
        if (!number) return fail(ErrorKind::invalid_input, "invalid physical disk path");
        auto facts = TRY(find_disk_protection_facts(host, *number));
        TRY_V(check_destination_protection(facts, OfflineRequirement::required));
    }
    std::uint32_t access = pf::generic_read | (writable ? pf::generic_write : 0);
    std::uint32_t share = destination ? 0 : pf::file_share_read | pf::file_share_write | pf::file_share_delete;
    auto handle = create_disk_handle(host, disk.path, access, share);
    if (!handle) {
        if (handle.error().kind() != ErrorKind::permission_denied) return Unexpected(std::move(handle).error());
        return fail(ErrorKind::permission_denied,
                    destination ? "Windows denied exclusive destination disk access; retry as administrator"
                                : "Windows denied read-only raw disk access; retry this source read as administrator");
    }
    TRY_V(verify_handle_device_number(host, handle->get(), disk.path));
    auto geometry = TRY(query_disk_geometry(host, handle->get()));
    if (!bus_type_in_kind(geometry.bus_type, disk.transport_kind)) {
        return fail(ErrorKind::permission_denied,
                    "Windows storage descriptor bus does not match the selected disk transport");
    }
    if (geometry.serial != disk.serial.value_or(std::string()) || geometry.capacity_bytes != disk.size_bytes ||
        geometry.logical_sector_size != disk.logical_sector_size.value_or(0)) {
        return fail(ErrorKind::invalid_data, "Windows disk identity or geometry changed; refresh inventory");
    }
    std::string held = format_held_identity(disk.path, geometry.serial);
    if (destination) TRY_V(require_disk_offline(host, handle->get()));
    return PhysicalDiskOpen{std::move(*handle), geometry.capacity_bytes, geometry.logical_sector_size, std::move(held)};
}

Result<RawDisk> open_raw_disk(pf::WinHost& host, const WindowsDisk& disk, protocol::DiskOpenAccess open) {
    const bool writable = open.writable, destination = open.destination;
    std::optional<DestinationLock> lock;
    if (destination) {
        TRY_V(require_eligible_whole_disk(disk));
        lock = TRY(acquire_destination_lock_for_disk(host, disk));
    } else {
        TRY_V(check_source_rules(disk, open));
    }
    auto opened = TRY(open_physical_disk(host, disk, open));
    RawDiskParts parts;
    parts.path = disk.path;
    parts.held_identity = opened.held_identity;
    parts.destination_lock = std::move(lock);
    parts.device =
        std::make_unique<WindowsDiskDevice>(host, std::move(opened.handle), opened.held_identity, opened.capacity_bytes,
                                            opened.logical_sector_size,
                                            destination ? HeldOffline::required : HeldOffline::not_required,
                                            disk.transport_kind);
    parts.capacity_bytes = opened.capacity_bytes;
    parts.logical_sector_size = opened.logical_sector_size;
    parts.writable = writable;
    parts.destination = destination;
    return RawDisk(std::move(parts));
}

Result<void> probe_raw_disk_open(pf::WinHost& host, const WindowsDisk& disk) {
    auto raw = TRY(open_raw_disk(host, disk, protocol::source_access));
    return raw.revalidate();
}

Result<void> verify_usb_ancestry(pf::WinHost& host, const WindowsDisk& disk) {
    auto handle = TRY(open_source_handle(host, disk.path));
    TRY_V(verify_handle_device_number(host, handle.get(), disk.path));
    auto descriptor = TRY(query_descriptor_serial(host, handle.get()));
    if (descriptor.bus_type != usb_bus_type) {
        return failf(ErrorKind::other, "native storage bus is {}, expected USB (7)", descriptor.bus_type);
    }
    std::string inventory_serial = disk.serial.value_or(std::string());
    if (descriptor.serial != inventory_serial) {
        return failf(ErrorKind::other, "native serial {} differs from inventory serial {}",
                     debug_quoted(descriptor.serial), debug_quoted(inventory_serial));
    }
    auto probed = probe_usb_connection(host, disk.path, bus_of(disk));
    if (!probed || probed->bus != ConnectionBus::usb) {
        return fail(ErrorKind::other, "SetupAPI USB ancestry could not be verified");
    }
    return {};
}

Result<std::vector<WindowsDisk>> fresh_windows_disk_inventory(pf::WinHost& host) {
    return windows_disk_inventory(host, verify_usb_ancestry);
}

}  // namespace korvu::storage
