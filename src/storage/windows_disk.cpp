#include "storage/windows_disk.hpp"

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"
#include "platform/win_bytes.hpp"

namespace korvu::storage {

using namespace platform;

std::string_view protection_class_name(ProtectionClass c) {
    switch (c) {
        case ProtectionClass::eligible: return "eligible";
        case ProtectionClass::system_boot_or_swap: return "system_boot_or_swap";
        case ProtectionClass::executable_host: return "executable_host";
        case ProtectionClass::transport_unknown: return "transport_unknown";
        case ProtectionClass::transport_not_validated: return "transport_not_validated";
        case ProtectionClass::facts_unresolved: return "facts_unresolved";
        case ProtectionClass::usb_not_verified: return "usb_not_verified";
    }
    return "facts_unresolved";
}

std::string_view bus_type_name(std::optional<std::uint16_t> bus_type) {
    static constexpr std::array<std::string_view, 18> names = {
        "Unknown", "SCSI",  "ATAPI", "ATA",     "Unknown", "Unknown",           "Fibre",  "USB",
        "RAID",    "iSCSI", "SAS",   "SATA",    "SD",      "MMC",               "Virtual", "FileBackedVirtual",
        "Spaces",  "NVMe"};
    if (!bus_type || *bus_type >= names.size()) return "Unknown";
    return names[*bus_type];
}

namespace {

}  // namespace

TransportClass classify_bus_type_name(std::string_view name) {
    if (name.empty()) return {};
    std::string n = ascii_lower(name);
    if (n == "usb") return {TransportKind::usb, ConnectionBus::usb};
    if (n == "nvme") return {TransportKind::internal, ConnectionBus::nvme};
    if (n == "sata" || n == "ata") return {TransportKind::internal, ConnectionBus::sata};
    if (n == "scsi" || n == "sas") return {TransportKind::internal, ConnectionBus::scsi};
    for (std::string_view o : {"atapi", "fibre", "raid", "iscsi", "sd", "mmc", "virtual", "filebackedvirtual",
                               "spaces"}) {
        if (n == o) return {TransportKind::other, ConnectionBus::other};
    }
    return {TransportKind::unknown, ConnectionBus::other};
}

std::optional<std::string> is_drive_root_access_path(std::string_view p) {
    if (p.size() != 3 || p[1] != ':' || p[2] != '\\') return std::nullopt;
    char c = p[0];
    if (!is_ascii_letter(c)) return std::nullopt;
    return std::string(1, c);
}

namespace {

std::string normalise_path(std::string_view path) {
    if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
    std::string out(path);
    std::replace(out.begin(), out.end(), '/', '\\');
    return platform::lower_case(out);
}

}  // namespace

std::optional<std::uint32_t> resolve_path_to_disk_number(std::string_view path,
                                                         const std::optional<std::vector<Partition>>& partitions) {
    if (!partitions) return std::nullopt;
    std::string target = normalise_path(path);
    std::size_t best = 0;
    std::optional<std::uint32_t> disk;
    bool tied = false;
    for (const Partition& p : *partitions) {
        if (!p.access_paths) continue;
        for (const std::string& a : *p.access_paths) {
            std::string prefix = normalise_path(a);
            if (prefix.empty() || prefix.back() != '\\') prefix.push_back('\\');
            if (!target.starts_with(prefix)) continue;
            if (prefix.size() > best) {
                best = prefix.size();
                disk = p.disk_number;
                tied = false;
            } else if (prefix.size() == best && disk != p.disk_number) {
                tied = true;
            }
        }
    }
    if (tied) return std::nullopt;
    return disk;
}

DestinationProtectionFacts compute_disk_protection_facts(const StorageSnapshot& snapshot, const DiskRecord& disk) {
    DestinationProtectionFacts f;
    f.disk_number = disk.number;
    f.is_offline = disk.is_offline.value_or(false);
    f.is_boot = disk.is_boot.value_or(false);
    f.is_system = disk.is_system.value_or(false);

    bool page_files_resolved = false;
    if (snapshot.partitions) {
        for (const Partition& p : *snapshot.partitions) {
            if (p.disk_number != disk.number || !p.access_paths) continue;
            for (const auto& a : *p.access_paths) {
                if (auto letter = is_drive_root_access_path(a)) f.drive_letters.push_back(*letter);
            }
        }
        if (snapshot.page_files) {
            page_files_resolved = true;
            for (const PageFile& pf : *snapshot.page_files) {
                auto n = resolve_path_to_disk_number(pf.name, snapshot.partitions);
                if (!n) page_files_resolved = false;
                if (n == disk.number) f.holds_pagefile = true;
            }
        }
    }
    // The executable is mapped through its open file, never through its path text (see the snapshot).
    if (snapshot.executable_disks && !snapshot.executable_disks->empty()) {
        f.executable_host_mapping_known = true;
        f.is_executable_host = std::find(snapshot.executable_disks->begin(), snapshot.executable_disks->end(),
                                         disk.number) != snapshot.executable_disks->end();
    }
    f.protection_known = disk.is_offline && disk.is_system && disk.is_boot && snapshot.partitions &&
                         snapshot.page_files && f.executable_host_mapping_known && page_files_resolved;
    return f;
}

namespace {

json::Value optional_text(const std::optional<std::string>& v) {
    return v ? json::Value::string(*v) : json::Value::null();
}
template <typename T>
json::Value optional_number(const std::optional<T>& v) {
    return v ? json::Value::unsigned_integer(*v) : json::Value::null();
}
json::Value optional_bool(const std::optional<bool>& v) { return v ? json::Value::boolean(*v) : json::Value::null(); }

}  // namespace

std::string encode_inventory_rows(const StorageSnapshot& snapshot) {
    json::Array rows;
    for (const DiskRecord& d : snapshot.disks) {
        DestinationProtectionFacts f = compute_disk_protection_facts(snapshot, d);
        json::Object row;
        row.push_back({"Number", json::Value::unsigned_integer(d.number)});
        row.push_back({"FriendlyName", optional_text(d.friendly_name)});
        row.push_back({"SerialNumber", optional_text(d.serial_number)});
        row.push_back({"BusType", json::Value::string(std::string(bus_type_name(d.bus_type)))});
        row.push_back({"Size", optional_number(d.size)});
        row.push_back({"LogicalSectorSize", optional_number(d.logical_sector_size)});
        row.push_back({"IsBoot", optional_bool(d.is_boot)});
        row.push_back({"IsSystem", optional_bool(d.is_system)});
        row.push_back({"IsExecutableHost", json::Value::boolean(f.is_executable_host)});
        row.push_back({"ExecutableHostMappingKnown", json::Value::boolean(f.executable_host_mapping_known)});
        rows.push_back(json::Value::object(std::move(row)));
    }
    return json::to_text(json::Value::array(std::move(rows)));
}

namespace {

WindowsDisk decode_row(const json::Value& row) {
    WindowsDisk d;
    d.path = std::string(unknown_disk_path);
    if (!row.is_object()) return d;
    auto non_negative = [&](std::string_view key) -> std::optional<std::uint64_t> {
        const json::Value* v = row.find(key);
        return v ? v->get_u64() : std::nullopt;
    };
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        const json::Value* v = row.find(key);
        if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
        return std::nullopt;
    };
    auto flag = [&](std::string_view key) -> std::optional<bool> {
        const json::Value* v = row.find(key);
        if (v && v->is_bool()) return v->as_bool();
        return std::nullopt;
    };
    auto number = non_negative("Number");
    if (number) d.path = fmt::format("\\\\.\\PhysicalDrive{}", *number);
    d.model = text("FriendlyName");
    d.serial = text("SerialNumber");
    auto size = non_negative("Size");
    d.size_bytes = size.value_or(0);
    d.logical_sector_size = non_negative("LogicalSectorSize");
    const json::Value* bus = row.find("BusType");
    TransportClass tc = classify_bus_type_name(bus && bus->is_string() ? std::string_view(bus->as_string()) : "");
    d.transport_kind = tc.kind;
    if (tc.bus) d.connection = ConnectionInfo{.bus = tc.bus};
    auto boot = flag("IsBoot"), system = flag("IsSystem"), host = flag("IsExecutableHost"),
         mapping = flag("ExecutableHostMappingKnown");
    d.is_boot = boot.value_or(false);
    d.is_system = system.value_or(false);
    d.is_executable_host = host.value_or(false);
    d.executable_host_mapping_known = mapping.value_or(false);
    d.protection_known = boot && system && host && mapping && number && *mapping && size && *size != 0;
    return d;
}

}  // namespace

