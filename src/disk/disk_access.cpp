#include "disk/disk_engine.hpp"
#include "storage/windows_raw_disk.hpp"

namespace korvu::disk {

Result<storage::RawDisk> WinHostDiskAccess::open_raw_disk(const storage::WindowsDisk& disk, bool writable,
                                                          bool destination) {
    return storage::open_raw_disk(host_, disk, writable, destination);
}

}  // namespace korvu::disk
