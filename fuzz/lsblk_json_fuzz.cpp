// Feeds arbitrary bytes to the lsblk readers: the record building of the current output format and
// the legacy merge of the older one. Whatever they accept yields one record per "disk" node with the
// known-facts rule applied, and the legacy merge lists the same disks; every refusal carries the JSON
// reader's position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "linux/native_inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvu::linux_io;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto records = build_inventory_records(text);
    if (!records) {
        if (records.error().message().find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    auto doc = parse_lsblk(text);
    if (!doc) std::abort();
    for (const auto& d : *records) {
        if (d.is_boot || d.usb_ancestry_verified || d.is_executable_host) std::abort();
        if (d.connection.has_value() != (d.transport_kind != korvu::protocol::TransportKind::unknown)) std::abort();
    }
    static const std::string mountinfo = "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n";
    static const std::string swaps = "Filename Type Size Used Priority\n";
    auto legacy = legacy_merge(text, mountinfo, swaps);
    if (!legacy || legacy->size() != records->size()) std::abort();
    for (std::size_t i = 0; i < legacy->size(); ++i) {
        if ((*legacy)[i].path != (*records)[i].path) std::abort();
    }
    return 0;
}
