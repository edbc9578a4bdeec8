/*
 * Drives the resumable image writer against real files: an image growing under an ".incomplete"
 * name, a partial index with one record per frame, and a durable journal in the state directory.
 * Opening binds the journal to the two files; each written frame extends image and index, while a
 * checkpoint moves the durable journal forward. A reopen therefore goes back to the last
 * checkpoint and cuts both files to it. The tests compare the result with a capture made in one
 * go, and check that altered state, bad options and a process stopped at any file operation end in
 * a refusal or in the same image.
 */
#include "transfer/resumable_image_writer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/hex.hpp"
#include "image/codec.hpp"
#include "image/partial_index.hpp"
#include "image/metadata.hpp"
#include "image/resumable_files.hpp"
#include "image/seek_index.hpp"
#include "support/disk_fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "transfer_test_support.hpp"

namespace korvu::transfer {
namespace {

using korvu::test_support::Bytes;
using korvu::test_support::image_pattern;
using korvu::test_support::image_read_file;
using korvu::test_support::image_write_file;
using platform::FileOp;

// The frame length the writer demands for every frame but the last; offsets and expected sizes in
// these tests are multiples of it.
constexpr std::uint64_t MiB4 = 4194304;
constexpr ImageDigests all_digests{.hash_image = true, .checksum = true};

// ASSERT_FALSE leaves only this helper, so the caller runs on after a mismatch. It has to come
// first, because a result that holds a value has no error to read.
template <class T>
void expect_error(const Result<T>& r, std::string_view message) {
    ASSERT_FALSE(r.has_value()) << "expected: " << message;
    EXPECT_EQ(r.error().message(), message);
}

// A journal for a capture that has not begun. Opening it replaces the destination identity with
// one that starts with the binding prefix for the output path, and moves the phase to copying.
TransferJournal planned_journal(std::uint64_t total) {
    TransferJournal j = test_support::fresh_image_journal();
    j.phase = TransferPhase::planned;
    j.destination_identity = "pending image output";
    j.total_source_bytes = total;
    return j;
}

// The view borrows from source, which must outlive it, and the last frame comes out short: with 2
// * MiB4 + 5000 bytes, offset 2 * MiB4 yields 5000. An offset beyond the end would make the
// subtraction wrap, so callers keep at within the source.
std::span<const std::uint8_t> frame_of(const Bytes& source, std::uint64_t at) {
    return std::span<const std::uint8_t>(source).subspan(at, std::min<std::uint64_t>(MiB4, source.size() - at));
}

// Checkpoint settings that put a checkpoint after every second 4 MiB frame. The interval of 3600
// seconds is the longest accepted here, 3601 being refused, and it cannot pass by itself under the
// manual clock, so size alone decides.
struct Options {
    std::uint32_t interval_mib = 8, interval_seconds = 3600, prefetch_ram_mib = 64, remote_buffer_mib = 64;
    bool verify_decoded_contents = false;
};

// The members are public because the tamper callbacks reach them through a fixture reference,
// which protected access would not allow from the test class derived from this one.
class ResumableImageWriterTest : public test_support::StateRootTest {
public:
    fs::path state_dir() const { return dir(); }
    fs::path image() const { return tmp.path() / "nas.img"; }
    fs::path incomplete() const { return tmp.path() / "nas.img.incomplete"; }
    // The index lives in the state directory while the incomplete image lies beside the output, so
    // a test that starts over has to remove both places.
    fs::path index() const { return dir() / "image.seek.partial"; }

