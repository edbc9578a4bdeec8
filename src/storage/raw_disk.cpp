#include "storage/raw_disk.hpp"

#include <limits>

namespace korvu::storage {

namespace {

constexpr std::string_view identity_prefix = "windows:";
constexpr std::string_view drive_prefix = "\\\\.\\PhysicalDrive";

Unexpected outside_capacity() { return fail(ErrorKind::invalid_input, "seek is outside device capacity"); }

}  // namespace

Result<void> check_sector_transfer(std::uint64_t position, std::uint64_t length, std::uint32_t sector_size,
                                   std::uint64_t capacity) {
    bool ok = sector_size != 0 && position % sector_size == 0 && length % sector_size == 0 &&
              length <= std::numeric_limits<std::uint64_t>::max() - position && position + length <= capacity;
    if (!ok) return fail(ErrorKind::invalid_input, "disk I/O must be sector aligned and remain within device capacity");
    return {};
}

Result<std::uint64_t> resolve_seek_target(SeekFrom target, std::uint64_t position, std::uint64_t capacity) {
    if (target.origin == SeekOrigin::start) {
        if (target.from_start > capacity) return outside_capacity();
        return target.from_start;
    }
    std::uint64_t base = target.origin == SeekOrigin::end ? capacity : position;
    std::uint64_t result = 0;
    if (target.relative >= 0) {
        auto delta = static_cast<std::uint64_t>(target.relative);
        if (delta > std::numeric_limits<std::uint64_t>::max() - base) return outside_capacity();
        result = base + delta;
    } else {
        // The magnitude of a negative 64-bit value, without overflowing at the minimum.
        std::uint64_t delta = static_cast<std::uint64_t>(-(target.relative + 1)) + 1;
        if (delta > base) return outside_capacity();
        result = base - delta;
    }
    if (result > capacity) return outside_capacity();
    return result;
}

Result<void> check_held_disk(const HeldDiskFacts& held, const HeldDiskFacts& now) {
    if (held != now) return fail(ErrorKind::invalid_data, "held disk identity or geometry changed");
    return {};
}

std::string format_held_identity(std::string_view path, std::string_view serial) {
    return fmt::format("{}{}:{}", identity_prefix, path, serial);
}

std::optional<HeldIdentityParts> parse_held_identity(std::string_view identity) {
    if (identity.size() < identity_prefix.size() || !identity.starts_with(identity_prefix)) return std::nullopt;
    std::string_view rest = identity.substr(identity_prefix.size());
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view path = rest.substr(0, colon);
    if (!path.starts_with(drive_prefix)) return std::nullopt;
    std::string_view digits = path.substr(drive_prefix.size());
    if (digits.empty()) return std::nullopt;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
    }
    return HeldIdentityParts{std::string(path), std::string(rest.substr(colon + 1))};
}

std::optional<std::uint32_t> physical_drive_number(std::string_view path) {
    if (!path.starts_with(drive_prefix)) return std::nullopt;
    std::string_view digits = path.substr(drive_prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

RawDisk::RawDisk(RawDiskParts parts)
    : path_(std::move(parts.path)),
      held_identity_(std::move(parts.held_identity)),
      destination_lock_(std::move(parts.destination_lock)),
      device_(std::move(parts.device)),
      capacity_bytes_(parts.capacity_bytes),
      logical_sector_size_(parts.logical_sector_size),
      writable_(parts.writable),
      destination_(parts.destination) {}

// The device closes before the lock reference goes, so the claim outlives the handle.
RawDisk::~RawDisk() { device_.reset(); }

Result<void> RawDisk::revalidate() {
    auto checked = device_->revalidate();
    if (!checked) {
        return Unexpected(
            checked.error().wrap(fmt::format("raw disk identity/state revalidation failed for {}: ", path_)));
    }
    return {};
}

Result<std::uint64_t> RawDisk::checked_position(std::size_t length) {
    auto position = TRY(device_->position());
    TRY_V(check_sector_transfer(position, length, logical_sector_size_, capacity_bytes_));
    return position;
}

Result<std::size_t> RawDisk::read(std::span<std::uint8_t> buffer) {
    TRY_V(revalidate());
    auto position = TRY(checked_position(buffer.size()));
    auto count = device_->read(buffer);
    if (!count) {
        return Unexpected(count.error().wrap(fmt::format(
            "raw disk read failed for {} at byte {} ({} bytes requested): ", path_, position, buffer.size())));
    }
    return *count;
}

Result<std::size_t> RawDisk::write(std::span<const std::uint8_t> bytes) {
    if (!writable_) return fail(ErrorKind::permission_denied, "device opened read-only");
    if (!write_revalidated_) {
        TRY_V(revalidate());
        write_revalidated_ = true;
    }
    auto position = TRY(checked_position(bytes.size()));
    auto count = device_->write(bytes);
    if (!count) {
        return Unexpected(count.error().wrap(fmt::format(
            "raw disk write failed for {} at byte {} ({} bytes requested): ", path_, position, bytes.size())));
    }
    return *count;
}

Result<std::uint64_t> RawDisk::seek(SeekFrom target) {
    std::uint64_t position = 0;
    if (target.origin == SeekOrigin::current) position = TRY(device_->position());
    auto absolute = TRY(resolve_seek_target(target, position, capacity_bytes_));
    TRY_V(device_->set_position(absolute));
    return absolute;
}

Result<std::uint64_t> RawDisk::stream_position() {
    auto position = TRY(device_->position());
    if (position > capacity_bytes_) return outside_capacity();
    TRY_V(device_->set_position(position));
    return position;
}

Result<void> RawDisk::flush() { return device_->flush(); }

Result<void> RawDisk::flush_with_context() {
    auto flushed = device_->flush();
    if (!flushed) return Unexpected(flushed.error().wrap(fmt::format("raw disk flush failed for {}: ", path_)));
    return {};
}

}  // namespace korvu::storage
