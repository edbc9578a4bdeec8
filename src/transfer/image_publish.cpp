/*
 * Turns a fully captured partial image into a finished image set on disk. The writer's journal,
 * digests, chunk list and open file are the shared state: they are checked first, then the
 * metadata, seek index and partition-table text are built from them and put in place by rename.
 * The journal moves to its finalizing and then its publishing phase, each written out before the
 * steps that follow it. An image that already has its final name takes a short path that clears
 * the leftover partial index and reads the summary back from the metadata.
 */
#include "transfer/image_publish.hpp"

#include <algorithm>

#include "core/pipeline.hpp"
#include "core/sha256.hpp"
#include "core/utf.hpp"
#include "engine/metadata_writer.hpp"
#include "image/image_set.hpp"
#include "image/path_rules.hpp"
#include "image/resumable_files.hpp"
#include "image/seek_index.hpp"
#include "transfer/checkpointed_stream.hpp"

namespace korvu::transfer {

namespace {

Unexpected bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

// Gives 0 when the clock is not past the mark, so a negative span cannot turn into a huge unsigned
// one. Part milliseconds are dropped: 1,999,999 ns counts as 1.
std::uint64_t elapsed_ms_since(std::chrono::nanoseconds mark, const Clock& clock) {
    const auto now = clock.monotonic();
    return now > mark ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - mark).count())
                      : 0;
}

// The phase only moves forward, so a resumed job already in a later phase keeps it. The change is
// made on a copy, and the writer's two journals take it only once the write succeeded; after a
// failure both still hold the old state.
Result<void> advance_journal(ResumableImageWriter& w, TransferPhase phase) {
    TransferJournal next = w.journal;
    if (next.phase < phase) next.phase = phase;
    TRY_V(write_transfer_journal(w.state_root, next));
    w.journal = next;
    w.durable_journal = std::move(next);
    return {};
}

// Serves the already published case, where the digests come from the metadata on disk. The sfdisk
// path is worked out from the image name and set only when the metadata carries a partition table.
RemoteImageSummary summary_from_metadata(const fs::path& image_path, const image::ImageMetadata& m, std::uint8_t codec) {
    RemoteImageSummary s;
    if (!m.hashless) s.image_sha256 = m.stored_sha256;
    if (m.partition_table) s.sfdisk_path = image::sfdisk_sidecar_path(image_path);
    s.original_size = m.original_size;
    s.stored_size = m.stored_size;
    s.hashless = m.hashless;
    s.codec = codec;
    return s;
}

// One file to stand beside the image. The bytes are the full expected content, built before any
// write so that a file already at the final path can be compared with them.
struct Sidecar {
    fs::path final_path;
    std::vector<std::uint8_t> bytes;
    std::optional<fs::path> temporary;  // absent: an equal sidecar already exists
    bool is_index = false;
};

// Creates the file under its temporary name and flushes it before closing, ahead of the rename in
// publish. With an index given, the content comes from the index writer and not from the buffer.
Result<void> write_temporary(const Sidecar& s, const image::SeekIndex* index) {
    auto file = TRY(platform::File::create_new(*s.temporary));
    if (index) {
        TRY_V(image::write_seek_index_to_file(*index, file));
    } else {
        TRY_V(file.write_all(s.bytes));
    }
    TRY_V(file.flush());
    file.close();
    return {};
}

}  // namespace

// The start time is reset only when the step changes, so repeated calls within one step keep a
// steady elapsed time. Copying is over by now, so the source counts read total of total and the
// step's own progress travels in the explicit counts.
void PublishProgress::send(TransferStage step, std::optional<std::pair<std::uint64_t, std::uint64_t>> counts) {
    if (step_ != step) {
        step_ = step;
        started_ = std::chrono::steady_clock::now();
    }
    const auto& j = writer_->journal;
    JobProgress p = progress_->progress(step, j.total_source_bytes, j.committed_output_bytes, j.total_source_bytes);
    p.explicit_progress = counts;
    p.step_started = started_;
    progress_->send(std::move(p));
}

