#pragma once

// Writes a readable source of known length (a disk) into a published image set with its partition table.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "disk/device_copy.hpp"
#include "disk/partition_table_artifact.hpp"
#include "engine/image_creation.hpp"
#include "engine/progress.hpp"
#include "image/byte_stream.hpp"
#include "image/image_format.hpp"

namespace korvu::disk {

namespace fs = std::filesystem;

// Compares the partition-table records with the bytes as they stream past; a source whose table bytes
// differ, or that ends before every record was passed, fails the read.
class VerifyingCaptureReader final : public image::ByteReader {
public:
    VerifyingCaptureReader(image::ByteReader& inner, std::span<const PartitionTableRecord> records)
        : inner_(inner), records_(records) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    std::uint64_t position() const { return position_; }
    std::size_t next_record() const { return next_record_; }

private:
    image::ByteReader& inner_;
    std::span<const PartitionTableRecord> records_;
    std::uint64_t position_ = 0;
    std::size_t next_record_ = 0;
};

// Re-reads the source's partition table once the bytes are captured, before anything is published; an
// error (a changed table) refuses the capture.
using PartitionTableRecheck = std::function<Result<void>()>;

Result<engine::CaptureSummary> capture_source_to_image(std::unique_ptr<image::ByteReader> source,
                                                       std::uint64_t capture_extent,
                                                       std::optional<std::uint32_t> logical_sector_size,
                                                       const fs::path& output, image::ImageFormat format,
                                                       std::uint64_t block_size,
                                                       std::optional<PartitionTableArtifact> records,
                                                       const engine::OperationControl& control,
                                                       const PartitionTableRecheck& recheck = {});

}  // namespace korvu::disk
