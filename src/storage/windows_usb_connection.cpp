#include "storage/windows_usb_connection.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "platform/win_bytes.hpp"

namespace korvu::storage {

using namespace platform;

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
        close();
        host_ = other.host_;
        handle_ = std::exchange(other.handle_, invalid_handle);
    }
    return *this;
}

void OwnedHandle::close() {
    if (handle_ != invalid_handle && host_) host_->close_handle(std::exchange(handle_, invalid_handle));
}

std::optional<OwnedHandle> open_usb_probe_handle(WinHost& host, std::u16string_view path) {
    Handle h = invalid_handle;
    if (host.create_file(path, 0, file_share_read | file_share_write, open_existing, file_attribute_normal, &h) !=
            error_success ||
        h == invalid_handle) {
        return std::nullopt;
    }
    return OwnedHandle(host, h);
}

std::optional<std::uint32_t> query_storage_device_number(WinHost& host, Handle handle) {
    std::array<std::uint8_t, storage_device_number_size> out{};
    std::uint32_t returned = 0;
    if (host.device_io_control(handle, ioctl_storage_get_device_number, {}, out, &returned) != error_success ||
        returned < storage_device_number_size) {
        return std::nullopt;
    }
    return get_u32le(out, 4);
}

std::optional<DeviceInterface> enumerate_device_interface_paths(WinHost& host, DevInfoSet set,
                                                                DeviceInterfaceClass cls, std::uint32_t index) {
    DeviceInterfaceData data;
    if (host.setup_di_enum_device_interfaces(set, cls, index, &data) != error_success) return std::nullopt;
    std::uint32_t required = 0;
    if (host.setup_di_get_device_interface_detail(set, data, {}, &required, nullptr) != error_insufficient_buffer) {
        return std::nullopt;
    }
    if (required < 8 || required > 65536) return std::nullopt;
    std::vector<std::uint8_t> buffer(required);
    put_u32le(buffer, 0, 8);  // cbSize of the 64-bit SP_DEVICE_INTERFACE_DETAIL_DATA_W
    DevInst node = 0;
    if (host.setup_di_get_device_interface_detail(set, data, buffer, &required, &node) != error_success) {
        return std::nullopt;
    }
    DeviceInterface out;
    out.path = get_utf16le_until_nul(buffer, sp_device_interface_detail_header,
                                     (buffer.size() - sp_device_interface_detail_header) / 2);
    out.node = node;
    return out;
}

std::optional<std::string> get_devnode_registry_property(WinHost& host, DevInst node, std::uint32_t property) {
    std::vector<std::uint8_t> buffer(registry_property_bytes);
    std::uint32_t type = 0;
    auto length = static_cast<std::uint32_t>(buffer.size());
    if (host.cm_get_devnode_registry_property(node, property, &type, buffer, &length, 0) != cr_success) {
        return std::nullopt;
    }
    if (length < 2 || length > registry_property_bytes) return std::nullopt;
    std::u16string text = get_utf16le_until_nul(buffer, 0, length / 2);
    if (text.empty()) return std::nullopt;
    return from_wide(text);
}

namespace {

// `s` is upper-cased already.
std::optional<std::uint16_t> hex4(std::string_view s) {
    if (s.size() < 4) return std::nullopt;
    std::uint16_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        char c = s[i];
        const int d = hex_digit_value(c);
        if (d < 0) return std::nullopt;
        v = static_cast<std::uint16_t>(v * 16 + d);
    }
    return v;
}

bool iequals_ascii16(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               auto lower = [](char16_t c) {
                   return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
               };
               return lower(x) == lower(y);
           });
}

}  // namespace

std::optional<UsbIds> parse_usb_vid_pid(std::string_view instance_id) {
    const std::string upper = ascii_upper(instance_id);
    if (!upper.starts_with("USB\\")) return std::nullopt;
    auto vid_at = upper.find("VID_");
    auto pid_at = upper.find("PID_");
    if (vid_at == std::string::npos || pid_at == std::string::npos) return std::nullopt;
    auto vid = hex4(std::string_view(upper).substr(vid_at + 4));
    auto pid = hex4(std::string_view(upper).substr(pid_at + 4));
    if (!vid || !pid) return std::nullopt;
    return UsbIds{*vid, *pid};
}

