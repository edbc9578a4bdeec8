#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/streams.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::console {

// The connection text of a disk, or "Interface unknown" without a connection record.
std::string connection_text(const storage::WindowsDisk& disk);

// A proven USB disk: transport usb, ancestry verified, a connection record with bus usb.
bool is_verified_usb_disk(const storage::WindowsDisk& disk);

// Connected at USB 2.0 or slower: an exact USB speed of at most 480,000 kbit/s.
bool is_slow_usb_disk(const storage::WindowsDisk& disk);

// The class label and the policy text of the "list" command.
std::string_view list_class_label(const storage::WindowsDisk& disk);
std::string_view list_policy_text(storage::ProtectionClass protection);

// Why a disk of a protected class is refused, as both the list and the menu print it. Meant for the
// classes other than `eligible`, whose text differs between the two.
std::string_view protected_disk_text(storage::ProtectionClass protection);

// Takes a fresh inventory of the host's disks each time it is called.
using DiskInventory = std::function<Result<std::vector<storage::WindowsDisk>>()>;

// Which disks a listing shows.
enum class DiskListing { verified_usb, all };
constexpr DiskListing disk_listing_from(bool show_all) { return show_all ? DiskListing::all : DiskListing::verified_usb; }

// "list": one line per disk of a fresh inventory.
Result<void> run_list_command(const DiskInventory& inventory, DiskListing listing, OutputStream& out);

}  // namespace korvu::console
