/*
 * Converts connection facts between enums, stored names, JSON records and text for display. Three
 * tables pair each enum value with its stored name and serve both directions, so writing and
 * reading cannot drift apart. The labels shown to people are separate and are not parsed back.
 * Writing a record goes through connection_info_to_json; reading goes from parse_connection_info
 * to connection_info_from_json, which stops at the first member it cannot accept.
 */
#include "storage/device_connection.hpp"

#include <array>
#include <utility>

namespace korvu::storage {

namespace {

// These names go into JSON records, so changing one makes records already written with it
// unreadable. A new enum value needs a row here as well as a label below.
constexpr std::array<std::pair<ConnectionBus, std::string_view>, 6> bus_names{{
    {ConnectionBus::usb, "usb"},
    {ConnectionBus::nvme, "nvme"},
    {ConnectionBus::sata, "sata"},
    {ConnectionBus::scsi, "scsi"},
    {ConnectionBus::other, "other"},
    {ConnectionBus::unknown, "unknown"},
}};
constexpr std::array<std::pair<UsbTransport, std::string_view>, 3> transport_names{{
    {UsbTransport::bulk_only, "bulk_only"},
    {UsbTransport::uas, "uas"},
    {UsbTransport::unknown, "unknown"},
}};
constexpr std::array<std::pair<UsbTransportMode, std::string_view>, 2> mode_names{{
    {UsbTransportMode::automatic, "auto"},
    {UsbTransportMode::force_bulk, "force_bulk"},
}};

// A value without a row gives an empty name, which value_of would not accept when the record is
// read back.
template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, n] : table) {
        if (v == value) return n;
    }
    return {};
}

// The match is exact, including case: "usb" is found, "USB" is not.
template <typename E, std::size_t N>
std::optional<E> value_of(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view name) {
    for (const auto& [v, n] : table) {
        if (n == name) return v;
    }
    return std::nullopt;
}

}  // namespace

std::string_view connection_bus_name(ConnectionBus bus) { return name_of(bus_names, bus); }
std::optional<ConnectionBus> connection_bus_from_name(std::string_view name) { return value_of(bus_names, name); }
std::string_view usb_transport_name(UsbTransport t) { return name_of(transport_names, t); }
std::optional<UsbTransport> usb_transport_from_name(std::string_view name) { return value_of(transport_names, name); }
std::string_view usb_transport_mode_name(UsbTransportMode m) { return name_of(mode_names, m); }
std::optional<UsbTransportMode> usb_transport_mode_from_name(std::string_view name) {
    return value_of(mode_names, name);
}

std::string_view connection_bus_label(std::optional<ConnectionBus> bus) {
    if (!bus) return "Unknown interface";
    switch (*bus) {
        case ConnectionBus::usb: return "USB";
        case ConnectionBus::nvme: return "NVMe";
        case ConnectionBus::sata: return "SATA";
        case ConnectionBus::scsi: return "SCSI";
        case ConnectionBus::other: return "Other";
        case ConnectionBus::unknown: return "Unknown interface";
    }
    // Reached when the enum holds a number outside its named values; the switch has no default, so
    // compilers can warn about a value that was added but not handled.
    return "Unknown interface";
}

std::string_view usb_transport_label(std::optional<UsbTransport> transport) {
    if (!transport) return "transport unknown";
    switch (*transport) {
        case UsbTransport::bulk_only: return "Bulk Only";
        case UsbTransport::uas: return "UAS";
        case UsbTransport::unknown: return "transport unknown";
    }
    return "transport unknown";
}

// Picks the largest unit that divides the speed without a remainder, so no digits are lost:
// 5000000 gives "5 Gbps", 2500000 gives "2500 Mbps", 480000 gives "480 Mbps" and 1500 gives "1500
// kbps".
std::string usb_speed_text(std::uint64_t kbps, bool lower_bound) {
    std::string text;
    if (kbps % 1'000'000 == 0) {
        text = fmt::format("{} Gbps", kbps / 1'000'000);
    } else if (kbps % 1'000 != 0) {
        text = fmt::format("{} kbps", kbps);
    } else {
        text = fmt::format("{} Mbps", kbps / 1'000);
    }
    // A lower bound of 5000000 kbps reads "≥5 Gbps".
    return lower_bound ? fmt::format("≥{}", text) : text;
}

std::string describe_connection(const ConnectionInfo& info) {
    std::string out(connection_bus_label(info.bus));
    // Speed and transport are added for USB alone. A USB disk with a lower bound of 10000000 kbps
    // over UAS reads "USB · ≥10 Gbps · UAS"; a SATA disk reads just "SATA", even if a speed is
    // set.
    if (info.bus == ConnectionBus::usb) {
        out += " · ";
        out += info.usb_speed_kbps ? usb_speed_text(*info.usb_speed_kbps, info.usb_speed_is_lower_bound)
                                   : std::string("speed unknown");
        out += " · ";
        out += usb_transport_label(info.active_transport);
    }
    return out;
}

}  // namespace korvu::storage

