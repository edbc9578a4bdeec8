/*
 * Opens a raw disk through the Windows host, the role choosing between the destination and the
 * source access protocol.
 */
#include "disk/disk_engine.hpp"
#include "storage/windows_raw_disk.hpp"

namespace korvu::disk {

Result<storage::RawDisk> WinHostDiskAccess::open_raw_disk(const storage::WindowsDisk& disk, DiskRole role) {
    return storage::open_raw_disk(host_, disk,
                                  role == DiskRole::destination ? protocol::destination_access : protocol::source_access);
}

}  // namespace korvu::disk
