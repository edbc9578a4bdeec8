#include "linux/raw_disk.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "core/checked.hpp"
#include "core/sha256.hpp"
#include "linux/disk_policy.hpp"
#include "linux/fs_util.hpp"

namespace korvu::linux_io {
namespace {

Unexpected outside_capacity() { return fail(ErrorKind::invalid_input, "seek is outside device capacity"); }

Result<void> source_checks(const protocol::WindowsDisk& r, protocol::DiskOpenAccess access) {
    auto denied = [](const char* message) { return fail(ErrorKind::permission_denied, message); };
    if (access.writable) return denied("Source access must be read-only");
    if (r.transport_kind == TransportKind::unknown) return denied("Disk transport is unknown");
    if (!r.serial || trim_ascii(*r.serial).empty()) return denied("Disk serial number is missing or could not be verified");
    auto bus = r.connection ? r.connection->bus : std::nullopt;
    if (r.transport_kind == TransportKind::usb) {
        if (!r.usb_ancestry_verified || bus != ConnectionBus::usb) {
            return denied("USB device identity or ancestry verification failed; see Log");
        }
    } else if (bus != ConnectionBus::nvme && bus != ConnectionBus::sata && bus != ConnectionBus::scsi &&
               bus != ConnectionBus::other) {
        return denied("Disk connection bus is missing or inconsistent");
    }
    if (r.size_bytes == 0) return denied("Disk capacity is unknown or zero");
    std::uint64_t s = r.logical_sector_size.value_or(0);
    if (s == 0 || (s & (s - 1)) != 0 || r.size_bytes % s != 0) {
        return denied("Disk logical sector size is missing, invalid, or inconsistent with capacity");
    }
    return {};
}

}  // namespace

Result<LinuxRawDisk> helper_open_raw_disk(const protocol::WindowsDisk& record, protocol::DiskOpenAccess access,
                                          const LinuxHost& host) {
    std::optional<DestinationLock> lock;
    if (access.destination) {
        TRY_V(require_eligible_whole_disk(record));
        lock = TRY(acquire_destination_lock_for_serial(record.serial));
    } else {
        TRY_V(source_checks(record, access));
    }
    // On failure the lock copy goes with this frame.
    HeldBlockDevice device = TRY(open_linux_raw_disk(record, access, host));
    return LinuxRawDisk(record.path, std::move(device), std::move(lock), access, host);
}

Result<std::uint64_t> LinuxRawDisk::seek_target(std::uint64_t target) {
    if (target > device_.capacity_bytes || target > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return outside_capacity();
    }
    off_t r = ::lseek(device_.fd.get(), static_cast<off_t>(target), SEEK_SET);
    if (r < 0) return fail_os(errno);
    return static_cast<std::uint64_t>(r);
}

Result<std::uint64_t> LinuxRawDisk::seek_to(std::uint64_t offset) { return seek_target(offset); }

Result<std::uint64_t> LinuxRawDisk::seek_in_helper(SeekFrom from, std::int64_t offset) {
    off_t current = ::lseek(device_.fd.get(), 0, SEEK_CUR);
    if (current < 0) return fail_os(errno);
    std::uint64_t base = 0;
    switch (from) {
        case SeekFrom::start:
            if (offset < 0) return outside_capacity();
            return seek_target(static_cast<std::uint64_t>(offset));
        case SeekFrom::end: base = device_.capacity_bytes; break;
        case SeekFrom::current: base = static_cast<std::uint64_t>(current); break;
    }
    std::uint64_t target = 0;
    if (offset >= 0) {
        auto sum = checked_add(base, static_cast<std::uint64_t>(offset));
        if (!sum) return outside_capacity();
        target = *sum;
    } else {
        std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
        if (back > base) return outside_capacity();
        target = base - back;
    }
    return seek_target(target);
}

Result<void> LinuxRawDisk::revalidate_in_helper() {
    auto r = revalidate_held_device(device_.fd.get(), device_.held_identity, device_.capacity_bytes,
                                    device_.logical_sector_bytes, access_, host_);
    if (!r) {
        return fail(Error(r.error().kind(), fmt::format("raw disk identity/state revalidation failed for {}: {}", path_,
                                                        r.error().message()))
                        .with_cause_kind(r.error().kind()));
    }
    return {};
}

Result<std::size_t> LinuxRawDisk::read_in_helper(std::span<std::uint8_t> buffer) {
    TRY_V(revalidate_in_helper());
    off_t current = ::lseek(device_.fd.get(), 0, SEEK_CUR);
    if (current < 0) return fail_os(errno);
    auto p = static_cast<std::uint64_t>(current);
    std::uint64_t n = buffer.size();
    std::uint64_t s = device_.logical_sector_bytes;
    auto end = checked_add(p, n);
    if (s == 0 || p % s != 0 || n % s != 0 || !end || *end > device_.capacity_bytes) {
        return fail(ErrorKind::invalid_input, "disk I/O must be sector aligned and remain within device capacity");
    }
    ssize_t got;
    do {
        got = ::read(device_.fd.get(), buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        Error inner = Error::from_os(errno);
        return fail(Error(inner.kind(), fmt::format("raw disk read failed for {} at byte {} ({} bytes requested): {}",
                                                    path_, p, n, inner.message()))
                        .with_cause_kind(inner.kind()));
    }
    return static_cast<std::size_t>(got);
}

Result<std::string> compute_prefix_fingerprint(LinuxRawDisk& disk) {
    std::uint64_t f = std::min(disk.capacity_bytes(), kPrefixFingerprintBytes);
    f -= f % disk.logical_sector_bytes();
    TRY_V(disk.seek_to(0));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(f));
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t got = TRY(disk.read_in_helper(std::span(bytes).subspan(done)));
        if (got == 0) return fail(ErrorKind::unexpected_eof, "disk ended inside its prefix fingerprint");
        done += got;
    }
    TRY_V(disk.revalidate_in_helper());
    return sha256_hex(bytes);
}

}  // namespace korvu::linux_io
