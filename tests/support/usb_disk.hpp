#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/connection_info.hpp"
#include "protocol/disk_record.hpp"

namespace korvu::test_support {

// A USB disk record that every eligibility rule accepts: verified USB ancestry, known protection facts and
// a 512-byte sector. A test changes only the fields its case is about.
inline protocol::WindowsDisk eligible_usb_disk(std::string path, std::optional<std::string> serial, std::uint64_t size_bytes) {
    protocol::WindowsDisk d;
    d.path = std::move(path);
    d.serial = std::move(serial);
    d.size_bytes = size_bytes;
    d.logical_sector_size = 512;
    d.connection = protocol::ConnectionInfo{.bus = protocol::ConnectionBus::usb};
    d.transport_kind = protocol::TransportKind::usb;
    d.usb_ancestry_verified = true;
    d.protection_known = true;
    d.executable_host_mapping_known = true;
    return d;
}

// The same as Windows disk `number` ("\\.\PhysicalDriveN").
inline protocol::WindowsDisk eligible_usb_disk(std::uint32_t number, std::optional<std::string> serial, std::uint64_t size_bytes) {
    return eligible_usb_disk("\\\\.\\PhysicalDrive" + std::to_string(number), std::move(serial), size_bytes);
}

}  // namespace korvu::test_support
