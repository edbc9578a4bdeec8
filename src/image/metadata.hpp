#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "image/image_format.hpp"

namespace korvu::image {

namespace fs = std::filesystem;

inline constexpr std::size_t metadata_header_limit = 2048;
inline constexpr std::uint64_t partition_table_text_limit = 134217728;  // 128 MiB
inline constexpr std::uint64_t metadata_file_limit = 134219840;         // 128 MiB + 2112
inline constexpr std::string_view partition_table_marker = "\n[partition_table]\n";

// The parsed ".meta.ini".
struct ImageMetadata {
    std::uint32_t version = 1;
    ImageFormat compression = ImageFormat::raw;
    std::uint64_t original_size = 0;
    std::uint64_t stored_size = 0;
    bool hashless = false;             // only version 2 with "integrity=none"
    std::string original_sha256;       // lower-case hex; empty when hashless
    std::string stored_sha256;         // lower-case hex; empty when hashless
    std::uint64_t created_unix_seconds = 0;
    std::optional<std::uint32_t> logical_sector_bytes;
    std::optional<std::string> partition_table_sha256;
    std::optional<std::string> partition_table;  // embedded sfdisk text
    friend bool operator==(const ImageMetadata&, const ImageMetadata&) = default;
};

// Strict parser of a whole metadata file (invalid-data errors with fixed messages).
Result<ImageMetadata> parse_image_metadata(std::span<const std::uint8_t> content);
Result<ImageMetadata> parse_image_metadata(std::string_view content);
// The same for a file's whole text, whose embedded section becomes the record's partition table in place.
Result<ImageMetadata> parse_image_metadata_file(std::string content);

// The header lines only. A complete file is this header, then, when partition_table is present,
// partition_table_marker and the partition-table text (see render_image_metadata_file).
std::string render_image_metadata_header(const ImageMetadata& metadata);
// Header plus the embedded section when the record has one.
std::string render_image_metadata_file(const ImageMetadata& metadata);

Result<std::uint64_t> parse_metadata_decimal(std::string_view value, std::string_view key);
Result<std::uint32_t> parse_logical_sector_bytes(std::string_view value);
Result<void> check_metadata_sha256_hex(std::string_view value, std::string_view key);
Result<ImageFormat> parse_image_compression(std::string_view value);

// A legacy manifest: exactly 64 lower-case hex digits and LF. Returns the digits.
Result<std::string> read_sha256_manifest(const fs::path& manifest_path);

// Checks "<image>.sfdisk" against the metadata's embedded table. Nothing to check (no metadata, no declared
// digest, or mode skip) returns nullopt; a match returns the reference file's digest.
Result<std::optional<std::string>> verify_partition_table_artifact(const fs::path& image_path, VerificationMode mode);

// Whether the error carries the VerificationCancelled marker.
bool is_verification_cancelled(const Error& error);

}  // namespace korvu::image
