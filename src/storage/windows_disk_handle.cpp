/*
 * Asks an open disk handle about its disk and checks the answers, and supplies the kernel events
 * behind the destination lock. Device controls go through disk_ioctl, and the byte count it
 * returns travels with the reply buffer to the readers of windows_disk_replies, which decide
 * whether the bytes can be believed. Disk handles are borrowed from the caller and stay open here,
 * whereas event handles are owned by the event objects handed to the lock.
 */
#include "storage/windows_disk_handle.hpp"

#include <array>
#include <vector>

#include "platform/win_bytes.hpp"
#include "storage/raw_disk.hpp"
#include "storage/windows_disk_replies.hpp"

namespace korvu::storage {

namespace pf = platform;

namespace {

// Keeps the kernel event open for as long as this object lives. Windows drops a named event when
// its last handle closes, so destroying the object gives up the name. The handle closes through
// the host it came from, so the host must outlive the event.
class WindowsDiskEvent final : public NamedEvent {
public:
    explicit WindowsDiskEvent(HostHandle handle) : handle_(std::move(handle)) {}

private:
    HostHandle handle_;
};

}  // namespace

// Success says nothing about how much was written: a short reply still comes back as a count, and
// the caller must compare it with the size it needs.
Result<std::uint32_t> disk_ioctl(pf::WinHost& host, pf::Handle handle, std::uint32_t code,
                                 std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    std::uint32_t returned = 0;
    pf::Win32Error e = host.device_io_control(handle, code, in, out, &returned);
    if (e != pf::error_success) return pf::fail_win32(host, e);
    return returned;
}

Result<DescriptorSerial> query_descriptor_serial(pf::WinHost& host, pf::Handle handle) {
    std::vector<std::uint8_t> buffer(storage_descriptor_buffer_bytes, 0);
    auto query = storage_property_query(storage_device_property);
    auto returned = TRY(disk_ioctl(host, handle, pf::ioctl_storage_query_property, query, buffer));
    return read_storage_descriptor_serial(buffer, returned);
}

Result<CreatedNamedEvent> WinHostNamedEvents::create_named_event(std::u16string_view object_name) {
    // The last error is read even when creation succeeds, so a value left by an earlier call must
    // not be mistaken for an existing event.
    host_.set_last_error(pf::error_success);
    pf::Handle handle = host_.create_event(object_name, true, false);
    pf::Win32Error last = host_.get_last_error();
    if (handle == pf::invalid_handle) {
        // Without this case a missing handle would be reported as an error carrying the success
        // code.
        if (last == pf::error_success) return fail(ErrorKind::other, "CreateEventW returned no handle");
        return pf::fail_win32(host_, last);
    }
    // An event that already existed still yields a valid handle, so only the flag tells the caller
    // that someone else created it first.
    return CreatedNamedEvent{std::make_unique<WindowsDiskEvent>(HostHandle(host_, handle)),
                             last == pf::error_already_exists};
}

Result<DestinationLock> create_destination_lock(pf::WinHost& host, std::string_view identity) {
    WinHostNamedEvents events(host);
    return create_destination_lock(events, identity);
}

Result<DestinationLockAcquisition> acquire_destination_lock_for_identity(pf::WinHost& host, std::string_view identity) {
    WinHostNamedEvents events(host);
    return acquire_destination_lock_for_identity(events, identity);
}

// Compares the number in the path with the one the driver reports for the handle: a path for drive
// 3 passes only if the handle also says whole disk 3.
Result<void> verify_handle_device_number(pf::WinHost& host, pf::Handle handle, std::string_view path) {
    auto number = physical_drive_number(path);
    if (!number) return fail(ErrorKind::other, "invalid Windows physical disk path");
    std::array<std::uint8_t, device_number_reply_bytes> reply{};
    auto returned = TRY(disk_ioctl(host, handle, pf::ioctl_storage_get_device_number, {}, reply));
    if (!device_number_names_whole_disk(reply, returned, *number)) {
        return fail(ErrorKind::other, "native handle does not identify the selected whole physical disk");
    }
    return {};
}

// Serial and length must both be readable before the sector size is sought. The extended geometry
// is asked only when the alignment control itself fails; an alignment reply that arrives but is
// malformed ends the query with an error.
Result<DiskGeometry> query_disk_geometry(pf::WinHost& host, pf::Handle handle) {
    auto descriptor = TRY(query_descriptor_serial(host, handle));

    std::array<std::uint8_t, 8> length_reply{};
    auto length_returned = TRY(disk_ioctl(host, handle, pf::ioctl_disk_get_length_info, {}, length_reply));
    if (length_returned < 8) return fail(ErrorKind::other, "incomplete Windows disk length response");
    // Read as signed, so a value with the top bit set turns negative and is refused by the length
    // < 1 checks below.
    auto length = static_cast<std::int64_t>(platform::get_u64le(length_reply, 0));
    auto invalid_capacity = [] { return fail(ErrorKind::other, "Windows returned invalid disk capacity"); };

    std::array<std::uint8_t, alignment_reply_bytes> alignment{};
    auto query = storage_property_query(storage_access_alignment_property);
    auto alignment_returned = disk_ioctl(host, handle, pf::ioctl_storage_query_property, query, alignment);
    std::uint32_t sector = 0;
    if (alignment_returned) {
        // alignment_sector_size would accept a length of 0, since 0 leaves no remainder for any
        // sector size, so empty disks are stopped here.
        if (length < 1) return invalid_capacity();
        sector = TRY(alignment_sector_size(alignment, *alignment_returned, static_cast<std::uint64_t>(length)));
    } else {
        Error alignment_error = alignment_returned.error();
        if (length < 1) return invalid_capacity();
        std::array<std::uint8_t, extended_geometry_buffer_bytes> geometry{};
        auto geometry_returned = disk_ioctl(host, handle, pf::ioctl_disk_get_drive_geometry_ex, {}, geometry);
        if (!geometry_returned) {
            return failf(geometry_returned.error().kind(),
                         "storage alignment query failed ({}); extended disk geometry fallback failed ({})",
                         alignment_error.message(), geometry_returned.error().message());
        }
        auto checked = check_extended_geometry(geometry, *geometry_returned, static_cast<std::uint64_t>(length));
        if (!checked) {
            return failf(ErrorKind::other,
                         "storage alignment query was unsupported ({}); extended disk geometry fallback failed "
                         "validation ({})",
                         alignment_error.message(), checked.error().message());
        }
        sector = *checked;
    }
    return DiskGeometry{std::move(descriptor.serial), descriptor.bus_type, static_cast<std::uint64_t>(length), sector};
}

// A reply too short to judge counts as not offline, so doubt leads to refusal.
Result<void> require_disk_offline(pf::WinHost& host, pf::Handle handle) {
    auto buffer = disk_attributes_query_buffer();
    auto returned = TRY(disk_ioctl(host, handle, pf::ioctl_disk_get_disk_attributes, {}, buffer));
    if (!disk_attributes_say_offline(buffer, returned)) {
        return fail(ErrorKind::permission_denied,
                    "USB disk must remain offline for exclusive access; offline it in Disk Management and retry");
    }
    return {};
}

}  // namespace korvu::storage