// Reads the whole file back and returns its SHA-256 in hex; comparing it with the expected digest
// is left to the caller. An empty file has no pieces and gives the digest of no data.
Result<std::string> verify_completed_image_file(platform::File& image, std::uint64_t expected_length,
                                                PublishProgress& progress) {
    const std::uint64_t length = TRY(image.size());
    if (length != expected_length) return bad("completed image length differs from expected size");
    constexpr std::uint64_t kPiece = 1u << 20;
    // Rounds up so that a short tail gets its own piece. For 2,621,440 bytes there are 3 pieces,
    // the last one 2,621,440 - 2,097,152 = 524,288 bytes long.
    const std::uint64_t pieces = (length + kPiece - 1) / kPiece;
    auto piece_length = [&](std::uint64_t n) { return static_cast<std::size_t>(std::min(length - n * kPiece, kPiece)); };
    // The next pieces are read on a thread of their own while this one is hashed, so the digest never waits
    // for a read; reads stay in file order and nothing else touches the file meanwhile.
    struct Piece {
        std::vector<std::uint8_t> bytes;
        bool read = false;
    };
    // At most four 1 MiB buffers, however large the image. The posted reads hold references into
    // this vector, so it must not be resized once reading starts, and it is declared before the
    // reader so that it is destroyed after it.
    std::vector<Piece> ring(static_cast<std::size_t>(std::clamp<std::uint64_t>(pieces, 1, 4)));
    for (auto& p : ring) p.bytes.resize(static_cast<std::size_t>(std::min(length, kPiece)));
    OrderedStage reader("korvu-image-verify");
    auto read_ahead = [&](std::uint64_t n) {
        Piece& p = ring[n % ring.size()];
        // Cleared before the read is posted: a reused slot still holds true from its earlier
        // piece, and a failed read would otherwise pass off the old bytes as new.
        p.read = false;
        reader.post([&image, &p, offset = n * kPiece, size = piece_length(n)]() -> Result<void> {
            TRY_V(image.read_exact_at(offset, std::span<std::uint8_t>(p.bytes.data(), size)));
            p.read = true;
            return {};
        });
    };
    for (std::uint64_t n = 0; n < std::min<std::uint64_t>(pieces, ring.size()); ++n) read_ahead(n);
    Sha256 hash;
    for (std::uint64_t n = 0; n < pieces; ++n) {
        // Reads are posted one per piece in file order, so piece n is done once n + 1 posts have
        // completed.
        reader.wait_completed(n + 1);
        Piece& p = ring[n % ring.size()];
        // Every earlier piece was read, so the stage's first failure is this piece's.
        if (!p.read) return fail(reader.failure().value_or(Error(ErrorKind::other, "image file read did not finish")));
        hash.update(std::span<const std::uint8_t>(p.bytes.data(), piece_length(n)));
        progress.send(TransferStage::verify_image_file_hash, std::make_pair(n * kPiece + piece_length(n), length));
        // The slot just hashed is the one the new read lands in. With 6 pieces and 4 slots, piece
        // 4 is queued after piece 0 and piece 5 after piece 1, then nothing more. Queuing it
        // before the hash would overwrite bytes still in use.
        if (n + ring.size() < pieces) read_ahead(n + ring.size());
    }
    return digest_hex(hash.finish());
}

