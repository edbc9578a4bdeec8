#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/seek.hpp"
#include "storage/destination_lock.hpp"

namespace korvu::storage {

// The device calls a held disk is built on. The Windows side implements them on its handle and its
// identity queries; other back ends (the Linux helper) implement them on their own device calls.
class DiskDevice {
public:
    virtual ~DiskDevice() = default;
    // Re-proves the identity, geometry and state the device was opened with; the plain cause on failure.
    virtual Result<void> revalidate() = 0;
    virtual Result<std::uint64_t> position() = 0;
    virtual Result<void> set_position(std::uint64_t offset) = 0;
    // One transfer at the current position, which advances by the count.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    virtual Result<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
    virtual Result<void> flush() = 0;
};

using korvu::SeekFrom;
using korvu::SeekOrigin;

// A transfer of `length` bytes at `position` must be whole sectors inside the capacity.
Result<void> check_sector_transfer(std::uint64_t position, std::uint64_t length, std::uint32_t sector_size,
                                   std::uint64_t capacity);
// The absolute target of a seek; never below 0, never above the capacity.
Result<std::uint64_t> resolve_seek_target(SeekFrom target, std::uint64_t position, std::uint64_t capacity);

// What a held disk proved at open, and what its device reports now.
struct HeldDiskFacts {
    std::string serial;
    std::uint64_t capacity_bytes = 0;
    std::uint32_t logical_sector_size = 0;
    friend bool operator==(const HeldDiskFacts&, const HeldDiskFacts&) = default;
};
// The identity check of every revalidation: the same serial, byte for byte, and the same geometry.
Result<void> check_held_disk(const HeldDiskFacts& held, const HeldDiskFacts& now);

// "windows:" + path + ":" + serial.
std::string format_held_identity(std::string_view path, std::string_view serial);

struct HeldIdentityParts {
    std::string path;
    std::string serial;
};
// The path part must be "\\.\PhysicalDrive" and one or more ASCII digits; the serial may hold ":".
std::optional<HeldIdentityParts> parse_held_identity(std::string_view identity);

// The disk number of "\\.\PhysicalDrive{n}": decimal, fits 32 bits, one leading "+" tolerated.
std::optional<std::uint32_t> physical_drive_number(std::string_view path);

struct RawDiskParts {
    std::string path;
    std::string held_identity;
    std::optional<DestinationLock> destination_lock;
    std::unique_ptr<DiskDevice> device;
    std::uint64_t capacity_bytes = 0;
    std::uint32_t logical_sector_size = 0;
    bool writable = false;
    bool destination = false;
};

// An open whole disk bound to the identity it proved at open. Every read, and the first write, proves
// that identity again; transfers are whole sectors inside the capacity. Used by one thread at a time.
class RawDisk {
public:
    explicit RawDisk(RawDiskParts parts);
    RawDisk(RawDisk&&) noexcept = default;
    RawDisk& operator=(RawDisk&&) noexcept = default;
    RawDisk(const RawDisk&) = delete;
    RawDisk& operator=(const RawDisk&) = delete;
    ~RawDisk();

    const std::string& path() const { return path_; }
    const std::string& held_identity() const { return held_identity_; }
    std::uint64_t capacity_bytes() const { return capacity_bytes_; }
    std::uint32_t logical_sector_size() const { return logical_sector_size_; }
    bool writable() const { return writable_; }
    bool destination() const { return destination_; }
    bool write_revalidated() const { return write_revalidated_; }
    const std::optional<DestinationLock>& destination_lock() const { return destination_lock_; }

    Result<std::size_t> read(std::span<std::uint8_t> buffer);
    Result<std::size_t> write(std::span<const std::uint8_t> bytes);
    Result<std::uint64_t> seek(SeekFrom target);
    Result<std::uint64_t> stream_position();
    Result<void> flush();
    Result<void> flush_with_context();
    Result<void> revalidate();

private:
    Result<std::uint64_t> checked_position(std::size_t length);

    std::string path_;
    std::string held_identity_;
    std::optional<DestinationLock> destination_lock_;
    std::unique_ptr<DiskDevice> device_;
    std::uint64_t capacity_bytes_ = 0;
    std::uint32_t logical_sector_size_ = 0;
    bool writable_ = false;
    bool destination_ = false;
    bool write_revalidated_ = false;
};

}  // namespace korvu::storage