    // Codec 2 is zstd, 1 is gzip and 0 stores the bytes as they are. The journal goes in as the
    // caller holds it, which lets a test offer one that differs from the saved state.
    Result<ResumableImageWriter> open(const TransferJournal& j, std::uint8_t codec = 2, bool hash = true,
                                      bool checksum = true) {
        return open_resumable_image(root, j, image(), codec, {.hash_image = hash, .checksum = checksum}, clock);
    }
    // Takes the journal from disk instead of from a living writer, as a new process would, so
    // progress after the last checkpoint is lost.
    Result<ResumableImageWriter> reopen(std::uint8_t codec = 2, bool hash = true, bool checksum = true) {
        auto saved = open_resume_journal(root, test_support::kId);
        if (!saved) return Unexpected(saved.error());
        return open(*saved, codec, hash, checksum);
    }
    // Writes frames [from, to) of `source`.
    void write_frames(ResumableImageWriter& w, const Bytes& source, std::size_t from, std::size_t to) {
        // Frame numbers become byte offsets, so from must equal the frames the writer has already
        // committed; the writer itself is given only bytes and no position.
        for (std::size_t k = from; k < to; ++k) {
            auto r = w.write_frame(frame_of(source, k * MiB4), nullptr);
            ASSERT_TRUE(r.has_value()) << "frame " << k << ": " << r.error().message();
        }
    }
    // The image a capture of `source` in one go produces.
    Bytes one_go(const Bytes& source, std::uint8_t codec) {
        // The stored image is the plain concatenation of separately encoded frames, which is why a
        // resumed capture can match it byte for byte. An empty source gives no bytes here, whereas
        // the writer stores one empty frame for gzip.
        Bytes out;
        for (std::uint64_t at = 0; at < source.size(); at += MiB4) {
            const auto frame = *image::encode_frame_with_codec(codec, frame_of(source, at));
            out.insert(out.end(), frame.begin(), frame.end());
        }
        return out;
    }

