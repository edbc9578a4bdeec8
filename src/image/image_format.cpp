#include "image/image_format.hpp"

namespace korvu::image {

std::string_view image_format_metadata_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::raw: return "raw";
        case ImageFormat::gzip: return "gzip";
        case ImageFormat::zstandard: return "zstandard";
        case ImageFormat::lz4: return "lz4";
    }
    return "raw";
}

std::string_view image_format_display_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::raw: return "Raw";
        case ImageFormat::gzip: return "Gzip";
        case ImageFormat::zstandard: return "Zstandard";
        case ImageFormat::lz4: return "Lz4";
    }
    return "Raw";
}

Result<ImageFormat> image_format_from_u8(std::uint8_t value) {
    if (value > 3) return fail(ErrorKind::invalid_data, "unknown image format");
    return static_cast<ImageFormat>(value);
}

}  // namespace korvu::image
