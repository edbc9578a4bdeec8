#pragma once

// How a disk is attached by USB, from sysfs: the walk from a disk's block directory up to its USB
// interface (the nearest "bInterfaceProtocol") and USB device ("idVendor"/"idProduct"...), the
// connection record the inventory attaches, the re-identification of a USB disk before its transport
// is changed, the UAS interface search and the refusal to act on an interface with a second disk.
// Every read is bounded; an attribute that cannot be read counts as missing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "protocol/connection_info.hpp"
#include "protocol/disk_record.hpp"

namespace korvu::linux_io {

inline constexpr std::size_t kSysfsAttributeLimit = 4096;

struct UsbIdentityProof {
    std::filesystem::path usb_device_dir;  // canonical
    std::filesystem::path block_dir;       // canonical
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

struct UasInterfacePath {
    std::filesystem::path usb_device_dir;  // as found on the walk
    std::filesystem::path interface_dir;
};

// The file as UTF-8 text of at most `limit` bytes: invalid data "sysfs/proc file exceeded its read limit"
// beyond it; the system's error when it cannot be opened or read.
Result<std::string> read_bounded_sysfs_text(const std::filesystem::path& path, std::size_t limit);
// Trimmed text of at most 4096 bytes; absent on any error or when blank.
std::optional<std::string> read_sysfs_attribute(const std::filesystem::path& path);

// "speed" in Mbit/s ("1.5", "480", "5000") as kbit/s, rounded half away from zero.
std::optional<std::uint64_t> parse_usb_speed_kbps(std::string_view text);
// Hexadecimal 16-bit id: an optional "+", digits of either case, leading zeros allowed.
std::optional<std::uint16_t> parse_usb_id(std::string_view text);

// An id attribute ("idVendor", "idProduct") read and parsed; absent when missing or invalid.
std::optional<std::uint16_t> read_usb_id_attribute(const std::filesystem::path& path);

// Transport of an interface directory: "62" on uas is uas, "50" on usb-storage is bulk_only.
protocol::UsbTransport interface_transport(const std::filesystem::path& interface_dir);

// The canonical "<sys>/class/block/<file name of the device path>".
Result<std::filesystem::path> block_dir_of(const std::filesystem::path& sys_root, std::string_view device_path,
                                           std::string_view no_name_message);

// Absent when the disk has no USB ancestry.
Result<std::optional<protocol::ConnectionInfo>> usb_connection_info(const std::filesystem::path& sys_root,
                                                                    std::string_view device_path);

// Protection facts known and clear, USB ancestry verified, kind usb.
bool usb_record_is_safe(const protocol::WindowsDisk& record);

Result<UsbIdentityProof> verify_usb_identity(const protocol::WindowsDisk& record, const std::filesystem::path& sys_root);
std::optional<std::filesystem::path> find_usb_interface_dir(const std::filesystem::path& path);
Result<std::filesystem::path> find_usb_device_dir(const std::filesystem::path& interface_dir);
Result<UasInterfacePath> find_uas_interface(const std::filesystem::path& path);
Result<void> check_sibling_luns(const std::filesystem::path& sys_root, const std::filesystem::path& block_dir,
                                const std::filesystem::path& interface_dir,
                                std::span<const std::filesystem::path> ignore);

}  // namespace korvu::linux_io
