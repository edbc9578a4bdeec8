#pragma once

// The transfer executor of a remote-disk-to-disk job: the remote source is copied onto the open
// destination disk in batches; each batch is written, re-proved and flushed before the journal counts it,
// so after any interruption the destination holds at least every byte the journal claims.

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"
#include "engine/cancel.hpp"
#include "storage/raw_disk.hpp"
#include "transfer/job_events.hpp"
#include "transfer/job_source.hpp"
#include "transfer/transfer_journal.hpp"

namespace korvu::transfer {

inline constexpr std::uint64_t kMaxBatchBytes = 16u << 20;
// Batches held at once: the one being written and those read ahead of it.
inline constexpr std::uint64_t kBatchesInFlight = 3;

struct CheckpointedStreamResult {
    std::uint64_t committed_source_bytes = 0;
    std::uint64_t bytes_this_run = 0;
    std::uint64_t committed_output_bytes = 0;
    std::uint64_t total_source_bytes = 0;
    friend bool operator==(const CheckpointedStreamResult&, const CheckpointedStreamResult&) = default;
};

// Whether each batch's SHA-256 is recorded in the journal.
enum class BatchHashing { enabled, disabled };
constexpr BatchHashing batch_hashing_from(bool checksum) { return checksum ? BatchHashing::enabled : BatchHashing::disabled; }

// The source's position must already be the journal's committed offset. `journal` is replaced by every
// journal written, so the caller holds the last durable state on success and on failure.
Result<CheckpointedStreamResult> run_checkpointed_stream(JobSourceReader& source, storage::RawDisk& destination,
                                                         const fs::path& state_root, TransferJournal& journal,
                                                         std::uint64_t block_bytes, const engine::CancelFlag& stop,
                                                         const ProgressContext& progress, BatchHashing hashing);

// Whole milliseconds of `d`, saturating; and a saturating sum.
std::uint64_t saturating_millis(std::chrono::steady_clock::duration d);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Writes all bytes at the disk's position: interrupted writes are retried, a write of no bytes is
// write-zero "failed to write whole buffer".
Result<void> write_all(storage::RawDisk& disk, std::span<const std::uint8_t> bytes);

}  // namespace korvu::transfer
