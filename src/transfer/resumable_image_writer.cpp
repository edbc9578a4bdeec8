/*
 * Writes a disk image as frames of up to 4 MiB of source, so that an interrupted transfer can go
 * on from its last checkpoint. A frame is encoded or taken over from a matching candidate, written
 * at the end of the output, recorded in a partial index and then counted in the in-memory journal;
 * a checkpoint flushes image and index and makes that journal durable. Reopening proves the files'
 * identities and the committed prefix, then cuts off what lies past the durable counters. A failed
 * frame latches the writer until it is reopened.
 */
#include "transfer/resumable_image_writer.hpp"

#include <algorithm>
#include <limits>

#include "image/codec.hpp"
#include "image/image_set.hpp"
#include "image/path_rules.hpp"
#include "image/resumable_files.hpp"
#include "image/transport_frame.hpp"

namespace korvu::transfer {

namespace {

// Source bytes in a full frame, 4 MiB; the last frame of an image may be shorter.
constexpr std::uint64_t kFrameSource = 4194304;
// Bound for a reused encoded frame: 4194304 + 65536 bytes, which leaves room for data that grows
// when encoded.
constexpr std::uint64_t kFrameStoredLimit = 4259840;

Unexpected bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

// Appends to the whole name, so disk.img with .incomplete gives disk.img.incomplete; replacing the
// extension would lose .img.
fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

// A reading that is not later counts as 0, which keeps the unsigned cast from wrapping. Fractions
// are dropped: 1,999,999 ns gives 1.
std::uint64_t elapsed_millis(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
    return to > from ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count())
                     : 0;
}

// Compares a with max - b because a + b itself could already have wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Result<std::string> identity_of_path(const fs::path& path) {
    auto file = TRY(image::open_existing_regular_file(path, image::FileAccess::read_only));
    return image::file_identity_of_handle(file);
}

// Deletes a file this run created, but only while the name still holds that file.
void remove_if_ours(const fs::path& path, const std::string& identity) {
    // If the identity cannot be read, the file stays, since nothing then proves that it is ours.
    auto now = identity_of_path(path);
    if (now && *now == identity) (void)platform::remove_file(path);
}

// A helper frame is stored unchanged only where the image's own random reader reads it the same way:
// one gzip member or one Zstandard frame (window at most 2^23) used to its end, or one LZ4 frame that
// the frame walk accepts. The transport rules are wider (several members, a window of 2^24).
bool storable_unchanged(std::uint8_t codec, std::span<const std::uint8_t> encoded, std::size_t decoded_length) {
    switch (codec) {
        case 1: {
            // The one extra byte in the limit lets a member that decodes too long be told from one
            // of exactly the right length.
            auto one = image::gzip_decode(encoded, decoded_length + 1, image::StreamMembers::one);
            return one && one->size() == decoded_length;
        }
        case 2: return image::is_single_zstd_frame(encoded, 23);
        case 3:
            // The walk runs first, so byte 4 is read from a frame already accepted. In the LZ4
            // frame format it is the FLG byte, whose lowest bit announces a dictionary ID; such
            // frames are not stored unchanged.
            return image::check_lz4_transport_frame(encoded, static_cast<std::uint32_t>(decoded_length)).has_value() &&
                   (encoded[4] & 0x01) == 0;
        default: return false;
    }
}

struct FreshFiles {
    platform::File image;
    platform::File index;
    fs::path index_path;
};