    // Time stands still until a test advances it, which makes interval checkpoints and the elapsed
    // milliseconds exact.
    ManualClock clock;
};

// Two full frames and one of 5000 bytes, so both the regular and the short last frame pass through
// the writer.
TEST_F(ResumableImageWriterTest, CapturesInOneGoAndBindsTheJournal) {
    const Bytes source = image_pattern(2 * MiB4 + 5000, 1);
    auto w = open(planned_journal(source.size()));
    ASSERT_TRUE(w.has_value()) << w.error().message();
    EXPECT_EQ(w->journal.phase, TransferPhase::copying);
    EXPECT_TRUE(w->is_bound());
    EXPECT_TRUE(w->journal.destination_identity.starts_with(image::resumable_binding_prefix(image()) + "out="));
    // Opening has already saved the bound journal before any frame is written; without that, a
    // stop during the first frame would leave files that no journal claims.
    EXPECT_EQ(*open_resume_journal(root, test_support::kId), w->journal);
    write_frames(*w, source, 0, 3);
    EXPECT_EQ(w->journal.committed_source_bytes, source.size());
    EXPECT_EQ(w->durable_journal, w->journal);
    EXPECT_EQ(*open_resume_journal(root, test_support::kId), w->journal);
    // The batch hash covers the source bytes of the latest frame, here the last 5000, and not
    // their encoded form.
    EXPECT_EQ(*w->journal.last_batch_sha256, sha256_hex(frame_of(source, 2 * MiB4)));
    const Bytes stored = image_read_file(incomplete());
    EXPECT_EQ(stored, one_go(source, 2));
    EXPECT_EQ(w->journal.committed_output_bytes, stored.size());
    // Two running digests are kept apart: this one follows the encoded bytes as stored, the next
    // one the source bytes before encoding.
    EXPECT_EQ(digest_hex(w->stored_digest.peek()), sha256_hex(stored));
    EXPECT_EQ(digest_hex(w->decoded_digest.peek()), sha256_hex(source));
    // A 17-byte header and three records of 92 bytes make 293.
    EXPECT_EQ(fs::file_size(index()), 17u + 3 * 92);
    if (korvu::test_support::image_have_tool("zstd")) {
        EXPECT_EQ(korvu::test_support::image_run_filter("zstd -dc", stored), source);
    }
    expect_error(w->write_frame(frame_of(source, 0), nullptr), "all image source bytes are already committed");
}

// Covers each codec, with the whole-image hash switched off for codec 1 so that resuming without
// it is exercised too.
TEST_F(ResumableImageWriterTest, ResumedCaptureEqualsOneGo) {
    for (std::uint8_t codec : {0, 1, 2, 3}) {
        SCOPED_TRACE(static_cast<int>(codec));
        // Both removals are needed between rounds: a left journal would describe the previous
        // codec's capture, and a left incomplete image would make the fresh open refuse.
        fs::remove_all(dir());
        fs::remove(incomplete());
        const Bytes source = image_pattern(3 * MiB4 + 777, codec + 10);
        {
            auto w = open(planned_journal(source.size()), codec, codec != 1, true);
            ASSERT_TRUE(w.has_value()) << w.error().message();
            ASSERT_TRUE(w->set_checkpoint_options(Options{}).has_value());
            write_frames(*w, source, 0, 3);  // checkpoint after frame 2 (8 MiB); frame 3 is not claimed
            EXPECT_EQ(w->durable_journal.committed_source_bytes, 2 * MiB4);
        }
        const std::uint64_t record = 92;  // checksums on: hashed records
        // The index runs ahead of the durable journal: it holds three records, 293 bytes, while
        // the journal claims two frames. The reopen has to drop the third record, leaving 201
        // bytes, and cut the image to match.
        EXPECT_EQ(fs::file_size(index()), 17u + 3 * record);
        auto w = reopen(codec, codec != 1, true);
        ASSERT_TRUE(w.has_value()) << w.error().message();
        EXPECT_EQ(w->chunks.size(), 2u);
        EXPECT_EQ(fs::file_size(index()), 17u + 2 * record);
        EXPECT_EQ(fs::file_size(incomplete()), w->journal.committed_output_bytes);
        // Frame 2 is written a second time, since its first copy was cut away, and frame 3 is the
        // 777-byte rest.
        write_frames(*w, source, 2, 4);
        EXPECT_EQ(image_read_file(incomplete()), one_go(source, codec));
        if (codec != 1) {
            // The digest must span the whole source, so the reopened writer has to account for the
            // two frames it did not write itself.
            EXPECT_EQ(digest_hex(w->decoded_digest.peek()), sha256_hex(source));
        }
    }
}

// Each row starts from a good capture with two of three frames checkpointed, spoils one thing and
// expects the message of the check that notices it.
TEST_F(ResumableImageWriterTest, TamperedStateIsRefusedOnReopen) {
    const Bytes source = image_pattern(3 * MiB4, 5);
    struct Row {
        const char* name;
        // The journal is passed by reference so a row can alter the files, the caller's copy, or
        // both; that copy is what open receives afterwards.
        std::function<void(ResumableImageWriterTest&, TransferJournal&)> tamper;
        std::string error;
    };
    const Row rows[] = {
        {"committed frame byte",
         [](ResumableImageWriterTest& t, TransferJournal&) {
             Bytes b = image_read_file(t.incomplete());
             b[100] ^= 1;
             image_write_file(t.incomplete(), b);
         },
         "incomplete image prefix hash does not match its journal"},
        {"partial index record",
         [](ResumableImageWriterTest& t, TransferJournal&) {
             Bytes b = image_read_file(t.index());
             b[17 + 8] ^= 1;  // the first record's stored length
             image_write_file(t.index(), b);
         },
         "partial image index contains invalid offsets"},
        {"partial index header",
         [](ResumableImageWriterTest& t, TransferJournal&) {
             Bytes b = image_read_file(t.index());
             b[7] = '2';
             image_write_file(t.index(), b);
         },
         "partial image index has the wrong format or source length"},
        {"caller's journal",
         [](ResumableImageWriterTest&, TransferJournal& j) { j.committed_source_bytes -= 1; },
         "provided image journal differs from durable transfer state"},
        {"durable journal",
         [](ResumableImageWriterTest& t, TransferJournal& j) {
             // The same altered journal goes to disk and to the caller, so the comparison between
             // the two passes and the index has to expose the wrong output offset.
             j.committed_output_bytes += 1;
             std::string text = *serialize_transfer_journal(j);
             test_support::write_file(t.state_dir() / "resume.json", text);
         },
         "partial image index output offset does not match journal"},
        {"image replaced by a copy",
         [](ResumableImageWriterTest& t, TransferJournal&) {
             // A new file beside the old one, then moved over it: same bytes, another identity.
             image_write_file(t.incomplete().string() + ".copy", image_read_file(t.incomplete()));
             fs::rename(t.incomplete().string() + ".copy", t.incomplete());
         },
         "incomplete image or partial index identity does not match its journal"},
        {"index replaced by a copy",
         [](ResumableImageWriterTest& t, TransferJournal&) {
             // Original and copy exist at the same time before the rename, so the filesystem
             // cannot give the copy the old file's inode number.
             image_write_file(t.index().string() + ".copy", image_read_file(t.index()));
             fs::rename(t.index().string() + ".copy", t.index());
         },
         "incomplete image or partial index identity does not match its journal"},
        {"image cut short",
         [](ResumableImageWriterTest& t, TransferJournal& j) { fs::resize_file(t.incomplete(), j.committed_output_bytes - 1); },
         "failed to fill whole buffer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir());
        fs::remove(incomplete());
        {
            auto w = open(planned_journal(source.size()));
            ASSERT_TRUE(w.has_value()) << w.error().message();
            // With an 8 MiB interval the two frames written next end exactly on a checkpoint, so
            // the durable journal claims both and damage in either lies inside the claimed prefix.
            ASSERT_TRUE(w->set_checkpoint_options(Options{}).has_value());
            write_frames(*w, source, 0, 2);
        }
        TransferJournal j = *open_resume_journal(root, test_support::kId);
        row.tamper(*this, j);
        expect_error(open(j), row.error);
    }
    // A journal for another output path.
    fs::remove_all(dir());
    fs::remove(incomplete());
    {
        auto w = open(planned_journal(source.size()));
        ASSERT_TRUE(w.has_value());
        write_frames(*w, source, 0, 1);
    }
    // This journal is intact and equals the durable one, so only the different output path can
    // cause the refusal. The last open then shows that the refused attempt left the state usable.
    const TransferJournal j = *open_resume_journal(root, test_support::kId);
    expect_error(open_resumable_image(root, j, tmp.path() / "other.img", 2, all_digests, clock),
                 "image journal belongs to a different output path");
    // Untouched, it resumes.
    EXPECT_TRUE(open(j).has_value());
}

TEST_F(ResumableImageWriterTest, OpeningRulesTable) {
    struct Row {
        const char* name;
        // A function rather than a value, so each row builds its journal when its turn comes.
        std::function<TransferJournal()> journal;
        std::string error;
    };
    const Row rows[] = {
        {"disk journal", [] { auto j = planned_journal(10); j.kind = TransferKind::disk; return j; },
         "resumable image requires an image transfer journal"},
        {"too many frames", [] { return planned_journal(1000001 * MiB4); },
         "image exceeds the bounded one-million-frame index limit"},
        {"progress without a binding", [] { auto j = planned_journal(10); j.committed_source_bytes = 4; return j; },
         "image journal has progress but no bound output identity"},
        {"bound without a durable journal",
         [] { auto j = planned_journal(10); j.destination_identity = "resumable-image-v1|path=x|out=a|index=b"; return j; },
         "output identity cannot be supplied without a durable journal"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expect_error(open(row.journal()), row.error);
        // The rules are checked before any file is created; an incomplete image left by one row
        // would make the following rows fail with an "already exists" message instead of their
        // own.
        EXPECT_FALSE(fs::exists(incomplete()));
    }
    // A name of the set in the way.
    image_write_file(tmp.path() / "nas.img.sha256", "x");
    // The checksum name is reserved with the image even though this capture has not yet written
    // anything there.
    expect_error(open(planned_journal(10)),
                 "output already exists; refusing to overwrite: " + (tmp.path() / "nas.img.sha256").string());
    fs::remove(tmp.path() / "nas.img.sha256");
    // A zstd capture is accepted under the plain name nas.img, but not under an extension that
    // names another format.
    expect_error(open_resumable_image(root, planned_journal(10), tmp.path() / "nas.img.gz", 2, all_digests, clock),
                 "compressed image extension does not match the selected output format");
    expect_error(open_resumable_image(root, planned_journal(10), tmp.path() / "no" / "nas.img", 2, all_digests, clock),
                 "image output parent must be an existing directory");
}

// A failed first journal write must not leave the two new files in the way of the next attempt.
TEST_F(ResumableImageWriterTest, FailedFirstJournalWriteRemovesItsFiles) {
    // The first journal write moves its temporary into place without replacing.
    platform::set_file_fault({FileOp::rename_no_replace, 1, false, 86, Error(ErrorKind::other, "journal refused")});
    // The fault is set to return its error rather than end the process, so the writer's own
    // clean-up runs and can be observed.
    auto failed = open(planned_journal(10));
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and the
    // fault would stay set for later tests.
    platform::clear_file_faults();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message().ends_with("journal refused")) << failed.error().message();
    EXPECT_FALSE(fs::exists(incomplete()));
    EXPECT_FALSE(fs::exists(index()));
    auto w = open(planned_journal(10));
    ASSERT_TRUE(w.has_value()) << w.error().message();
}

// Digests are off here, which also shows the shorter index records and a journal without a batch
// hash.
TEST_F(ResumableImageWriterTest, FramesAndCheckpoints) {
    const Bytes source = image_pattern(MiB4 + 3, 2);
    auto w = open(planned_journal(source.size()), 2, false, false);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    Options bad_options;
    bad_options.interval_seconds = 3601;
    expect_error(w->set_checkpoint_options(bad_options), kCheckpointOptionsMessage);
    bad_options = Options{};
    bad_options.remote_buffer_mib = 513;
    expect_error(w->set_checkpoint_options(bad_options), kCheckpointOptionsMessage);
    Options timed;
    timed.interval_mib = 4096;
    timed.interval_seconds = 30;
    ASSERT_TRUE(w->set_checkpoint_options(timed).has_value());
    // 4096 MiB is 4294967296 bytes, one more than 32 bits can hold, so the product must be
    // computed in 64 bits.
    EXPECT_EQ(w->checkpoint_bytes, 4096ull * 1048576);

    // Frames are 4 MiB except the last; a wrong length needs a reopen.
    Bytes longer(MiB4 + 1);
    // One byte too many fails the frame and closes the writer for further use: even the correct
    // frame and a checkpoint are then refused, which keeps the journal from claiming a doubtful
    // state.
    expect_error(w->write_frame(longer, nullptr), "buffered image frame length mismatch");
    expect_error(w->write_frame(frame_of(source, 0), nullptr), "image writer must be reopened after a failed frame");
    expect_error(w->checkpoint(), "cannot checkpoint after an incomplete image frame");

    // The durable journal still stands at zero source bytes from the first open, so the capture
    // starts again from its beginning.
    auto r = reopen(2, false, false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->set_checkpoint_options(timed).has_value());
    ASSERT_TRUE(r->write_frame(frame_of(source, 0), nullptr).has_value());
    EXPECT_EQ(r->durable_journal.committed_source_bytes, 0u);  // neither size nor time reached
    // Thirty seconds reach the interval exactly. The next frame is also the last of the source,
    // and its checkpoint claims all 4194307 bytes and records 30000 ms of active time.
    clock.advance(std::chrono::seconds(30));
    ASSERT_TRUE(r->write_frame(frame_of(source, MiB4), nullptr).has_value());
    EXPECT_EQ(r->durable_journal.committed_source_bytes, MiB4 + 3);
    EXPECT_EQ(r->durable_journal.active_elapsed_millis, 30000u);
    EXPECT_FALSE(r->journal.last_batch_sha256.has_value());
    // Without digests a record takes 28 bytes instead of 92, so the file has 73.
    EXPECT_EQ(fs::file_size(index()), 17u + 2 * 28);
}

// With no source bytes there is no frame for a caller to write, so opening has to produce the
// complete image by itself.
TEST_F(ResumableImageWriterTest, EmptySource) {
    {
        auto w = open(planned_journal(0), 1, true, true);
        ASSERT_TRUE(w.has_value()) << w.error().message();
        ASSERT_EQ(w->chunks.size(), 1u);
        EXPECT_EQ(w->chunks[0].decoded_length, 0u);
        EXPECT_EQ(w->journal.committed_source_bytes, 0u);
        EXPECT_EQ(w->journal.committed_output_bytes, fs::file_size(incomplete()));
        // A gzip stream of nothing still has its header and trailer, so the output is not empty.
        EXPECT_GT(w->journal.committed_output_bytes, 0u);
        EXPECT_EQ(*open_resume_journal(root, test_support::kId), w->journal);
    }
    // Reopened, the one empty frame is proven and nothing is written again.
    auto again = reopen(1, true, true);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->chunks.size(), 1u);
    fs::remove_all(dir());
    fs::remove(incomplete());
    auto raw = open(planned_journal(0), 0, true, true);
    ASSERT_TRUE(raw.has_value());
    // Uncompressed output needs no frame to represent zero bytes: no chunk is recorded and the
    // file stays empty.
    EXPECT_TRUE(raw->chunks.empty());
    EXPECT_EQ(fs::file_size(incomplete()), 0u);
}

// A candidate is an already compressed form of the frame, offered with its source bytes. One that
// does not fit the frame's level or offset is passed over and the frame is compressed locally; one
// that fits but is too large or decodes wrongly fails the write.
TEST_F(ResumableImageWriterTest, EncodedCandidates) {
    const Bytes source = image_pattern(2 * MiB4, 4);
    auto chunk = std::make_shared<const std::vector<std::uint8_t>>(frame_of(source, 0).begin(), frame_of(source, 0).end());
    auto tool = [&](const char* cmd) { return korvu::test_support::image_run_filter(cmd, *chunk); };
    if (!korvu::test_support::image_have_tool("gzip")) GTEST_SKIP() << "gzip is not installed";
    // The -n option leaves name and time out of the gzip header, and -6 agrees with the level the
    // candidates state by default.
    Bytes one_member = tool("gzip -c -n -6");
    // Two members decode to the same bytes under the transport rules, but the image reader takes one.
    const auto half = std::span<const std::uint8_t>(*chunk).first(MiB4 / 2);
    Bytes two_members = korvu::test_support::image_run_filter("gzip -c -n", half);
    const Bytes second = korvu::test_support::image_run_filter("gzip -c -n", std::span<const std::uint8_t>(*chunk).subspan(MiB4 / 2));
    two_members.insert(two_members.end(), second.begin(), second.end());
    const Bytes local = *image::encode_frame_with_codec(1, *chunk);
    struct Row {
        const char* name;
        EncodedFrameCandidate candidate;
        std::optional<Bytes> stored;  // nullopt: refused with `error`
        std::string error;
    };
    // The defaults describe a fitting candidate for the first frame, so each row changes only what
    // it tests. All candidates share the one decoded buffer.
    auto cand = [&](Bytes encoded, std::int32_t level = 6, std::uint64_t offset = 0) {
        EncodedFrameCandidate c;
        c.encoded = std::move(encoded);
        c.codec = 1;
        c.level = level;
        c.source_offset = offset;
        c.decoded = chunk;
        return c;
    };
    const Row rows[] = {
        {"one member, stored unchanged", cand(one_member), one_member, ""},
        {"two members, compressed locally", cand(two_members), local, ""},
        {"level 5 is ignored", cand(one_member, 5), local, ""},
        {"another offset is ignored", cand(one_member, 6, 1), local, ""},
        {"oversized", cand(Bytes(4259841, 0)), std::nullopt, "matching encoded source frame exceeds its bound"},
        {"decodes to other bytes", cand(korvu::test_support::image_run_filter("gzip -c -n -6", frame_of(source, MiB4))),
         std::nullopt, "matching encoded source frame does not decode to captured bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir());
        fs::remove(incomplete());
        fs::path gz_image = tmp.path() / "nas.img.gz";
        // Each row writes to the same .gz name, so the previous row's incomplete file would
        // otherwise block this open.
        fs::remove(fs::path(gz_image.string() + ".incomplete"));
        auto w = open_resumable_image(root, planned_journal(source.size()), gz_image, 1, all_digests, clock);
        ASSERT_TRUE(w.has_value()) << w.error().message();
        // The frame bytes and the candidate's decoded buffer are the same here, so only the
        // encoded form, level or offset can decide the outcome.
        auto r = w->write_frame(*chunk, &row.candidate);
        if (!row.stored) {
            expect_error(r, row.error);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(image_read_file(gz_image.string() + ".incomplete"), *row.stored);
    }
}

// After the move to the final name, a reopened writer is rebuilt from the published set.
TEST_F(ResumableImageWriterTest, PublishedImageIsRebuiltFromItsSet) {
    const Bytes source = image_pattern(2 * MiB4 + 9, 6);
    TransferJournal published;
    {
        auto w = open(planned_journal(source.size()));
        ASSERT_TRUE(w.has_value()) << w.error().message();
        write_frames(*w, source, 0, 3);
        image::ImageMetadata meta;
        meta.compression = image::ImageFormat::zstandard;
        meta.original_size = source.size();
        meta.stored_size = w->journal.committed_output_bytes;
        meta.original_sha256 = digest_hex(w->decoded_digest.peek());
        meta.stored_sha256 = digest_hex(w->stored_digest.peek());
        meta.created_unix_seconds = 1;
        image_write_file(tmp.path() / "nas.img.meta.ini", image::render_image_metadata_file(meta));
        // The writer's own chunk list becomes the final index, together with sizes and hashes
        // equal to those in the metadata file; the reopen rebuilds its state from these files.
        image::SeekIndex index{true, 2, meta.stored_size, meta.original_size, meta.stored_sha256, meta.original_sha256,
                               w->chunks};
        Bytes seek;
        ASSERT_TRUE(image::encode_seek_index(index, seek).has_value());
        image_write_file(tmp.path() / "nas.img.seek", seek);
        published = w->journal;
        published.phase = TransferPhase::publishing;
        // The journal says publishing before the image is moved, so the open that follows finds
        // that phase together with the final name.
        ASSERT_TRUE(write_transfer_journal(root, published).has_value());
    }
    fs::rename(incomplete(), image());
    {
        auto w = open(published);
        ASSERT_TRUE(w.has_value()) << w.error().message();
        EXPECT_TRUE(w->published);
        // Nothing more can be appended after publishing, so the writer holds no partial index and
        // has all three chunks committed.
        EXPECT_FALSE(w->partial_index.has_value());
        EXPECT_EQ(w->chunks.size(), 3u);
        EXPECT_EQ(w->journal.committed_source_bytes, source.size());
        expect_error(w->write_frame(frame_of(source, 0), nullptr), "all image source bytes are already committed");
    }
    // A copy of the image under its name is another file.
    image_write_file(image().string() + ".copy", image_read_file(image()));
    // Moving the incomplete image to its final name kept it the same file, so its journalled
    // identity still held. This copy has equal bytes but is a new file, and identity alone must
    // refuse it.
    fs::rename(image().string() + ".copy", image());
    expect_error(open(published), "published image identity does not match its journal");
}

TEST_F(ResumableImageWriterTest, PartitionTableArtifactMustMatchTheCapturedBytes) {
    Bytes source = image_pattern(3 * MiB4, 12);
    // A view into source, not a copy: the table edited through it becomes part of the captured
    // bytes, so the edits must come before the frames are written.
    std::span<std::uint8_t> mbr(source.data(), 512);
    // Clears the four partition entries, bytes 446 to 509, and the two signature bytes after them,
    // so no pattern bytes can pass for further partitions.
    std::fill(mbr.begin() + 446, mbr.end(), 0);
    test_support::set_mbr_entry(mbr, 0, 0x80, 0x83, 2048, 20480);
    source[510] = 0x55;
    source[511] = 0xAA;
    auto w = open(planned_journal(source.size()));
    ASSERT_TRUE(w.has_value()) << w.error().message();
    write_frames(*w, source, 0, 3);
    disk::PartitionTableArtifact artifact;
    artifact.sector_size = 512;
    artifact.records.push_back({Bytes(source.begin(), source.begin() + 512), 0});
    // The artifact states 512-byte sectors, so asking with 4096 is refused for the size, although
    // its bytes are right.
    expect_error(check_artifact_against_captured_bytes(*w, 4096, artifact),
                 "partition-table artifact sector size does not match the image");
    disk::PartitionTableArtifact other = artifact;
    other.records[0].bytes[100] ^= 1;  // boot code: the table itself still renders
    expect_error(check_artifact_against_captured_bytes(*w, 512, other),
                 "partition-table artifact does not match captured image bytes");
    // Neither refused check may mark the artifact as verified; only the success below sets the
    // flag and stores the artifact in the writer.
    EXPECT_FALSE(w->artifact_verified);
    ASSERT_TRUE(check_artifact_against_captured_bytes(*w, 512, artifact).has_value());
    EXPECT_TRUE(w->artifact_verified);
    EXPECT_EQ(w->artifact.records, artifact.records);
}

// SQLite style: the process stops at every file operation of a capture with checkpoints; reopening from
// the durable journal (or starting afresh when there is none) and finishing gives the one-go image.
TEST_F(ResumableImageWriterTest, CrashAtEveryFileOperation) {
    if (!korvu::test_support::image_have_tool("zstd")) GTEST_SKIP() << "zstd is not installed";
    const Bytes source = image_pattern(2 * MiB4 + 100, 8);
    const Bytes expected = one_go(source, 2);
    // A checkpoint after every 4 MiB frame adds journal writes, and with them more distinct places
    // at which the process can stop.
    Options every_frame;
    every_frame.interval_mib = 4;
    auto capture = [&](bool resume) -> Result<void> {
        auto w = resume ? reopen() : open(planned_journal(source.size()));
        if (!w) return Unexpected(w.error());
        TRY_V(w->set_checkpoint_options(every_frame));
        // Continues from whatever the journal has committed, so one loop serves fresh and resumed
        // captures: after one durable frame it goes on at offset 4194304, and with everything
        // committed it writes nothing.
        while (w->journal.committed_source_bytes < source.size())
            TRY(w->write_frame(frame_of(source, w->journal.committed_source_bytes), nullptr));
        return {};
    };
    std::uint64_t total = 0;
    {
        // This ordinal is too high to be reached, so the capture runs through while its file
        // operations are counted, giving the upper end of the loop below.
        platform::set_file_fault({FileOp::any, UINT64_MAX, false, 86, Error(ErrorKind::other, "unused")});
        ASSERT_TRUE(capture(false).has_value());
        total = platform::file_op_count(FileOp::any);
        platform::clear_file_faults();
    }
    // Guards against a count near zero, with which the loop would pass while testing almost
    // nothing.
    ASSERT_GT(total, 20u);
    for (std::uint64_t nth = 1; nth <= total; ++nth) {
        SCOPED_TRACE(::testing::Message() << "crash at operation " << nth);
        fs::remove_all(dir());
        fs::remove(incomplete());
        // The stop ends a whole process, so it happens in a child; the fault is set there and the
        // parent finishes the capture without one.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            platform::set_file_fault({FileOp::any, nth, true, 86, Error(ErrorKind::other, "crash")});
            (void)capture(false);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The child leaves with 0 if the capture returns, so 86 proves that the stop took place at
        // the chosen operation.
        EXPECT_EQ(WEXITSTATUS(status), 86);
        // The presence of the journal decides how to go on: with it the capture resumes, without
        // it a fresh one is opened.
        const bool durable = fs::exists(dir() / "resume.json");
        const bool leftover = fs::exists(incomplete());
        auto finished = capture(durable);
        if (!durable && leftover) {
            // Stopped before the journal bound the new files: they are refused, never reused.
            expect_error(finished, "output already exists; refusing to overwrite: " + incomplete().string());
            continue;
        }
        ASSERT_TRUE(finished.has_value()) << finished.error().message();
        EXPECT_EQ(image_read_file(incomplete()), expected);
    }
}

}  // namespace
}  // namespace korvu::transfer
