#pragma once

// The output of a remote image capture that survives interruptions. One stored frame per 4 MiB of source
// is appended to "<image>.incomplete" and recorded in "image.seek.partial" in the transfer's directory; at
// checkpoints both files are flushed and only then does the transfer journal claim the new counters. The
// journal binds itself to both files by their identities, so a resumed job proves it continues the same
// files. Whatever either file holds past the journal's counters is cut away when the writer is reopened.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/sha256.hpp"
#include "disk/partition_table_artifact.hpp"
#include "image/partial_index.hpp"
#include "platform/file.hpp"
#include "transfer/transfer_journal.hpp"

namespace korvu::transfer {

namespace fs = std::filesystem;

using SharedChunk = std::shared_ptr<const std::vector<std::uint8_t>>;

// The remote helper's proof that `encoded` decodes to `decoded`; compared by identity of the chunk.
struct DecodeProof {
    SharedChunk decoded;
    Sha256Digest encoded_sha256{};
    std::int32_t level = 0;
    std::uint8_t codec = 0;
};

// A frame the remote helper already encoded, offered with the source bytes it stands for.
struct EncodedFrameCandidate {
    std::vector<std::uint8_t> encoded;  // the payload, without a "KTC1" header
    std::uint8_t codec = 0;
    std::int32_t level = 0;
    std::uint64_t source_offset = 0;
    SharedChunk decoded;
    std::optional<DecodeProof> proof;
};

// What a remote image keeps digests for: the image set itself and each batch in the journal. Either one
// makes the partial index hold hashed records.
struct ImageDigests {
    bool hash_image = false;
    bool checksum = false;
    image::PartialRecords records() const { return image::partial_records_from(hash_image || checksum); }
};

// A frame's stored bytes and digests, made off the writer's thread for the frame at `source_offset`.
struct PreparedFrame {
    std::uint64_t source_offset = 0;
    std::optional<Sha256Digest> frame_hash;  // over the source bytes, for hashed records
    std::vector<std::uint8_t> stored;
    std::optional<Sha256Digest> stored_hash;
};

// Whether a candidate's encoding is one an image of `codec` could store unchanged (its bytes still to be
// proven); one that is not is never used and need not be kept.
bool candidate_encoding_fits(std::uint8_t codec, const EncodedFrameCandidate& candidate);

// Depends only on its arguments, so that frames can be prepared ahead and in parallel. The digests are made
// for hashed records only. `source_sha256`, when given, is the digest of exactly `source` as already checked
// elsewhere; it stands for hashing them again.
Result<PreparedFrame> prepare_image_frame(std::uint8_t codec, image::PartialRecords records, std::uint64_t source_offset,
                                          std::span<const std::uint8_t> source, const EncodedFrameCandidate* candidate,
                                          const std::optional<Sha256Digest>& source_sha256 = std::nullopt);

struct FrameProgress {
    std::uint64_t committed_source_bytes = 0;
    std::uint64_t committed_output_bytes = 0;
    std::uint64_t total_source_bytes = 0;
    friend bool operator==(const FrameProgress&, const FrameProgress&) = default;
};

inline constexpr std::string_view kCheckpointOptionsMessage =
    "image checkpoint interval must be 1–4096 MiB and 1–3600 seconds; local buffer must be 64–500 MiB; remote "
    "buffer must be 64–512 MiB";

// The publisher of the remote image job reads these fields directly.
class ResumableImageWriter {
public:
    std::optional<platform::File> partial_index;  // absent when rebuilt from a published image
    TransferJournal journal;                      // counters of every frame stored so far
    TransferJournal durable_journal;              // as last written to the state directory
    fs::path state_root;
    fs::path image_path;
    fs::path incomplete_path;
    fs::path partial_index_path;
    std::vector<image::SeekChunk> chunks;
    std::vector<std::optional<Sha256Digest>> stored_hashes;
    disk::PartitionTableArtifact artifact;  // set by check_artifact_against_captured_bytes
    bool artifact_verified = false;
    std::chrono::nanoseconds checkpoint_interval{0};
    std::chrono::nanoseconds last_checkpoint{0};
    std::chrono::nanoseconds elapsed_base{0};
    std::uint64_t checkpoint_bytes = 4194304;
    platform::File image_file;
    Sha256 decoded_digest;  // over committed source bytes; fed only when hash_image is on
    Sha256 stored_digest;   // over committed stored bytes; fed only when hash_image is on
    bool failed = false;
    bool verify_decoded_contents = false;
    bool published = false;
    bool hash_image = false;
    bool checksum = false;
    std::uint8_t codec = 0;  // 0 raw, 1 gzip, 2 Zstandard, 3 LZ4
    const Clock* clock = &system_clock();

