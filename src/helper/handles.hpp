#pragma once

// Remote files read by path (kinds 1 and 2) and whole disks opened by their full identity (kind 4) and
// then read through a numeric handle (kind 5 and the streams). Every read re-proves the disk's identity.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "helper/helper_storage.hpp"
#include "protocol/disk_record.hpp"
#include "protocol/helper_frame.hpp"
#include "protocol/helper_records.hpp"

namespace korvu::helper {

inline constexpr std::size_t kMaxHandles = 16;
inline constexpr std::uint64_t kFingerprintBytes = 1048576;
inline constexpr std::uint64_t kBoundedStreamLimit = 67108864;
inline constexpr std::uint64_t kBoundedStreamChunks = 64;

struct OpenDiskEntry {
    std::unique_ptr<HelperDisk> disk;
    std::string source_id;
    std::string prefix_fingerprint;
};

struct HandleTable {
    std::map<std::uint32_t, OpenDiskEntry> entries;
    std::uint32_t last_id = 0;
};

// Ids count up from 1, wrap past 4294967295 to 1 and skip ids in use; at most 16 handles.
Result<std::uint32_t> allocate_handle_id(HandleTable& table);

// The inventory record that the storage layer opens; a disk without connection or with bus unknown is
// permission denied "remote disk transport identity is missing or unknown".
Result<protocol::WindowsDisk> remote_disk_to_selection(const protocol::RemoteDisk& disk);

// Lower-case hex SHA-256 of the first min(capacity, 1 MiB) bytes, rounded down to whole sectors; the disk
// is revalidated after the read.
Result<std::string> compute_prefix_fingerprint(HelperDisk& disk);

// Kind 4: validate, match against a fresh inventory, open, prove identity and fingerprint, add a handle.
Result<protocol::DeviceOpened> open_remote_disk(HelperStorage& storage, HandleTable& table,
                                                const protocol::OpenDeviceRequest& request);

// Handle, identity and bounds of `request`, then revalidate, read exactly `request.length` bytes at
// `request.offset` into `out` (which holds that many), revalidate; returns the count read.
Result<std::size_t> read_open_disk(HandleTable& table, const protocol::ReadDeviceRequest& request,
                                   std::span<std::uint8_t> out);

// A bounded stream has the 64 MiB / 64-chunk caps; a continuous one does not.
enum class StreamLimits { bounded, continuous };
constexpr StreamLimits stream_limits_from(bool continuous) {
    return continuous ? StreamLimits::continuous : StreamLimits::bounded;
}

// Invalid input "invalid bounded device stream range or identity" unless every rule holds; without a
// capacity the device bound is not applied.
Result<void> helper_validate_stream_request(const protocol::StreamDeviceRequest& request,
                                            std::optional<std::uint64_t> capacity, std::uint32_t sector_size,
                                            StreamLimits limits);
Result<void> check_stream_request_against_handle(const HandleTable& table, const protocol::StreamDeviceRequest& request,
                                                 StreamLimits limits);

// Kinds 1 and 2: their reply payloads.
Result<std::vector<std::uint8_t>> remote_file_size_reply(std::span<const std::uint8_t> payload);
Result<std::vector<std::uint8_t>> remote_file_read_reply(std::span<const std::uint8_t> payload);
// Kind 5.
Result<std::vector<std::uint8_t>> read_device_reply(HandleTable& table, std::span<const std::uint8_t> payload);

}  // namespace korvu::helper
