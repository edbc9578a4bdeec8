/*
 * Takes a destination disk offline in Windows without losing track of which disk it is.
 * confirm_destination_offline_eligibility produces an identity record for the user's choice,
 * prepare_destination_offline_request reduces it to a request, and offline_destination_confirmed
 * carries that out. Each stage reads the disk's facts again and compares them with the record,
 * because disk numbers and protection can change in between. The change itself happens in
 * lock_and_offline_destination_volumes, under the destination lock and with every volume of the
 * disk locked. A mismatch or an unknown fact ends in an error.
 */
#include "storage/exclusive_access.hpp"

#include <array>
#include <vector>

#include "storage/destination_lock.hpp"
#include "storage/raw_disk.hpp"
#include "storage/windows_disk_replies.hpp"
#include "storage/windows_raw_disk.hpp"

namespace korvu::storage {

namespace pf = platform;

namespace {

// Buffer size in UTF-16 units, not bytes.
constexpr std::size_t volume_name_units = 1024;
constexpr std::size_t max_volumes = 4096;

Unexpected changed_identity() {
    return fail(ErrorKind::invalid_data, "Windows destination identity or geometry is unknown or changed");
}

// An unknown connection or bus gives an empty text, which compare_destination_identity later
// refuses. A bus that was read but is ConnectionBus::unknown gives "Unknown" and passes that test.
std::string bus_text(const std::optional<ConnectionInfo>& connection) {
    if (!connection || !connection->bus) return {};
    switch (*connection->bus) {
        case ConnectionBus::usb: return "Usb";
        case ConnectionBus::nvme: return "Nvme";
        case ConnectionBus::sata: return "Sata";
        case ConnectionBus::scsi: return "Scsi";
        case ConnectionBus::other: return "Other";
        case ConnectionBus::unknown: return "Unknown";
    }
    return {};
}

bool flags_set(const WindowsDestinationOfflineRequest& r) {
    return r.is_boot || r.is_system || r.holds_pagefile || r.is_executable_host;
}

// The sector size as the held-disk check takes it; one that cannot be a sector size never matches.
std::uint32_t held_sector_size(const WindowsDisk& disk) {
    // A plain cast would wrap: 4294967808 would turn into 512 and look like a valid sector size.
    // Zero stands for both a missing size and one above 32 bits.
    std::uint64_t size = disk.logical_sector_size.value_or(0);
    return size > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(size);
}

Result<void> require_same_number(const WindowsDisk& disk, const WindowsDestinationOfflineRequest& request) {
    auto number = TRY(parse_physical_drive_number(disk.path));
    if (number != request.disk_number) return fail(ErrorKind::invalid_data, "physical disk number changed");
    return {};
}

// Proves that the path can still be opened and leads to the expected disk. The handle is local, so
// nothing stays open for the caller.
Result<void> open_revalidate_close(pf::WinHost& host, const WindowsDisk& disk) {
    auto raw = TRY(open_raw_disk(host, disk, protocol::source_access));
    return raw.revalidate();
}

Result<HostHandle> open_handle(pf::WinHost& host, std::u16string_view path, std::uint32_t access) {
    pf::Handle handle = pf::invalid_handle;
    pf::Win32Error e =
        host.create_file(path, access, pf::file_share_read | pf::file_share_write, pf::open_existing, 0, &handle);
    if (e != pf::error_success || handle == pf::invalid_handle) {
        // An invalid handle without an error code is still a failure, so it gets a code of its own
        // and is not reported as success.
        return pf::fail_win32(host, e != pf::error_success ? e : pf::error_invalid_handle);
    }
    return HostHandle(host, handle);
}

// The one disk a volume lies on, or an error when that cannot be proved.
Result<std::uint32_t> volume_disk_number(pf::WinHost& host, pf::Handle volume) {
    std::array<std::uint8_t, volume_extents_reply_bytes> reply{};
    std::uint32_t returned = 0;
    pf::Win32Error e = host.device_io_control(volume, pf::ioctl_volume_get_volume_disk_extents, {}, reply, &returned);
    if (e != pf::error_success) return pf::fail_win32(host, e);
    // The reply is judged together with the returned byte count, since the rest of the buffer is
    // just the zeros it started with.
    auto number = single_extent_disk_number(reply, returned);
    if (!number) return fail(ErrorKind::invalid_data, "Cannot prove a single-disk volume mapping before offlining");
    return *number;
}

// Owns one volume search and closes it on every way out of the loop, including early error
// returns. Copying is disabled because two owners would close the same search twice. The value 0
// means there is nothing to close.
class VolumeSearch {
public:
    explicit VolumeSearch(pf::WinHost& host) : host_(host) {}
    ~VolumeSearch() {
        if (search_ != 0) host_.find_volume_close(search_);
    }
    VolumeSearch(const VolumeSearch&) = delete;
    VolumeSearch& operator=(const VolumeSearch&) = delete;

