/*
 * Writes image metadata as a rendered header, followed by a marker and the table's text when there
 * is a partition table. The file and buffer forms only wrap their target in a writer, so both give
 * the same bytes.
 */
#include "engine/metadata_writer.hpp"

namespace korvu::engine {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<void> write_image_metadata(const image::ImageMetadata& metadata, image::ByteWriter& out) {
    TRY_V(out.write_all(bytes_of(image::render_image_metadata_header(metadata))));
    // Without a table the marker is left out too; a table that is present but empty still gets it.
    if (!metadata.partition_table) return {};
    TRY_V(out.write_all(bytes_of(image::partition_table_marker)));
    return out.write_all(bytes_of(*metadata.partition_table));
}

Result<void> write_image_metadata_to_file(const image::ImageMetadata& metadata, platform::File& file) {
    image::FileByteWriter out(file);
    return write_image_metadata(metadata, out);
}

void write_image_metadata_to_buffer(const image::ImageMetadata& metadata, std::vector<std::uint8_t>& out) {
    image::VectorByteWriter writer(out);
    (void)write_image_metadata(metadata, writer);
}

}  // namespace korvu::engine