// Can be called again after an interrupted attempt: sidecars already in place are reused and a
// published image is only tidied up. The steps run from checks to writes to renames, so a failed
// check leaves the final names untouched.
Result<RemoteImageSummary> publish_remote_image(ResumableImageWriter& w, std::uint32_t sector_size,
                                                const std::optional<disk::PartitionTableArtifact>& plan_records,
                                                const ProgressContext& progress) {
    PublishProgress steps(progress, w);
    if (plan_records && !plan_records->records.empty()) {
        TRY_V(check_artifact_against_captured_bytes(w, sector_size, *plan_records));
    }
    steps.send(TransferStage::finalizing);
    TRY_V(w.checkpoint());

    // Nothing is hashed or renamed again here. What may be left from the earlier run is the
    // partial index, which is removed only if it is the same file the journal recorded.
    if (w.published) {
        if (auto kind = platform::lookup_no_follow(w.partial_index_path); kind) {
            auto index = TRY(image::open_existing_regular_file(w.partial_index_path, image::FileAccess::read_write));
            const std::string& identity = w.journal.destination_identity;
            const auto at = identity.rfind("|index=");
            // The index identity must be the last field, since all the text after the final marker
            // is taken. The marker is 7 characters long: in "a|index=b" it starts at 1, and the
            // identity "b" starts at 8.
            if (at == std::string::npos) return bad("journal has no partial-index identity");
            const std::string id = TRY(image::file_identity_of_handle(index));
            if (id != identity.substr(at + 7)) return bad("published image has a replaced partial index");
            index.close();
            TRY_V(remove_partial_index_checked(w.partial_index_path, w.journal));
        } else if (kind.error().kind() != ErrorKind::not_found) {
            // A missing index just means there is nothing left to remove; another lookup error
            // leaves its state unknown and ends the call.
            return fail(kind.error());
        }
        auto sidecars = TRY(image::open_image_set(w.image_path, image::VerificationMode::allow_unverified));
        if (!sidecars.has_metadata()) return bad("published image is missing v1 metadata");
        return summary_from_metadata(w.image_path, *sidecars.metadata, w.codec);
    }

    const TransferJournal& j = w.journal;
    if (j.committed_source_bytes != j.total_source_bytes) return bad("cannot finalize an incomplete image");
    {
        TransferJournal next = w.journal;
        if (next.phase < TransferPhase::finalizing) next.phase = TransferPhase::finalizing;
        // The time since the last base is added to the total, and the base is moved on only after
        // the journal is written. The same span is therefore not counted twice, nor lost if the
        // write fails.
        next.active_elapsed_millis =
            saturating_add(next.active_elapsed_millis, elapsed_ms_since(w.elapsed_base, *w.clock));
        TRY_V(write_transfer_journal(w.state_root, next));
        w.journal = next;
        w.durable_journal = std::move(next);
        w.elapsed_base = w.clock->monotonic();
    }
    TRY_V(w.image_file.flush());

    // Both stay empty for an image without hashes and go into the metadata and index that way.
    std::string original_sha256, stored_sha256;
    if (w.hash_image) {
        const std::string file_digest = TRY(verify_completed_image_file(w.image_file, j.committed_output_bytes, steps));
        // The running digest was fed from the frames as they were written, while this one comes
        // from reading the file again, so a difference means the file does not hold what was
        // written.
        if (file_digest != digest_hex(w.stored_digest.peek())) {
            return bad("completed image file SHA-256 differs from written data");
        }
        stored_sha256 = file_digest;
        original_sha256 = digest_hex(w.decoded_digest.peek());
        if (w.verify_decoded_contents) {
            steps.send(TransferStage::verify_decoded_image_contents, std::make_pair(std::uint64_t{0}, j.total_source_bytes));
            Sha256 fresh;
            std::uint64_t done = 0;
            for (const auto& chunk : w.chunks) {
                const auto stored = TRY(image::read_file_range(w.image_file, chunk.stored_offset, chunk.stored_length));
                auto decoded = image::decode_stored_frame(w.codec, stored, chunk.decoded_length);
                // The order matters: the result is looked into only after decoding succeeded. A
                // chunk without its own digest skips that comparison but is still covered by the
                // digest over all decoded contents.
                if (!decoded || decoded->size() != chunk.decoded_length ||
                    (chunk.sha256 && sha256(*decoded) != *chunk.sha256)) {
                    return bad("image frame failed decoded length or SHA-256 validation");
                }
                fresh.update(*decoded);
                done += decoded->size();
                steps.send(TransferStage::verify_decoded_image_contents, std::make_pair(done, j.total_source_bytes));
            }
            if (digest_hex(fresh.finish()) != original_sha256) {
                return bad("decoded image SHA-256 differs from captured contents");
            }
        }
    }

    std::optional<std::string> sfdisk_text;
    if (w.artifact_verified) {
        std::string text = TRY(disk::render_partition_table_artifact(w.artifact, j.total_source_bytes));
        if (!is_valid_utf8(text)) return bad("partition-table artifact is not UTF-8");
        sfdisk_text = std::move(text);
    }
    const std::int64_t now_nanos = w.clock->utc_nanos();
    // A time before 1970 would wrap in the unsigned seconds field below: -2 seconds would become
    // 2^64 - 2.
    if (now_nanos < 0) return bad("system clock is before the Unix epoch");

    image::ImageMetadata m;
    m.version = w.hash_image ? 1 : 2;
    m.hashless = !w.hash_image;
    m.compression = static_cast<image::ImageFormat>(w.codec);
    m.original_size = j.total_source_bytes;
    m.stored_size = j.committed_output_bytes;
    m.original_sha256 = original_sha256;
    m.stored_sha256 = stored_sha256;
    m.created_unix_seconds = static_cast<std::uint64_t>(now_nanos / 1000000000);
    m.logical_sector_bytes = sector_size;
    if (sfdisk_text) {
        m.partition_table_sha256 = digest_hex(sha256(*sfdisk_text));
        m.partition_table = *sfdisk_text;
    }

    const fs::path seek_path = image::seek_index_path(w.image_path);
    const fs::path meta_path = image::metadata_sidecar_path(w.image_path);
    const fs::path sfdisk_path = image::sfdisk_sidecar_path(w.image_path);
    TRY_V(image::validate_new_output_path(w.image_path));
    if (auto existing = TRY(image::load_image_metadata(w.image_path))) {
        if (!image::image_metadata_equal(*existing, m)) {
            return bad("existing metadata sidecar does not match the completed image");
        }
        // The loaded record replaces the new one, creation time included, so the bytes built below
        // reflect what is on disk and not this run's clock.
        m = *existing;
    }
    std::optional<image::SeekIndex> index;
    // Codec 0 gets no seek index, and the publishing loop then finds no sidecar under the index
    // path.
    if (w.codec != 0) {
        image::SeekIndex si;
        si.hashed = w.hash_image;
        si.codec = w.codec;
        si.stored_length = j.committed_output_bytes;
        si.original_size = j.total_source_bytes;
        si.stored_sha256 = stored_sha256;
        si.original_sha256 = original_sha256;
        si.chunks = w.chunks;
        if (!w.hash_image) {
            // Works on the index's own copy of the chunks, so that an index marked as not hashed
            // carries no frame digests while the writer keeps its own.
            for (auto& c : si.chunks) c.sha256.reset();
        }
        TRY(image::check_seek_index_against_metadata(si, m, j.committed_output_bytes));
        index = std::move(si);
    }

    steps.send(TransferStage::write_image_metadata_and_index);
    std::vector<Sidecar> sidecars;
    {
        Sidecar meta{meta_path, {}, std::nullopt, false};
        engine::write_image_metadata_to_buffer(m, meta.bytes);
        sidecars.push_back(std::move(meta));
    }
    if (index) {
        Sidecar s{seek_path, {}, std::nullopt, true};
        TRY_V(image::encode_seek_index(*index, s.bytes));
        sidecars.push_back(std::move(s));
    }
    if (sfdisk_text) sidecars.push_back(Sidecar{sfdisk_path, {sfdisk_text->begin(), sfdisk_text->end()}, std::nullopt, false});
    std::vector<bool> present;
    // All final paths are checked before the first temporary is written, so an error here leaves
    // none behind.
    for (auto& s : sidecars) present.push_back(TRY(image::check_existing_sidecar(s.final_path, s.bytes)));
    for (std::size_t i = 0; i < sidecars.size(); ++i) {
        if (!present[i]) sidecars[i].temporary = TRY(image::make_sidecar_temp_path(sidecars[i].final_path));
    }

    auto publish = [&]() -> Result<void> {
        for (const auto& s : sidecars) {
            // All temporaries are complete before the journal enters the publishing phase, which
            // leaves only renames and last checks for after it.
            if (s.temporary) TRY_V(write_temporary(s, s.is_index ? &*index : nullptr));
        }
        steps.send(TransferStage::publishing);
        TRY_V(advance_journal(w, TransferPhase::publishing));
        // The reference first, the image last: an image name never appears without its sidecars.
        for (const fs::path* name : {&sfdisk_path, &meta_path, &seek_path}) {
            for (const auto& s : sidecars) {
                if (s.final_path == *name && s.temporary) TRY_V(image::publish_by_rename(*s.temporary, s.final_path));
            }
        }
        TRY_V(w.image_file.flush());
        // Comes right before the last rename because that rename goes by path and not by the open
        // handle.
        TRY_V(check_output_identities(w));
        TRY_V(image::publish_by_rename(w.incomplete_path, w.image_path));
        return {};
    };
    if (auto r = publish(); !r) {
        for (const auto& s : sidecars) {
            // Temporaries already renamed are no longer at their path, so removal results are
            // ignored and the first error is the one returned. Sidecars that reached their final
            // names stay, for the next attempt to compare and reuse.
            if (s.temporary) (void)platform::remove_file(*s.temporary);
        }
        return fail(r.error());
    }
    // Removed only once the image has its final name. If the run stops before this, the branch for
    // a published image handles the leftover.
    TRY_V(remove_partial_index_checked(w.partial_index_path, w.journal));

    RemoteImageSummary out;
    if (w.hash_image) out.image_sha256 = stored_sha256;
    if (sfdisk_text) out.sfdisk_path = sfdisk_path;
    out.original_size = j.total_source_bytes;
    out.stored_size = j.committed_output_bytes;
    out.hashless = !w.hash_image;
    out.codec = w.codec;
    return out;
}

}  // namespace korvu::transfer
