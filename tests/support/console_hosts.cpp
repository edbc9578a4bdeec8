/*
 * Assembles one simulated machine from four disks, passing the same host description to each disk
 * helper and then adjusting the result.
 */
#include "support/console_hosts.hpp"

namespace korvu::test_support {

sim::HostDescription console_host(const test_support::TempDir& dir) {
    sim::HostDescription host;
    host.event_scope = dir.path().string();
    host.disks.push_back(test_support::nvme_system_disk(host, dir, 0));
    host.disks.push_back(test_support::usb_data_disk(host, dir, "fast", 1, 8 << 20, "E"));
    host.disks.push_back(test_support::usb_data_disk(host, dir, "slow", 2, 8 << 20, "F"));
    // High speed, without the SuperSpeed flags: an exact 480 Mbit/s.
    host.hubs.back().ports.back().speed = 2;
    // Both edits address the last port of the last hub, so they must stay directly after the slow
    // disk's call and before the paging disk's.
    host.hubs.back().ports.back().v2_flags = 0;
    host.disks.push_back(test_support::usb_data_disk(host, dir, "paging", 3, 8 << 20, "G"));
    host.page_files->push_back("G:\\pagefile.sys");
    return host;
}

}  // namespace korvu::test_support
