#pragma once

// Proof that nothing on the machine uses a USB disk before its interface driver is unbound: no
// holders (device-mapper, RAID), no mount of the disk or a partition in any process's mount
// namespace, no active swap, no exclusive claim (a file system with an anonymous device number, such
// as btrfs, shows only there), and no open descriptor in any process. A proof that cannot be finished
// within its bounds is a failure.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "linux/linux_host.hpp"

namespace korvu::linux_io {

inline constexpr std::chrono::seconds kUnusedProofDeadline{3};
inline constexpr std::size_t kMaxBlockDescendants = 256;
inline constexpr std::size_t kMaxMountTableBytes = 4'194'304;
inline constexpr std::uint64_t kMaxMountTablesBytes = 67'108'864;
inline constexpr std::size_t kMaxScannedProcesses = 8192;
inline constexpr std::size_t kMaxScannedDescriptors = 1'000'000;

struct DeviceNumber {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    friend bool operator==(const DeviceNumber&, const DeviceNumber&) = default;
};

// "major:minor" in decimal, trimmed; each side may start with "+".
Result<DeviceNumber> parse_device_number(std::string_view text);

Result<void> prove_usb_disk_unused(const std::filesystem::path& block_dir, std::string_view device_path,
                                   const LinuxHost& host = real_linux_host());

}  // namespace korvu::linux_io
