#include "support/sim_storage.hpp"

#include <array>
#include <vector>

#include "platform/win_bytes.hpp"

namespace korvu::simtest {

// The USB ancestry proof as the raw disk layer makes it: the descriptor says USB with the inventory's serial,
// and the device tree has a USB device above the disk.
Result<void> test_verify_usb_ancestry(platform::WinHost& host, const storage::WindowsDisk& disk) {
    using namespace platform;
    using namespace storage;
    Handle h = 0;
    if (host.create_file(to_wide(disk.path), generic_read, file_share_read | file_share_write | file_share_delete,
                         open_existing, 0, &h) != 0) {
        return fail(ErrorKind::other, "open");
    }
    OwnedHandle guard(host, h);
    std::array<std::uint8_t, 12> query{};
    std::vector<std::uint8_t> out(4096);
    std::uint32_t n = 0;
    if (host.device_io_control(h, ioctl_storage_query_property, query, out, &n) != 0 || n < 36) {
        return fail(ErrorKind::other, "descriptor");
    }
    std::uint32_t at = get_u32le(out, 24);
    std::string serial = at ? std::string(reinterpret_cast<const char*>(out.data() + at)) : "";
    if (get_u32le(out, 28) != 7 || serial != disk.serial.value_or("")) return fail(ErrorKind::other, "bus");
    auto probed = probe_usb_connection(host, disk.path, disk.connection ? disk.connection->bus : std::nullopt);
    if (!probed || probed->bus != ConnectionBus::usb) return fail(ErrorKind::other, "ancestry");
    return {};
}

storage::InventorySource sim_inventory(platform::WinHost& host) {
    return [&host] { return storage::windows_disk_inventory(host, test_verify_usb_ancestry); };
}

}  // namespace korvu::simtest
