/*
 * Writes, reads and verifies the list of frames for a partly written image. The list is a 17-byte
 * header followed by fixed-size records, in one form with SHA-256 hashes and one without. Reading
 * takes the number of records from the journal's committed counters, not from the list's length,
 * and accepts only frames that follow one another without gaps. The frames can then be matched
 * with the committed output length and checked against the image by decoding them. For a published
 * image, an equivalent list is built from the image and its metadata instead.
 */
#include "image/partial_index.hpp"

#include <cstring>

#include "core/le_bytes.hpp"
#include "image/image_set.hpp"
#include "image/resumable_files.hpp"

namespace korvu::image {

namespace {

Unexpected bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

constexpr std::uint64_t index_size_limit(PartialRecords records) {
    return partial_index_header_bytes + partial_index_record_limit * partial_index_record_bytes(records);
}

// Different strings keep an index of one form from being read as the other, whose records have
// another length. Exactly eight characters are written and compared, without the terminating zero.
constexpr const char* index_magic(PartialRecords records) {
    return records == PartialRecords::hashed ? "KRSPART1" : "KRSPART2";
}

// The reader of both forms: `read_at(offset, out)` fills `out` completely or fails.
template <class ReadAt>
Result<StoredChunks> read_index(std::uint64_t size, ReadAt read_at, std::uint8_t codec, const CommittedCounters& c,
                                PartialRecords records) {
    const bool hashed = records == PartialRecords::hashed;
    std::array<std::uint8_t, partial_index_header_bytes> header{};
    // A source shorter than the header already fails in this read, before its size is compared
    // with the bounds.
    TRY_V(read_at(0, std::span<std::uint8_t>(header)));
    // The codec and source length must be those the caller expects, so an index made for a
    // different source length or codec is refused before its records are read.
    if (std::memcmp(header.data(), index_magic(records), 8) != 0 || header[8] != codec ||
        le64(header, 9) != c.total_source_bytes)
        return bad("partial image index has the wrong format or source length");
    if (size < partial_index_header_bytes || size > index_size_limit(records))
        return bad("partial image index size is out of bounds");

    const std::uint64_t record = partial_index_record_bytes(records);
    std::uint64_t n = 0;
    if (c.total_source_bytes == 0 && c.committed_output_bytes != 0) {
        n = 1;  // an empty source stored as one empty frame
    } else {
        // Rounds up, as a final partial chunk has a record too. With chunk size S, 2S + 1
        // committed bytes give 2 + 1 = 3 records and exactly 2S give 2.
        n = c.committed_source_bytes / seek_chunk_decoded_bytes + (c.committed_source_bytes % seek_chunk_decoded_bytes != 0);
        if (n > partial_index_record_limit) return bad("partial image index is shorter than its committed records");
    }
    // This is a minimum only: an index may hold more than the committed records, and whatever
    // follows them is left unread.
    if (size < partial_index_header_bytes + n * record) return bad("partial image index is shorter than its committed records");

    StoredChunks out;
    out.chunks.reserve(static_cast<std::size_t>(n));
    out.stored_hashes.reserve(static_cast<std::size_t>(n));
    // Records are read in blocks so that a large index never needs one allocation of its whole size.
    constexpr std::uint64_t block_records = 4096;
    std::vector<std::uint8_t> block;
    std::uint64_t source_end = 0, stored_end = 0;
    // For 5000 records the first block holds 4096 and the second 904. In the hashed form a full
    // block takes 4096 * 92 = 376832 bytes.
    for (std::uint64_t first = 0; first < n; first += block_records) {
        const std::uint64_t count = std::min(block_records, n - first);
        block.resize(static_cast<std::size_t>(count * record));
        TRY_V(read_at(partial_index_header_bytes + first * record, std::span<std::uint8_t>(block)));
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto r = std::span<const std::uint8_t>(block).subspan(static_cast<std::size_t>(i * record),
                                                                        static_cast<std::size_t>(record));
            SeekChunk chunk;
            // These offsets mirror the order in which append_partial_index_record writes: three
            // 8-byte numbers, the 4-byte decoded length at 24 and, in the hashed form, the frame
            // hash at 28 and the stored hash at 60.
            chunk.stored_offset = le64(r, 0);
            chunk.stored_length = le64(r, 8);
            chunk.decoded_offset = le64(r, 16);
            chunk.decoded_length = le32(r, 24);
            const bool last = first + i + 1 == n;
            // Each frame must start where the one before it ended, both in the source and in the
            // image, and the first at 0 in both. Only the last may decode to less than a full
            // chunk, even to nothing, which the empty source needs. The length limits also bound
            // what later reads and decoding have to handle.
            if (chunk.decoded_offset != source_end || chunk.stored_offset != stored_end || chunk.stored_length == 0 ||
                chunk.stored_length > seek_chunk_stored_limit || chunk.decoded_length > seek_chunk_decoded_bytes ||
                (!last && chunk.decoded_length != seek_chunk_decoded_bytes))
                return bad("partial image index contains invalid offsets");
            if (source_end + chunk.decoded_length < source_end || stored_end + chunk.stored_length < stored_end)
                return bad("partial index offset overflow");
            source_end += chunk.decoded_length;
            stored_end += chunk.stored_length;
            // Compared with the total length, not the committed one. Whether the frames end at the
            // committed point is tested by count_committed_chunks and verify_committed_prefix.
            if (source_end > c.total_source_bytes) return bad("partial index exceeds declared source length");
            std::optional<Sha256Digest> stored_hash;
            if (hashed) {
                Sha256Digest frame{}, stored{};
                std::memcpy(frame.data(), r.data() + 28, 32);
                std::memcpy(stored.data(), r.data() + 60, 32);
                chunk.sha256 = frame;
                stored_hash = stored;
            }
            out.chunks.push_back(chunk);
            // Pushed in both forms, as an empty optional when there are no hashes, so that both
            // vectors keep the same length and one index serves both.
            out.stored_hashes.push_back(stored_hash);
        }
    }
    return out;
}

}  // namespace

