#include "linux/disk_policy.hpp"

namespace korvu::linux_io {

using protocol::bus_is;
using protocol::has_serial;

Result<void> require_eligible_whole_disk(const WindowsDisk& d) {
    bool ok = d.protection_known && d.executable_host_mapping_known && !d.is_system && !d.is_boot &&
              !d.holds_pagefile && !d.is_executable_host && has_serial(d) && d.size_bytes != 0 &&
              d.logical_sector_size.value_or(0) != 0;
    if (ok) {
        switch (d.transport_kind) {
            case TransportKind::usb: ok = d.usb_ancestry_verified && bus_is(d, {ConnectionBus::usb}); break;
            case TransportKind::internal:
            case TransportKind::other:
                ok = bus_is(d, {ConnectionBus::nvme, ConnectionBus::sata, ConnectionBus::scsi, ConnectionBus::other});
                break;
            case TransportKind::unknown: ok = false; break;
        }
    }
    if (!ok) {
        return fail(ErrorKind::permission_denied,
                    "disk is not a positively identified eligible whole disk; refresh inventory and resolve all "
                    "protection/identity ambiguity");
    }
    return {};
}

}  // namespace korvu::linux_io