// Creates the image and its partial index and binds both to the journal. The caller's journal is
// replaced after the bound copy has been written, so on failure it still describes a planned
// transfer without output.
Result<FreshFiles> create_fresh_output(const fs::path& state_root, TransferJournal& journal, const fs::path& image_path,
                                       const fs::path& incomplete_path, std::uint8_t codec,
                                       image::PartialRecords records) {
    // The final name and the sidecar names are checked along with the working name, so a conflict
    // shows up before any data is copied.
    for (const fs::path& p : {image_path, incomplete_path}) TRY_V(image::validate_new_output_path(p));
    for (std::string_view suffix : {".meta.ini", ".sha256.txt", ".sha256", ".seek", ".sfdisk"})
        TRY_V(image::validate_new_output_path(with_suffix(image_path, suffix)));
    // With no output file yet, nonzero counters would claim bytes that nothing holds.
    if (journal.phase != TransferPhase::planned || journal.committed_source_bytes != 0 || journal.committed_output_bytes != 0)
        return bad("image journal has progress but no bound output identity");

    FreshFiles out;
    out.image = TRY(platform::File::create_new(incomplete_path));
    // Taken from the open handle, so it names the file just created whatever happens to the path.
    const std::string image_identity = TRY(image::file_identity_of_handle(out.image));
    std::string index_identity;
    // A failure before the journal is durable removes what this run created, so nothing blocks the path.
    auto created = [&]() -> Result<void> {
        TRY_V(out.image.flush());
        // The journal is about to name this file: its directory entry must survive a crash too.
        TRY_V(platform::flush_directory(image_path.parent_path().empty() ? fs::path(".") : image_path.parent_path()));
        const fs::path dir = TRY(ensure_transfer_directory(state_root, journal.id));
        out.index_path = dir / std::string(image::partial_index_file_name);
        out.index = TRY(platform::File::create_new(out.index_path));
        index_identity = TRY(image::file_identity_of_handle(out.index));
        // The header is written and flushed before the journal names the index, so a journal that
        // survives a crash refers to an index with its header in place.
        TRY_V(out.index.write_all(image::partial_index_header(records, codec, journal.total_source_bytes)));
        TRY_V(out.index.flush());
        TransferJournal bound = journal;
        // Resuming builds this same string from the files it finds and compares it, so the order
        // and the separators must agree with open_resumable_image.
        bound.destination_identity =
            image::resumable_binding_prefix(image_path) + "out=" + image_identity + "|index=" + index_identity;
        bound.phase = TransferPhase::copying;
        TRY_V(write_transfer_journal(state_root, bound));
        journal = std::move(bound);
        return {};
    }();
    if (!created) {
        // Both handles are closed before the files are looked up again by path. With an empty
        // index_identity there is nothing to compare, so that removal is skipped.
        out.image.close();
        out.index.close();
        remove_if_ours(incomplete_path, image_identity);
        if (!index_identity.empty()) remove_if_ours(out.index_path, index_identity);
        return Unexpected(std::move(created).error());
    }
    return out;
}

}  // namespace

image::CommittedCounters committed_counters(const TransferJournal& j) {
    return {j.total_source_bytes, j.committed_source_bytes, j.committed_output_bytes};
}

Result<std::size_t> count_committed_chunks(const std::vector<image::SeekChunk>& chunks, const TransferJournal& journal) {
    return image::count_committed_chunks(chunks, committed_counters(journal));
}

Result<void> remove_partial_index_checked(const fs::path& partial_index_path, const TransferJournal& journal) {
    return image::remove_partial_index_checked(partial_index_path, journal.destination_identity);
}

bool ResumableImageWriter::is_bound() const { return image::is_bound_identity(journal.destination_identity); }

