// Feeds arbitrary bytes to the ".meta.ini" parser; an accepted record must render and parse back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "image/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvu::image;
    auto parsed = parse_image_metadata(std::span<const std::uint8_t>(data, size));
    if (!parsed) return 0;
    auto again = parse_image_metadata(render_image_metadata_file(*parsed));
    if (!again || !(*again == *parsed)) std::abort();
    return 0;
}
