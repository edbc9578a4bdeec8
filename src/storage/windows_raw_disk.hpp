#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/win_host.hpp"
#include "storage/raw_disk.hpp"
#include "storage/windows_disk.hpp"
#include "storage/windows_disk_handle.hpp"

namespace korvu::storage {

struct PhysicalDiskOpen {
    HostHandle handle;
    std::uint64_t capacity_bytes = 0;
    std::uint32_t logical_sector_size = 0;
    std::string held_identity;
};

// Whether a storage-descriptor bus type code belongs to a transport kind.
bool bus_type_in_kind(std::uint32_t bus_type, TransportKind kind);

// The source rules, first failure deciding; `open` is the access the open asks for.
Result<void> check_source_rules(const WindowsDisk& disk, protocol::DiskOpenAccess open);
bool check_source_disk_facts(const WindowsDisk& disk);
Result<void> require_eligible_whole_disk(const WindowsDisk& disk);

// What a held disk handle must still be; a destination must also still be offline.
enum class HeldOffline { not_required, required };
struct HeldDisk {
    std::string_view identity;
    std::uint64_t capacity = 0;
    std::uint32_t sector_size = 0;
    HeldOffline offline = HeldOffline::not_required;
    TransportKind kind = TransportKind::internal;
};

Result<void> revalidate_held_disk(platform::WinHost& host, platform::Handle handle, const HeldDisk& held);

// The lock a destination open takes: this thread's lock for the disk's serial, or a new claim of its own.
Result<DestinationLock> acquire_destination_lock_for_disk(platform::WinHost& host, const WindowsDisk& disk);

Result<PhysicalDiskOpen> open_physical_disk(platform::WinHost& host, const WindowsDisk& disk,
                                            protocol::DiskOpenAccess access);
// Sources are opened with protocol::source_access, destinations with protocol::destination_access.
Result<RawDisk> open_raw_disk(platform::WinHost& host, const WindowsDisk& disk, protocol::DiskOpenAccess access);
// Opens the disk as a source, revalidates once and closes it.
Result<void> probe_raw_disk_open(platform::WinHost& host, const WindowsDisk& disk);
Result<void> verify_usb_ancestry(platform::WinHost& host, const WindowsDisk& disk);
// A fresh inventory whose USB disks are verified through the device.
Result<std::vector<WindowsDisk>> fresh_windows_disk_inventory(platform::WinHost& host);

}  // namespace korvu::storage
