#pragma once

// How a disk is attached: the same record on both sides of the helper protocol and in saved jobs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"

namespace korvu::protocol {

enum class ConnectionBus { usb, nvme, sata, scsi, other, unknown };
enum class UsbTransport { bulk_only, uas, unknown };
// `auto` is a keyword, so the automatic mode is `automatic` in code and "auto" in its stored form.
enum class UsbTransportMode { automatic, force_bulk };
// For records that keep whether Bulk-Only was forced as a flag.
constexpr UsbTransportMode usb_transport_mode_from(bool force_bulk) {
    return force_bulk ? UsbTransportMode::force_bulk : UsbTransportMode::automatic;
}

struct ConnectionInfo {
    std::optional<ConnectionBus> bus{};
    std::optional<std::uint64_t> usb_speed_kbps{};
    bool usb_speed_is_lower_bound = false;
    std::optional<UsbTransport> active_transport{};
    std::optional<std::uint16_t> vendor_id{};
    std::optional<std::uint16_t> product_id{};
    friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// Stored names ("usb", "bulk_only", "force_bulk", ...).
std::string_view connection_bus_name(ConnectionBus bus);
std::optional<ConnectionBus> connection_bus_from_name(std::string_view name);
std::string_view usb_transport_name(UsbTransport transport);
std::optional<UsbTransport> usb_transport_from_name(std::string_view name);
std::string_view usb_transport_mode_name(UsbTransportMode mode);
std::optional<UsbTransportMode> usb_transport_mode_from_name(std::string_view name);

// Shown forms: "USB", "NVMe", ..., "Unknown interface" (also for an absent bus); "Bulk Only", "UAS",
// "transport unknown" (also for an absent transport).
std::string_view connection_bus_label(std::optional<ConnectionBus> bus);
std::string_view usb_transport_label(std::optional<UsbTransport> transport);

// "480 Mbps", "1500 kbps", "10 Gbps", with "≥" before a lower bound.
std::string usb_speed_text(std::uint64_t kbps, bool lower_bound);
// "USB · ≥5 Gbps · UAS", "NVMe", ...
std::string describe_connection(const ConnectionInfo& info);

}  // namespace korvu::protocol

namespace korvu::protocol {

// Their stored names, in the order of the values, for the JSON record layer.
inline std::span<const std::string_view> json_enum_names(ConnectionBus) {
    static constexpr std::string_view names[] = {"usb", "nvme", "sata", "scsi", "other", "unknown"};
    return names;
}
inline std::span<const std::string_view> json_enum_names(UsbTransport) {
    static constexpr std::string_view names[] = {"bulk_only", "uas", "unknown"};
    return names;
}
inline std::span<const std::string_view> json_enum_names(UsbTransportMode) {
    static constexpr std::string_view names[] = {"auto", "force_bulk"};
    return names;
}

// The record declaration, so that other records can hold a ConnectionInfo member.
inline auto json_record(json::Tag<ConnectionInfo>) {
    using namespace json;
    return record<ConnectionInfo>("ConnectionInfo", Unknown::refuse, field("bus", &ConnectionInfo::bus),
                                  field("usb_speed_kbps", &ConnectionInfo::usb_speed_kbps),
                                  field("usb_speed_is_lower_bound", &ConnectionInfo::usb_speed_is_lower_bound,
                                        default_value(false)),
                                  field("active_transport", &ConnectionInfo::active_transport),
                                  field("vendor_id", &ConnectionInfo::vendor_id),
                                  field("product_id", &ConnectionInfo::product_id));
}

// JSON form: {"bus":"usb","usb_speed_kbps":480000,"active_transport":"uas","vendor_id":6699,"product_id":15437},
// "usb_speed_is_lower_bound":true after the speed only when set; absent members are null. On reading every
// member may be missing, and an enumeration may also be {"name":null}. Errors are invalid data.
json::Value connection_info_to_json(const ConnectionInfo& info);
std::string connection_info_json_text(const ConnectionInfo& info);
Result<ConnectionInfo> connection_info_from_json(const json::Value& value);
Result<ConnectionInfo> parse_connection_info(std::string_view text);

// An enumeration value as stored: its name, or a one-member object {"name":null}.
Result<ConnectionBus> connection_bus_from_json(const json::Value& value);
Result<UsbTransport> usb_transport_from_json(const json::Value& value);
Result<UsbTransportMode> usb_transport_mode_from_json(const json::Value& value);

}  // namespace korvu::protocol
