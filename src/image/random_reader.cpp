#include "image/random_reader.hpp"

namespace korvu::image {

std::uint64_t ImageRandomReader::decoded_length() const { return index_ ? index_->original_size : stored_length_; }
Result<std::size_t> ImageRandomReader::read(std::span<std::uint8_t>) { return fail(ErrorKind::unsupported, "not built yet"); }
Result<std::uint64_t> ImageRandomReader::seek(SeekFrom) { return fail(ErrorKind::unsupported, "not built yet"); }
Result<void> ImageRandomReader::load_chunk(std::uint64_t) { return fail(ErrorKind::unsupported, "not built yet"); }
Result<ImageRandomReader> open_image_source(const fs::path&, platform::File) { return fail(ErrorKind::unsupported, "not built yet"); }
Result<ImageRandomReader> open_image_source_by_path(const fs::path&) { return fail(ErrorKind::unsupported, "not built yet"); }
Result<void> DecodedImageEdges::capture_image_edges(std::span<const std::uint8_t>) { return fail(ErrorKind::unsupported, "not built yet"); }
std::vector<std::uint8_t> DecodedImageEdges::tail() const { return {}; }

}  // namespace korvu::image
