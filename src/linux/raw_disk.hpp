#pragma once

// The helper's whole-disk handle: a held block device (see held_device.hpp) whose every read is
// preceded by a revalidation of identity and geometry, is sector-aligned and stays inside the
// capacity. The position is the descriptor's own file offset. The helper opens sources only; the
// destination form takes the cross-process destination lock first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "linux/destination_lock.hpp"
#include "linux/held_device.hpp"
#include "linux/linux_host.hpp"
#include "protocol/disk_record.hpp"

namespace korvu::linux_io {

enum class SeekFrom { start, end, current };

class LinuxRawDisk {
public:
    LinuxRawDisk(LinuxRawDisk&&) noexcept = default;
    LinuxRawDisk& operator=(LinuxRawDisk&&) noexcept = default;

    const std::string& path() const { return path_; }
    const std::string& held_identity() const { return device_.held_identity; }
    std::uint64_t capacity_bytes() const { return device_.capacity_bytes; }
    std::uint32_t logical_sector_bytes() const { return device_.logical_sector_bytes; }
    bool writable() const { return access_.writable; }
    bool destination() const { return access_.destination; }
    bool holds_destination_lock() const { return lock_.has_value(); }

    // From start the offset must not be negative; the target must lie in 0..capacity.
    Result<std::uint64_t> seek_in_helper(SeekFrom from, std::int64_t offset);
    Result<std::uint64_t> seek_to(std::uint64_t offset);
    Result<void> revalidate_in_helper();
    // One read(2) at the current offset after a revalidation; may return fewer bytes than asked.
    Result<std::size_t> read_in_helper(std::span<std::uint8_t> buffer);

private:
    friend Result<LinuxRawDisk> helper_open_raw_disk(const protocol::WindowsDisk&, protocol::DiskOpenAccess,
                                                     const LinuxHost&);
    LinuxRawDisk(std::string path, HeldBlockDevice device, std::optional<DestinationLock> lock,
                 protocol::DiskOpenAccess access, const LinuxHost& host)
        : path_(std::move(path)), device_(std::move(device)), lock_(std::move(lock)), access_(access), host_(host) {}
    Result<std::uint64_t> seek_target(std::uint64_t target);

    std::string path_;
    HeldBlockDevice device_;
    std::optional<DestinationLock> lock_;
    protocol::DiskOpenAccess access_;
    LinuxHost host_;
};

Result<LinuxRawDisk> helper_open_raw_disk(const protocol::WindowsDisk& record, protocol::DiskOpenAccess access,
                                          const LinuxHost& host = real_linux_host());

inline constexpr std::uint64_t kPrefixFingerprintBytes = 1'048'576;

// Lower-case hexadecimal SHA-256 of the first min(capacity, 1 MiB) bytes, whole sectors only, read from
// offset 0 and followed by a revalidation.
Result<std::string> compute_prefix_fingerprint(LinuxRawDisk& disk);

}  // namespace korvu::linux_io
