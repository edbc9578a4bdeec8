#pragma once

// One remote transfer job as it is saved in job.json: the endpoint, the helper to upload, the remote source
// disk, the local destination and the copy settings. Saved once and never changed; its compact text is
// what the size limit counts and what the settings fingerprint hashes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "protocol/helper_records.hpp"
#include "ssh/endpoint_config.hpp"
#include "transfer/destination.hpp"

namespace korvu::transfer {

using protocol::RemoteDisk;
using protocol::UsbTransportMode;
using ssh::SshEndpointConfig;

// `auto` is a keyword: the automatic codec is `automatic` in code and "auto" in its stored form.
enum class TransferCompression { automatic, none, gzip, zstd, lz4 };

inline std::span<const std::string_view> json_enum_names(TransferCompression) {
    static constexpr std::string_view names[] = {"auto", "none", "gzip", "zstd", "lz4"};
    return names;
}

// The helper stream options of a job.
struct TransferOptions {
    TransferCompression compression = TransferCompression::lz4;
    std::int32_t compression_level = 0;
    std::uint64_t chunk_size = 4 * 1024 * 1024;
    bool checksum = true;

    friend bool operator==(const TransferOptions&, const TransferOptions&) = default;
    static auto json_record() {
        using namespace json;
        using T = TransferOptions;
        return record<T>("TransferOptions", Unknown::refuse, field("compression", &T::compression),
                         field("compression_level", &T::compression_level), field("chunk_size", &T::chunk_size),
                         field("checksum", &T::checksum));
    }
};

struct ImageCheckpointOptions {
    std::uint32_t interval_mib = 500;
    std::uint32_t interval_seconds = 30;
    std::uint32_t prefetch_ram_mib = 500;
    std::uint32_t remote_buffer_mib = 256;
    bool verify_decoded_contents = false;

    friend bool operator==(const ImageCheckpointOptions&, const ImageCheckpointOptions&) = default;
    static auto json_record() {
        using namespace json;
        using O = ImageCheckpointOptions;
        return record<O>("ImageCheckpointOptions", Unknown::refuse,
                         field("interval_mib", &O::interval_mib, default_when_missing(500u)),
                         field("interval_seconds", &O::interval_seconds, default_when_missing(30u)),
                         field("prefetch_ram_mib", &O::prefetch_ram_mib, default_when_missing(500u)),
                         field("remote_buffer_mib", &O::remote_buffer_mib, default_value(256u)),
                         field("verify_decoded_contents", &O::verify_decoded_contents, default_value(false)));
    }
};

inline constexpr std::size_t kMaxJobConfigBytes = 65536;

struct SshJobConfig {
    std::string id;  // empty while a new job has none yet
    SshEndpointConfig endpoint;
    std::string helper_binary;
    RemoteDisk source;
    Destination destination;
    std::uint32_t block_mib = 16;
    ImageCheckpointOptions image_checkpoint;
    bool repair_gpt = false;
    bool hash_batches = true;
    bool hash_image = true;
    TransferOptions transfer;
    UsbTransportMode source_usb_transport = UsbTransportMode::automatic;
    UsbTransportMode destination_usb_transport = UsbTransportMode::automatic;

    friend bool operator==(const SshJobConfig&, const SshJobConfig&) = default;

    static auto json_record() {
        using namespace json;
        using J = SshJobConfig;
        return record<J>("SshJobConfig", Unknown::refuse, field("id", &J::id), field("endpoint", &J::endpoint),
                         field("helper_binary", &J::helper_binary), field("source", &J::source),
                         field("destination", &J::destination), field("block_mib", &J::block_mib),
                         field("image_checkpoint", &J::image_checkpoint, default_value(ImageCheckpointOptions{})),
                         field("repair_gpt", &J::repair_gpt), field("hash_batches", &J::hash_batches),
                         field("hash_image", &J::hash_image, default_when_missing(true)),
                         field("transfer", &J::transfer, default_when_missing(TransferOptions{})),
                         field("source_usb_transport", &J::source_usb_transport,
                               default_value(UsbTransportMode::automatic)),
                         field("destination_usb_transport", &J::destination_usb_transport,
                               default_value(UsbTransportMode::automatic)));
    }

    // The compact JSON text of job.json; fails only on a replacement-plan path that is not valid UTF-8.
    Result<std::string> serialize() const;
    // Form and types only (the rules run after it); errors are the reader's, kind invalid input.
    static Result<SshJobConfig> deserialize(std::string_view text);
};

// "host:port path", the source description of a new journal.
std::string job_source_description(const SshJobConfig& config);
// "source_id|prefix_fingerprint", proved again when a job resumes.
std::string job_source_identity(const SshJobConfig& config);

}  // namespace korvu::transfer
