#include "storage/local_disk_selection.hpp"

#include "core/json.hpp"

namespace korvu::storage {

json::Value local_disk_selection_to_json(const LocalDiskSelection& s) {
    json::Object m;
    m.push_back({"path", json::Value::string(s.path)});
    m.push_back({"size_bytes", json::Value::unsigned_integer(s.size_bytes)});
    m.push_back({"logical_sector_bytes", json::Value::unsigned_integer(s.logical_sector_bytes)});
    m.push_back({"model", s.model ? json::Value::string(*s.model) : json::Value::null()});
    m.push_back({"serial", json::Value::string(s.serial)});
    if (s.connection_bus) {
        m.push_back({"connection_bus", json::Value::string(std::string(connection_bus_name(*s.connection_bus)))});
    }
    return json::Value::object(std::move(m));
}

Result<LocalDiskSelection> local_disk_selection_from_json(const json::Value& v) {
    if (!v.is_object()) return fail(ErrorKind::invalid_data, "local disk selection must be an object");
    LocalDiskSelection s;
    bool path = false, size = false, sector = false, model = false, serial = false;
    for (const json::Member& m : v.as_object()) {
        const json::Value& x = m.value;
        auto number = [&](std::uint64_t& out, bool& seen) -> Result<void> {
            auto n = x.get_u64();
            if (!n) return failf(ErrorKind::invalid_data, "`{}` must be an unsigned number", m.key);
            out = *n;
            seen = true;
            return {};
        };
        auto text = [&](std::string& out, bool& seen) -> Result<void> {
            if (!x.is_string()) return failf(ErrorKind::invalid_data, "`{}` must be a text", m.key);
            out = x.as_string();
            seen = true;
            return {};
        };
        if (m.key == "path") {
            TRY_V(text(s.path, path));
        } else if (m.key == "size_bytes") {
            TRY_V(number(s.size_bytes, size));
        } else if (m.key == "logical_sector_bytes") {
            TRY_V(number(s.logical_sector_bytes, sector));
        } else if (m.key == "model") {
            model = true;
            if (!x.is_null()) {
                std::string t;
                bool seen = false;
                TRY_V(text(t, seen));
                s.model = std::move(t);
            }
        } else if (m.key == "serial") {
            TRY_V(text(s.serial, serial));
        } else if (m.key == "connection_bus") {
            if (!x.is_null()) s.connection_bus = TRY(connection_bus_from_json(x));
        } else {
            return failf(ErrorKind::invalid_data, "unknown local disk selection member `{}`", m.key);
        }
    }
    for (auto [seen, name] : {std::pair{path, "path"}, std::pair{size, "size_bytes"},
                              std::pair{sector, "logical_sector_bytes"}, std::pair{model, "model"},
                              std::pair{serial, "serial"}}) {
        if (!seen) return failf(ErrorKind::invalid_data, "local disk selection is missing `{}`", name);
    }
    return s;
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
