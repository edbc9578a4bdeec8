#pragma once

// Force Bulk: switches a USB disk's interface from the uas driver to usb-storage by adding the "u"
// (ignore UAS) quirk for its vendor:product to the usb-storage quirks parameter, unbinding the
// interface from uas, probing it again and waiting for usb-storage to take it; the parameter is then
// put back. Every step is guarded: the disk must be the same USB hardware as in the inventory, unused,
// alone on its interface and the only connected device of its model (the quirk is model-wide). The
// parameter is changed only by compare-and-write with read-back under an exclusive flock, restored on
// every path, and never overwritten once someone else has changed it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "linux/disk_policy.hpp"
#include "linux/linux_host.hpp"
#include "linux/sysfs_usb.hpp"
#include "protocol/disk_record.hpp"

namespace korvu::linux_io {

inline constexpr std::size_t kQuirksReadLimit = 128;
inline constexpr std::size_t kQuirksValueLimit = 127;

struct UsbRebindPlan {
    std::string interface_name;  // "2-1:1.0"
    std::filesystem::path quirks_path;
    std::string original;  // as read, one final newline removed
    std::string merged;
    std::filesystem::path unbind_path;
    std::filesystem::path probe_path;
    std::filesystem::path driver_link;
    std::filesystem::path interface_dir;
};

struct UsbRebindContext {
    std::vector<UsbIdentityProof> proofs;
    std::filesystem::path sys_root;
    int locked_quirks_fd = -1;  // the open parameter file that carries the exclusive flock
    const LinuxHost* host = &real_linux_host();
    std::filesystem::path quirks_path() const { return sys_root / "module/usb_storage/parameters/quirks"; }
};

// Serialises preparations inside this process; held from before the privilege check until the
// parameter write has ended.
std::mutex& usb_transport_rebind_lock();

// `inventory` gives the fresh native inventories; absent: collect_native_inventory(host).
Result<protocol::WindowsDisk> prepare_usb_transport(const protocol::WindowsDisk& record,
                                                    protocol::UsbTransportMode mode,
                                                    const LinuxHost& host = real_linux_host(),
                                                    InventorySource inventory = {});

Result<std::string> merge_usb_storage_quirk(std::string_view text, std::uint16_t vendor_id, std::uint16_t product_id);
Result<std::string> read_usb_storage_quirks(const UsbRebindContext& context);
Result<void> write_usb_storage_quirks(std::span<const UsbRebindPlan> plans, const std::string& original,
                                      const std::string& merged, const UsbRebindContext& context);
Result<void> restore_usb_storage_quirks(const UsbRebindContext& context, const std::string& expected,
                                        const std::string& value);
Result<void> restore_quirks_after_failed_write(const UsbRebindContext& context, const std::string& original,
                                               const std::string& merged);
Result<void> rebind_usb_interfaces(const UsbRebindContext& context, std::span<const UsbRebindPlan> plans);
Result<void> wait_for_usb_storage_rebind(const UsbRebindPlan& plan, const LinuxHost& host = real_linux_host());
Result<void> check_usb_peers(const std::filesystem::path& sys_root, std::span<const UsbIdentityProof> proofs);

// Writes a sysfs parameter whole (create, truncate); the empty text is written as one NUL byte.
Result<void> write_parameter_file(const std::filesystem::path& path, std::string_view text);

}  // namespace korvu::linux_io
