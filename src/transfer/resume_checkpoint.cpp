/*
 * Re-reads the tail of what a resumed job has committed and lets the job continue only if the
 * source still matches the local side or the journal. Both public checks work out that tail from
 * the journal's source counter, hash it from the source in pieces, then compare it with the
 * journal's digest, the local bytes or both. Nothing is written, but the source is repositioned,
 * and so is the destination disk when it is compared.
 */
#include "transfer/resume_checkpoint.hpp"

#include <algorithm>

#include "core/sha256.hpp"

namespace korvu::transfer {

namespace {

constexpr std::string_view kDiskMismatch = "last committed disk batch no longer matches the remote source and destination";
constexpr std::string_view kImageMismatch = "last committed remote image frame changed since checkpoint";

// A full final unit must not come out as length 0: with a 4 MiB unit, 10 MiB committed gives 2
// MiB, while 8 MiB gives 4 MiB. Callers rule out zero for both arguments first, since a zero unit
// would divide by zero and a zero count would make their start offset wrap below 0.
std::uint64_t last_piece_length(std::uint64_t committed, std::uint64_t unit) {
    const std::uint64_t rest = committed % unit;
    return rest == 0 ? unit : rest;
}

// Positions the source with seek_to where the type has it and set_position otherwise, so one body
// serves both kinds of source. With `keep`, the hashed bytes are also appended there, which spares
// a second remote read.
template <class Source>
Result<Sha256Digest> hash_source_range(Source& source, std::uint64_t start, std::uint64_t length,
                                       std::vector<std::uint8_t>* keep = nullptr) {
    if constexpr (requires { source.seek_to(start); }) {
        TRY_V(source.seek_to(start));
    } else {
        TRY_V(source.set_position(start));
    }
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kProofPieceBytes)), 0);
    Sha256 hash;
    for (std::uint64_t done = 0; done < length;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, piece.size()));
        std::span<std::uint8_t> bytes(piece.data(), n);
        TRY_V(source.read_exact(bytes));
        hash.update(bytes);
        if (keep) keep->insert(keep->end(), bytes.begin(), bytes.end());
        done += n;
    }
    return hash.finish();
}

Result<Sha256Digest> hash_disk_range(storage::RawDisk& disk, std::uint64_t start, std::uint64_t length) {
    TRY(disk.seek(SeekFrom::start(start)));
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kProofPieceBytes)), 0);
    Sha256 hash;
    for (std::uint64_t done = 0; done < length;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, piece.size()));
        std::size_t got = 0;
        // A disk read may return fewer bytes than asked, so the piece is filled before it is
        // hashed. A read of 0 has to end the loop as an error, or it would spin forever.
        while (got < n) {
            auto r = disk.read(std::span<std::uint8_t>(piece.data() + got, n - got));
            if (!r) return fail(r.error());
            if (*r == 0) return fail(ErrorKind::unexpected_eof, "failed to fill whole buffer");
            got += *r;
        }
        hash.update(std::span<const std::uint8_t>(piece.data(), n));
        done += n;
    }
    return hash.finish();
}

}  // namespace

Result<void> verify_disk_checkpoint(JobSourceReader& source, storage::RawDisk& destination,
                                    const TransferJournal& journal, std::uint64_t block_bytes) {
    const bool hashed = journal.last_batch_sha256.has_value();
    // Relies on the declaration order of TransferPhase: a phase placed before copying counts as
    // still copying.
    const bool copy_open = journal.phase <= TransferPhase::copying;
    if (!hashed && (journal.committed_source_bytes == 0 || !copy_open)) return {};
    // A disk copy is byte for byte, so the two counters must be equal; a digest recorded with
    // nothing committed is contradictory too.
    if (journal.committed_source_bytes == 0 || journal.committed_source_bytes != journal.committed_output_bytes) {
        return fail(ErrorKind::invalid_input, "hashed disk checkpoint has invalid offsets");
    }
    if (block_bytes == 0) return fail(ErrorKind::invalid_input, "hashed disk checkpoint has invalid offsets");
    const std::uint64_t length = last_piece_length(journal.committed_source_bytes, block_bytes);
    const std::uint64_t start = journal.committed_source_bytes - length;
    const Sha256Digest remote = TRY(hash_source_range(source, start, length));
    // Once finalization may have begun, the GPT step may already have rewritten sectors of the last batch.
    if (copy_open) {
        const Sha256Digest local = TRY(hash_disk_range(destination, start, length));
        if (local != remote) return fail(ErrorKind::invalid_input, std::string(kDiskMismatch));
    }
    // The journal keeps its digest as hex text, hence the conversion. This comparison also runs
    // after copying has ended, when the destination is no longer read.
    if (hashed && digest_hex(remote) != *journal.last_batch_sha256) {
        return fail(ErrorKind::invalid_input, std::string(kDiskMismatch));
    }
    return {};
}

Result<void> verify_image_checkpoint(CaptureSource& source, const TransferJournal& journal,
                                     const LocalFrameReader& local_frame) {
    if (journal.committed_source_bytes == 0) return {};
    const bool hashed = journal.last_batch_sha256.has_value();
    // With neither a digest nor a local reader there is nothing to compare against, so the remote
    // read is skipped.
    if (!hashed && !local_frame) return {};
    const std::uint64_t length = last_piece_length(journal.committed_source_bytes, kImageFrameBytes);
    const std::uint64_t start = journal.committed_source_bytes - length;
    std::vector<std::uint8_t> remote_bytes;
    const Sha256Digest remote = TRY(hash_source_range(source, start, length, local_frame ? &remote_bytes : nullptr));
    if (hashed && digest_hex(remote) != *journal.last_batch_sha256) {
        return fail(ErrorKind::invalid_input, std::string(kImageMismatch));
    }
    if (local_frame) {
        auto local = TRY(local_frame(start, length));
        // Vector comparison covers the length as well, so a local frame that decodes too short or
        // too long fails here.
        if (local != remote_bytes) return fail(ErrorKind::invalid_input, std::string(kImageMismatch));
    }
    return {};
}

}  // namespace korvu::transfer
