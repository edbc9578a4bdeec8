#pragma once

// The USB probe: proves from the device tree whether a USB device lies above a disk, and asks the hubs for the
// port's link speed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win_host.hpp"
#include "protocol/connection_info.hpp"

namespace korvu::storage {

using protocol::ConnectionBus;
using protocol::ConnectionInfo;
using protocol::UsbTransport;
using protocol::UsbTransportMode;

inline constexpr std::uint32_t max_disk_interfaces = 4096;
inline constexpr std::size_t max_parent_chain = 48;
inline constexpr std::size_t device_id_units = 2048;
inline constexpr std::size_t registry_property_bytes = 8192;
inline constexpr std::uint32_t max_usb_hubs = 64;
inline constexpr std::uint32_t max_hub_ports = 255;
inline constexpr std::chrono::milliseconds hub_search_budget{3000};

// A kernel handle of the host, closed when it goes.
class OwnedHandle {
public:
    OwnedHandle() = default;
    OwnedHandle(platform::WinHost& host, platform::Handle handle) : host_(&host), handle_(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept
        : host_(other.host_), handle_(std::exchange(other.handle_, platform::invalid_handle)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { close(); }
    platform::Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != platform::invalid_handle; }
    void close();

private:
    platform::WinHost* host_ = nullptr;
    platform::Handle handle_ = platform::invalid_handle;
};

// A SetupAPI device information set, destroyed when it goes.
class OwnedDevInfoSet {
public:
    OwnedDevInfoSet(platform::WinHost& host, platform::DevInfoSet set) : host_(host), set_(set) {}
    ~OwnedDevInfoSet() {
        if (set_ != 0) host_.setup_di_destroy_device_info_list(set_);
    }
    OwnedDevInfoSet(const OwnedDevInfoSet&) = delete;
    OwnedDevInfoSet& operator=(const OwnedDevInfoSet&) = delete;
    platform::DevInfoSet get() const { return set_; }

private:
    platform::WinHost& host_;
    platform::DevInfoSet set_;
};

struct UsbIds {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    friend bool operator==(const UsbIds&, const UsbIds&) = default;
};

struct UsbSpeed {
    std::uint64_t kbps = 0;
    bool lower_bound = false;
    friend bool operator==(const UsbSpeed&, const UsbSpeed&) = default;
};

struct DeviceInterface {
    std::u16string path;
    platform::DevInst node = 0;
};

std::optional<ConnectionInfo> probe_usb_connection(platform::WinHost& host, std::string_view device_path,
                                                   std::optional<ConnectionBus> bus_hint);

// Opened with no data access, sharing read and write, for an existing file with normal attributes.
std::optional<OwnedHandle> open_usb_probe_handle(platform::WinHost& host, std::u16string_view path);
// IOCTL_STORAGE_GET_DEVICE_NUMBER's device number, or nothing (failed call or fewer than 12 bytes back).
std::optional<std::uint32_t> query_storage_device_number(platform::WinHost& host, platform::Handle handle);
std::optional<DeviceInterface> enumerate_device_interface_paths(platform::WinHost& host, platform::DevInfoSet set,
                                                                platform::DeviceInterfaceClass cls,
                                                                std::uint32_t index);
std::optional<std::string> get_devnode_registry_property(platform::WinHost& host, platform::DevInst node,
                                                         std::uint32_t property);
std::optional<UsbIds> parse_usb_vid_pid(std::string_view instance_id);
std::optional<UsbTransport> usb_transport_from_services(std::span<const std::string> services);
std::optional<std::u16string> read_driverkey_name(std::span<const std::uint8_t> reply, std::uint32_t returned);
// The link speed of a hub port's connection replies: `info` is the connection-information reply (with its
// returned count), `v2` the V2 reply when that query succeeded.
std::optional<UsbSpeed> usb_port_speed(std::span<const std::uint8_t> info, std::uint32_t info_returned, bool info_ok,
                                       std::optional<std::span<const std::uint8_t>> v2);

}  // namespace korvu::storage