// Puts the magic in bytes 0 to 7, the codec in byte 8 and the source length in bytes 9 to 16,
// where read_index compares them.
std::array<std::uint8_t, 17> partial_index_header(PartialRecords records, std::uint8_t codec,
                                                  std::uint64_t total_source_bytes) {
    std::array<std::uint8_t, 17> h{};
    std::memcpy(h.data(), index_magic(records), 8);
    h[8] = codec;
    put_le64(h, 9, total_source_bytes);
    return h;
}

Result<StoredChunks> read_partial_index(platform::File& file, std::uint8_t codec, const CommittedCounters& counters,
                                        PartialRecords records) {
    const std::uint64_t size = TRY(file.size());
    return read_index(
        size, [&](std::uint64_t offset, std::span<std::uint8_t> out) { return file.read_exact_at(offset, out); }, codec,
        counters, records);
}

Result<StoredChunks> parse_partial_index(std::span<const std::uint8_t> content, std::uint8_t codec,
                                         const CommittedCounters& counters, PartialRecords records) {
    auto read_at = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> Result<void> {
        // Testing the offset first keeps the subtraction from wrapping; adding offset and length
        // instead could overflow.
        if (offset > content.size() || out.size() > content.size() - offset)
            return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        std::memcpy(out.data(), content.data() + offset, out.size());
        return {};
    };
    return read_index(content.size(), read_at, codec, counters, records);
}

// The record goes to the current end of the file, so the file must already consist of the header
// and whole records. A record takes 3 * 8 + 4 = 28 bytes; the two hashes add 64, which makes 92.
Result<void> append_partial_index_record(platform::File& file, const SeekChunk& chunk,
                                         const std::optional<Sha256Digest>& frame_hash,
                                         const std::optional<Sha256Digest>& stored_hash, PartialRecords records) {
    const bool hashed = records == PartialRecords::hashed;
    // Both hashes are checked before the first byte, so a refused record leaves nothing behind.
    if (hashed && !frame_hash) return bad("partial index is missing a frame hash");
    if (hashed && !stored_hash) return bad("partial index is missing a stored hash");
    std::uint64_t at = TRY(file.size());
    auto put = [&](std::span<const std::uint8_t> bytes) -> Result<void> {
        TRY_V(file.write_all_at(at, bytes));
        at += bytes.size();
        return {};
    };
    std::array<std::uint8_t, 8> field{};
    for (std::uint64_t v : {chunk.stored_offset, chunk.stored_length, chunk.decoded_offset}) {
        put_le64(field, 0, v);
        TRY_V(put(field));
    }
    put_le32(field, 0, chunk.decoded_length);
    // The upper half of field still holds bytes of the decoded offset, so only the first four are
    // written.
    TRY_V(put(std::span(field).first(4)));
    if (hashed) {
        TRY_V(put(*frame_hash));
        TRY_V(put(*stored_hash));
    }
    return {};
}