Result<std::vector<WindowsDisk>> decode_windows_disks(std::string_view json_text) {
    auto doc = json::parse(json_text);
    if (!doc) return fail(storage_api_error(doc.error().message()));
    std::vector<WindowsDisk> disks;
    if (doc->is_null()) return disks;
    if (doc->is_array()) {
        for (const auto& row : doc->as_array()) disks.push_back(decode_row(row));
    } else {
        disks.push_back(decode_row(*doc));
    }
    return disks;
}

namespace {

Result<std::pair<StorageSnapshot, std::vector<WindowsDisk>>> listed_disks(WinHost& host) {
    StorageSnapshot snapshot = TRY(query_windows_storage(host));
    std::vector<WindowsDisk> disks = TRY(decode_windows_disks(encode_inventory_rows(snapshot)));
    for (std::size_t i = 0; i < disks.size() && i < snapshot.disks.size(); ++i) {
        DestinationProtectionFacts f = compute_disk_protection_facts(snapshot, snapshot.disks[i]);
        disks[i].holds_pagefile = f.holds_pagefile;
        disks[i].protection_known = disks[i].protection_known && f.protection_known;
    }
    return std::pair(std::move(snapshot), std::move(disks));
}

}  // namespace

Result<std::vector<WindowsDisk>> list_windows_disks(WinHost& host) {
    auto listed = TRY(listed_disks(host));
    return std::move(listed.second);
}