// Opens a new or an interrupted image. Whether a saved journal exists decides between creating
// files and proving that the existing ones are those it describes. The writer keeps a pointer to
// clock, which must outlive it.
Result<ResumableImageWriter> open_resumable_image(const fs::path& state_root, const TransferJournal& journal,
                                                  const fs::path& image_path, std::uint8_t codec, ImageDigests digests,
                                                  const Clock& clock) {
    TRY_V(validate_transfer_journal(journal));
    std::optional<TransferJournal> durable;
    if (auto saved = open_resume_journal(state_root, journal.id)) {
        if (*saved != journal) return bad("provided image journal differs from durable transfer state");
        durable = std::move(*saved);
    } else if (saved.error().kind() != ErrorKind::not_found) {
        // Only a missing journal means a new transfer. Starting afresh after another error would
        // ignore progress that may exist.
        return Unexpected(std::move(saved).error());
    }
    if (journal.kind != TransferKind::image) return bad("resumable image requires an image transfer journal");
    // Rounds up without an addition that could overflow: 10,000,000 bytes give 2 full frames and a
    // remainder of 1,611,392, so 3 frames.
    const std::uint64_t frames = journal.total_source_bytes / kFrameSource + (journal.total_source_bytes % kFrameSource != 0);
    if (frames > image::partial_index_record_limit) return bad("image exceeds the bounded one-million-frame index limit");
    if (journal.committed_source_bytes > journal.total_source_bytes) return bad("journal source offset exceeds image length");
    TRY_V(image::check_output_extension(image_path, static_cast<image::ImageFormat>(codec)));
    {
        const fs::path parent = image_path.parent_path().empty() ? fs::path(".") : image_path.parent_path();
        std::error_code ec;
        if (!fs::is_directory(parent, ec)) return bad("image output parent must be an existing directory");
    }
    const fs::path incomplete_path = with_suffix(image_path, ".incomplete");
    const bool bound = image::is_bound_identity(journal.destination_identity);
    // A new transfer has neither a saved journal nor an identity and a resumed one has both,
    // because create_fresh_output stores the identity with the first journal. The two mixed cases
    // are refused.
    if (!durable && bound) return bad("output identity cannot be supplied without a durable journal");
    if (durable && !bound) return bad("persisted image journal has no proven output identity");

    ResumableImageWriter w;
    w.journal = journal;
    w.state_root = state_root;
    w.image_path = image_path;
    w.incomplete_path = incomplete_path;
    w.hash_image = digests.hash_image;
    w.checksum = digests.checksum;
    w.codec = codec;
    w.clock = &clock;
    const image::PartialRecords records = digests.records();

    if (!durable) {
        auto fresh = TRY(create_fresh_output(state_root, w.journal, image_path, incomplete_path, codec, records));
        w.image_file = std::move(fresh.image);
        w.partial_index = std::move(fresh.index);
        w.partial_index_path = std::move(fresh.index_path);
    } else {
        const std::string prefix = image::resumable_binding_prefix(image_path);
        if (!journal.destination_identity.starts_with(prefix)) return bad("image journal belongs to a different output path");
        w.partial_index_path = TRY(transfer_local_file_path(state_root, journal.id, image::partial_index_file_name));
        fs::path chosen = incomplete_path;
        if (auto kind = platform::lookup_no_follow(incomplete_path); !kind) {
            if (kind.error().kind() != ErrorKind::not_found) return Unexpected(std::move(kind).error());
            // While publishing, the image may already have moved from its .incomplete name to the
            // final one, so it is looked for there. In another phase chosen stays as it is and the
            // open below fails on the missing file.
            if (journal.phase == TransferPhase::publishing) {
                chosen = image_path;
                w.published = true;
            }
        }
        w.image_file = TRY(image::open_existing_regular_file(chosen, image::FileAccess::read_write));
        const std::string out_identity = TRY(image::file_identity_of_handle(w.image_file));
        if (w.published) {
            // The index identity that follows this prefix is not compared: the chunk list is
            // rebuilt from the image itself, and partial_index stays empty for a published image.
            if (!journal.destination_identity.starts_with(prefix + "out=" + out_identity + "|index="))
                return bad("published image identity does not match its journal");
            auto rebuilt = TRY(image::verify_published_image(w.image_file, image_path, codec, journal.total_source_bytes,
                                                             journal.committed_output_bytes,
                                                             image::partial_records_from(w.hash_image)));
            w.chunks = std::move(rebuilt.chunks);
            w.stored_hashes = std::move(rebuilt.stored_hashes);
        } else {
            auto index = TRY(image::open_existing_regular_file(w.partial_index_path, image::FileAccess::read_write));
            const std::string index_identity = TRY(image::file_identity_of_handle(index));
            if (journal.destination_identity != prefix + "out=" + out_identity + "|index=" + index_identity)
                return bad("incomplete image or partial index identity does not match its journal");
            auto read = TRY(image::read_partial_index(index, codec, committed_counters(journal), records));
            // The index may hold records appended after the last checkpoint. Just the first n,
            // those covered by the durable counters, are kept, and their frames are verified
            // before either file is shortened.
            const std::size_t n = TRY(count_committed_chunks(read.chunks, journal));
            read.chunks.resize(n);
            read.stored_hashes.resize(n);
            TRY_V(image::verify_committed_prefix(w.image_file, read.chunks, read.stored_hashes,
                                                 journal.committed_source_bytes, journal.committed_output_bytes, codec));
            // Drops frames and records past the checkpoint, so the next frame lands at
            // committed_output_bytes and its record follows record n directly.
            TRY_V(w.image_file.set_size(journal.committed_output_bytes));
            TRY_V(index.set_size(image::partial_index_header_bytes + n * image::partial_index_record_bytes(records)));
            w.chunks = std::move(read.chunks);
            w.stored_hashes = std::move(read.stored_hashes);
            w.partial_index = std::move(index);
            // The running digests live in memory and are lost between runs. They are rebuilt by
            // reading the committed frames in order, stored bytes into one and decoded bytes into
            // the other, which costs a full pass over the committed image.
            if (w.hash_image) {
                for (const auto& chunk : w.chunks) {
                    const auto stored = TRY(image::read_file_range(w.image_file, chunk.stored_offset, chunk.stored_length));
                    w.stored_digest.update(stored);
                    w.decoded_digest.update(TRY(image::decode_stored_frame(codec, stored, chunk.decoded_length)));
                }
            }
        }
        w.durable_journal = *durable;
    }
    // create_fresh_output has just written this journal, binding included, so the copy matches
    // what is on disk.
    if (!durable) w.durable_journal = w.journal;
    // Both times start now, so a pause between two runs does not count as active time.
    w.last_checkpoint = w.elapsed_base = clock.monotonic();
    // An empty source has no frame to commit, and commit_frame would refuse one as already
    // complete. Codecs other than 0 still get one encoded empty frame; a resumed image that has it
    // is recognised by its chunk.
    if (codec != 0 && w.journal.total_source_bytes == 0 && w.chunks.empty()) TRY_V(w.write_empty_frame());
    return w;
}

