#pragma once

// A whole disk held by its stable identity: the facts the kernel reports for a block device (device
// number, USB serial or the disk's serial/WWID, model, sector size, capacity), the open of a disk named
// by an inventory record with the proof that it is that disk, the revalidation of a held descriptor
// before every read, and the exclusive-use probe (holders, mounts, swap) for destinations.
//
// Held identity text: "linux:" dev ":" identity ":" model (empty when absent), compared byte for byte.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "linux/fs_util.hpp"
#include "linux/linux_host.hpp"
#include "protocol/disk_record.hpp"

namespace korvu::linux_io {

using protocol::WindowsDisk;

inline constexpr std::size_t kKernelProtectionFileLimit = 1'048'576;

struct SysfsDiskFacts {
    std::string dev;  // "major:minor", trimmed
    std::string identity;
    std::optional<std::string> model;  // trimmed, absent when unreadable or blank
};

struct BlockDeviceFacts {
    std::string dev;
    std::string identity;
    std::optional<std::string> model;
    std::uint32_t logical_sector_bytes = 0;
    std::uint64_t capacity_bytes = 0;
};

struct BlockGeometry {
    std::uint64_t capacity_bytes = 0;
    std::uint32_t logical_sector_bytes = 0;
};

struct HeldBlockDevice {
    UniqueFd fd;
    std::uint64_t capacity_bytes = 0;
    std::uint32_t logical_sector_bytes = 0;
    std::string held_identity;
};

std::string held_identity_text(std::string_view dev, std::string_view identity,
                               const std::optional<std::string>& model);

// Facts of the block device at `path`; the descriptor opened for the geometry is closed again.
Result<BlockDeviceFacts> open_held_block_device(const std::string& path, const LinuxHost& host = real_linux_host());

// Opens the record's device (read-only unless writable, O_EXCL for a destination) and proves it is the disk
// the record describes.
Result<HeldBlockDevice> open_linux_raw_disk(const WindowsDisk& record, protocol::DiskOpenAccess access,
                                            const LinuxHost& host = real_linux_host());

Result<void> revalidate_held_device(int fd, std::string_view held_identity, std::uint64_t capacity_bytes,
                                    std::uint32_t logical_sector_bytes, protocol::DiskOpenAccess access,
                                    const LinuxHost& host = real_linux_host());

Result<BlockGeometry> read_block_geometry(int fd);

// Replaces the record's serial and model by what sysfs reports for its device; false leaves it as it was.
bool adopt_stable_identity(WindowsDisk& record, const LinuxHost& host = real_linux_host());
// Whether the device at the record's path has the size, sector size, serial and model the record states.
bool record_matches_block_device(const WindowsDisk& record, const LinuxHost& host = real_linux_host());

Result<SysfsDiskFacts> read_sysfs_disk_facts(const std::filesystem::path& sysfs_dir);
Result<std::string> read_stable_disk_identity(const std::filesystem::path& sysfs_dir);
// The file as text; absent when unreadable, not UTF-8 or blank.
std::optional<std::string> read_optional_sysfs_text(const std::filesystem::path& path);

// Whether the disk or a partition has holders, is mounted (by this process's mount table) or is swap.
Result<bool> probe_exclusive_use(std::string_view dev, const std::filesystem::path& sysfs_dir,
                                 const LinuxHost& host = real_linux_host());
// A /proc text of at most 1 MiB.
Result<std::string> read_kernel_protection_file(const std::filesystem::path& path);

// The canonical directory of "<sys>/dev/block/<dev>".
Result<std::filesystem::path> sysfs_dir_of(std::string_view dev, const LinuxHost& host = real_linux_host());

}  // namespace korvu::linux_io
