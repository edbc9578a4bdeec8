#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace korvu::image {

// How an image file is encoded. The numbers are stored on disk (".seek" codec byte, "KTC1" codec byte).
enum class ImageFormat : std::uint8_t { raw = 0, gzip = 1, zstandard = 2, lz4 = 3 };

// How an image set is opened and how a missing or unverifiable SHA-256 is treated.
enum class VerificationMode { require, allow_unverified, skip };

// "raw", "gzip", "zstandard", "lz4": the words of the ".meta.ini" compression line.
std::string_view image_format_metadata_name(ImageFormat format);
// "Raw", "Gzip", "Zstandard", "Lz4": the names shown in summaries and messages.
std::string_view image_format_display_name(ImageFormat format);
// 0..3, else an invalid-data error "unknown image format".
Result<ImageFormat> image_format_from_u8(std::uint8_t value);

}  // namespace korvu::image