Result<void> ResumableImageWriter::apply_checkpoint_options(std::uint32_t interval_mib, std::uint32_t interval_seconds,
                                                            std::uint32_t prefetch_ram_mib, std::uint32_t remote_buffer_mib,
                                                            bool verify_decoded) {
    // The whole set is checked before a field changes, so a refused call leaves the old options in
    // force. The prefetch and remote buffer sizes are tested for range here but not kept.
    if (interval_mib < 1 || interval_mib > 4096 || interval_seconds < 1 || interval_seconds > 3600 ||
        prefetch_ram_mib < 64 || prefetch_ram_mib > 500 || remote_buffer_mib < 64 || remote_buffer_mib > 512)
        return bad(std::string(kCheckpointOptionsMessage));
    // Widened before multiplying: 4096 MiB is 4294967296 bytes, one more than the largest 32-bit
    // value.
    checkpoint_bytes = std::uint64_t{interval_mib} * 1048576;
    checkpoint_interval = std::chrono::seconds(interval_seconds);
    verify_decoded_contents = verify_decoded;
    return {};
}

bool candidate_encoding_fits(std::uint8_t codec, const EncodedFrameCandidate& candidate) {
    // Codec 1 needs level 6 and the others level 0. A candidate with another level is ignored, not
    // refused, and the source is encoded locally.
    return candidate.codec == codec && candidate.level == (codec == 1 ? 6 : 0);
}