#include "core/json.hpp"

namespace korvu::storage {

namespace {

// Accepts a name in two forms: the string "usb", or an object with that single key and a null
// value, {"usb": null}. Anything else is not a name, and a name the lookup does not know is a
// separate error that quotes it.
template <typename E>
Result<E> enum_from_json(const json::Value& v, std::string_view what, std::optional<E> (*lookup)(std::string_view)) {
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = &v.as_string();
    } else if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].value.is_null()) {
        // The pointer refers into v, which outlives this call, so the name is not copied.
        name = &v.as_object()[0].key;
    }
    if (!name) return failf(ErrorKind::invalid_data, "{} must be a name", what);
    auto e = lookup(*name);
    if (!e) return failf(ErrorKind::invalid_data, "unknown {} `{}`", what, *name);
    return *e;
}

}  // namespace

Result<ConnectionBus> connection_bus_from_json(const json::Value& v) {
    return enum_from_json<ConnectionBus>(v, "connection bus", connection_bus_from_name);
}
Result<UsbTransport> usb_transport_from_json(const json::Value& v) {
    return enum_from_json<UsbTransport>(v, "USB transport", usb_transport_from_name);
}
Result<UsbTransportMode> usb_transport_mode_from_json(const json::Value& v) {
    return enum_from_json<UsbTransportMode>(v, "USB transport mode", usb_transport_mode_from_name);
}

json::Value connection_info_to_json(const ConnectionInfo& info) {
    // An absent number is written as null, so the key stays in the record.
    auto number = [](const auto& o) { return o ? json::Value::unsigned_integer(*o) : json::Value::null(); };
    json::Object m;
    m.push_back({"bus", info.bus ? json::Value::string(std::string(connection_bus_name(*info.bus))) : json::Value::null()});
    m.push_back({"usb_speed_kbps", number(info.usb_speed_kbps)});
    // Unlike the other members this one is left out when false; the reader then keeps the default
    // of a new ConnectionInfo.
    if (info.usb_speed_is_lower_bound) m.push_back({"usb_speed_is_lower_bound", json::Value::boolean(true)});
    m.push_back({"active_transport", info.active_transport
                                         ? json::Value::string(std::string(usb_transport_name(*info.active_transport)))
                                         : json::Value::null()});
    m.push_back({"vendor_id", number(info.vendor_id)});
    m.push_back({"product_id", number(info.product_id)});
    return json::Value::object(std::move(m));
}

std::string connection_info_json_text(const ConnectionInfo& info) { return json::to_text(connection_info_to_json(info)); }

// Members may come in any order and may be missing. A null leaves the field as it was, except for
// usb_speed_is_lower_bound, which has to be a real boolean.
Result<ConnectionInfo> connection_info_from_json(const json::Value& v) {
    if (!v.is_object()) return fail(ErrorKind::invalid_data, "connection record must be an object");
    ConnectionInfo info;
    for (const json::Member& m : v.as_object()) {
        const json::Value& x = m.value;
        auto id16 = [&](std::optional<std::uint16_t>& out) -> Result<void> {
            if (x.is_null()) return {};
            auto n = x.get_u64();
            // The range is checked before the narrowing cast: 65535 passes, while 65536 would
            // otherwise become 0.
            if (!n || *n > 0xFFFF) return failf(ErrorKind::invalid_data, "`{}` must be a 16-bit number", m.key);
            out = static_cast<std::uint16_t>(*n);
            return {};
        };
        if (m.key == "bus") {
            if (!x.is_null()) info.bus = TRY(connection_bus_from_json(x));
        } else if (m.key == "usb_speed_kbps") {
            if (!x.is_null()) {
                auto n = x.get_u64();
                if (!n) return fail(ErrorKind::invalid_data, "`usb_speed_kbps` must be an unsigned number");
                info.usb_speed_kbps = *n;
            }
        } else if (m.key == "usb_speed_is_lower_bound") {
            if (!x.is_bool()) return fail(ErrorKind::invalid_data, "`usb_speed_is_lower_bound` must be a boolean");
            info.usb_speed_is_lower_bound = x.as_bool();
        } else if (m.key == "active_transport") {
            if (!x.is_null()) info.active_transport = TRY(usb_transport_from_json(x));
        } else if (m.key == "vendor_id") {
            TRY_V(id16(info.vendor_id));
        } else if (m.key == "product_id") {
            TRY_V(id16(info.product_id));
        } else {
            // A member the writer does not know is refused, not skipped, so a misspelt key cannot
            // quietly lose its value.
            return failf(ErrorKind::invalid_data, "unknown connection record member `{}`", m.key);
        }
    }
    return info;
}

Result<ConnectionInfo> parse_connection_info(std::string_view text) {
    auto doc = TRY(json::parse(text));
    return connection_info_from_json(doc);
}

}  // namespace korvu::storage
