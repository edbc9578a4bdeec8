/*
 * Builds request buffers and reads reply buffers for Windows disk controls without touching a
 * device. Readers check the returned count and the buffer size before they fetch a field, because
 * bytes the driver never wrote would otherwise pass for data. Descriptor and sector size readers
 * explain a refusal with an error, while the identity, offline and extent readers answer false or
 * nothing.
 */
#include "storage/windows_disk_replies.hpp"

#include <algorithm>
#include <string_view>

#include "core/utf.hpp"
#include "platform/win_bytes.hpp"
#include "storage/destination_lock.hpp"

namespace korvu::storage {

namespace {

using platform::get_u32le;
using platform::get_u64le;
using platform::put_u32le;
using platform::put_u64le;

// 512 & 511 is 0 and passes; 520 & 519 is 512 and fails. Zero is excluded separately, as it would
// pass the mask and then be used as a divisor by the callers.
bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::array<std::uint8_t, 16> storage_property_query(std::uint32_t property_id) {
    std::array<std::uint8_t, 16> query{};
    put_u32le(query, 0, property_id);
    put_u32le(query, 4, 0);  // PropertyStandardQuery
    return query;
}

// The fixed part of the descriptor takes 36 bytes, and the serial is a NUL-terminated string
// somewhere after it, found through the offset at byte 24. A descriptor that claims more bytes
// than were returned is refused, not read in part.
Result<DescriptorSerial> read_storage_descriptor_serial(std::span<const std::uint8_t> reply, std::size_t returned) {
    if (returned > storage_descriptor_buffer_bytes || returned < 36 || returned > reply.size()) {
        return fail(ErrorKind::other, "incomplete Windows storage descriptor");
    }
    std::uint32_t size = get_u32le(reply, 4);
    if (size < 36 || size > returned) return fail(ErrorKind::other, "invalid Windows storage descriptor size");
    std::uint32_t offset = get_u32le(reply, 24);
    // An offset of 0 means the device reports no serial; other values below 36 would point into
    // the fixed fields.
    if (offset <= 35 || offset >= size) {
        return fail(ErrorKind::permission_denied, "USB disk has no valid stable serial number");
    }
    // The search for the terminator stops at the descriptor's own end: size 60 and offset 40 leave
    // 20 bytes, and a NUL beyond them does not count.
    auto field = reply.subspan(offset, size - offset);
    auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
    if (nul == field.end()) {
        return fail(ErrorKind::permission_denied, "USB disk serial is not terminated within the descriptor");
    }
    std::string_view raw(reinterpret_cast<const char*>(field.data()), static_cast<std::size_t>(nul - field.begin()));
    if (!is_valid_utf8(raw)) return fail(ErrorKind::permission_denied, "USB disk serial is not valid UTF-8");
    std::string_view serial = trim_white_space(raw);
    if (serial.empty()) return fail(ErrorKind::permission_denied, "USB disk has empty serial number");
    // The serial is copied because the view points into the caller's reply buffer.
    return DescriptorSerial{std::string(serial), get_u32le(reply, 28)};
}

bool device_number_names_whole_disk(std::span<const std::uint8_t> reply, std::size_t returned, std::uint32_t number) {
    if (returned < device_number_reply_bytes || reply.size() < device_number_reply_bytes) return false;
    std::uint32_t partition = get_u32le(reply, 8);
    // The partition test refuses a handle opened on a partition, such as partition 1, even though
    // its disk number matches.
    return get_u32le(reply, 0) == 7 && get_u32le(reply, 4) == number && (partition == 0 || partition == 0xFFFFFFFFu);
}

Result<std::uint32_t> alignment_sector_size(std::span<const std::uint8_t> reply, std::size_t returned,
                                            std::uint64_t length) {
    if (returned >= alignment_reply_bytes && reply.size() >= alignment_reply_bytes) {
        std::uint32_t version = get_u32le(reply, 0);
        std::uint32_t size = get_u32le(reply, 4);
        std::uint32_t sector = get_u32le(reply, 16);
        // The length must be a whole number of sectors: 1049088 bytes fit 512-byte sectors (2049
        // of them) but not 4096-byte ones. The power-of-two test comes first so that the remainder
        // never divides by zero.
        if (version >= 28 && size >= 28 && size <= returned && power_of_two(sector) && length % sector == 0) {
            return sector;
        }
    }
    return fail(ErrorKind::other, "Windows returned invalid storage alignment data");
}

Result<std::uint32_t> check_extended_geometry(std::span<const std::uint8_t> reply, std::size_t returned,
                                              std::uint64_t length) {
    if (returned < 32 || returned > extended_geometry_buffer_bytes || reply.size() < 32) {
        return fail(ErrorKind::other, "incomplete Windows extended disk geometry response");
    }
    std::uint32_t sector = get_u32le(reply, 20);
    std::uint64_t disk_size = get_u64le(reply, 24);
    // The size in this reply must equal the separately queried length exactly, so two controls
    // that disagree about the disk give no sector size.
    if (!power_of_two(sector) || disk_size != length || disk_size == 0 || disk_size % sector != 0) {
        return fail(ErrorKind::other, "Windows extended disk geometry does not match queried capacity");
    }
    return sector;
}

std::array<std::uint8_t, disk_attributes_reply_bytes> disk_attributes_query_buffer() {
    std::array<std::uint8_t, disk_attributes_reply_bytes> buffer{};
    put_u32le(buffer, 0, 16);
    return buffer;
}

bool disk_attributes_say_offline(std::span<const std::uint8_t> reply, std::size_t returned) {
    if (returned < disk_attributes_reply_bytes || reply.size() < disk_attributes_reply_bytes) return false;
    // Only bit 0, the offline flag, is tested, so a disk that is also read-only (attributes 3)
    // still counts as offline.
    return get_u32le(reply, 0) >= 16 && (get_u64le(reply, 8) & 1) != 0;
}

std::array<std::uint8_t, set_disk_attributes_request_bytes> set_disk_offline_request() {
    std::array<std::uint8_t, set_disk_attributes_request_bytes> request{};
    put_u32le(request, 0, 40);  // Version
    request[4] = 1;             // Persist
    put_u64le(request, 8, 1);   // Attributes: offline
    // The mask limits the change to the offline bit, so the read-only attribute stays as it was.
    put_u64le(request, 16, 1);  // AttributesMask: offline
    return request;
}

std::optional<std::uint32_t> single_extent_disk_number(std::span<const std::uint8_t> reply, std::size_t returned) {
    if (returned < volume_extents_reply_bytes || reply.size() < volume_extents_reply_bytes) return std::nullopt;
    // A volume spread over two extents has no single answer, and taking the first would hide the
    // other disk it may lie on.
    if (get_u32le(reply, 0) != 1) return std::nullopt;
    return get_u32le(reply, 8);
}

}  // namespace korvu::storage
