#pragma once

#include <cstdint>
#include <string>

#include "protocol/connection_info.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::test_support {

// A USB disk record that every eligibility rule accepts: verified USB ancestry, known protection facts and
// a 512-byte sector. A test changes only the fields its case is about.
inline storage::WindowsDisk eligible_usb_disk(std::uint32_t number, std::string serial, std::uint64_t size_bytes) {
    storage::WindowsDisk d;
    d.path = "\\\\.\\PhysicalDrive" + std::to_string(number);
    d.serial = std::move(serial);
    d.size_bytes = size_bytes;
    d.logical_sector_size = 512;
    d.connection = protocol::ConnectionInfo{.bus = protocol::ConnectionBus::usb};
    d.transport_kind = storage::TransportKind::usb;
    d.usb_ancestry_verified = true;
    d.protection_known = true;
    d.executable_host_mapping_known = true;
    return d;
}

}  // namespace korvu::test_support
