#include "linux/remote_inventory.hpp"

#include "linux/native_inventory.hpp"
#include "linux/raw_disk.hpp"

namespace korvu::linux_io {

bool remote_inventory_eligible(const protocol::WindowsDisk& d) { return source_checks_pass(d); }

Result<std::vector<protocol::RemoteDisk>> build_remote_inventory(const LinuxHost& host, InventorySource inventory) {
    std::vector<protocol::WindowsDisk> native = TRY(inventory ? inventory() : collect_native_inventory(host));
    std::vector<protocol::RemoteDisk> out;
    std::size_t denied = 0;
    for (const auto& record : native) {
        if (!remote_inventory_eligible(record)) continue;
        auto opened = helper_open_raw_disk(record, protocol::source_access, host);
        if (!opened) {
            if (opened.error().kind() == ErrorKind::permission_denied) {
                ++denied;
                continue;
            }
            return fail(opened.error());
        }
        LinuxRawDisk disk = std::move(*opened);  // closed at the end of this iteration
        TRY_V(disk.revalidate_in_helper());
        std::string fingerprint = TRY(compute_prefix_fingerprint(disk));
        protocol::RemoteDisk remote{.path = record.path,
                                    .size_bytes = record.size_bytes,
                                    .logical_sector_bytes = disk.logical_sector_bytes(),
                                    .model = record.model,
                                    .serial = *record.serial,
                                    .source_id = disk.held_identity(),
                                    .prefix_fingerprint = std::move(fingerprint),
                                    .connection = record.connection};
        TRY_V(protocol::validate_remote_disk(remote));
        out.push_back(std::move(remote));
        if (out.size() > protocol::kMaxInventoryDisks) {
            return fail(ErrorKind::invalid_data, "remote disk inventory exceeds limit");
        }
    }
    if (denied != 0) {
        return fail(ErrorKind::permission_denied, "one or more eligible remote disks require elevated read access");
    }
    return out;
}

}  // namespace korvu::linux_io