// Builds the stored bytes and hashes of one frame without touching a writer, so it can run ahead
// of the commit. The offset travels with the result, which lets write_prepared_frame notice a
// frame made for another position.
Result<PreparedFrame> prepare_image_frame(std::uint8_t codec, image::PartialRecords records, std::uint64_t source_offset,
                                          std::span<const std::uint8_t> source, const EncodedFrameCandidate* candidate,
                                          const std::optional<Sha256Digest>& source_sha256) {
    const bool hashed = records == image::PartialRecords::hashed;
    PreparedFrame out;
    out.source_offset = source_offset;
    // frame_hash covers the source bytes and stored_hash the encoded ones. A source_sha256 passed
    // in is taken as given and not computed again.
    if (hashed) out.frame_hash = source_sha256 ? *source_sha256 : sha256(source);

    bool stored_set = false;
    // The candidate must cover a full frame at this very offset with the same bytes. Equal data
    // pointers settle the last point without comparing 4 MiB. A short last frame never matches and
    // is encoded here.
    const bool matches = candidate && source.size() == kFrameSource && candidate->source_offset == source_offset &&
                         candidate_encoding_fits(codec, *candidate) && candidate->decoded &&
                         candidate->decoded->size() == kFrameSource &&
                         (candidate->decoded->data() == source.data() ||
                          std::equal(candidate->decoded->begin(), candidate->decoded->end(), source.begin()));
    if (matches) {
        if (candidate->encoded.empty() || candidate->encoded.size() > kFrameStoredLimit)
            return bad("matching encoded source frame exceeds its bound");
        if (codec != 0) {
            const auto& proof = candidate->proof;
            std::optional<Sha256Digest> encoded_hash;
            // The hash is computed when the proof belongs to the candidate's decoded data. proven
            // tests the same condition before it dereferences encoded_hash, so the two must change
            // together.
            if (proof && proof->decoded == candidate->decoded) encoded_hash = sha256(candidate->encoded);
            const bool proven = proof && proof->decoded == candidate->decoded && proof->codec == codec &&
                                proof->level == candidate->level && proof->encoded_sha256 == *encoded_hash;
            if (!proven) {
                // Without a proof the encoded bytes are framed for transport, decoded and compared
                // with the source. The header can be constant because matches has already required
                // a full 4194304-byte frame.
                std::vector<std::uint8_t> framed = {'K', 'T', 'C', '1', codec, 0x00, 0x40, 0x00, 0x00};
                framed.insert(framed.end(), candidate->encoded.begin(), candidate->encoded.end());
                const auto decoded = TRY(image::decode_transport_frame(framed));
                if (static_cast<std::uint8_t>(decoded.codec) != codec || decoded.bytes.size() != source.size() ||
                    !std::equal(decoded.bytes.begin(), decoded.bytes.end(), source.begin()))
                    return bad("matching encoded source frame does not decode to captured bytes");
            }
            // Bytes that decode correctly may still have a form that is not stored unchanged; the
            // source is then encoded below. When they are kept, the hash made for the proof serves
            // as stored_hash.
            if (storable_unchanged(codec, candidate->encoded, source.size())) {
                out.stored = candidate->encoded;
                stored_set = true;
                if (hashed && encoded_hash) out.stored_hash = encoded_hash;
            }
        }
    }
    if (!stored_set) out.stored = TRY(image::encode_frame_with_codec(codec, source));
    if (hashed && !out.stored_hash) out.stored_hash = sha256(out.stored);
    return out;
}

Result<FrameProgress> ResumableImageWriter::write_frame(std::span<const std::uint8_t> source,
                                                         const EncodedFrameCandidate* candidate) {
    return commit_frame(source, [&] {
        return prepare_image_frame(codec, digests().records(), journal.committed_source_bytes, source, candidate);
    });
}

