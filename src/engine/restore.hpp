#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "engine/cancel.hpp"
#include "engine/operation_control.hpp"
#include "engine/progress.hpp"
#include "image/image_format.hpp"
#include "image/random_reader.hpp"
#include "platform/file.hpp"

namespace korvu::engine {

namespace fs = std::filesystem;

struct RegionDigests;

struct RestoreSummary {
    std::optional<std::string> stored_sha256;
    std::uint64_t image_bytes = 0;
    std::uint64_t output_bytes = 0;
    bool verified = false;
    bool verification_skipped = false;
    image::ImageFormat format = image::ImageFormat::raw;
};

// Decodes an image set into a new plain file: checks the sidecars, decodes through a bounded hashing writer,
// compares with the metadata, re-hashes the stored image and publishes by rename. The flag is only tested.
Result<RestoreSummary> restore_image(const fs::path& input, const fs::path& output, std::uint64_t block_size,
                                     image::VerificationMode mode, const CancelFlag& cancel,
                                     EngineProgressSink& progress);

// The device writer of a restore to disk as the decoding loop sees it.
class DecodedDeviceSink {
public:
    virtual ~DecodedDeviceSink() = default;
    virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
    // Bytes held back that do not yet fill a logical sector.
    virtual bool has_partial_sector() const = 0;

    // A sink that hashes every decoded byte itself can take them straight into its own buffers: the
    // decoding loop then reads into decode_space(), commits what it read and takes decoded_digest() (called
    // once, at the end) instead of copying and hashing each block itself.
    virtual bool decodes_in_place() const { return false; }
    virtual std::span<std::uint8_t> decode_space() { return {}; }
    virtual Result<void> commit_decoded(std::size_t) { return {}; }
    virtual std::string decoded_digest() { return {}; }

    // A sink that decodes in place may also take the blocks a pooled decoder lends, writing and hashing
    // them where they lie instead of copying them first: take_lent() is called for every block lent, in
    // order; the decoder reuses a block's memory only once lent_released() counts it (blocks counted from
    // 1, as the decoder lends them), and before the decoder goes away the loop waits for all it lent.
    virtual bool takes_lent() const { return false; }
    virtual Result<void> take_lent(std::span<const std::uint8_t>) { return {}; }
    virtual bool lent_released(std::uint64_t) { return true; }
    virtual void wait_lent_released(std::uint64_t) {}
};

struct DeviceProgressContext {
    std::uint64_t extent = 0;
    std::uint32_t logical_sector_size = 512;
};

struct DecodeResult {
    std::uint64_t stored_bytes_read = 0;
    std::uint64_t decoded_bytes = 0;
    std::string decoded_sha256;
};

// The writing decode of a restore to disk, opened before its loop runs. decode_ahead() (on any one thread,
// done before the loop starts) lets a pooled Zstandard decoder decode its first frames meanwhile; it reads
// the stored file only at offsets, so the caller may read the file meanwhile. Nothing is delivered, reported
// or asked before the loop, and an error of the opening comes where the loop would have met it.
class DeviceDecode {
public:
    DeviceDecode(platform::File& stored, image::ImageFormat format, std::function<bool()> cancel);
    ~DeviceDecode();
    DeviceDecode(DeviceDecode&&) noexcept;
    DeviceDecode& operator=(DeviceDecode&&) = delete;
    void decode_ahead();

    struct Opened;
    Opened& opened() { return *opened_; }

private:
    std::unique_ptr<Opened> opened_;
};

// The two decode loops take their common parameters in one order: the stored image, the format, where the
// bytes go, the block size, the operation's control and the stage its events carry.
// Device events count whole logical sectors of the extent written.
Result<DecodeResult> decode_image_to_device(platform::File& stored, image::ImageFormat format,
                                            DecodedDeviceSink& writer, const DeviceProgressContext& context,
                                            std::uint64_t block_size, const OperationControl& control,
                                            OperationStage stage);

// The same with the writing decode opened before.
Result<DecodeResult> decode_image_to_device(DeviceDecode& decode, DecodedDeviceSink& writer,
                                            const DeviceProgressContext& context, std::uint64_t block_size,
                                            const OperationControl& control, OperationStage stage);

// Events count the stored bytes read out of `stored_size`, with the decoded bytes as their extra count.
// With `regions`, the digest of every 4 MiB region of the decoded bytes is kept too (beside the digest of
// them all, on a stage of its own), so that a later decode can be compared with this one region by region.
Result<DecodeResult> decode_image_to_bounded_writer(platform::File& stored, std::uint64_t stored_size,
                                                    image::ImageFormat format, image::DecodedImageEdges& edges,
                                                    std::uint64_t block_size, const OperationControl& control,
                                                    OperationStage stage, RegionDigests* regions = nullptr);

}  // namespace korvu::engine
