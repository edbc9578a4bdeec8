#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/win_host.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::storage {

// A destination's proven identity without the offline flags: what the offline flow asks for and
// compares every later look at the disk against.
struct WindowsDestinationOfflineRequest {
    std::string held_identity;
    std::string serial;
    std::string bus_text;  // "Usb", "Nvme", "Sata", "Scsi", "Other", "Unknown"; empty when no bus is known
    std::uint64_t size_bytes = 0;
    std::uint64_t logical_sector_size = 0;
    std::uint32_t disk_number = 0;
    bool protection_known = false;
    bool is_boot = false;
    bool is_system = false;
    bool holds_pagefile = false;
    bool is_executable_host = false;
    std::vector<char> drive_letters;
    bool elevation_required = false;
};

// Built from a fresh inventory entry and fresh protection facts.
struct WindowsDestinationIdentity : WindowsDestinationOfflineRequest {
    bool needs_offline = false;
    bool can_offline = false;
};

Result<std::uint32_t> parse_physical_drive_number(std::string_view path);
bool destination_record_equal(const WindowsDestinationOfflineRequest& a, const WindowsDestinationOfflineRequest& b);
Result<WindowsDestinationOfflineRequest> check_destination_identity_protection(const WindowsDisk& disk,
                                                                               std::uint32_t number,
                                                                               const DestinationProtectionFacts& facts);
Result<void> compare_destination_identity(const WindowsDisk& disk, const WindowsDestinationOfflineRequest& record);
Error describe_volume_lock_error(const Error& system_error);

Result<WindowsDestinationIdentity> rematch_disk_in_fresh_inventory(platform::WinHost& host, const WindowsDisk& disk);

// The three steps before a job opens its destination: prove, ask, take offline.
Result<WindowsDestinationIdentity> confirm_destination_offline_eligibility(platform::WinHost& host,
                                                                           const WindowsDisk& disk);
// Nothing when the disk is already offline.
Result<std::optional<WindowsDestinationOfflineRequest>> prepare_destination_offline_request(
    const WindowsDestinationIdentity& identity);
Result<void> offline_destination_confirmed(platform::WinHost& host, const WindowsDisk& disk,
                                           const WindowsDestinationOfflineRequest& request);

Result<void> probe_destination_readable(platform::WinHost& host, const WindowsDisk& disk,
                                        const WindowsDestinationOfflineRequest& request);
Result<void> offline_destination_after_recheck(platform::WinHost& host, const WindowsDisk& disk,
                                               const WindowsDestinationOfflineRequest& request);
Result<void> prepare_windows_destination(platform::WinHost& host, const WindowsDisk& disk, std::uint32_t number,
                                         const WindowsDestinationOfflineRequest& request);
Result<void> lock_and_offline_destination_volumes(platform::WinHost& host, const WindowsDisk& disk,
                                                  std::uint32_t number,
                                                  const WindowsDestinationOfflineRequest& request);
Result<void> reverify_destination_before_offline(platform::WinHost& host, std::uint32_t number, const WindowsDisk& disk,
                                                 const WindowsDestinationOfflineRequest& request);
Result<void> set_disk_offline(platform::WinHost& host, platform::Handle disk_handle);

}  // namespace korvu::storage