    // Any record with interval_mib, interval_seconds, prefetch_ram_mib, remote_buffer_mib and
    // verify_decoded_contents (the job's checkpoint options).
    template <class Options>
    Result<void> set_checkpoint_options(const Options& o) {
        return apply_checkpoint_options(o.interval_mib, o.interval_seconds, o.prefetch_ram_mib, o.remote_buffer_mib,
                                        o.verify_decoded_contents);
    }
    Result<void> apply_checkpoint_options(std::uint32_t interval_mib, std::uint32_t interval_seconds,
                                          std::uint32_t prefetch_ram_mib, std::uint32_t remote_buffer_mib,
                                          bool verify_decoded);

    // Exactly min(total - committed, 4 MiB) source bytes, in source order.
    Result<FrameProgress> write_frame(std::span<const std::uint8_t> source, const EncodedFrameCandidate* candidate);
    // As write_frame, with the frame prepared by prepare_image_frame (or its failure). With `stored_out`, the
    // stored bytes are handed back instead of fed to the running digests: the caller then feeds
    // decoded_digest and stored_digest itself, in frame order, before anything reads them.
    Result<FrameProgress> write_prepared_frame(std::span<const std::uint8_t> source, Result<PreparedFrame> prepared,
                                               const EncodedFrameCandidate* candidate,
                                               std::vector<std::uint8_t>* stored_out = nullptr);
    Result<void> checkpoint();
    Result<void> write_empty_frame();

    bool is_bound() const;
    ImageDigests digests() const { return {.hash_image = hash_image, .checksum = checksum}; }

private:
    // Hands the stored bytes written since the last call to the system's writeback in steps, and every
    // 16 MiB handed over has them synced beside the writes, so that a checkpoint's flush finds little left to
    // write. Only a checkpoint makes bytes count as durable, whatever reached the disk before it; the pages
    // stay cached for the publisher's read-back.
    void write_behind();

    std::optional<std::uint64_t> writeback_from_;  // the first stored byte not yet handed over
    std::uint64_t unsynced_ = 0;  // handed over since the last sync was asked for
    std::unique_ptr<platform::DataSyncBehind> sync_behind_;

    Result<FrameProgress> commit_frame(std::span<const std::uint8_t> source,
                                       const std::function<Result<PreparedFrame>()>& prepare,
                                       std::vector<std::uint8_t>* stored_out = nullptr);
};

Result<ResumableImageWriter> open_resumable_image(const fs::path& state_root, const TransferJournal& journal,
                                                  const fs::path& image_path, std::uint8_t codec, ImageDigests digests,
                                                  const Clock& clock = system_clock());

// Both paths still name the bound files; the publisher calls it again before it renames.
Result<void> check_output_identities(const ResumableImageWriter& writer);

// The artifact's records, rendered and validated for this image, must equal the captured bytes.
Result<void> check_artifact_against_captured_bytes(ResumableImageWriter& writer, std::uint32_t sector_size,
                                                   const disk::PartitionTableArtifact& artifact);

// The journal's committed counters, for the partial-index services.
image::CommittedCounters committed_counters(const TransferJournal& journal);
Result<std::size_t> count_committed_chunks(const std::vector<image::SeekChunk>& chunks, const TransferJournal& journal);
Result<void> remove_partial_index_checked(const fs::path& partial_index_path, const TransferJournal& journal);

}  // namespace korvu::transfer
