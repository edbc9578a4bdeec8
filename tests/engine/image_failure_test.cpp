/*
 * Drives image creation and restore into their failure paths and checks two things each time: the
 * exact error, and which files are left in the directory. Failures come from files planted
 * beforehand, from injected file faults, from damaged images, or from a progress hook that acts in
 * the middle of a run by setting the cancel flag or changing a file. Tests that depend on
 * threading repeat the run with one worker and with several and expect the same result. The usual
 * order is to prepare the files, list the directory, run the operation, then compare the listing
 * again.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/chunked_capture.hpp"
#include "engine/image_creation.hpp"
#include "engine/metadata_writer.hpp"
#include "engine/restore.hpp"
#include "image/image_set.hpp"
#include "platform/file.hpp"
#include "platform/file_faults.hpp"
#include "support/engine_fixtures.hpp"
#include "support/worker_count.hpp"

namespace korvu::engine {
namespace {

using image::ImageFormat;
using image::VerificationMode;
using namespace test_support;

// 1 MiB, used as the block size of every create and restore call here.
constexpr std::uint64_t kBlock = 1048576;

// ASSERT_FALSE returns from this helper only, so a test that calls it carries on with its next
// statement after a failure here.
void expect_error(const Result<CaptureSummary>& r, ErrorKind kind, const std::string& message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().message(), message);
}

// Plants a one-byte file at the output path plus a suffix and tries to create an image there. A
// refused run must name that file and leave the listing as it was.
TEST(CreateImage, ExistingOutputsRefuseBeforeAnythingIsCreated) {
    struct Case {
        const char* existing;  // suffix appended to the output path
        ImageFormat format;
        bool refused;
    };
    // The same leftover can block one format and not another: an existing .seek file stops an lz4
    // image but not a raw one, which has no seek index to publish. An existing .sfdisk file does
    // not stop the capture.
    const Case cases[] = {
        {"", ImageFormat::raw, true},
        {".meta.ini", ImageFormat::raw, true},
        {".sha256.txt", ImageFormat::zstandard, true},
        {".sha256", ImageFormat::gzip, true},
        {".seek", ImageFormat::lz4, true},
        {".seek", ImageFormat::raw, false},
        {".sfdisk", ImageFormat::zstandard, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing);
        TempDir dir;
        write_bytes(dir / "src", mixed_bytes(5000));
        const auto out = dir / "img.dd";
        write_bytes(dir / ("img.dd" + std::string(c.existing)), {1});
        // Listed after the file is planted, so the planted file is part of the expected listing.
        const auto before = dir.entries();
        CancelFlag cancel;
        EngineProgressSink sink;
        auto r = create_image(dir / "src", out, c.format, kBlock, cancel, sink);
        if (c.refused) {
            // The message names the member in the way: with several, the first checked.
            expect_error(r, ErrorKind::already_exists,
                         "output already exists; refusing to overwrite: " + out.string() + c.existing);
            // Compares names, so this catches a stray temporary file or sidecar.
            EXPECT_EQ(dir.entries(), before);
        } else {
            EXPECT_TRUE(r) << r.error().message();
        }
    }
}

// The source is 4194304 * 1000000 + 1 bytes long, so in chunks of 4194304 bytes it needs 1000001
// of them. The single extra byte is what forces the last chunk.
TEST(CreateImage, RefusesMoreFramesThanTheSeekIndexHolds) {
    TempDir dir;
    const auto src = dir / "sparse";
    // Sparse where the file system allows it (ext4 under wine too); the C runtime's resize stops at 2 GiB.
    ASSERT_TRUE(platform::File::create_new(src).value().set_size(4194304000001));
    CancelFlag cancel;
    EngineProgressSink sink;
    // The three compressed formats, which publish a seek index; raw has none to overflow.
    for (auto format : {ImageFormat::gzip, ImageFormat::zstandard, ImageFormat::lz4}) {
        expect_error(create_image(src, dir / "x.img", format, kBlock, cancel, sink), ErrorKind::invalid_data,
                     "compressed image exceeds the bounded seek index chunk limit");
    }
    // The refusal comes before any output, metadata or temporary file is left beside the source.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"sparse"});
}

// Each case names the progress event at which the flag is set. Whatever point the capture has
// reached, the result must be the same error, and only the source may remain.
TEST(CreateImage, CancellationAtEachPointLeavesNoFiles) {
    struct Case {
        const char* name;
        ImageFormat format;
        std::function<bool(const ProgressEvent&)> at;
    };
    // A null predicate means the flag is set before the call. The other predicates are tested on
    // each progress event; a case whose event did not occur would run to the end and fail the
    // test, so these conditions depend on the stages and counts that the capture reports.
    const Case cases[] = {
        {"before the start", ImageFormat::raw, nullptr},
        {"raw copy", ImageFormat::raw, [](const ProgressEvent& e) { return e.stage == OperationStage::write_image && e.done > 0; }},
        {"between chunks", ImageFormat::zstandard,
         [](const ProgressEvent& e) { return e.stage == OperationStage::write_image && e.done == 4194304; }},
        {"at the start of the copy", ImageFormat::lz4,
         [](const ProgressEvent& e) { return e.stage == OperationStage::write_image; }},
        {"after the flush", ImageFormat::gzip,
         [](const ProgressEvent& e) { return e.stage == OperationStage::flush_destination && e.finalizing; }},
        {"while preparing metadata", ImageFormat::raw,
         [](const ProgressEvent& e) { return e.stage == OperationStage::write_metadata; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // 9437184 bytes make two chunks of 4194304 and a rest of 1048576, so the "between chunks"
        // event with done == 4194304 arrives while there is still data to copy.
        write_bytes(dir / "src", mixed_bytes(9 * 1048576));
        CancelFlag cancel;
        HookSink hs;
        // The hook is called from inside create_image, so the flag changes during the run. It
        // refers to cancel and c by reference, and both outlive the call.
        if (c.at) hs.hook = [&](const ProgressEvent& e) { if (c.at(e)) cancel.set(); };
        else cancel.set();
        auto r = create_image(dir / "src", dir / "img", c.format, kBlock, cancel, hs.sink);
        expect_error(r, ErrorKind::interrupted, "image operation cancelled");
        // The marker is what tells this cancellation from another interruption with the same kind
        // and text.
        EXPECT_EQ(r.error().marker(), ErrorMarker::operation_cancelled);
        EXPECT_TRUE(cancel.is_set());  // the file engine never clears the flag
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"src"});
    }
}

// Resizes the source from the progress hook while it is being captured. Compressed formats hold to
// the size declared at the start and fail on a change in either direction; raw copies up to the
// end it actually finds and succeeds.
TEST(CreateImage, SourceThatChangesSizeDuringCapture) {
    struct Case {
        ImageFormat format;
        std::int64_t change;  // bytes added (positive) or removed (negative) once the copy starts
        std::optional<std::string> message;
        ErrorKind kind;
    };
    // Cases without a message expect success, and their kind is not looked at. One byte more or
    // less is enough to make the compressed formats fail.
    const Case cases[] = {
        {ImageFormat::zstandard, 1, "source grew beyond its declared capture size", ErrorKind::invalid_data},
        {ImageFormat::gzip, -1, "failed to fill whole buffer", ErrorKind::unexpected_eof},
        {ImageFormat::raw, 4096, std::nullopt, ErrorKind::other},
        {ImageFormat::raw, -4096, std::nullopt, ErrorKind::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        TempDir dir;
        const auto src = dir / "src";
        // 5242880 bytes is more than one chunk of 4194304, so the changed end of the file lies
        // beyond the first chunk.
        const std::uint64_t size = 5 * 1048576;
        write_bytes(src, mixed_bytes(size));
        CancelFlag cancel;
        HookSink hs;
        // Limits the resize to the first event. Later events leave the file alone, so the source
        // has one new size for the rest of the run.
        bool changed = false;
        hs.hook = [&](const ProgressEvent&) {
            if (changed) return;
            changed = true;
            // Adds in signed arithmetic because change may be negative: 5242880 - 4096 gives
            // 5238784. Growing the file appends zero bytes, shrinking it cuts the tail.
            fs::resize_file(src, static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + c.change));
        };
        auto r = create_image(src, dir / "img", c.format, kBlock, cancel, hs.sink);
        if (c.message) {
            expect_error(r, c.kind, *c.message);
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"src"});
        } else {
            ASSERT_TRUE(r) << r.error().message();
            // The summary must count what was really read, 5246976 or 5238784 bytes, and not the
            // 5242880 seen at the start.
            EXPECT_EQ(r->source_bytes_read, fs::file_size(src));
            EXPECT_EQ(read_bytes(dir / "img"), read_bytes(src));
            auto meta = image::load_image_metadata(dir / "img");
            ASSERT_TRUE(meta && *meta);
            EXPECT_EQ((*meta)->original_size, fs::file_size(src));
            // A raw image stores the source bytes unchanged, so both digests are taken over the
            // same data and must agree.
            EXPECT_EQ((*meta)->original_sha256, (*meta)->stored_sha256);
            // The progress total stays the size seen at the start.
            EXPECT_EQ(hs.events.front().total, size);
        }
    }
}

// Makes the nth rename of a publication fail and checks that the error describes the files left
// behind. The order it relies on is metadata first, then the seek index if the format has one,
// then the image. For raw the image is therefore the second rename, for lz4 the third.
TEST(CreateImage, PublicationFailuresSayWhatRemains) {
    struct Case {
        ImageFormat format;
        std::uint64_t failing_rename;  // 1: metadata, 2: seek index or raw image, 3: compressed image
        std::string message_prefix;
        std::vector<std::string> remaining;
    };
    // One directory serves every case because the expected messages contain its path. That is why
    // the loop empties it at the end of each round.
    TempDir probe;
    const std::string meta_final = (probe / "img.meta.ini").string();
    // The remaining files follow from the order of renames: those published before the failing one
    // stay. With lz4 and the third rename failing, metadata and seek index are there but no image.
    const Case cases[] = {
        {ImageFormat::raw, 1,
         "image metadata publication failed; metadata and the partition-table reference may remain without the "
         "image: ",
         {"src"}},
        {ImageFormat::zstandard, 2,
         "seek index publication failed; its metadata remains at " + meta_final +
             " without the image and the seek index may remain: injected",
         {"img.meta.ini", "src"}},
        {ImageFormat::raw, 2,
         "image publication failed; its metadata remains at " + meta_final +
             " and the image may or may not have been published: ",
         {"img.meta.ini", "src"}},
        {ImageFormat::lz4, 3,
         "image publication failed; its metadata remains at " + meta_final +
             " and the image may or may not have been published: ",
         {"img.meta.ini", "img.seek", "src"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing_rename);
        write_bytes(probe / "src", mixed_bytes(70000));
        platform::FileFault fault;
        fault.op = platform::FileOp::rename_no_replace;
        fault.nth = c.failing_rename;
        fault.error = Error(ErrorKind::permission_denied, "injected");
        // Armed just before the capture and cleared right after it, so the fault cannot reach into
        // the next case.
        platform::set_file_fault(fault);
        CancelFlag cancel;
        EngineProgressSink sink;
        auto r = create_image(probe / "src", probe / "img", c.format, kBlock, cancel, sink);
        platform::clear_file_faults();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
        // rfind with position 0 tests for a prefix, so the text after it is left open. The whole
        // message is printed when the check fails.
        EXPECT_EQ(r.error().message().rfind(c.message_prefix, 0), 0u) << r.error().message();
        EXPECT_EQ(probe.entries(), c.remaining);
        // The next case expects a directory holding nothing but what it creates itself; a leftover
        // img.meta.ini would have it refused as an existing output.
        for (const auto& name : probe.entries()) fs::remove(probe / name);
    }
}

// A published zstd image of 9 MiB + 1 to be damaged in different ways.
struct PublishedImage {
    // Must stay the first member: source and image are built from dir, and members are initialised
    // in the order they are declared.
    TempDir dir;
    fs::path source = dir / "src";
    fs::path image;
    // Captures the source in the given format. A failure is reported with ADD_FAILURE because the
    // ASSERT macros return from the function, which a constructor does not allow.
    PublishedImage(ImageFormat format, const char* name) : image(dir / name) {
        write_bytes(source, mixed_bytes(9 * 1048576 + 1, 5));
        CancelFlag cancel;
        EngineProgressSink sink;
        auto r = create_image(source, image, format, kBlock, cancel, sink);
        if (!r) ADD_FAILURE() << r.error().message();
    }
    // Loads the sidecar, lets the caller change its fields and writes it back over the old one.
    // The image itself is untouched, so a case can make a single field disagree with it.
    void rewrite_metadata(const std::function<void(image::ImageMetadata&)>& change) {
        auto meta = image::load_image_metadata(image);
        ASSERT_TRUE(meta && *meta);
        change(**meta);
        std::vector<std::uint8_t> text;
        write_image_metadata_to_buffer(**meta, text);
        write_bytes(image::metadata_sidecar_path(image), text);
    }
};

// Each case damages a valid image in one way, then expects the restore to fail with the message of
// the check that should notice it, and no output file to appear.
TEST(RestoreImage, DamagedImagesAreRefusedAndNothingIsPublished) {
    struct Case {
        const char* name;
        ImageFormat format;
        const char* file;
        VerificationMode mode;
        std::function<void(PublishedImage&)> damage;
        ErrorKind kind;
        std::string message;
    };
    // Keeps the length, so the stored size still matches the metadata and only the digest gives
    // the change away.
    auto flip_byte = [](PublishedImage& p) {
        auto bytes = read_bytes(p.image);
        bytes[bytes.size() / 2] ^= 0x40;
        write_bytes(p.image, bytes);
    };
    // Makes the file 8 bytes longer. With metadata present this shows up as a wrong stored size
    // rather than as a wrong digest.
    auto append_garbage = [](PublishedImage& p) {
        auto bytes = read_bytes(p.image);
        for (char c : std::string("garbage!")) bytes.push_back(static_cast<std::uint8_t>(c));
        write_bytes(p.image, bytes);
    };
    const Case cases[] = {
        {"tampered stored byte", ImageFormat::zstandard, "a.zst", VerificationMode::require, flip_byte,
         ErrorKind::invalid_data, "SHA-256 metadata does not match the stored image"},
        {"garbage after the last gzip member", ImageFormat::gzip, "a.gz", VerificationMode::require, append_garbage,
         ErrorKind::invalid_data, "image metadata stored_size does not match the stored image"},
        {"garbage after the last gzip member, no sidecars", ImageFormat::gzip, "a.gz",
         VerificationMode::allow_unverified,
         [&](PublishedImage& p) {
             // With the sidecar gone there is no stored size to compare, so the decoder is the one
             // to meet the extra bytes and reports them as a bad gzip header.
             append_garbage(p);
             fs::remove(image::metadata_sidecar_path(p.image));
         },
         ErrorKind::invalid_data, "corrupt gzip stream: incorrect header check"},
        {"wrong stored size in metadata", ImageFormat::lz4, "a.lz4", VerificationMode::skip,
         [](PublishedImage& p) { p.rewrite_metadata([](image::ImageMetadata& m) { m.stored_size += 1; }); },
         ErrorKind::invalid_data, "image metadata stored_size does not match the stored image"},
        {"original size too small", ImageFormat::raw, "a.dd", VerificationMode::require,
         [](PublishedImage& p) { p.rewrite_metadata([](image::ImageMetadata& m) { m.original_size -= 1; }); },
         ErrorKind::invalid_data, "decoded output exceeds image metadata original_size"},
        {"original size too large", ImageFormat::zstandard, "a.zst", VerificationMode::require,
         [](PublishedImage& p) { p.rewrite_metadata([](image::ImageMetadata& m) { m.original_size += 1; }); },
         ErrorKind::invalid_data, "decoded output size does not match image metadata original_size"},
        {"wrong original digest", ImageFormat::gzip, "a.gz", VerificationMode::require,
         [](PublishedImage& p) {
             // Has the length of a SHA-256 digest in hex, so it is the comparison with the decoded
             // data that fails.
             p.rewrite_metadata([](image::ImageMetadata& m) { m.original_sha256 = std::string(64, '0'); });
         },
         ErrorKind::invalid_data, "decoded output SHA-256 does not match image metadata original_sha256"},
        {"wrong compression in metadata", ImageFormat::lz4, "a.img", VerificationMode::require,
         [](PublishedImage& p) {
             p.rewrite_metadata([](image::ImageMetadata& m) { m.compression = ImageFormat::gzip; });
         },
         ErrorKind::invalid_data, "image metadata compression does not match the stored image"},
        {"no sidecar when one is required", ImageFormat::raw, "a.dd", VerificationMode::require,
         [](PublishedImage& p) { fs::remove(image::metadata_sidecar_path(p.image)); }, ErrorKind::not_found,
         "required SHA-256 manifest is missing"},
    };
    for (const auto& c : cases) {
        // A fresh image per case, since the damage is done in place. Both worker counts then use
        // the same damaged image, which works because a refused restore must leave the directory
        // as it found it.
        PublishedImage p(c.format, c.file);
        c.damage(p);
        // Listed after the damage, so a sidecar removed by the case is not expected back.
        const auto before = p.dir.entries();
        // One thread, and several (the stored-image hash then runs beside the copy, which it must abandon).
        for (unsigned workers : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " workers");
            test_support::ScopedWorkerCount count(workers);
            CancelFlag cancel;
            EngineProgressSink sink;
            auto r = restore_image(p.image, p.dir / "out", kBlock, c.mode, cancel, sink);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), c.kind);
            EXPECT_EQ(r.error().message(), c.message);
            EXPECT_EQ(p.dir.entries(), before);
        }
    }
}

// Sets the flag, or alters the stored image, at chosen points of a restore. Which cancellation
// error comes back depends on the work interrupted: hashing the stored image gives the
// verification marker, while copying and publishing give the operation marker.
TEST(RestoreImage, CancellationAndChangesDuringTheRestore) {
    struct Case {
        const char* name;
        VerificationMode mode;
        std::function<bool(const ProgressEvent&)> at;  // null: flag set before the call
        ErrorMarker marker;
        std::string message;
    };
    // The first two cases differ only in mode. With the flag already set, require stops in
    // verification, while skip has no hash to run and stops as a cancelled operation.
    const Case cases[] = {
        {"before, verifying", VerificationMode::require, nullptr, ErrorMarker::verification_cancelled,
         "SHA-256 verification cancelled"},
        {"before, skipping", VerificationMode::skip, nullptr, ErrorMarker::operation_cancelled,
         "image operation cancelled"},
        {"during the stored hash", VerificationMode::require,
         [](const ProgressEvent& e) { return e.stage == OperationStage::verify_sha256 && e.done > 0; },
         ErrorMarker::verification_cancelled, "SHA-256 verification cancelled"},
        {"during the copy", VerificationMode::require,
         [](const ProgressEvent& e) { return e.stage == OperationStage::copy_image && e.extra && *e.extra > 0; },
         ErrorMarker::operation_cancelled, "image operation cancelled"},
        {"during the recheck", VerificationMode::allow_unverified,
         [](const ProgressEvent& e) { return e.stage == OperationStage::recheck_sha256; },
         ErrorMarker::verification_cancelled, "SHA-256 verification cancelled"},
        {"before publication", VerificationMode::skip,
         [](const ProgressEvent& e) { return e.stage == OperationStage::flush_destination && e.finalizing; },
         ErrorMarker::operation_cancelled, "image operation cancelled"},
    };
    for (const auto& c : cases)
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " workers");
        PublishedImage p(ImageFormat::zstandard, "a.zst");
        const auto before = p.dir.entries();
        CancelFlag cancel;
        HookSink hs;
        if (c.at) hs.hook = [&](const ProgressEvent& e) { if (c.at(e)) cancel.set(); };
        else cancel.set();
        test_support::ScopedWorkerCount count(workers);
        auto r = restore_image(p.image, p.dir / "out", kBlock, c.mode, cancel, hs.sink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::interrupted);
        EXPECT_EQ(r.error().marker(), c.marker);
        EXPECT_EQ(r.error().message(), c.message);
        // Checks the predicate in both directions: true for the verification marker and false for
        // the operation marker.
        EXPECT_EQ(image::is_verification_cancelled(r.error()), c.marker == ErrorMarker::verification_cancelled);
        EXPECT_TRUE(cancel.is_set());
        EXPECT_EQ(p.dir.entries(), before);
    }

    // The stored image changes after its first hash: the recheck catches it, wherever the change lies.
    const std::tuple<ImageFormat, const char*, std::size_t> changes[] = {
        {ImageFormat::gzip, "b.gz", 5}, {ImageFormat::raw, "b.dd", 4194304 + 9}};
    // Offset 5 falls in the timestamp field of the gzip header, so the decoded data stays the same
    // and only a hash of the stored bytes can notice. Offset 4194313 of the raw image lies just
    // past its first 4194304 bytes.
    for (auto [format, name, at] : changes)
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << name << " changed at " << at << ", " << workers << " workers");
        PublishedImage p(format, name);
        const auto before = p.dir.entries();
        CancelFlag cancel;
        HookSink hs;
        // Acts on the finalizing flush, when the copy is done and the output is not yet published.
        // The xor flips one bit each time it runs, so a second finalizing event would put the
        // original byte back and hide the change.
        hs.hook = [&](const ProgressEvent& e) {
            if (e.stage != OperationStage::flush_destination || !e.finalizing) return;
            auto bytes = read_bytes(p.image);
            bytes[at] ^= 1;
            write_bytes(p.image, bytes);
        };
        test_support::ScopedWorkerCount count(workers);
        auto r = restore_image(p.image, p.dir / "out", kBlock, VerificationMode::require, cancel, hs.sink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "SHA-256 image changed while it was being restored");
        EXPECT_EQ(p.dir.entries(), before);
    }
}

// Restores a raw image whose metadata is gone, once in each mode that permits this, and compares
// what the two summaries claim.
TEST(RestoreImage, ModesWithoutSidecars) {
    PublishedImage p(ImageFormat::raw, "a.dd");
    fs::remove(image::metadata_sidecar_path(p.image));
    CancelFlag cancel;
    HookSink hs;
    auto skipped = restore_image(p.image, p.dir / "out1", kBlock, VerificationMode::skip, cancel, hs.sink);
    ASSERT_TRUE(skipped) << skipped.error().message();
    // Skipping leaves the digest empty rather than reporting one that was not checked, and the
    // loop below confirms that no recheck stage was announced.
    EXPECT_FALSE(skipped->stored_sha256);
    EXPECT_TRUE(skipped->verification_skipped);
    EXPECT_FALSE(skipped->verified);
    for (const auto& e : hs.events) EXPECT_NE(e.stage, OperationStage::recheck_sha256);

    // The sink is reused, so the events of the first restore are dropped before the second is
    // judged.
    hs.events.clear();
    auto unverified = restore_image(p.image, p.dir / "out2", kBlock, VerificationMode::allow_unverified, cancel, hs.sink);
    ASSERT_TRUE(unverified) << unverified.error().message();
    // The digest is still computed and returned, but with no recorded value to compare it with,
    // verified stays false.
    EXPECT_EQ(unverified->stored_sha256, sha256_hex(read_bytes(p.image)));
    EXPECT_FALSE(unverified->verified);
    EXPECT_FALSE(unverified->verification_skipped);
    EXPECT_TRUE(std::any_of(hs.events.begin(), hs.events.end(),
                            [](const ProgressEvent& e) { return e.stage == OperationStage::recheck_sha256; }));
    EXPECT_EQ(read_bytes(p.dir / "out2"), read_bytes(p.source));

    // out2 exists from the restore above, so the same path must now be refused, even in the mode
    // that skips verification.
    auto exists = restore_image(p.image, p.dir / "out2", kBlock, VerificationMode::skip, cancel, hs.sink);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(), "output already exists; refusing to overwrite: " + (p.dir / "out2").string());
}

}  // namespace
}  // namespace korvu::engine

namespace korvu::engine {
namespace {

// A file-layer failure part-way through a capture gives the same error serially and on the worker pool,
// and leaves nothing behind.
TEST(CreateImage, FileFailuresDuringTheCaptureAreTheSameSeriallyAndInParallel) {
    // Pairs of operation and count: the nth call of that kind fails. Together they stop the
    // capture at the first write, at a later write, in the middle of reading and at the flush.
    const std::pair<platform::FileOp, std::uint64_t> faults[] = {
        {platform::FileOp::write, 1}, {platform::FileOp::write, 2}, {platform::FileOp::read, 3},
        {platform::FileOp::flush, 1},
    };
    for (auto format : {ImageFormat::zstandard, ImageFormat::raw})
    for (auto [op, nth] : faults) {
        SCOPED_TRACE(testing::Message() << platform::file_op_name(op) << " " << nth << " format "
                                        << static_cast<int>(format));
        // One worker gives the serial path and five the pool. Both must return the injected error
        // itself, not a secondary one from a worker that was stopped because of it.
        for (unsigned workers : {1u, 5u}) {
            TempDir dir;
            // 12582921 bytes make three chunks of 4194304 and a tail of 9, which leaves enough
            // reads and writes for the later faults to be reached.
            write_bytes(dir / "src", mixed_bytes(3 * 4194304 + 9));
            test_support::ScopedWorkerCount count(workers);
            platform::FileFault fault;
            fault.op = op;
            fault.nth = nth;
            // The count is part of the text, so the check on the message shows that this fault was
            // the one reported.
            fault.error = Error(ErrorKind::other, fmt::format("injected {}", nth));
            platform::set_file_fault(fault);
            CancelFlag cancel;
            EngineProgressSink sink;
            auto r = create_image(dir / "src", dir / "img", format, kBlock, cancel, sink);
            platform::clear_file_faults();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), fmt::format("injected {}", nth));
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"src"});
        }
    }
}

}  // namespace
}  // namespace korvu::engine
