#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "image/image_format.hpp"
#include "image/metadata.hpp"
#include "platform/file.hpp"

namespace korvu::image {

namespace fs = std::filesystem;

// Sidecar names: the whole image path with the suffix appended (disk.dd.gz -> disk.dd.gz.meta.ini).
fs::path metadata_sidecar_path(const fs::path& image_path);
fs::path seek_index_path(const fs::path& image_path);
fs::path sfdisk_sidecar_path(const fs::path& image_path);
fs::path sha256_txt_sidecar_path(const fs::path& image_path);
fs::path sha256_sidecar_path(const fs::path& image_path);

// What open_image_set found beside an image: metadata, a legacy manifest digest, or nothing.
struct ImageSidecars {
    enum class Kind { none, metadata, manifest };
    Kind kind = Kind::none;
    std::optional<ImageMetadata> metadata;  // set when kind == metadata
    std::string manifest_sha256;            // set when kind == manifest

    bool has_metadata() const { return kind == Kind::metadata; }
};

Result<ImageSidecars> open_image_set(const fs::path& image_path, VerificationMode mode);
// open_image_set(allow unverified): the metadata when there is one, else nullopt.
Result<std::optional<ImageMetadata>> load_image_metadata(const fs::path& image_path);
// The trusted stored-image digest: hashed metadata's stored_sha256 or the manifest; else nullopt.
Result<std::optional<std::string>> probe_image_sidecars(const fs::path& image_path);

// Sniffs up to 4 bytes from the file's current position (left after them) and checks the name suffix.
Result<ImageFormat> detect_stream_compression(platform::File& file, const fs::path& path);
// The name-suffix rule for a new output of `format`.
Result<void> check_output_extension(const fs::path& output_path, ImageFormat format);
Result<void> reject_sfdisk_as_image(const fs::path& path);
// The format a compressed-name suffix claims, if any (".gz", ".zstd", ".zst", ".lz4"; case-insensitive).
std::optional<ImageFormat> format_claimed_by_name(const fs::path& path);

// unexpected_eof becomes unexpected_eof "truncated LZ4 frame"; other errors unchanged.
Error map_eof_to_truncated_lz4(Error error);
// Moves the file position forward by `count`, bounded by `scan_limit` (absolute offset) and the file size.
Result<void> skip_lz4_block_bytes(platform::File& file, std::uint64_t count, std::uint64_t scan_limit);

// A not-found error from opening ".seek" becomes the user-facing invalid-data explanation.
Error map_missing_seek_index_error(Error error);

}  // namespace korvu::image
