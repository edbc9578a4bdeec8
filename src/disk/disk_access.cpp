#include "disk/disk_engine.hpp"
#include "storage/windows_raw_disk.hpp"

namespace korvu::disk {

Result<storage::RawDisk> WinHostDiskAccess::open_raw_disk(const storage::WindowsDisk& disk, DiskRole role) {
    const bool destination = role == DiskRole::destination;
    return storage::open_raw_disk(host_, disk, destination, destination);
}

}  // namespace korvu::disk