// An error carried in prepared comes out during the commit, so it latches the writer like any
// other failed frame.
Result<FrameProgress> ResumableImageWriter::write_prepared_frame(std::span<const std::uint8_t> source,
                                                                  Result<PreparedFrame> prepared,
                                                                  const EncodedFrameCandidate* candidate,
                                                                  std::vector<std::uint8_t>* stored_out) {
    return commit_frame(source, [&]() -> Result<PreparedFrame> {
        // Made for another offset: the candidate match depends on it, so make it again here.
        if (prepared && prepared->source_offset != journal.committed_source_bytes)
            return prepare_image_frame(codec, digests().records(), journal.committed_source_bytes, source, candidate);
        return std::move(prepared);
    }, stored_out);
}

// Appends one frame and moves the in-memory journal past it. Image bytes go first, then the index
// record, then the counters, so an error midway leaves the counters at the previous frame.
// Preparation is a callback so that the state and length checks run before it.
Result<FrameProgress> ResumableImageWriter::commit_frame(std::span<const std::uint8_t> source,
                                                          const std::function<Result<PreparedFrame>()>& prepare,
                                                          std::vector<std::uint8_t>* stored_out) {
    if (failed) return bad("image writer must be reopened after a failed frame");
    if (journal.committed_source_bytes == journal.total_source_bytes) return bad("all image source bytes are already committed");
    // Set before the first step that can fail and cleared after the last state update, so an early
    // return in between leaves the writer refusing more frames. A wrong source length latches it
    // too.
    failed = true;
    // For an image of 10,000,000 bytes the first two calls must bring 4194304 bytes and the third
    // exactly 1,611,392.
    const std::uint64_t expected = std::min(journal.total_source_bytes - journal.committed_source_bytes, kFrameSource);
    if (source.size() != expected) return bad("buffered image frame length mismatch");
    PreparedFrame prepared = TRY(prepare());
    const std::optional<Sha256Digest>& frame_hash = prepared.frame_hash;
    const std::vector<std::uint8_t>& stored = prepared.stored;

    // On the first frame of a run, writeback starts at the committed end, so output kept from an
    // earlier run is not scheduled again.
    if (!writeback_from_) writeback_from_ = journal.committed_output_bytes;
    TRY_V(image_file.write_all_at(journal.committed_output_bytes, stored));
    image::SeekChunk record;
    record.stored_offset = journal.committed_output_bytes;
    record.stored_length = stored.size();
    record.decoded_offset = journal.committed_source_bytes;
    record.decoded_length = static_cast<std::uint32_t>(source.size());
    if (hash_image) record.sha256 = frame_hash;
    const std::optional<Sha256Digest> stored_hash = prepared.stored_hash;
    if (!partial_index) return bad("partial image journal is missing");
    TRY_V(image::append_partial_index_record(*partial_index, record, frame_hash, stored_hash, digests().records()));

    TransferJournal next = journal;
    next.committed_source_bytes += source.size();
    next.committed_output_bytes += stored.size();
    // Dereferencing frame_hash relies on digests().records() asking for hashed records whenever
    // checksum is set.
    next.last_batch_sha256 = checksum ? std::optional<std::string>(digest_hex(*frame_hash)) : std::nullopt;
    // With stored_out the running digests are not advanced here; the caller gets the stored bytes
    // and already has the source, the two inputs they need.
    if (hash_image && !stored_out) {
        decoded_digest.update(source);
        stored_digest.update(stored);
    }
    chunks.push_back(record);
    stored_hashes.push_back(stored_hash);
    journal = std::move(next);
    failed = false;
    // Moved out last, because stored above refers to this same buffer.
    if (stored_out) *stored_out = std::move(prepared.stored);
    write_behind();

    const auto now = clock->monotonic();
    // Whichever comes first triggers the checkpoint: enough source bytes, enough time or the end
    // of the image. An interval of 64 MiB is reached after 16 full frames. Frames since the last
    // checkpoint have to be sent again after a crash.
    if (journal.committed_source_bytes - durable_journal.committed_source_bytes >= checkpoint_bytes ||
        now - last_checkpoint >= checkpoint_interval || journal.committed_source_bytes == journal.total_source_bytes) {
        if (auto r = checkpoint(); !r) {
            // The frame is already counted in memory but not durable, so the writer is latched
            // again.
            failed = true;
            return Unexpected(std::move(r).error());
        }
    }
    return FrameProgress{journal.committed_source_bytes, journal.committed_output_bytes, journal.total_source_bytes};
}

