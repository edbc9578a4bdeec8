#pragma once

// The helper's list of whole disks: lsblk's JSON (with MOUNTPOINTS, or the older MOUNTPOINT form merged
// with /proc/self/mountinfo and /proc/swaps), each disk's stable identity and USB connection from
// sysfs, and findmnt's answer for the disk that holds the helper itself. Facts only, in the safe
// direction: when mount facts cannot be established every disk is a system disk with facts not known.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "linux/linux_host.hpp"
#include "protocol/disk_record.hpp"

namespace korvu::linux_io {

using protocol::WindowsDisk;

inline constexpr std::chrono::seconds kInventoryDeadline{10};
inline constexpr std::size_t kProtectionMetadataLimit = 4'194'304;

struct LsblkNode {
    std::string name;
    std::string type;
    std::optional<std::uint64_t> size;
    std::optional<std::string> model;
    std::optional<std::string> serial;
    std::optional<std::string> tran;
    std::optional<std::uint64_t> log_sec;
    std::optional<std::vector<std::optional<std::string>>> mountpoints;
    std::vector<LsblkNode> children;
};

struct Lsblk {
    std::vector<LsblkNode> blockdevices;
};

// The typed document; errors are kind other with the JSON reader's message.
Result<Lsblk> parse_lsblk(std::string_view text);
// Records of every "disk" node, depth first, with the stacked-system and known-facts rules.
Result<std::vector<WindowsDisk>> build_inventory_records(std::string_view lsblk_json);

struct MountEntry {
    std::string devno;
    std::string mount_point;
};
// "\040", "\011", "\012", "\134" decoded; any other backslash, or a result that is not UTF-8, is absent.
std::optional<std::string> unescape_mount_field(std::string_view field);
// The legacy mount table; absent when any line breaks a rule or there is no entry.
std::optional<std::vector<MountEntry>> parse_mountinfo_table(std::string_view text);
// "a:b" with two decimal numbers of 32 bits.
bool is_valid_majmin(std::string_view text);

using MountsByDevno = std::map<std::string, std::vector<std::string>, std::less<>>;
void attach_mountpoints_by_devno(json::Array& nodes, const MountsByDevno& mounts);
// Records from the older output format merged with the two /proc texts.
Result<std::vector<WindowsDisk>> legacy_merge(std::string_view lsblk_json, std::string_view mountinfo,
                                              std::string_view swaps);

// Marks the disk whose path or partition is findmnt's SOURCE for the helper's own executable.
void mark_executable_host(std::vector<WindowsDisk>& records, std::string_view findmnt_source);

// A small kernel text file, whole: at most 4 MiB, UTF-8.
Result<std::string> read_protection_metadata(const std::filesystem::path& path);

Result<std::vector<WindowsDisk>> collect_native_inventory(const LinuxHost& host = real_linux_host());

}  // namespace korvu::linux_io
