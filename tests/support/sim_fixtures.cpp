/*
 * Describes simulated Windows hosts whose disks are backed by ordinary files in a temporary
 * directory. A disk helper creates the backing file, adds the matching devices and volumes to the
 * host, and returns the disk without adding it. The caller must push that disk into the host
 * before building the next one, because USB port numbers are derived from the disk count.
 */
#include "support/sim_fixtures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace korvu::test_support {

std::filesystem::path make_backing_file(const TempDir& dir, const std::string& name, std::uint64_t size,
                                        std::uint64_t pattern_bytes, std::uint8_t seed) {
    auto path = dir.path() / name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create backing file");
    // Growing the new file this way makes it read as zeros wherever no pattern is written. The
    // pattern should not be longer than size, or the write below extends the file.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("ftruncate failed");
    if (pattern_bytes > 0) {
        std::vector<std::uint8_t> bytes(pattern_bytes);
        // With seed 3 the bytes run 3, 10, 17 and so on, repeating every 256 bytes because 7 is
        // odd.
        for (std::uint64_t i = 0; i < pattern_bytes; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xFF);
        if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("pwrite failed");
        }
    }
    ::close(fd);
    return path;
}

UsbChain add_usb_chain(sim::HostDescription& host, const std::string& name, std::uint16_t vid, std::uint16_t pid,
                       const std::string& service, const std::string& hub_device, std::uint32_t port,
                       std::uint8_t speed, std::uint32_t v2_flags) {
    // The pointer refers into host.hubs, so nothing may be added to that vector between here and
    // the port being attached at the end.
    sim::SimHub* hub = nullptr;
    for (auto& h : host.hubs) {
        if (h.device == hub_device) hub = &h;
    }
    // The hub is created on first use and shared by later chains that name the same device.
    if (!hub) {
        host.devices.push_back(sim::SimDevice{.instance_id = hub_device, .service = "USBHUB3",
                                              .driver = "{36fc9e60-c465-11cf-8056-444553540000}\\0001"});
        host.hubs.push_back(sim::SimHub{.device = hub_device});
        hub = &host.hubs.back();
    }
    UsbChain chain;
    chain.usb_device = fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", vid, pid, name);
    // The device count only grows, so each chain gets its own key. On a host with no devices, the
    // new hub makes the count 1 and the key ends in 0011.
    chain.driver_key = fmt::format("{{36fc9e60-c465-11cf-8056-444553540000}}\\{:04}", host.devices.size() + 10);
    // The disk node's form follows the service: UASPStor disks appear under SCSI, others under
    // USBSTOR.
    chain.disk_node = service == "UASPStor" ? fmt::format("SCSI\\DISK&VEN_SIM&PROD_{}\\7&1&0&000000", name)
                                            : fmt::format("USBSTOR\\DISK&VEN_SIM&PROD_{}\\{}&0", name, name);
    host.devices.push_back(sim::SimDevice{.instance_id = chain.usb_device, .parent = hub_device,
                                          .service = service, .driver = chain.driver_key});
    // The parent links run disk, USB device, hub, which lets a lookup climb from a disk to its
    // port.
    host.devices.push_back(sim::SimDevice{.instance_id = chain.disk_node, .parent = chain.usb_device,
                                          .service = "disk",
                                          .driver = fmt::format("{{4d36e967-e325-11ce-bfc1-08002be10318}}\\{:04}",
                                                                host.devices.size())});
    hub->ports.push_back(sim::SimPort{.port = port, .device = chain.usb_device, .speed = speed, .v2_flags = v2_flags});
    return chain;
}

sim::SimDisk usb_data_disk(sim::HostDescription& host, const TempDir& dir, const std::string& id,
                           std::uint32_t number, std::uint64_t size, const std::string& letter) {
    // The first disk on an empty host gets port 1; after a system disk has been added, the next
    // gets port 2.
    auto chain = add_usb_chain(host, id, 0x1A2B, 0x3C4D, "UASPStor", "USB\\ROOT_HUB30\\4&1&0&0",
                               static_cast<std::uint32_t>(host.disks.size() + 1), 3,
                               platform::usb_v2_operating_at_superspeed);
    sim::SimDisk d;
    d.id = id;
    d.number = number;
    d.backing = make_backing_file(dir, id + ".img", size).string();
    d.model = "Sim USB Disk " + id;
    d.serial = "USB-" + id;
    d.bus_type = 7;
    d.device = chain.disk_node;
    d.partitions.push_back(sim::SimPartition{.access_paths = {letter + ":\\"}});
    // Number 1 gives a name starting with 00000001 and ending in 000000000001. Only single digits
    // keep the first group at eight characters.
    std::string volume = fmt::format("\\\\?\\Volume{{0000000{}-0000-0000-0000-{:012}}}\\", number, number);
    // The volume covers the disk from 1 MiB to its end, so size must be above 1 MiB or the
    // unsigned subtraction wraps.
    host.volumes.push_back(sim::SimVolume{.name = volume, .extents = {sim::SimExtent{.disk = id, .offset = 1 << 20,
                                                                                      .length = size - (1 << 20)}}});
    return d;
}

sim::SimDisk nvme_system_disk(sim::HostDescription& host, const TempDir& dir, std::uint32_t number) {
    sim::SimDisk d;
    d.id = "nvme";
    d.number = number;
    d.backing = make_backing_file(dir, "nvme.img", 16 << 20).string();
    d.model = "Sim NVMe SSD";
    d.serial = "NVME-0001";
    d.bus_type = 17;
    d.is_boot = true;
    d.is_system = true;
    d.partitions.push_back(sim::SimPartition{.access_paths = {"\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000000}\\"}});
    d.partitions.push_back(
        sim::SimPartition{.access_paths = {"C:\\", "\\\\?\\Volume{cccccccc-0000-0000-0000-000000000000}\\"}});
    // Must stay equal to the path listed in the second partition, since this name ties drive C,
    // the busy volume and the running executable together.
    std::string volume = "\\\\?\\Volume{cccccccc-0000-0000-0000-000000000000}\\";
    // The extent starts at 1 MiB and is 15 MiB long, ending exactly at the end of the 16 MiB
    // backing file.
    host.volumes.push_back(
        sim::SimVolume{.name = volume, .extents = {sim::SimExtent{.disk = "nvme", .offset = 1 << 20,
                                                                  .length = 15 << 20}}, .busy = true});
    // The program and the page file both sit on C:, which marks this disk as in use by the running
    // system.
    host.executable.path = "C:\\Program Files\\korvu-clone\\korvu-clone.exe";
    host.executable.volume = volume;
    host.page_files = std::vector<std::string>{"C:\\pagefile.sys"};
    return d;
}

sim::HostDescription usual_host(const TempDir& dir) {
    sim::HostDescription host;
    // Taking the scope from the directory gives hosts in different directories different scopes.
    host.event_scope = dir.path().string();
    // The system disk goes first, so the USB disk that follows is attached to port 2.
    host.disks.push_back(nvme_system_disk(host, dir, 0));
    host.disks.push_back(usb_data_disk(host, dir, "usb1", 1));
    return host;
}

}  // namespace korvu::test_support