// Starts writing finished output to disk early, leaving less for the flush in a checkpoint. Going
// from 0 to 20 MiB, it starts two 8 MiB steps, requests one data sync at 16 MiB and leaves 4 MiB
// for a later call. No error is reported here; durability still comes from checkpoint.
void ResumableImageWriter::write_behind() {
    constexpr std::uint64_t kStep = 8 * 1048576;
    const std::uint64_t end = journal.committed_output_bytes;
    if (!writeback_from_ || *writeback_from_ > end) writeback_from_ = end;
    constexpr std::uint64_t kSyncEvery = 16 * 1048576;
    while (end - *writeback_from_ >= kStep) {
        image_file.start_writeback(*writeback_from_, kStep);
        *writeback_from_ += kStep;
        if ((unsynced_ += kStep) >= kSyncEvery) {
            unsynced_ = 0;
            if (!sync_behind_) sync_behind_ = std::make_unique<platform::DataSyncBehind>(image_file);
            sync_behind_->request();
        }
    }
}

Result<void> ResumableImageWriter::checkpoint() {
    if (failed) return bad("cannot checkpoint after an incomplete image frame");
    // A call without new source bytes writes nothing. The empty frame adds none, which is why
    // write_empty_frame writes its own journal.
    if (journal.committed_source_bytes == durable_journal.committed_source_bytes) return {};
    // Identities are checked first, so the journal does not advance for files replaced under their
    // names. Image and index are then flushed before the journal that counts them; in the other
    // order a crash could leave a journal claiming bytes the disk does not hold.
    TRY_V(check_output_identities(*this));
    TRY_V(image_file.flush());
    if (!partial_index) return bad("partial image journal is missing");
    TRY_V(partial_index->flush());
    TransferJournal next = journal;
    const auto now = clock->monotonic();
    // Adds the time since elapsed_base, which moves to now below; otherwise the next checkpoint
    // would count the same span twice.
    next.active_elapsed_millis = saturating_add(next.active_elapsed_millis, elapsed_millis(elapsed_base, now));
    TRY_V(write_transfer_journal(state_root, next));
    // The members change after the write has succeeded, so until then durable_journal keeps
    // describing the last saved state.
    journal = next;
    durable_journal = std::move(next);
    last_checkpoint = elapsed_base = now;
    return {};
}

// Commits and checkpoints in one go, with both files flushed before the journal is written. The
// record covers 0 source bytes while committed_output_bytes becomes the encoded size.
// decoded_digest is left alone, as there are no source bytes to add.
Result<void> ResumableImageWriter::write_empty_frame() {
    const auto stored = TRY(image::encode_frame_with_codec(codec, {}));
    TRY_V(image_file.write_all_at(0, stored));
    TRY_V(image_file.flush());
    std::optional<Sha256Digest> frame_hash, stored_hash;
    if (hash_image || checksum) {
        frame_hash = sha256(std::span<const std::uint8_t>{});
        stored_hash = sha256(stored);
    }
    if (!partial_index) return bad("partial image journal is missing");
    image::SeekChunk record{0, stored.size(), 0, 0, hash_image ? frame_hash : std::nullopt};
    TRY_V(image::append_partial_index_record(*partial_index, record, frame_hash, stored_hash, digests().records()));
    TRY_V(partial_index->flush());
    TRY_V(check_output_identities(*this));
    TransferJournal next = journal;
    next.committed_output_bytes = stored.size();
    next.last_batch_sha256 = checksum ? std::optional<std::string>(digest_hex(*frame_hash)) : std::nullopt;
    const auto now = clock->monotonic();
    next.active_elapsed_millis = saturating_add(next.active_elapsed_millis, elapsed_millis(elapsed_base, now));
    TRY_V(write_transfer_journal(state_root, next));
    if (hash_image) stored_digest.update(stored);
    chunks.push_back(record);
    stored_hashes.push_back(stored_hash);
    journal = next;
    durable_journal = std::move(next);
    elapsed_base = now;
    return {};
}