// Counts the leading frames that make up the committed part. With decoded lengths 100, 100 and 40
// and 200 committed source bytes, the sum reaches 200 at the second frame, and the result is 2 if
// that frame's stored end equals the committed output length.
Result<std::size_t> count_committed_chunks(const std::vector<SeekChunk>& chunks, const CommittedCounters& c) {
    if (c.total_source_bytes != 0 || c.committed_source_bytes != 0) {
        std::uint64_t end = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (end + chunks[i].decoded_length < end) return bad("partial index source offset overflow");
            end += chunks[i].decoded_length;
            if (end == c.committed_source_bytes) {
                const std::uint64_t stored_end = chunks[i].stored_offset + chunks[i].stored_length;
                if (stored_end < chunks[i].stored_offset) return bad("partial index stored offset overflow");
                if (stored_end != c.committed_output_bytes)
                    return bad("partial image index output offset does not match journal");
                return i + 1;
            }
            // The sum cannot shrink, so once it is past the committed length no later frame can
            // meet it. A commit point inside a frame is thus refused below.
            if (end > c.committed_source_bytes) break;
        }
        // With nothing committed, a first frame that holds data overshoots zero and leaves the
        // loop; that is a valid start, not a missing frame.
        if (c.committed_source_bytes == 0 && c.committed_output_bytes == 0) return std::size_t{0};
        return bad("partial image index is missing a committed frame");
    }
    // From here on the source is empty. Either nothing was written, or a single frame that decodes
    // to nothing accounts for the whole committed output.
    if (c.committed_output_bytes == 0) return std::size_t{0};
    if (chunks.size() == 1 && chunks[0].decoded_length == 0 && chunks[0].stored_length == c.committed_output_bytes)
        return std::size_t{1};
    return bad("empty image checkpoint does not match its frame index");
}

// The stored hash is compared before decoding, so bytes that differ from a hashed record are
// refused before they reach the decoder. Without hashes the check rests on the decoding itself and
// on the decoded length.
Result<void> verify_stored_chunk(platform::File& image, const SeekChunk& chunk,
                                 const std::optional<Sha256Digest>& stored_hash, std::uint8_t codec) {
    const auto stored = TRY(read_file_range(image, chunk.stored_offset, chunk.stored_length));
    if (stored_hash && sha256(stored) != *stored_hash) return bad("incomplete image prefix hash does not match its journal");
    const auto decoded = TRY(decode_stored_frame(codec, stored, chunk.decoded_length));
    if (decoded.size() != chunk.decoded_length || (chunk.sha256 && sha256(decoded) != *chunk.sha256))
        return bad("image frame failed decoded length or SHA-256 validation");
    return {};
}

// The ends of the last frame stand for the whole list, so the frames must already be contiguous,
// as read_index ensures. Without frames both committed lengths must be 0.
Result<void> verify_committed_prefix(platform::File& image, const std::vector<SeekChunk>& chunks,
                                     const std::vector<std::optional<Sha256Digest>>& stored_hashes,
                                     std::uint64_t committed_source_bytes, std::uint64_t committed_output_bytes,
                                     std::uint8_t codec) {
    const std::uint64_t source_end = chunks.empty() ? 0 : chunks.back().decoded_offset + chunks.back().decoded_length;
    const std::uint64_t stored_end = chunks.empty() ? 0 : chunks.back().stored_offset + chunks.back().stored_length;
    if (source_end != committed_source_bytes || stored_end != committed_output_bytes ||
        stored_hashes.size() != chunks.size())
        return bad("partial image index does not match journal offsets");
    for (std::size_t i = 0; i < chunks.size(); ++i) TRY_V(verify_stored_chunk(image, chunks[i], stored_hashes[i], codec));
    // A longer image is accepted, and what follows the committed prefix is not examined.
    if (TRY(image.size()) < committed_output_bytes) return bad("incomplete image is shorter than its committed prefix");
    return {};
}