Result<std::vector<WindowsDisk>> windows_disk_inventory(WinHost& host, const UsbAncestryCheck& verify) {
    std::vector<WindowsDisk> disks = TRY(list_windows_disks(host));
    for (WindowsDisk& d : disks) {
        if (verify(host, d)) {
            d.usb_ancestry_verified = true;
            d.transport_kind = TransportKind::usb;
        } else {
            d.usb_ancestry_verified = false;
        }
    }
    for (WindowsDisk& d : disks) {
        std::optional<ConnectionBus> hint = d.connection ? d.connection->bus : std::nullopt;
        if (auto probed = probe_usb_connection(host, d.path, hint)) d.connection = *probed;
    }
    return disks;
}

ProtectionClass classify_disk_protection(const WindowsDisk& d) {
    if (!d.protection_known) return ProtectionClass::facts_unresolved;
    if (d.is_system || d.is_boot || d.holds_pagefile) return ProtectionClass::system_boot_or_swap;
    if (d.is_executable_host) return ProtectionClass::executable_host;
    if (!d.executable_host_mapping_known) return ProtectionClass::facts_unresolved;
    // No record and an absent bus both prove nothing.
    const bool has_bus = d.connection && d.connection->bus.has_value();
    const ConnectionBus bus = has_bus ? *d.connection->bus : ConnectionBus::unknown;
    switch (d.transport_kind) {
        case TransportKind::usb:
            return bus == ConnectionBus::usb && d.usb_ancestry_verified ? ProtectionClass::eligible
                                                                        : ProtectionClass::usb_not_verified;
        case TransportKind::unknown:
            return ProtectionClass::transport_unknown;
        case TransportKind::internal:
        case TransportKind::other:
            return bus == ConnectionBus::nvme || bus == ConnectionBus::sata || bus == ConnectionBus::scsi ||
                           bus == ConnectionBus::other
                       ? ProtectionClass::eligible
                       : ProtectionClass::transport_not_validated;
    }
    return ProtectionClass::facts_unresolved;
}

Result<DestinationProtectionFacts> find_disk_protection_facts(WinHost& host, std::uint32_t disk_number) {
    StorageSnapshot snapshot = TRY(query_windows_storage(host));
    const DiskRecord* found = nullptr;
    for (const DiskRecord& d : snapshot.disks) {
        if (d.number != disk_number) continue;
        if (found) return fail(storage_api_error("ambiguous physical disk number"));
        found = &d;
    }
    if (!found) return fail(storage_api_error("selected disk is missing"));
    return compute_disk_protection_facts(snapshot, *found);
}

Result<void> check_destination_protection(const DestinationProtectionFacts& f, OfflineRequirement offline) {
    if (!f.protection_known || !f.executable_host_mapping_known) {
        return fail(ErrorKind::invalid_data, "Windows cannot prove disk protection and executable/pagefile ancestry");
    }
    if (f.is_boot || f.is_system || f.holds_pagefile || f.is_executable_host) {
        return fail(ErrorKind::permission_denied,
                    "Windows system, boot, pagefile and executable-host disks cannot be destinations");
    }
    if (offline == OfflineRequirement::required && !f.is_offline) {
        return fail(ErrorKind::resource_busy, "Destination disk is online; take it offline and retry");
    }
    return {};
}

Result<bool> is_process_elevated(WinHost& host) {
    Handle token = invalid_handle;
    if (Win32Error e = host.open_process_token(token_query, &token); e != error_success) return fail_win32(host, e);
    OwnedHandle guard(host, token);
    std::array<std::uint8_t, 4> value{};
    std::uint32_t returned = 0;
    if (Win32Error e = host.get_token_information(token, token_elevation_class, value, &returned);
        e != error_success) {
        return fail_win32(host, e);
    }
    if (returned < value.size()) return fail_win32(host, error_insufficient_buffer);
    return get_u32le(value, 0) != 0;
}

}  // namespace korvu::storage
