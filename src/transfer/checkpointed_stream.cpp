#include "transfer/checkpointed_stream.hpp"

#include <limits>
#include <vector>

#include "core/hex.hpp"
#include "core/pipeline.hpp"
#include "core/sha256.hpp"

namespace korvu::transfer {

using SteadyClock = std::chrono::steady_clock;

std::uint64_t saturating_millis(SteadyClock::duration d) {
    if (d <= SteadyClock::duration::zero()) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<std::uint64_t>(ms);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Result<void> write_all(storage::RawDisk& disk, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    int interrupted = 0;
    while (done < bytes.size()) {
        auto n = disk.write(bytes.subspan(done));
        if (!n) {
            if (n.error().kind() == ErrorKind::interrupted && ++interrupted < 8) continue;
            return fail(n.error());
        }
        interrupted = 0;
        if (*n == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        done += *n;
    }
    return {};
}

namespace {

Result<void> revalidate_and_flush(storage::RawDisk& destination) {
    TRY_V(destination.revalidate());
    return destination.flush();
}

CheckpointedStreamResult result_of(const TransferJournal& j, std::uint64_t this_run) {
    return {j.committed_source_bytes, this_run, j.committed_output_bytes, j.total_source_bytes};
}

}  // namespace

Result<CheckpointedStreamResult> run_checkpointed_stream(JobSourceReader& source, storage::RawDisk& destination,
                                                         const fs::path& state_root, TransferJournal& journal,
                                                         std::uint64_t block_bytes, const engine::CancelFlag& stop,
                                                         const ProgressContext& progress, BatchHashing hashing) {
    const bool hash_batches = hashing == BatchHashing::enabled;
    TRY_V(validate_transfer_journal(journal));
    if (journal.kind != TransferKind::disk) {
        return fail(ErrorKind::invalid_input, "checkpointed_stream requires a disk transfer journal");
    }
    if (journal.phase >= TransferPhase::finalizing && journal.committed_source_bytes != journal.total_source_bytes) {
        return fail(ErrorKind::invalid_input, "finalization checkpoint does not cover the complete source");
    }
    const std::uint64_t batch = std::min(block_bytes, kMaxBatchBytes);
    if (batch == 0 || journal.committed_output_bytes != journal.committed_source_bytes ||
        (journal.committed_source_bytes % batch != 0 && journal.committed_source_bytes != journal.total_source_bytes)) {
        return fail(ErrorKind::invalid_input, "disk resume offsets must match and end on a batch boundary or total");
    }

    TRY(destination.seek(SeekFrom::start(journal.committed_source_bytes)));
    auto mark = SteadyClock::now();

    if (journal.phase == TransferPhase::planned && journal.committed_source_bytes < journal.total_source_bytes) {
        TransferJournal next = journal;
        next.phase = TransferPhase::copying;
        TRY_V(write_transfer_journal(state_root, next));
        journal = std::move(next);
    }

    // Batches are read and hashed ahead while the current one is written and flushed: a few batch buffers,
    // the reads in source order on a stage of their own, each read handing its batch on to the hashing
    // stage. The flag is read before every batch's read, so a batch once started is carried through its
    // checkpoint; a batch counts only after its flush.
    struct Batch {
        std::vector<std::uint8_t> bytes;
        std::uint64_t length = 0;
        std::optional<std::string> digest;
        std::optional<Error> failure;
    };
    const std::uint64_t start = journal.committed_source_bytes;
    const std::uint64_t total = journal.total_source_bytes;
    const std::uint64_t batches = (total - start + batch - 1) / batch;
    StageRing<Batch> ring(kBatchesInFlight);
    for (auto& slot : ring.slots()) slot.bytes.assign(static_cast<std::size_t>(std::min(batch, total - start)), 0);
    // The hashing stage goes first: the ring ends its stages last-added first, so the reader, which posts to
    // it, has stopped before the hashing stage goes away.
    OrderedStage& hasher = ring.add_stage("disk-batch-hash");
    OrderedStage& reader = ring.add_stage("disk-read-ahead");
    auto post_read = [&](std::uint64_t n) {
        Batch& b = ring.acquire(n);
        b.length = std::min(batch, total - start - n * batch);
        b.digest.reset();
        b.failure.reset();
        reader.post([&b, &source, &stop, &hasher, hash_batches]() -> Result<void> {
            Result<void> read = [&]() -> Result<void> {
                if (stop.is_set()) return fail(Error::cancelled());
                return source.read_exact(std::span<std::uint8_t>(b.bytes.data(), static_cast<std::size_t>(b.length)));
            }();
            if (!read) b.failure = read.error();
            hasher.post([&b, hash_batches]() -> Result<void> {
                if (b.failure) return fail(*b.failure);
                if (hash_batches) b.digest = hex_lower(sha256(std::span(b.bytes.data(), static_cast<std::size_t>(b.length))));
                return {};
            });
            return read;
        });
    };
    for (std::uint64_t n = 0; n < std::min<std::uint64_t>(batches, ring.depth()); ++n) post_read(n);

    std::uint64_t this_run = 0;
    for (std::uint64_t n = 0; n < batches; ++n) {
        hasher.wait_completed(n + 1);
        Batch& b = ring[n];
        // A stop also cuts a read that is under way, which the source then reports as its own cancelled
        // read; which one sees the stop first is a race, so a stopped job always ends the same way.
        if (b.failure) return fail(stop.is_set() ? Error::cancelled() : std::move(*b.failure));
        std::span<const std::uint8_t> bytes(b.bytes.data(), static_cast<std::size_t>(b.length));
        TRY_V(write_all(destination, bytes));
        TRY_V(destination.revalidate());
        TRY_V(destination.flush());

        TransferJournal next = journal;
        next.last_batch_sha256 = std::move(b.digest);
        next.committed_source_bytes += b.length;
        next.committed_output_bytes += b.length;
        const auto now = SteadyClock::now();
        next.active_elapsed_millis = saturating_add(next.active_elapsed_millis, saturating_millis(now - mark));
        TRY_V(write_transfer_journal(state_root, next));
        journal = std::move(next);
        mark = now;
        this_run += b.length;
        if (n + ring.depth() < batches) post_read(n + ring.depth());

        const bool done = journal.committed_source_bytes == journal.total_source_bytes;
        progress.send(progress.progress(done ? TransferStage::finalizing : TransferStage::copying,
                                        journal.committed_source_bytes, journal.committed_output_bytes,
                                        journal.total_source_bytes));
    }
    ring.stop();

    if (journal.phase == TransferPhase::publishing) {
        TRY_V(revalidate_and_flush(destination));
        return result_of(journal, this_run);
    }
    TransferJournal next = journal;
    next.phase = TransferPhase::finalizing;
    next.active_elapsed_millis =
        saturating_add(next.active_elapsed_millis, saturating_millis(SteadyClock::now() - mark));
    TRY_V(revalidate_and_flush(destination));
    TRY_V(write_transfer_journal(state_root, next));
    journal = std::move(next);
    return result_of(journal, this_run);
}

}  // namespace korvu::transfer
