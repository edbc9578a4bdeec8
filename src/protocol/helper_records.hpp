#pragma once

// The JSON records carried in helper frames, the same for the helper and for the client: member names,
// order, which may be absent and how absence is written are part of the protocol.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_record.hpp"
#include "protocol/connection_info.hpp"
#include "protocol/helper_frame.hpp"

namespace korvu::protocol {

inline constexpr std::size_t kMaxInventoryDisks = 128;
inline constexpr std::size_t kMaxHelperErrorPayload = 1024;
inline constexpr std::size_t kHelperErrorChars = 256;

// One whole disk as the helper reports it and as the client names it again.
struct RemoteDisk {
    std::string path;
    std::uint64_t size_bytes = 0;
    std::uint32_t logical_sector_bytes = 0;
    std::optional<std::string> model;
    std::string serial;
    std::string source_id;
    std::string prefix_fingerprint;
    std::optional<ConnectionInfo> connection;
    friend bool operator==(const RemoteDisk&, const RemoteDisk&) = default;

    static auto json_record() {
        using namespace json;
        return record<RemoteDisk>("RemoteDisk", Unknown::skip, field("path", &RemoteDisk::path),
                                  field("size_bytes", &RemoteDisk::size_bytes),
                                  field("logical_sector_bytes", &RemoteDisk::logical_sector_bytes),
                                  field("model", &RemoteDisk::model), field("serial", &RemoteDisk::serial),
                                  field("source_id", &RemoteDisk::source_id),
                                  field("prefix_fingerprint", &RemoteDisk::prefix_fingerprint),
                                  field("connection", &RemoteDisk::connection, omit_when_absent));
    }
};

// Kind 4.
struct OpenDeviceRequest {
    RemoteDisk disk;
    friend bool operator==(const OpenDeviceRequest&, const OpenDeviceRequest&) = default;
    static auto json_record() {
        using namespace json;
        return record<OpenDeviceRequest>("OpenDeviceRequest", Unknown::skip, field("disk", &OpenDeviceRequest::disk));
    }
};

// The request of the USB preparation mode; the same text as OpenDeviceRequest, but closed.
struct PrepareUsbTransportRequest {
    RemoteDisk disk;
    friend bool operator==(const PrepareUsbTransportRequest&, const PrepareUsbTransportRequest&) = default;
    static auto json_record() {
        using namespace json;
        return record<PrepareUsbTransportRequest>("PrepareUsbTransportRequest", Unknown::refuse,
                                                  field("disk", &PrepareUsbTransportRequest::disk));
    }
};

// Kind 132.
struct DeviceOpened {
    std::uint32_t handle_id = 0;
    std::string source_id;
    std::uint64_t size_bytes = 0;
    std::uint32_t logical_sector_bytes = 0;
    std::string prefix_fingerprint;
    friend bool operator==(const DeviceOpened&, const DeviceOpened&) = default;
    static auto json_record() {
        using namespace json;
        return record<DeviceOpened>("DeviceOpened", Unknown::skip, field("handle_id", &DeviceOpened::handle_id),
                                    field("source_id", &DeviceOpened::source_id),
                                    field("size_bytes", &DeviceOpened::size_bytes),
                                    field("logical_sector_bytes", &DeviceOpened::logical_sector_bytes),
                                    field("prefix_fingerprint", &DeviceOpened::prefix_fingerprint));
    }
};

// Kind 5, and the `read` member of a stream request (there `offset` is the first byte and `length` the
// chunk length).
struct ReadDeviceRequest {
    std::uint32_t handle_id = 0;
    std::string source_id;
    std::string prefix_fingerprint;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint8_t codec = 0;
    std::int32_t level = 0;
    bool checksum = false;
    friend bool operator==(const ReadDeviceRequest&, const ReadDeviceRequest&) = default;
    static auto json_record() {
        using namespace json;
        return record<ReadDeviceRequest>(
            "ReadDeviceRequest", Unknown::skip, field("handle_id", &ReadDeviceRequest::handle_id),
            field("source_id", &ReadDeviceRequest::source_id),
            field("prefix_fingerprint", &ReadDeviceRequest::prefix_fingerprint),
            field("offset", &ReadDeviceRequest::offset), field("length", &ReadDeviceRequest::length),
            field("codec", &ReadDeviceRequest::codec), field("level", &ReadDeviceRequest::level),
            field("checksum", &ReadDeviceRequest::checksum));
    }
};

// Kinds 8 and 9 (the same record; only the frame kind differs), echoed in kind 137.
struct StreamDeviceRequest {
    ReadDeviceRequest read;
    std::uint64_t total_length = 0;
    std::optional<std::uint32_t> remote_buffer_mib;
    friend bool operator==(const StreamDeviceRequest&, const StreamDeviceRequest&) = default;
    static auto json_record() {
        using namespace json;
        return record<StreamDeviceRequest>("StreamDeviceRequest", Unknown::refuse,
                                           field("read", &StreamDeviceRequest::read),
                                           field("total_length", &StreamDeviceRequest::total_length),
                                           field("remote_buffer_mib", &StreamDeviceRequest::remote_buffer_mib,
                                                 omit_when_absent));
    }
};

// Kind 7.
struct SpeedTestRequest {
    std::uint8_t duration_seconds = 0;
    friend bool operator==(const SpeedTestRequest&, const SpeedTestRequest&) = default;
    static auto json_record() {
        using namespace json;
        return record<SpeedTestRequest>("SpeedTestRequest", Unknown::refuse,
                                        field("duration_seconds", &SpeedTestRequest::duration_seconds));
    }
};

// Kind 133. The three feature members are written only when true and read as false when missing.
struct HelperCapabilities {
    std::string architecture;
    bool aes_hardware = false;
    bool device_streaming = false;
    bool continuous_device_streaming = false;
    bool configurable_stream_buffer = false;
    friend bool operator==(const HelperCapabilities&, const HelperCapabilities&) = default;
    static auto json_record() {
        using namespace json;
        return record<HelperCapabilities>(
            "HelperCapabilities", Unknown::skip, field("architecture", &HelperCapabilities::architecture),
            field("aes_hardware", &HelperCapabilities::aes_hardware),
            field("device_streaming", &HelperCapabilities::device_streaming, default_value(false)),
            field("continuous_device_streaming", &HelperCapabilities::continuous_device_streaming,
                  default_value(false)),
            field("configurable_stream_buffer", &HelperCapabilities::configurable_stream_buffer,
                  default_value(false)));
    }
};

// Kind 255: code "permission_denied" or "error", message at most 256 characters without control characters.
struct HelperErrorPayload {
    std::string code;
    std::string message;
    friend bool operator==(const HelperErrorPayload&, const HelperErrorPayload&) = default;
    static auto json_record() {
        using namespace json;
        return record<HelperErrorPayload>("HelperErrorPayload", Unknown::refuse,
                                          field("code", &HelperErrorPayload::code),
                                          field("message", &HelperErrorPayload::message));
    }
};

// Compact JSON of a record, into a buffer that starts with room for 128 bytes; a text above the frame
// limit is invalid input "SSH helper JSON payload exceeds frame limit".
template <class T>
Result<std::vector<std::uint8_t>> encode_json_payload(const T& record) {
    std::string text;
    text.reserve(128);
    if (auto written = json::write_record(record, text); !written) {
        return fail(ErrorKind::invalid_input, written.error().message());
    }
    if (text.size() > kFramePayloadLimit)
        return fail(ErrorKind::invalid_input, "SSH helper JSON payload exceeds frame limit");
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// One record from a whole payload; a payload above the frame limit is refused unparsed, every reader
// error is invalid data with the reader's message.
template <class T>
Result<T> decode_json_payload(std::span<const std::uint8_t> payload) {
    if (payload.size() > kFramePayloadLimit)
        return fail(ErrorKind::invalid_data, "SSH helper JSON payload exceeds frame limit");
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    return json::read_record<T>(text, {.error_kind = ErrorKind::invalid_data, .max_bytes = kFramePayloadLimit});
}

// Kind 131: a JSON array of at most 128 disks (invalid input "remote disk inventory exceeds count limit").
Result<std::vector<std::uint8_t>> encode_remote_inventory(std::span<const RemoteDisk> disks);
// The client's reading: the array in the order received; more than 128 is invalid data.
Result<std::vector<RemoteDisk>> decode_remote_disk_inventory(std::span<const std::uint8_t> payload);

// The helper's check of every disk the client names (kind 4, USB preparation): invalid data
// "invalid remote disk identity" unless every bound holds.
Result<void> validate_remote_disk(const RemoteDisk& disk);
// Byte-for-byte equality of every member, connections included.
bool remote_disk_matches(const RemoteDisk& a, const RemoteDisk& b);

// Appends at most `max_chars` characters of `text`, each code point below 32 and from 127 to 159 as a space.
void append_sanitized_chars(std::string_view text, std::size_t max_chars, std::string& out);

// The kind-255 payload the helper sends: code from the error kind, message without control characters,
// cut to 256 characters; "remote helper operation failed" when no JSON can be made.
std::vector<std::uint8_t> build_error_payload(const Error& error);

// The client's reading of a kind-255 payload: "remote helper error: {}" of kind permission denied for code
// "permission_denied", other otherwise (also when the payload is not the record); above 1024 bytes
// invalid data "remote helper error exceeds limit".
Error decode_helper_error(std::span<const std::uint8_t> payload);

}  // namespace korvu::protocol
