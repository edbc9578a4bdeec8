#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"

namespace korvu::storage {

// Readers and builders of the device-control buffers the raw disk uses. Pure: bytes in, facts out,
// so every check on a reply is tested without a device. All integers are little-endian.

inline constexpr std::size_t storage_descriptor_buffer_bytes = 4096;
inline constexpr std::size_t device_number_reply_bytes = 12;
inline constexpr std::size_t alignment_reply_bytes = 28;
inline constexpr std::size_t extended_geometry_buffer_bytes = 64;
inline constexpr std::size_t disk_attributes_reply_bytes = 16;
inline constexpr std::size_t set_disk_attributes_request_bytes = 40;
inline constexpr std::size_t volume_extents_reply_bytes = 32;
inline constexpr std::uint32_t storage_device_property = 0;
inline constexpr std::uint32_t storage_access_alignment_property = 6;
inline constexpr std::uint32_t usb_bus_type = 7;

struct DescriptorSerial {
    std::string serial;  // trimmed
    std::uint32_t bus_type = 0;
};

// The property query block: the property id, the standard query type and zero padding.
std::array<std::uint8_t, 16> storage_property_query(std::uint32_t property_id);

// `reply` is the whole buffer handed to the query, `returned` the count the call reported.
Result<DescriptorSerial> read_storage_descriptor_serial(std::span<const std::uint8_t> reply, std::size_t returned);

// True when the reply names the whole disk `number` (a disk device, partition 0 or 0xFFFFFFFF).
bool device_number_names_whole_disk(std::span<const std::uint8_t> reply, std::size_t returned, std::uint32_t number);

// The logical sector size from an access-alignment reply, for a disk of `length` bytes.
Result<std::uint32_t> alignment_sector_size(std::span<const std::uint8_t> reply, std::size_t returned,
                                            std::uint64_t length);
// The logical sector size from an extended-geometry reply, which must agree with `length`.
Result<std::uint32_t> check_extended_geometry(std::span<const std::uint8_t> reply, std::size_t returned,
                                              std::uint64_t length);

// The attributes query buffer with its version preset.
std::array<std::uint8_t, disk_attributes_reply_bytes> disk_attributes_query_buffer();
bool disk_attributes_say_offline(std::span<const std::uint8_t> reply, std::size_t returned);
// Offline, persistently.
std::array<std::uint8_t, set_disk_attributes_request_bytes> set_disk_offline_request();

// The disk number of a volume that lies on exactly one extent; nothing otherwise.
std::optional<std::uint32_t> single_extent_disk_number(std::span<const std::uint8_t> reply, std::size_t returned);

}  // namespace korvu::storage