    Result<void> first(std::span<char16_t> name) {
        pf::Win32Error e = host_.find_first_volume(name, &search_);
        if (e != pf::error_success) {
            // A failed call may have left something in search_; clearing it keeps the destructor
            // from closing a search that was not opened.
            search_ = 0;
            return pf::fail_win32(host_, e);
        }
        return {};
    }
    // False at the end of the list.
    Result<bool> next(std::span<char16_t> name) {
        pf::Win32Error e = host_.find_next_volume(search_, name);
        // The end of the list arrives as an error code and has to be told apart from real
        // failures, or a cut-short search would look complete and leave volumes unlocked.
        if (e == pf::error_no_more_files) return false;
        if (e != pf::error_success) return pf::fail_win32(host_, e);
        return true;
    }

private:
    pf::WinHost& host_;
    pf::FindVolume search_ = 0;
};

// The volume's name without its trailing backslash, which must sit just before the NUL.
Result<std::u16string> volume_open_name(std::span<const char16_t> buffer) {
    auto nul = std::find(buffer.begin(), buffer.end(), u'\0');
    // The empty name is tested before the unit in front of the NUL is read, which would otherwise
    // lie outside the buffer.
    if (nul == buffer.end() || nul == buffer.begin() || *(nul - 1) != u'\\') {
        return fail(ErrorKind::invalid_data, "Invalid Windows volume path");
    }
    // With the trailing backslash Windows would open the root directory of the volume, and a
    // volume lock needs the volume itself.
    return std::u16string(buffer.begin(), nul - 1);
}

}  // namespace

Result<std::uint32_t> parse_physical_drive_number(std::string_view path) {
    auto number = physical_drive_number(path);
    if (!number) return fail(ErrorKind::invalid_input, "invalid Windows physical disk path");
    return *number;
}

// Leaves out needs_offline, so that a record taken before offlining can equal one taken after it.
// The serial is compared exactly, without trimming or case folding. A field added to the request
// has to be added here too, or a change in it goes unnoticed.
bool destination_record_equal(const WindowsDestinationOfflineRequest& a, const WindowsDestinationOfflineRequest& b) {
    return a.size_bytes == b.size_bytes && a.logical_sector_size == b.logical_sector_size &&
           a.disk_number == b.disk_number && a.protection_known == b.protection_known && a.is_boot == b.is_boot &&
           a.is_system == b.is_system && a.holds_pagefile == b.holds_pagefile &&
           a.is_executable_host == b.is_executable_host && a.held_identity == b.held_identity && a.serial == b.serial &&
           a.bus_text == b.bus_text;
}

// Builds a record only from facts that are all known and harmless; one protected role or one
// unknown fact is enough to refuse. The facts must also belong to the disk number asked for, so
// facts of another disk cannot vouch for this one.
Result<WindowsDestinationOfflineRequest> check_destination_identity_protection(
    const WindowsDisk& disk, std::uint32_t number, const DestinationProtectionFacts& facts) {
    if (!disk.connection) return fail(ErrorKind::invalid_data, "Windows transport identity is unknown");
    bool ok = facts.disk_number == number && disk.serial && !trim_white_space(*disk.serial).empty() &&
              disk.size_bytes != 0 && !facts.is_boot && !facts.is_system && !facts.holds_pagefile &&
              !facts.is_executable_host && facts.protection_known && facts.executable_host_mapping_known;
    if (!ok) return fail(ErrorKind::permission_denied, "disk protection or stable identity is unknown or protected");
    WindowsDestinationOfflineRequest record;
    record.serial = disk.serial.value_or(std::string());
    record.held_identity = format_held_identity(disk.path, record.serial);
    record.bus_text = bus_text(disk.connection);
    record.size_bytes = disk.size_bytes;
    // A missing sector size becomes 0 here and in compare_destination_identity, so unknown matches
    // unknown but not a known size.
    record.logical_sector_size = disk.logical_sector_size.value_or(0);
    record.disk_number = number;
    record.protection_known = true;
    return record;
}

// Checks the disk as the caller knows it against a record made from other readings. The serial has
// to be present and equal byte for byte, and the drive number in the path must be the recorded
// one. An empty held identity or bus text also fails, as such a record proves nothing.
Result<void> compare_destination_identity(const WindowsDisk& disk, const WindowsDestinationOfflineRequest& record) {
    if (trim_white_space(record.held_identity).empty() || !disk.serial || disk.serial->empty() ||
        *disk.serial != record.serial || disk.size_bytes != record.size_bytes ||
        disk.logical_sector_size.value_or(0) != record.logical_sector_size) {
        return changed_identity();
    }
    auto number = TRY(parse_physical_drive_number(disk.path));
    if (number != record.disk_number || trim_white_space(record.bus_text).empty() || !record.protection_known) {
        return changed_identity();
    }
    return {};
}

// Keeps the kind and the system code of the first error, so callers can still act on them; just
// the message gains advice for the user.
Error describe_volume_lock_error(const Error& system_error) {
    Error e(system_error.kind(),
            fmt::format("Cannot lock destination volume; close open files and retry: {}", system_error.message()));
    if (system_error.os_code()) e.with_os_code(*system_error.os_code());
    return e;
}

// Finds the disk by path in a new inventory and builds its record from there, not from the saved
// entry. The path alone does not prove identity, since Windows can give a number to another disk,
// so callers compare the result with the disk they know.
Result<WindowsDestinationIdentity> rematch_disk_in_fresh_inventory(pf::WinHost& host, const WindowsDisk& disk) {
    auto number = TRY(parse_physical_drive_number(disk.path));
    auto inventory = TRY(fresh_windows_disk_inventory(host));
    const WindowsDisk* fresh = nullptr;
    std::size_t matches = 0;
    for (const auto& candidate : inventory) {
        if (candidate.path == disk.path) {
            fresh = &candidate;
            ++matches;
        }
    }
    // No match means the disk is gone. Two or more would make the choice depend on list order, so
    // that is refused as well.
    if (matches != 1) {
        return fail(ErrorKind::invalid_data, "selected disk is missing or ambiguous in fresh native inventory");
    }
    TRY_V(require_eligible_whole_disk(*fresh));
    auto facts = TRY(find_disk_protection_facts(host, number));
    auto record = TRY(check_destination_identity_protection(*fresh, number, facts));
    WindowsDestinationIdentity identity;
    // Fills the request part of the identity; the remaining fields are set below.
    static_cast<WindowsDestinationOfflineRequest&>(identity) = std::move(record);
    for (const auto& letter : facts.drive_letters) {
        if (!letter.empty()) identity.drive_letters.push_back(letter.front());
    }
    auto elevated = is_process_elevated(host);
    // If the elevation state cannot be read, elevation is taken as required.
    identity.elevation_required = !elevated || !*elevated;
    identity.needs_offline = !facts.is_offline;
    identity.can_offline = true;
    return identity;
}

Result<WindowsDestinationIdentity> confirm_destination_offline_eligibility(pf::WinHost& host, const WindowsDisk& disk) {
    TRY_V(require_eligible_whole_disk(disk));
    auto fresh = TRY(rematch_disk_in_fresh_inventory(host, disk));
    // This comparison ties the fresh record to the disk the user picked; without it, a different
    // disk now found under the same path would be confirmed.
    TRY_V(compare_destination_identity(disk, fresh));
    if (flags_set(fresh) || !fresh.protection_known) {
        return fail(ErrorKind::permission_denied, "disk has protected or unknown Windows destination ancestry");
    }
    if (!fresh.can_offline) return fail(ErrorKind::unsupported, "Windows cannot safely offline this destination");
    TRY_V(require_same_number(disk, fresh));
    TRY_V(probe_raw_disk_open(host, disk));
    return fresh;
}

Result<std::optional<WindowsDestinationOfflineRequest>> prepare_destination_offline_request(
    const WindowsDestinationIdentity& identity) {
    // An empty optional is a success and means the disk is already offline. It is tested before
    // can_offline, because a disk that needs no change need not support one.
    if (!identity.needs_offline) return std::optional<WindowsDestinationOfflineRequest>();
    if (!identity.can_offline) return fail(ErrorKind::unsupported, "Windows cannot safely offline this destination");
    // The cast copies the request part and drops drive letters and elevation, which play no part
    // in later comparisons.
    return std::optional<WindowsDestinationOfflineRequest>(
        static_cast<const WindowsDestinationOfflineRequest&>(identity));
}

// Runs in three steps: match the disk with what was confirmed, take it offline, then match it
// again. The second match comes from another fresh inventory, so success rests on what Windows
// reports afterwards and not on the control call alone.
Result<void> offline_destination_confirmed(pf::WinHost& host, const WindowsDisk& disk,
                                           const WindowsDestinationOfflineRequest& request) {
    TRY_V(require_eligible_whole_disk(disk));
    TRY_V(compare_destination_identity(disk, request));
    auto first = TRY(rematch_disk_in_fresh_inventory(host, disk));
    TRY_V(compare_destination_identity(disk, first));
    // Besides the disk, the whole record must equal the confirmed one, so a change in bus or
    // protection since the confirmation also stops here.
    if (!destination_record_equal(first, request) || flags_set(first) || !first.protection_known) {
        return fail(ErrorKind::permission_denied, "destination identity or protection changed after confirmation");
    }
    // The disk may have gone offline since the request was made. Its identity has been checked by
    // now, so there is nothing left to do.
    if (!first.needs_offline) return {};
    TRY_V(probe_destination_readable(host, disk, request));
    TRY_V(offline_destination_after_recheck(host, disk, request));
    auto second = TRY(rematch_disk_in_fresh_inventory(host, disk));
    TRY_V(compare_destination_identity(disk, second));
    if (!destination_record_equal(second, request) || second.needs_offline) {
        return fail(ErrorKind::invalid_data, "Windows did not confirm the same destination is offline");
    }
    // Shows that the disk can still be opened under the same identity now that it is offline.
    return probe_destination_readable(host, disk, request);
}

Result<void> probe_destination_readable(pf::WinHost& host, const WindowsDisk& disk,
                                        const WindowsDestinationOfflineRequest& request) {
    TRY_V(require_same_number(disk, request));
    return open_revalidate_close(host, disk);
}

Result<void> offline_destination_after_recheck(pf::WinHost& host, const WindowsDisk& disk,
                                               const WindowsDestinationOfflineRequest& request) {
    TRY_V(require_same_number(disk, request));
    TRY_V(open_revalidate_close(host, disk));
    // The number comes from the confirmed request; require_same_number has just shown that the
    // path still carries it.
    return prepare_windows_destination(host, disk, request.disk_number, request);
}

// Holds the destination lock around the volume locking. If the thread already has the lock for
// this disk, it is reused and left in place for the operation that took it.
Result<void> prepare_windows_destination(pf::WinHost& host, const WindowsDisk& disk, std::uint32_t number,
                                         const WindowsDestinationOfflineRequest& request) {
    TRY_V(require_eligible_whole_disk(disk));
    auto acquired = TRY(
        acquire_destination_lock_for_identity(host, disk.serial ? std::string_view(*disk.serial) : std::string_view()));
    // The result is stored and not passed through TRY, so that a failure also reaches the release
    // below.
    auto result = lock_and_offline_destination_volumes(host, disk, number, request);
    if (acquired.newly_acquired) release_held_destination_lock();
    return result;
}

// Opens the disk once and makes the change through that same handle, so a renumbered path cannot
// redirect it. All volumes of the system are walked, those on this disk are locked, and the disk
// is checked again right before and after it goes offline. Any failure returns early, and the
// handles close by themselves.
Result<void> lock_and_offline_destination_volumes(pf::WinHost& host, const WindowsDisk& disk, std::uint32_t number,
                                                  const WindowsDestinationOfflineRequest& request) {
    // Declared first so that they close last: the volume locks end before the disk handle goes.
    auto disk_handle = TRY(open_handle(host, pf::to_wide(disk.path), pf::generic_read | pf::generic_write));
    std::string held = format_held_identity(disk.path, disk.serial.value_or(std::string()));
    // Each call checks the held handle against the same identity, capacity, sector size and
    // transport; the offline state is the one thing that varies.
    auto revalidate = [&](HeldOffline offline) {
        return revalidate_held_disk(host, disk_handle.get(),
                                    {.identity = held,
                                     .capacity = disk.size_bytes,
                                     .sector_size = held_sector_size(disk),
                                     .offline = offline,
                                     .kind = disk.transport_kind});
    };
    TRY_V(revalidate(HeldOffline::not_required));

    // A volume lock lasts as long as its handle, so the handles are kept here until the disk is
    // offline. Closing one earlier would let Windows or another program use that volume again.
    std::vector<HostHandle> locked;
    {
        VolumeSearch search(host);
        std::vector<char16_t> name(volume_name_units, u'\0');
        TRY_V(search.first(name));
        std::size_t seen = 0;
        for (bool more = true; more;) {
            ++seen;
            auto open_name = TRY(volume_open_name(name));
            std::uint32_t on_disk = 0;
            {
                // Access 0 is enough to ask where a volume lies and does not claim read or write
                // access to volumes of other disks.
                auto probe = TRY(open_handle(host, open_name, 0));
                on_disk = TRY(volume_disk_number(host, probe.get()));
            }
            if (on_disk == number) {
                auto volume = TRY(open_handle(host, open_name, pf::generic_read | pf::generic_write));
                // The volume was opened a second time, so the mapping is read again from the
                // handle about to be locked; the first answer belonged to the probe.
                auto again = TRY(volume_disk_number(host, volume.get()));
                if (again != number) return fail(ErrorKind::invalid_data, "Windows volume mapping changed");
                std::uint32_t returned = 0;
                pf::Win32Error e = host.device_io_control(volume.get(), pf::fsctl_lock_volume, {}, {}, &returned);
                // The lock is refused while other programs have files open on the volume, which is
                // why the error asks the user to close them.
                if (e != pf::error_success) return Unexpected(describe_volume_lock_error(pf::win32_error(host, e)));
                locked.push_back(std::move(volume));
            }
            // Clears the previous name, so that no part of it can be taken for the next one.
            std::fill(name.begin(), name.end(), u'\0');
            more = TRY(search.next(name));
            // The limit applies when another volume follows: exactly 4096 volumes pass, a 4097th
            // fails. It also ends a search that would not stop by itself.
            if (more && seen >= max_volumes) return fail(ErrorKind::invalid_data, "Too many Windows volumes");
        }
    }

    // Locking can take a while, so protection and identity are read once more now that the volumes
    // can no longer change hands.
    TRY_V(reverify_destination_before_offline(host, number, disk, request));
    TRY_V(revalidate(HeldOffline::not_required));
    TRY_V(set_disk_offline(host, disk_handle.get()));
    // The control call returning success is not taken as proof; the same handle must now report
    // the disk as offline.
    TRY_V(revalidate(HeldOffline::required));
    return {};
}

// Combines newly read protection facts with the caller's disk entry and compares the record with
// the confirmed request. A disk that has since become a boot, system or pagefile disk is already
// refused while the record is built.
Result<void> reverify_destination_before_offline(pf::WinHost& host, std::uint32_t number, const WindowsDisk& disk,
                                                 const WindowsDestinationOfflineRequest& request) {
    auto facts = TRY(find_disk_protection_facts(host, number));
    auto record = TRY(check_destination_identity_protection(disk, number, facts));
    if (!destination_record_equal(record, request)) {
        return fail(ErrorKind::invalid_data, "Windows destination identity or protection changed before offlining");
    }
    return {};
}

// Works on the handle it is given and opens nothing, so the caller has to have checked that handle
// and opened it for writing.
Result<void> set_disk_offline(pf::WinHost& host, pf::Handle disk_handle) {
    auto request = set_disk_offline_request();
    std::uint32_t returned = 0;
    pf::Win32Error e = host.device_io_control(disk_handle, pf::ioctl_disk_set_disk_attributes, request, {}, &returned);
    if (e != pf::error_success) return pf::fail_win32(host, e);
    return {};
}

}  // namespace korvu::storage
