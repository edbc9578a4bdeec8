#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "image/byte_stream.hpp"
#include "image/image_format.hpp"
#include "image/metadata.hpp"
#include "platform/file.hpp"

namespace korvu::image {

namespace fs = std::filesystem;

inline constexpr std::uint64_t seek_chunk_decoded_bytes = 4194304;    // 4 MiB of source per frame
inline constexpr std::uint64_t seek_chunk_stored_limit = 4259840;     // 4 MiB + 64 KiB
inline constexpr std::uint64_t seek_index_chunk_limit = 1000000;
inline constexpr std::uint64_t seek_index_file_limit = 67108864;      // 64 MiB
inline constexpr std::uint64_t seek_index_hashed_header = 97;         // "KRSEEK01"
inline constexpr std::uint64_t seek_index_hashed_entry = 60;
inline constexpr std::uint64_t seek_index_hashless_header = 34;       // "KRSEEK02"
inline constexpr std::uint64_t seek_index_hashless_entry = 28;

struct SeekChunk {
    std::uint64_t stored_offset = 0;
    std::uint64_t stored_length = 0;
    std::uint64_t decoded_offset = 0;
    std::uint32_t decoded_length = 0;
    std::optional<Sha256Digest> sha256;  // present exactly when the index is hashed
    friend bool operator==(const SeekChunk&, const SeekChunk&) = default;
};

struct SeekIndex {
    bool hashed = true;
    std::uint8_t codec = 0;  // 1 gzip, 2 zstandard, 3 lz4
    std::uint64_t stored_length = 0;
    std::uint64_t original_size = 0;
    std::string stored_sha256;    // lower-case hex; empty when not hashed
    std::string original_sha256;  // lower-case hex; empty when not hashed
    std::vector<SeekChunk> chunks;
    friend bool operator==(const SeekIndex&, const SeekIndex&) = default;
};

// The three writers emit the identical layout with the identical checks. They do not check chunk bounds:
// run check_seek_index_against_metadata first.
Result<void> write_seek_index(const SeekIndex& index, ByteWriter& out);
Result<void> encode_seek_index(const SeekIndex& index, std::vector<std::uint8_t>& out);
Result<void> write_seek_index_to_file(const SeekIndex& index, platform::File& file);

// Parses from a reader at the start of the data; `total_length` is the whole data length.
Result<SeekIndex> parse_seek_index(ByteReader& in, std::uint64_t total_length);
// Opens "<image>.seek" under its bounds; a missing file is the lookup's not-found error.
Result<SeekIndex> open_seek_index(const fs::path& image_path);
// Header agreement and chunk walk; returns the decoded length.
Result<std::uint64_t> check_seek_index_against_metadata(const SeekIndex& index, const ImageMetadata& metadata,
                                                        std::uint64_t stored_file_length);

Result<Sha256Digest> decode_sha256_hex(std::string_view text);
Result<std::uint8_t> seek_codec_for_format(ImageFormat format);

}  // namespace korvu::image
