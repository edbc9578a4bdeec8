/*
 * Turns a typed device path into a disk record that an operation may use, in two stages. The
 * resolve functions look the path up in the inventory and test the record for its role. The
 * prepare functions take that record, have the storage layer verify it again, and pass the old and
 * new records to the slow-link question. Callers must go on with the returned record, since its
 * path can differ from the typed one.
 */
#include "console/device_gates.hpp"

#include "console/confirm.hpp"
#include "console/ctrl_c.hpp"
#include "console/text.hpp"
#include "storage/disk_endpoints.hpp"
#include "storage/windows_raw_disk.hpp"

namespace korvu::console {

using storage::WindowsDisk;

Result<WindowsDisk> resolve_disk_path(const DiskInventory& inventory, std::string_view path) {
    auto disks = TRY(inventory());
    const WindowsDisk* match = nullptr;
    // The loop runs on after a hit, so a second disk with the same path is refused instead of the
    // first being picked by list order.
    for (const auto& d : disks) {
        if (d.path != path) continue;
        if (match) return fail(ErrorKind::invalid_input, "device path is ambiguous in the current inventory");
        match = &d;
    }
    if (!match)
        return fail(ErrorKind::invalid_input, "device path does not match the current inventory; run list and retry");
    return *match;
}

Result<WindowsDisk> resolve_source_disk_path(const DiskInventory& inventory, std::string_view path) {
    auto disk = TRY(resolve_disk_path(inventory, path));
    if (!storage::check_source_disk_facts(disk))
        return fail(ErrorKind::invalid_input, "source hardware identity, transport, or geometry is unresolved");
    return disk;
}

Result<WindowsDisk> resolve_destination_disk_path(const DiskInventory& inventory, std::string_view path) {
    auto disk = TRY(resolve_disk_path(inventory, path));
    if (storage::classify_disk_protection(disk) != storage::ProtectionClass::eligible)
        return fail(ErrorKind::invalid_input,
                    "device is protected or its transport, identity, or protection state is unresolved");
    return disk;
}

Result<void> ensure_preparation_not_cancelled() {
    auto flag = installed_cancel_flag();
    // No installed handler means no flag, which counts as not cancelled.
    if (flag && flag->is_set()) return fail(ErrorKind::interrupted, "disk preparation cancelled");
    return {};
}

Result<WindowsDisk> confirm_slow_usb_command(const WindowsDisk& resolved, const WindowsDisk& reverified,
                                             std::string_view role) {
    // Repeats the check the prepare functions make at their start, because the disk is verified
    // again in between and a Ctrl+C may have arrived meanwhile.
    TRY_V(ensure_preparation_not_cancelled());
    if (reverified.path != resolved.path) {
        TRY_V(standard_error().write(fmt::format("{} disk re-enumerated: {} -> {} (hardware identity verified)\n", role,
                                                 plain_text(resolved.path), plain_text(reverified.path))));
    }
    // Judged on the new record, so a link that changed since the first lookup is asked about as it
    // is now.
    if (is_slow_usb_disk(reverified)) {
        bool yes = TRY(read_confirmation_line(fmt::format(
            "Warning: {} disk {} ({}) is connected at USB 2.0 or slower: {}. Check the cable, USB port or hub for a "
            "faster connection. Continue?",
            role, plain_text(reverified.path), reverified.model ? plain_text(*reverified.model) : "unknown model",
            plain_text(connection_text(reverified)))));
        // A no comes back as an interrupted error, the same kind as a pending Ctrl+C, not as
        // invalid input.
        if (!yes) return fail(ErrorKind::interrupted, "slow USB connection confirmation declined");
    }
    return reverified;
}

Result<WindowsDisk> prepare_source_endpoint(const DiskInventory& inventory, const WindowsDisk& resolved,
                                            protocol::UsbTransportMode mode) {
    TRY_V(ensure_preparation_not_cancelled());
    auto reverified = TRY(storage::resolve_source_endpoint(inventory, resolved, mode));
    return confirm_slow_usb_command(resolved, reverified, "Source");
}

Result<WindowsDisk> prepare_destination_endpoint(const DiskInventory& inventory, const WindowsDisk& resolved,
                                                 protocol::UsbTransportMode mode) {
    TRY_V(ensure_preparation_not_cancelled());
    auto reverified = TRY(storage::resolve_destination_endpoint(inventory, resolved, mode));
    return confirm_slow_usb_command(resolved, reverified, "Destination");
}

}  // namespace korvu::console
