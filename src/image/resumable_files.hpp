#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "image/metadata.hpp"
#include "platform/file.hpp"

namespace korvu::image {

namespace fs = std::filesystem;

// File-level services of a resumable image output and of its publication. Every file is treated as
// untrusted: it is accepted as the same file only by its identity.

enum class FileAccess { read_only, read_write };

// An existing regular file reached without links.
//   invalid data: "incomplete image must be a regular file", "incomplete image handle is not a regular file"
Result<platform::File> open_existing_regular_file(const fs::path& path, FileAccess access);

// "vvvvvvvv:iiiiiiiiiiiiiiii" of an open regular file.
//   invalid data: "image output handle is not a regular file",
//                 "filesystem did not provide a usable image file identity"
Result<std::string> file_identity_of_handle(const platform::File& file);

// Exactly `length` bytes at `offset` (unexpected end of data "failed to fill whole buffer").
Result<std::vector<std::uint8_t>> read_file_range(platform::File& file, std::uint64_t offset, std::uint64_t length);

// One stored frame of an image of `codec` (0 raw .. 3 LZ4) decoded and held to `decoded_length`.
Result<std::vector<std::uint8_t>> decode_stored_frame(std::uint8_t codec, std::span<const std::uint8_t> stored,
                                                      std::uint64_t decoded_length);

// One frame as the chunked capture writes it; any codec but 1..3 returns a copy.
Result<std::vector<std::uint8_t>> encode_frame_with_codec(std::uint8_t codec, std::span<const std::uint8_t> bytes);

// "<target>.<32 hex digits>.tmp", free at the time of the look-up; nothing is created.
Result<fs::path> make_sidecar_temp_path(const fs::path& target);

// false: absent; true: present with exactly `expected`.
Result<bool> check_existing_sidecar(const fs::path& path, std::span<const std::uint8_t> expected);

// Equal in everything but created_unix_seconds.
bool image_metadata_equal(const ImageMetadata& a, const ImageMetadata& b);

// The output binding a resumable image journal carries in its destination identity:
//   "resumable-image-v1|path=" P "|out=" O "|index=" I
inline constexpr std::string_view output_binding_tag = "resumable-image-v1|";

struct OutputBinding {
    std::string output_identity;  // O
    std::string index_identity;   // I
};

// "resumable-image-v1|path=<sha256 of the path's UTF-8 text>|"
std::string resumable_binding_prefix(const fs::path& image_path);
bool is_bound_identity(std::string_view destination_identity);
//   invalid data: "journal has no output identity", "journal has no partial-index identity"
Result<OutputBinding> parse_output_binding(std::string_view destination_identity);

// Deletes the partial index after proving it is the bound one; a missing file is done.
//   invalid data: "partial index identity changed before cleanup"
Result<void> remove_partial_index_checked(const fs::path& path, std::string_view destination_identity);

}  // namespace korvu::image
