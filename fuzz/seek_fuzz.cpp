// Feeds arbitrary bytes to the ".seek" parser and the metadata check; an accepted index must encode back
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "image/seek_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvu::image;
    SpanByteReader reader(std::span<const std::uint8_t>(data, size));
    auto index = parse_seek_index(reader, size);
    if (!index) return 0;
    std::vector<std::uint8_t> encoded;
    if (!encode_seek_index(*index, encoded) || encoded != std::vector<std::uint8_t>(data, data + size)) std::abort();
    ImageMetadata meta;
    meta.compression = static_cast<ImageFormat>(index->codec);
    meta.stored_size = index->stored_length;
    meta.original_size = index->original_size;
    meta.hashless = !index->hashed;
    meta.stored_sha256 = index->stored_sha256;
    meta.original_sha256 = index->original_sha256;
    auto checked = check_seek_index_against_metadata(*index, meta, index->stored_length);
    if (checked && *checked != index->original_size) std::abort();
    return 0;
}