std::optional<UsbTransport> usb_transport_from_services(std::span<const std::string> services) {
    bool uas = false, bot = false;
    for (const auto& s : services) {
        if (equal_ascii_case(s, "UASPStor")) uas = true;
        if (equal_ascii_case(s, "USBSTOR")) bot = true;
    }
    if (uas && !bot) return UsbTransport::uas;
    if (bot && !uas) return UsbTransport::bulk_only;
    return std::nullopt;
}

std::optional<std::u16string> read_driverkey_name(std::span<const std::uint8_t> reply, std::uint32_t returned) {
    if (returned < 10 || returned > reply.size()) return std::nullopt;
    std::uint32_t actual = get_u32le(reply, 4);
    std::size_t limit = std::min<std::size_t>({actual >= 8 ? actual - 8 : 0, returned - 8u, 4096u});
    std::u16string name = get_utf16le_until_nul(reply.first(8 + limit), 8, limit / 2);
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<UsbSpeed> usb_port_speed(std::span<const std::uint8_t> info, std::uint32_t info_returned, bool info_ok,
                                       std::optional<std::span<const std::uint8_t>> v2) {
    if (!info_ok || info_returned < usb_node_connection_information_ex_min || info_returned > 1024 ||
        info_returned > info.size()) {
        return std::nullopt;
    }
    if (get_u32le(info, 31) != usb_device_connected) return std::nullopt;
    if (v2 && v2->size() >= usb_node_connection_information_ex_v2_size) {
        std::uint32_t flags = get_u32le(*v2, 12);
        if (flags & usb_v2_operating_at_superspeed_plus) return UsbSpeed{10'000'000, true};
        if (flags & usb_v2_operating_at_superspeed) return UsbSpeed{5'000'000, true};
    }
    switch (info[23]) {
        case 0: return UsbSpeed{1'500, false};
        case 1: return UsbSpeed{12'000, false};
        case 2: return UsbSpeed{480'000, false};
        default: return std::nullopt;
    }
}

namespace {

struct HubSearch {
    bool found = false;
    std::optional<UsbSpeed> speed;
};

std::optional<UsbSpeed> port_speed(WinHost& host, Handle hub, std::uint32_t port) {
    std::vector<std::uint8_t> info(1024);
    put_u32le(info, 0, port);
    std::vector<std::uint8_t> request = info;
    std::uint32_t returned = 0;
    bool ok = host.device_io_control(hub, ioctl_usb_get_node_connection_information_ex, request, info, &returned) ==
              error_success;
    if (!ok || returned < usb_node_connection_information_ex_min || returned > info.size() ||
        get_u32le(info, 31) != usb_device_connected) {
        return std::nullopt;
    }
    std::array<std::uint8_t, usb_node_connection_information_ex_v2_size> v2_request{}, v2{};
    put_u32le(v2_request, 0, port);
    put_u32le(v2_request, 4, usb_node_connection_information_ex_v2_size);
    put_u32le(v2_request, 8, usb_protocol_usb300);
    std::uint32_t v2_returned = 0;
    bool v2_ok = host.device_io_control(hub, ioctl_usb_get_node_connection_information_ex_v2, v2_request, v2,
                                        &v2_returned) == error_success &&
                 v2_returned == usb_node_connection_information_ex_v2_size;
    return usb_port_speed(info, returned, ok,
                          v2_ok ? std::optional<std::span<const std::uint8_t>>(v2) : std::nullopt);
}

HubSearch search_hubs(WinHost& host, DevInfoSet hubs, std::u16string_view driver_key,
                      std::chrono::nanoseconds deadline) {
    for (std::uint32_t index = 0; index < max_usb_hubs; ++index) {
        if (host.clock().monotonic() >= deadline) return {};
        auto iface = enumerate_device_interface_paths(host, hubs, DeviceInterfaceClass::usb_hub, index);
        if (!iface) return {};
        auto hub = open_usb_probe_handle(host, iface->path);
        if (!hub) continue;
        std::array<std::uint8_t, usb_hub_information_ex_size> info{};
        std::uint32_t returned = 0;
        if (host.device_io_control(hub->get(), ioctl_usb_get_hub_information_ex, {}, info, &returned) !=
                error_success ||
            returned < 6) {
            continue;
        }
        std::uint32_t highest = std::min<std::uint32_t>(get_u16le(info, 4), max_hub_ports);
        for (std::uint32_t port = 1; port <= highest; ++port) {
            if (host.clock().monotonic() >= deadline) return {};
            std::vector<std::uint8_t> request(registry_property_bytes), reply(registry_property_bytes);
            put_u32le(request, 0, port);
            std::uint32_t got = 0;
            if (host.device_io_control(hub->get(), ioctl_usb_get_node_connection_driverkey_name, request, reply,
                                       &got) != error_success) {
                continue;
            }
            auto name = read_driverkey_name(reply, got);
            if (!name || !iequals_ascii16(*name, driver_key)) continue;
            return HubSearch{true, port_speed(host, hub->get(), port)};
        }
    }
    return {};
}

}  // namespace

std::optional<ConnectionInfo> probe_usb_connection(WinHost& host, std::string_view device_path,
                                                   std::optional<ConnectionBus> bus_hint) {
    std::uint32_t number = 0;
    {
        auto disk = open_usb_probe_handle(host, to_wide(device_path));
        if (!disk) return std::nullopt;
        auto n = query_storage_device_number(host, disk->get());
        if (!n) return std::nullopt;
        number = *n;
    }

    DevInst disk_node = 0;
    {
        DevInfoSet raw = 0;
        if (host.setup_di_get_class_devs(DeviceInterfaceClass::disk, digcf_present | digcf_deviceinterface, &raw) !=
                error_success ||
            raw == 0) {
            return std::nullopt;
        }
        OwnedDevInfoSet disks(host, raw);
        bool found = false;
        for (std::uint32_t index = 0; index < max_disk_interfaces && !found; ++index) {
            auto iface = enumerate_device_interface_paths(host, disks.get(), DeviceInterfaceClass::disk, index);
            if (!iface) return std::nullopt;
            auto h = open_usb_probe_handle(host, iface->path);
            if (!h) continue;
            auto n = query_storage_device_number(host, h->get());
            if (n && *n == number) {
                disk_node = iface->node;
                found = true;
            }
        }
        if (!found) return std::nullopt;
    }

    std::vector<DevInst> chain{disk_node};
    while (chain.size() < max_parent_chain) {
        DevInst parent = 0;
        if (host.cm_get_parent(&parent, chain.back(), 0) != cr_success || parent == chain.back()) break;
        chain.push_back(parent);
    }

    std::vector<std::string> services;
    std::vector<std::pair<DevInst, std::u16string>> driver_keys;
    for (DevInst node : chain) {
        if (auto s = get_devnode_registry_property(host, node, cm_drp_service)) services.push_back(std::move(*s));
    }
    for (DevInst node : chain) {
        if (auto k = get_devnode_registry_property(host, node, cm_drp_driver)) driver_keys.emplace_back(node, to_wide(*k));
    }

    for (const auto& [node, key] : driver_keys) {
        std::vector<char16_t> id(device_id_units);
        if (host.cm_get_device_id(node, id, 0) != cr_success) continue;
        auto ids = parse_usb_vid_pid(from_wide(wide_until_nul(id)));
        if (!ids) continue;

        ConnectionInfo info;
        info.bus = ConnectionBus::usb;
        info.vendor_id = ids->vendor_id;
        info.product_id = ids->product_id;
        info.active_transport = usb_transport_from_services(services);
        DevInfoSet raw = 0;
        if (host.setup_di_get_class_devs(DeviceInterfaceClass::usb_hub, digcf_present | digcf_deviceinterface, &raw) ==
                error_success &&
            raw != 0) {
            OwnedDevInfoSet hubs(host, raw);
            auto found = search_hubs(host, hubs.get(), key, host.clock().monotonic() + hub_search_budget);
            if (found.speed) {
                info.usb_speed_kbps = found.speed->kbps;
                info.usb_speed_is_lower_bound = found.speed->lower_bound;
            }
        }
        return info;
    }

    ConnectionInfo info;
    if (bus_hint != ConnectionBus::usb) info.bus = bus_hint;
    return info;
}

}  // namespace korvu::storage
