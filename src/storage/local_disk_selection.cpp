#include "storage/local_disk_selection.hpp"

#include "core/json.hpp"

namespace korvu::storage {

json::Value local_disk_selection_to_json(const LocalDiskSelection& s) {
    return json::parse(json::record_text(s).value_or(std::string())).value_or(json::Value());
}

Result<LocalDiskSelection> local_disk_selection_from_json(const json::Value& v) {
    return json::read_record_from_value<LocalDiskSelection>(v);
}

bool selection_matches(const LocalDiskSelection& s, const WindowsDisk& d) {
    if (d.size_bytes != s.size_bytes) return false;
    if (!d.logical_sector_size || *d.logical_sector_size != s.logical_sector_bytes) return false;
    if (d.model.value_or("") != s.model.value_or("")) return false;
    // A blank saved serial identifies nothing (it would match any disk without a serial).
    std::string_view saved = trim_serial(s.serial);
    if (saved.empty() || trim_serial(d.serial.value_or("")) != saved) return false;
    if (d.transport_kind == TransportKind::unknown) return false;
    if (d.transport_kind == TransportKind::usb && !d.usb_ancestry_verified) return false;
    if (!d.connection || !d.connection->bus || *d.connection->bus == ConnectionBus::unknown) return false;
    return classify_disk_protection(d) == ProtectionClass::eligible;
}

Result<std::optional<WindowsDisk>> find_selected_local_disk(const InventorySource& inventory,
                                                           const LocalDiskSelection& selection) {
    std::vector<WindowsDisk> disks = TRY(inventory());
    std::optional<WindowsDisk> found;
    for (const WindowsDisk& d : disks) {
        if (!selection_matches(selection, d)) continue;
        if (found) return std::optional<WindowsDisk>();
        found = d;
    }
    return found;
}

}  // namespace korvu::storage