// Returns the digest of the stored bytes first and that of the decoded bytes second. The first
// covers everything from 0 to stored_length, whether or not a frame holds it; the second joins the
// decoded frames in list order, so chunks must be in source order.
Result<std::pair<std::string, std::string>> rehash_incomplete_prefix(platform::File& image,
                                                                     const std::vector<SeekChunk>& chunks,
                                                                     std::uint8_t codec, std::uint64_t stored_length) {
    Sha256 stored_digest;
    std::vector<std::uint8_t> block(1 << 20);
    for (std::uint64_t at = 0; at < stored_length;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), stored_length - at));
        const std::size_t n = TRY(image.read_at(at, std::span(block).first(want)));
        // A short read only makes the loop go round again; zero bytes means the image ends before
        // stored_length.
        if (n == 0) return bad("incomplete image is shorter than expected");
        stored_digest.update(std::span(block).first(n));
        at += n;
    }
    Sha256 decoded_digest;
    for (const auto& chunk : chunks) {
        const auto stored = TRY(read_file_range(image, chunk.stored_offset, chunk.stored_length));
        decoded_digest.update(TRY(decode_stored_frame(codec, stored, chunk.decoded_length)));
    }
    return std::pair{digest_hex(stored_digest.finish()), digest_hex(decoded_digest.finish())};
}

Result<StoredChunks> verify_published_image(platform::File& image, const fs::path& image_path, std::uint8_t codec,
                                            std::uint64_t total_source_bytes, std::uint64_t committed_output_bytes,
                                            PartialRecords records) {
    const bool hashed = records == PartialRecords::hashed;
    const auto set = TRY(open_image_set(image_path, VerificationMode::allow_unverified));
    if (!set.has_metadata()) return bad("published image is missing metadata");
    const ImageMetadata& meta = *set.metadata;
    const std::uint64_t file_size = TRY(image.size());
    // The flags hashless and hashed are opposites, so their being equal means that metadata and
    // records disagree on whether there are hashes. The file's real size must also equal the
    // stored size, so trailing bytes are refused.
    if (static_cast<std::uint8_t>(meta.compression) != codec || meta.hashless == hashed ||
        meta.original_size != total_source_bytes || meta.stored_size != committed_output_bytes ||
        file_size != meta.stored_size)
        return bad("published image metadata does not match its journal");

    StoredChunks out;
    if (codec != 0) {
        auto index = TRY(open_seek_index(image_path));
        TRY_V(check_seek_index_against_metadata(index, meta, file_size));
        out.chunks = std::move(index.chunks);
    } else {
        // Codec 0 has no seek index to open, so the chunks are cut here, with equal offsets and
        // lengths on both sides. With chunk size S, an image of 2S + 1 bytes gives chunks of S, S
        // and 1; an empty one gives none.
        for (std::uint64_t at = 0; at < meta.original_size; at += seek_chunk_decoded_bytes) {
            SeekChunk chunk;
            chunk.stored_offset = chunk.decoded_offset = at;
            chunk.decoded_length = static_cast<std::uint32_t>(std::min(seek_chunk_decoded_bytes, meta.original_size - at));
            chunk.stored_length = chunk.decoded_length;
            if (hashed) chunk.sha256 = sha256(TRY(read_file_range(image, at, chunk.stored_length)));
            out.chunks.push_back(chunk);
        }
    }
    for (const auto& chunk : out.chunks) {
        std::optional<Sha256Digest> stored_hash;
        // Computed from the file as it is now, so these hashes alone say nothing about the
        // published content. The comparison with the metadata's digests below provides that link.
        if (hashed) stored_hash = sha256(TRY(read_file_range(image, chunk.stored_offset, chunk.stored_length)));
        out.stored_hashes.push_back(stored_hash);
    }
    if (hashed) {
        for (std::size_t i = 0; i < out.chunks.size(); ++i)
            TRY_V(verify_stored_chunk(image, out.chunks[i], out.stored_hashes[i], codec));
        // The order of the two names must match the pair that rehash_incomplete_prefix returns:
        // stored digest first, then decoded.
        const auto [stored_hex, decoded_hex] = TRY(rehash_incomplete_prefix(image, out.chunks, codec, file_size));
        if (stored_hex != meta.stored_sha256 || decoded_hex != meta.original_sha256)
            return bad("published image hashes do not match metadata");
    }
    // Runs for hashless images too, since the partition table has a digest of its own. The mode
    // require keeps the check from being passed over, and the digest it returns is not needed
    // here.
    if (meta.partition_table_sha256) TRY_V(verify_partition_table_artifact(image_path, VerificationMode::require));
    return out;
}

}  // namespace korvu::image
