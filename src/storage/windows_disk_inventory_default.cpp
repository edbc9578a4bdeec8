#include "storage/windows_disk.hpp"

namespace korvu::storage {

// Kept apart from the inventory so that the inventory core links without the raw disk layer.
Result<std::vector<WindowsDisk>> windows_disk_inventory(platform::WinHost& host) {
    return windows_disk_inventory(host, [](platform::WinHost& h, const WindowsDisk& d) {
        return verify_usb_ancestry(h, d);
    });
}

}  // namespace korvu::storage
