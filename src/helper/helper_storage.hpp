#pragma once

// What the helper needs of the machine's disks: a fresh inventory, a disk opened read-only as a source
// that re-proves its identity around every read, and the USB transport preparation.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "linux/linux_host.hpp"
#include "protocol/disk_record.hpp"
#include "protocol/helper_records.hpp"

namespace korvu::helper {

class HelperDisk {
public:
    virtual ~HelperDisk() = default;
    // The held identity text ("linux:major:minor:identity:model").
    virtual const std::string& identity() const = 0;
    virtual std::uint64_t capacity() const = 0;
    virtual std::uint32_t sector_size() const = 0;
    // Proves that the open descriptor still refers to the same, unchanged disk.
    virtual Result<void> revalidate() = 0;
    // Reads at `offset` until `out` is full or the device ends; returns the count.
    virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

class HelperStorage {
public:
    virtual ~HelperStorage() = default;
    virtual Result<std::vector<protocol::RemoteDisk>> build_remote_inventory() = 0;
    // Always a read-only source open.
    virtual Result<std::unique_ptr<HelperDisk>> open_raw_disk(const protocol::WindowsDisk& record) = 0;
    // Force Bulk preparation; the record of the device as it came back.
    virtual Result<protocol::WindowsDisk> prepare_usb_transport(const protocol::WindowsDisk& record,
                                                                protocol::UsbTransportMode mode) = 0;
};

// The machine's own disks through the Linux storage layer.
std::unique_ptr<HelperStorage> make_linux_storage(const linux_io::LinuxHost& host = linux_io::real_linux_host());

}  // namespace korvu::helper
