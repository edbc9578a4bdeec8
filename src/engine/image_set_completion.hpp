#pragma once

// The steps every capture ends with once the image bytes are in the writer: flush the image, write the
// seek index and metadata (and a disk's partition table), publish the set.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/image_creation.hpp"
#include "engine/streams.hpp"
#include "image/image_format.hpp"
#include "image/publication.hpp"
#include "image/seek_index.hpp"

namespace korvu::engine {

namespace fs = std::filesystem;

// Refuses an `output` (or any sidecar name it implies) that already exists or is not a valid new path, a
// wrong extension for `format`, and a compressed image of `extent` bytes with more chunks than a seek index
// may hold. A disk capture's ".sfdisk" is checked by the caller.
Result<void> check_new_image_set(const fs::path& output, image::ImageFormat format, std::uint64_t extent);

// The ".sfdisk" member of a disk capture: the table text as stored in the metadata, its digest, its path.
struct PartitionTableMember {
    std::string text;
    std::string sha256;
    fs::path path;
};

struct CapturedImage {
    image::TemporaryOutput* image_out = nullptr;  // still open, written through `writer`
    StoredImageWriter* writer = nullptr;
    fs::path output;
    image::ImageFormat format = image::ImageFormat::raw;
    std::uint64_t bytes_read = 0;
    std::string original_sha256;
    std::vector<image::SeekChunk> chunks;  // compressed images only
    std::optional<std::uint32_t> logical_sector_bytes;
    const PartitionTableMember* partition_table = nullptr;
    // Runs after the cancel check and before anything is written beside the image; an error refuses it.
    std::function<Result<void>()> before_metadata;
};

// Reports the "Flush destination", "Write metadata" and "Publish image" stages through `control.progress`.
// Cancellation is honoured once, before the metadata. Nothing is published before every member is flushed.
Result<CaptureSummary> complete_image_set(CapturedImage captured, const OperationControl& control);

}  // namespace korvu::engine
