#pragma once

// The Windows disk inventory and its protection policy: every whole disk with its identity, its attachment
// and the facts that decide whether it may be written.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/win_host.hpp"
#include "protocol/connection_info.hpp"
#include "protocol/disk_record.hpp"
#include "storage/windows_storage.hpp"
#include "storage/windows_usb_connection.hpp"

namespace korvu::storage {

// The records this layer shares with the helper program.
using protocol::ConnectionBus;
using protocol::ConnectionInfo;
using protocol::TransportKind;
using protocol::UsbTransport;
using protocol::UsbTransportMode;
using protocol::WindowsDisk;

inline constexpr std::string_view unknown_disk_path = "<unknown disk>";

struct DestinationProtectionFacts {
    std::vector<std::string> drive_letters{};
    std::uint32_t disk_number = 0;
    bool is_offline = false;
    bool is_boot = false;
    bool is_system = false;
    bool holds_pagefile = false;
    bool protection_known = false;
    bool is_executable_host = false;
    bool executable_host_mapping_known = false;
    friend bool operator==(const DestinationProtectionFacts&, const DestinationProtectionFacts&) = default;
};

enum class ProtectionClass {
    eligible,
    system_boot_or_swap,
    executable_host,
    transport_unknown,
    transport_not_validated,
    facts_unresolved,
    usb_not_verified,
};

std::string_view protection_class_name(ProtectionClass c);
using protocol::transport_kind_name;

// The Windows storage bus type numbering: 7 "USB", 17 "NVMe", ...; unlisted numbers and none give "Unknown".
std::string_view bus_type_name(std::optional<std::uint16_t> bus_type);
// Kind and the bus of the first connection record by bus-type name (whole name, any case); an empty name
// gives no connection record.
struct TransportClass {
    TransportKind kind = TransportKind::unknown;
    std::optional<ConnectionBus> bus{};  // absent: no connection record
};
TransportClass classify_bus_type_name(std::string_view name);

// The USB ancestry verification the inventory runs on each disk (it opens the disk; only success counts).
using UsbAncestryCheck = std::function<Result<void>(platform::WinHost&, const WindowsDisk&)>;

Result<std::vector<WindowsDisk>> windows_disk_inventory(platform::WinHost& host, const UsbAncestryCheck& verify);
// The inventory with the raw disk layer's verification (`verify_usb_ancestry`, built with the raw disk handle).
Result<std::vector<WindowsDisk>> windows_disk_inventory(platform::WinHost& host);
Result<void> verify_usb_ancestry(platform::WinHost& host, const WindowsDisk& disk);
// Steps 1 to 4 of the inventory: no USB verification or probe.
Result<std::vector<WindowsDisk>> list_windows_disks(platform::WinHost& host);

ProtectionClass classify_disk_protection(const WindowsDisk& disk);

Result<DestinationProtectionFacts> find_disk_protection_facts(platform::WinHost& host, std::uint32_t disk_number);
// Whether a destination must already be offline: the disk open requires it; a check before the offline
// step does not.
enum class OfflineRequirement { required, not_required };
Result<void> check_destination_protection(const DestinationProtectionFacts& facts, OfflineRequirement offline);
Result<bool> is_process_elevated(platform::WinHost& host);

std::optional<std::uint32_t> resolve_path_to_disk_number(std::string_view path,
                                                         const std::optional<std::vector<Partition>>& partitions);
DestinationProtectionFacts compute_disk_protection_facts(const StorageSnapshot& snapshot, const DiskRecord& disk);
Result<std::vector<WindowsDisk>> decode_windows_disks(std::string_view json_text);
std::optional<std::string> is_drive_root_access_path(std::string_view access_path);

// The inventory rows of a snapshot as one compact JSON array.
std::string encode_inventory_rows(const StorageSnapshot& snapshot);

}  // namespace korvu::storage
