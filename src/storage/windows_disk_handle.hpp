#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "platform/win_host.hpp"
#include "storage/destination_lock.hpp"
#include "storage/windows_disk_replies.hpp"

namespace korvu::storage {

// A kernel handle of the host, closed when it goes.
class HostHandle {
public:
    HostHandle() = default;
    HostHandle(platform::WinHost& host, platform::Handle handle) : host_(&host), handle_(handle) {}
    HostHandle(HostHandle&& other) noexcept
        : host_(other.host_), handle_(std::exchange(other.handle_, platform::invalid_handle)) {}
    HostHandle& operator=(HostHandle&& other) noexcept {
        if (this != &other) {
            close();
            host_ = other.host_;
            handle_ = std::exchange(other.handle_, platform::invalid_handle);
        }
        return *this;
    }
    HostHandle(const HostHandle&) = delete;
    HostHandle& operator=(const HostHandle&) = delete;
    ~HostHandle() { close(); }

    platform::Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != platform::invalid_handle; }
    void close() {
        if (handle_ != platform::invalid_handle) host_->close_handle(std::exchange(handle_, platform::invalid_handle));
    }

private:
    platform::WinHost* host_ = nullptr;
    platform::Handle handle_ = platform::invalid_handle;
};

// Named events of the Windows host, for the destination lock.
class WinHostNamedEvents final : public NamedEventSource {
public:
    explicit WinHostNamedEvents(platform::WinHost& host) : host_(host) {}
    Result<CreatedNamedEvent> create_named_event(std::u16string_view object_name) override;

private:
    platform::WinHost& host_;
};

// The destination lock on the Windows host's named events.
Result<DestinationLock> create_destination_lock(platform::WinHost& host, std::string_view identity);
Result<DestinationLockAcquisition> acquire_destination_lock_for_identity(platform::WinHost& host,
                                                                         std::string_view identity);

struct DiskGeometry {
    std::string serial;  // from the storage descriptor, trimmed
    std::uint32_t bus_type = 0;
    std::uint64_t capacity_bytes = 0;
    std::uint32_t logical_sector_size = 0;
};

// One device control; the returned count, or the operating-system error.
Result<std::uint32_t> disk_ioctl(platform::WinHost& host, platform::Handle handle, std::uint32_t code,
                                 std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
// The storage device property query and its serial checks.
Result<DescriptorSerial> query_descriptor_serial(platform::WinHost& host, platform::Handle handle);
Result<void> verify_handle_device_number(platform::WinHost& host, platform::Handle handle, std::string_view path);
Result<DiskGeometry> query_disk_geometry(platform::WinHost& host, platform::Handle handle);
Result<void> require_disk_offline(platform::WinHost& host, platform::Handle handle);

}  // namespace korvu::storage
