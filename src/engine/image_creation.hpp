#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "engine/cancel.hpp"
#include "engine/progress.hpp"
#include "image/image_format.hpp"

namespace korvu::engine {

namespace fs = std::filesystem;

struct CaptureSummary {
    std::optional<std::string> image_sha256;  // of the stored image file
    std::optional<fs::path> artifact_path;    // the published ".sfdisk" (disk captures only)
    std::uint64_t source_bytes_read = 0;
    std::uint64_t logical_image_bytes = 0;
    std::uint64_t stored_bytes = 0;
    image::ImageFormat format = image::ImageFormat::raw;
};

// Turns a regular file into a published image set (image, ".meta.ini", and ".seek" when compressed).
// `block_size` is the raw copy block, already validated; compressed formats cut 4 MiB frames. The cancel
// flag is only read. Nothing appears under a final name before every output is written and flushed.
Result<CaptureSummary> create_image(const fs::path& input, const fs::path& output, image::ImageFormat format,
                                    std::uint64_t block_size, const CancelFlag& cancel, EngineProgressSink& progress);

}  // namespace korvu::engine
