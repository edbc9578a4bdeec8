/*
 * Translates bus, transport and mode values to stored names and display labels, formats a
 * connection as one line of text, and moves the record in and out of JSON. Name lookups scan the
 * tables below in either direction, while the JSON functions go through the record layer and the
 * declarations in the header. The stored names therefore stand in both places and have to change
 * together. Nothing here keeps mutable state.
 */
#include "protocol/connection_info.hpp"

#include <array>
#include <utility>

namespace korvu::protocol {

namespace {

// Lookups compare values, so row order is free here, unlike in the header's json_enum_names
// arrays, which follow the order of the enumerators.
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

// The view returned points at a string literal, so callers may keep it.
template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [v, n] : table) {
        if (v == value) return n;
    }
    // Reached only by a value with no row: the caller gets an empty view, not an error.
    return {};
}

// The match is exact and case-sensitive: "usb" gives ConnectionBus::usb, "USB" gives nullopt.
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
    // With no default case, a compiler can warn when a new enumerator lacks a label; the return
    // after the switch covers values outside the enumeration.
    switch (*bus) {
        case ConnectionBus::usb: return "USB";
        case ConnectionBus::nvme: return "NVMe";
        case ConnectionBus::sata: return "SATA";
        case ConnectionBus::scsi: return "SCSI";
        case ConnectionBus::other: return "Other";
        case ConnectionBus::unknown: return "Unknown interface";
    }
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

std::string usb_speed_text(std::uint64_t kbps, bool lower_bound) {
    std::string text;
    // Picks the largest unit that divides evenly, so nothing is rounded: 10'000'000 gives "10
    // Gbps", 2'500'000 "2500 Mbps", 480'000 "480 Mbps" and 1'500 "1500 kbps".
    if (kbps % 1'000'000 == 0) {
        text = fmt::format("{} Gbps", kbps / 1'000'000);
    } else if (kbps % 1'000 != 0) {
        text = fmt::format("{} kbps", kbps);
    } else {
        text = fmt::format("{} Mbps", kbps / 1'000);
    }
    return lower_bound ? fmt::format("≥{}", text) : text;
}

std::string describe_connection(const ConnectionInfo& info) {
    std::string out(connection_bus_label(info.bus));
    // An absent bus compares unequal to usb, so it ends as the bare "Unknown interface" even when
    // speed or transport is set.
    if (info.bus == ConnectionBus::usb) {
        out += " · ";
        // Without a speed the lower-bound flag has no effect on the text.
        out += info.usb_speed_kbps ? usb_speed_text(*info.usb_speed_kbps, info.usb_speed_is_lower_bound)
                                   : std::string("speed unknown");
        out += " · ";
        out += usb_transport_label(info.active_transport);
    }
    return out;
}

}  // namespace korvu::protocol

namespace korvu::protocol {

Result<ConnectionBus> connection_bus_from_json(const json::Value& v) {
    return json::read_record_from_value<ConnectionBus>(v);
}
Result<UsbTransport> usb_transport_from_json(const json::Value& v) {
    return json::read_record_from_value<UsbTransport>(v);
}
Result<UsbTransportMode> usb_transport_mode_from_json(const json::Value& v) {
    return json::read_record_from_value<UsbTransportMode>(v);
}

std::string connection_info_json_text(const ConnectionInfo& info) {
    // Nothing in the record can fail to be written (no paths).
    return json::record_text(info).value_or(std::string());
}

// Writes the text and parses it back, so the value and the text form come from one writer; a
// failed parse gives a default json::Value.
json::Value connection_info_to_json(const ConnectionInfo& info) {
    return json::parse(connection_info_json_text(info)).value_or(json::Value());
}

// Fields follow json_record in the header, where a missing usb_speed_is_lower_bound reads as
// false.
Result<ConnectionInfo> connection_info_from_json(const json::Value& v) {
    return json::read_record_from_value<ConnectionInfo>(v);
}

Result<ConnectionInfo> parse_connection_info(std::string_view text) { return json::read_record<ConnectionInfo>(text); }

}  // namespace korvu::protocol
