#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "image/byte_stream.hpp"
#include "image/metadata.hpp"
#include "platform/file.hpp"

namespace korvu::engine {

// The metadata text: the header, then, with a partition table, "\n[partition_table]\n" and the table text
// exactly as stored. The writer and file forms return the first write error.
Result<void> write_image_metadata(const image::ImageMetadata& metadata, image::ByteWriter& out);
Result<void> write_image_metadata_to_file(const image::ImageMetadata& metadata, platform::File& file);
void write_image_metadata_to_buffer(const image::ImageMetadata& metadata, std::vector<std::uint8_t>& out);

}  // namespace korvu::engine
