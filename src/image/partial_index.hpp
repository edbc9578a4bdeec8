#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "image/seek_index.hpp"
#include "platform/file.hpp"

namespace korvu::image {

namespace fs = std::filesystem;

// "image.seek.partial": the frames of an incomplete image, little-endian.
//   header (17): magic "KRSPART1" (hashed records) or "KRSPART2" (plain), codec u8, source length u64
//   record: stored offset u64, stored length u64 (1..4,259,840), source offset u64, source length u32
//           (at most 4 MiB); hashed records add the SHA-256 of the source bytes and of the stored bytes.
// Records past the journal's committed counters are never read as committed.
inline constexpr std::string_view partial_index_file_name = "image.seek.partial";
inline constexpr std::uint64_t partial_index_header_bytes = 17;
inline constexpr std::uint64_t partial_index_hashed_record = 92;
inline constexpr std::uint64_t partial_index_plain_record = 28;
inline constexpr std::uint64_t partial_index_record_limit = 1000000;

// Which of the two record forms an index holds.
enum class PartialRecords { hashed, plain };
constexpr PartialRecords partial_records_from(bool hashed) { return hashed ? PartialRecords::hashed : PartialRecords::plain; }

inline constexpr std::uint64_t partial_index_record_bytes(PartialRecords records) {
    return records == PartialRecords::hashed ? partial_index_hashed_record : partial_index_plain_record;
}

// The 17 header bytes of a new index.
std::array<std::uint8_t, 17> partial_index_header(PartialRecords records, std::uint8_t codec, std::uint64_t total_source_bytes);

// What a journal has committed of one image output.
struct CommittedCounters {
    std::uint64_t total_source_bytes = 0;
    std::uint64_t committed_source_bytes = 0;
    std::uint64_t committed_output_bytes = 0;
};

// Chunks in source order and, beside them, the SHA-256 of each chunk's stored bytes.
struct StoredChunks {
    std::vector<SeekChunk> chunks;
    std::vector<std::optional<Sha256Digest>> stored_hashes;
};

// The records the counters commit (and possibly more that it does not), checked for contiguity and bounds.
Result<StoredChunks> read_partial_index(platform::File& file, std::uint8_t codec, const CommittedCounters& counters,
                                        PartialRecords records);
// The same checks on bytes in memory (the whole file).
Result<StoredChunks> parse_partial_index(std::span<const std::uint8_t> content, std::uint8_t codec,
                                         const CommittedCounters& counters, PartialRecords records);

// Appends one record at the end; nothing is flushed.
Result<void> append_partial_index_record(platform::File& file, const SeekChunk& chunk,
                                         const std::optional<Sha256Digest>& frame_hash,
                                         const std::optional<Sha256Digest>& stored_hash, PartialRecords records);

// How many leading chunks the counters commit.
Result<std::size_t> count_committed_chunks(const std::vector<SeekChunk>& chunks, const CommittedCounters& counters);

// Every committed chunk re-read and proven (stored hash, decoding, decoded length and hash).
Result<void> verify_committed_prefix(platform::File& image, const std::vector<SeekChunk>& chunks,
                                     const std::vector<std::optional<Sha256Digest>>& stored_hashes,
                                     std::uint64_t committed_source_bytes, std::uint64_t committed_output_bytes,
                                     std::uint8_t codec);
Result<void> verify_stored_chunk(platform::File& image, const SeekChunk& chunk,
                                 const std::optional<Sha256Digest>& stored_hash, std::uint8_t codec);

// A published image set rebuilt into chunks, proven against its metadata, seek index and the journal.
Result<StoredChunks> verify_published_image(platform::File& image, const fs::path& image_path, std::uint8_t codec,
                                            std::uint64_t total_source_bytes, std::uint64_t committed_output_bytes,
                                            PartialRecords records);

// (stored SHA-256, decoded SHA-256) of the first `stored_length` bytes and of the chunks' decoded bytes.
Result<std::pair<std::string, std::string>> rehash_incomplete_prefix(platform::File& image,
                                                                     const std::vector<SeekChunk>& chunks,
                                                                     std::uint8_t codec, std::uint64_t stored_length);

}  // namespace korvu::image
