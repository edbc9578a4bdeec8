#pragma once

// The helper's answer to an inventory request: every native disk whose identity can be proved,
// opened read-only, re-proved through the open handle and fingerprinted over its first mebibyte, as
// the protocol's `RemoteDisk` records. Mounted and system disks are listed too (reading only); a disk
// that needs rights the helper lacks fails the whole call, so the client can ask again under sudo.

#include <vector>

#include "core/error.hpp"
#include "linux/disk_policy.hpp"
#include "linux/linux_host.hpp"
#include "protocol/helper_records.hpp"

namespace korvu::linux_io {

// Whether a native record may be offered at all (kind, serial, bus, USB proof, geometry).
bool remote_inventory_eligible(const protocol::WindowsDisk& disk);

// `inventory` gives the native records; absent: collect_native_inventory(host).
Result<std::vector<protocol::RemoteDisk>> build_remote_inventory(const LinuxHost& host = real_linux_host(),
                                                                 InventorySource inventory = {});

}  // namespace korvu::linux_io