// Looks both files up again by path. The handles the writer holds could go on working after a
// rename or replacement, so they would not reveal it.
Result<void> check_output_identities(const ResumableImageWriter& writer) {
    const auto binding = TRY(image::parse_output_binding(writer.journal.destination_identity));
    const std::string out = TRY(identity_of_path(writer.incomplete_path));
    const std::string index = TRY(identity_of_path(writer.partial_index_path));
    if (out != binding.output_identity || index != binding.index_identity)
        return bad("image output or partial index path changed identity");
    return {};
}

// Rebuilds the artifact's records from the stored frames and compares them byte by byte. The
// artifact is attached and marked verified after all records match, so a mismatch leaves the
// writer's artifact fields as they were.
Result<void> check_artifact_against_captured_bytes(ResumableImageWriter& writer, std::uint32_t sector_size,
                                                   const disk::PartitionTableArtifact& artifact) {
    if (artifact.sector_size != sector_size) return bad("partition-table artifact sector size does not match the image");
    const std::uint64_t total = writer.journal.total_source_bytes;
    // Called for its error alone; the rendered result is not used.
    TRY_V(disk::render_partition_table_artifact(artifact, total));
    TRY_V(disk::validate_partition_table_records(sector_size, total, artifact.records));
    const auto& chunks = writer.chunks;
    for (const auto& record : artifact.records) {
        const std::uint64_t begin = record.offset, end = record.offset + record.bytes.size();
        std::vector<std::uint8_t> rebuilt;
        rebuilt.reserve(record.bytes.size());
        // The first chunk whose source range ends after the record begins.
        auto it = std::partition_point(chunks.begin(), chunks.end(), [&](const image::SeekChunk& c) {
            return c.decoded_offset + c.decoded_length <= begin;
        });
        // The next source offset still needed. A record at 4194000 with 1000 bytes ends at
        // 4195000, so the first frame gives 304 bytes and the second 696.
        std::uint64_t at = begin;
        // A chunk that begins after at means a gap and ends the loop. The test of at against end
        // then refuses the record, as it does when the committed frames end too early.
        for (; it != chunks.end() && at < end && it->decoded_offset <= at; ++it) {
            const auto stored = TRY(image::read_file_range(writer.image_file, it->stored_offset, it->stored_length));
            const auto decoded = TRY(image::decode_stored_frame(writer.codec, stored, it->decoded_length));
            const std::uint64_t chunk_end = it->decoded_offset + decoded.size();
            // Without this, a frame that decodes too short would make the subtraction below wrap.
            if (chunk_end <= at) break;
            const std::uint64_t take = std::min(end, chunk_end) - at;
            const auto from = decoded.begin() + static_cast<std::ptrdiff_t>(at - it->decoded_offset);
            rebuilt.insert(rebuilt.end(), from, from + static_cast<std::ptrdiff_t>(take));
            at += take;
        }
        if (at != end || rebuilt != record.bytes) return bad("partition-table artifact does not match captured image bytes");
    }
    writer.artifact = artifact;
    writer.artifact_verified = true;
    return {};
}

}  // namespace korvu::transfer
