#pragma once

// Simulated hosts for storage tests: a temporary directory with backing files, and description builders for
// the usual machine (an NVMe system disk with the page file and the program, and USB data disks).

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/sim/sim_host.hpp"
#include "support/temp_dir.hpp"

namespace korvu::test_support {

// A sparse file of `size` bytes; byte i of the first `pattern_bytes` holds (i * 7 + seed) & 0xFF.
std::filesystem::path make_backing_file(const TempDir& dir, const std::string& name, std::uint64_t size,
                                        std::uint64_t pattern_bytes = 0, std::uint8_t seed = 0);

struct UsbChain {
    std::string usb_device;   // "USB\VID_xxxx&PID_yyyy\serial"
    std::string storage_node;  // USBSTOR or UASPStor child
    std::string disk_node;
    std::string driver_key;
};

// Adds the device chain of a USB disk (hub port, USB device, mass-storage node, disk node) to `host`; the port is
// `port` of the hub `hub_device` (created when missing) with the given speed code and V2 flags.
UsbChain add_usb_chain(sim::HostDescription& host, const std::string& name, std::uint16_t vid, std::uint16_t pid,
                       const std::string& service, const std::string& hub_device, std::uint32_t port,
                       std::uint8_t speed, std::uint32_t v2_flags);

// A USB data disk of `size` bytes backed by a file, number `number`, attached at SuperSpeed through UAS.
sim::SimDisk usb_data_disk(sim::HostDescription& host, const TempDir& dir, const std::string& id,
                           std::uint32_t number, std::uint64_t size = 8 << 20, const std::string& letter = "E");

// An NVMe system and boot disk holding C:\ (with the page file and the program) and its volume.
sim::SimDisk nvme_system_disk(sim::HostDescription& host, const TempDir& dir, std::uint32_t number = 0);

// One USB data disk (number 1) and one NVMe system disk (number 0) with a page file on C:\.
sim::HostDescription usual_host(const TempDir& dir);

}  // namespace korvu::test_support
