/*
 * Restores images with one worker and with several and demands that a caller cannot tell the runs
 * apart by output, summary, error message, files left behind or, with stated exceptions, progress
 * events. The tests create an image from known bytes, sometimes edit its metadata sidecar, then
 * run restore_image under a scoped worker count while a HookSink records events. The last two
 * tests cover the recheck of a stored file, where a first hash pass fills a RegionDigests that the
 * second pass is compared with.
 */
#include <gtest/gtest.h>

#include "engine/chunked_capture.hpp"
#include "engine/image_creation.hpp"
#include "engine/metadata_writer.hpp"
#include "engine/restore.hpp"
#include "engine/verification.hpp"
#include "image/image_set.hpp"
#include "image/metadata.hpp"
#include "platform/file_faults.hpp"
#include "support/engine_fixtures.hpp"
#include "support/worker_count.hpp"

namespace korvu::engine {
namespace {

using image::ImageFormat;
using image::VerificationMode;
using namespace test_support;

constexpr std::uint64_t kBlock = 1048576;

// One restore run as its caller sees it. The output is filled when the restore succeeded and stays
// empty otherwise.
struct Restored {
    Result<RestoreSummary> result;
    std::vector<ProgressEvent> events;
    std::vector<std::uint8_t> output;
};

// Runs one restore with the given worker count and its own cancel flag and recorder, so nothing
// carries over between runs. The output file is deleted at the end, which lets the serial and the
// overlapped run use the same path.
Restored restore_with(unsigned workers, const fs::path& image, const fs::path& output, VerificationMode mode) {
    test_support::ScopedWorkerCount count(workers);
    CancelFlag cancel;
    HookSink rec;
    auto r = restore_image(image, output, kBlock, mode, cancel, rec.sink);
    Restored out{std::move(r), std::move(rec.events), {}};
    // Tests out.result and not r, because r has been moved from by now.
    if (out.result) out.output = read_bytes(output);
    fs::remove(output);
    return out;
}

// The stages in the order they report, each once per run of consecutive events.
std::vector<OperationStage> stage_order(const std::vector<ProgressEvent>& events) {
    // A stage that returns after another one is recorded again: events of stages A, A, B, A give
    // A, B, A. Interleaved reports from overlapping work would therefore show up as extra entries.
    std::vector<OperationStage> order;
    for (const auto& e : events)
        if (order.empty() || order.back() != e.stage) order.push_back(e.stage);
    return order;
}

// Drops the copy stage's events and keeps the others in order. Used together with stage_order,
// which still proves that the copy reported in the right place even though its individual counts
// are not compared.
std::vector<ProgressEvent> outside_copy(const std::vector<ProgressEvent>& events) {
    std::vector<ProgressEvent> kept;
    for (const auto& e : events)
        if (e.stage != OperationStage::copy_image) kept.push_back(e);
    return kept;
}

// With workers the stored-image hash runs beside the copy; what the caller sees must not change: the stages
// in the same order with the same events (the copy's own events follow the decoder's read sizes, which
// differ between one thread and several), the same summary and the same output as the one-thread restore.
TEST(RestoreImage, OverlappedRestoreIsSeenExactlyAsTheSerialOne) {
    TempDir dir;
    const auto source = dir / "src";
    // Thirteen whole 1 MiB blocks and a tail of 7 bytes, so the last block is a short one.
    const auto bytes = mixed_bytes(13 * 1048576 + 7, 3);
    write_bytes(source, bytes);
    const std::pair<ImageFormat, const char*> formats[] = {
        {ImageFormat::raw, "a.dd"}, {ImageFormat::gzip, "a.gz"}, {ImageFormat::zstandard, "a.zst"},
        {ImageFormat::lz4, "a.lz4"}};
    for (auto [format, name] : formats) {
        const auto image = dir / name;
        CancelFlag cancel;
        EngineProgressSink quiet;
        // Built once per format; the three verification modes below restore the same image and
        // sidecars.
        ASSERT_TRUE(create_image(source, image, format, kBlock, cancel, quiet));
        for (auto mode : {VerificationMode::require, VerificationMode::allow_unverified, VerificationMode::skip}) {
            SCOPED_TRACE(testing::Message() << name << " mode " << static_cast<int>(mode));
            auto serial = restore_with(1, image, dir / "out", mode);
            auto overlapped = restore_with(4, image, dir / "out", mode);
            ASSERT_TRUE(serial.result) << serial.result.error().message();
            ASSERT_TRUE(overlapped.result) << overlapped.result.error().message();
            // Both runs are compared with the source and not just with each other, so the same
            // mistake in both would still be caught.
            EXPECT_EQ(serial.output, bytes);
            EXPECT_EQ(overlapped.output, bytes);
            EXPECT_EQ(overlapped.result->stored_sha256, serial.result->stored_sha256);
            EXPECT_EQ(overlapped.result->verified, serial.result->verified);
            EXPECT_EQ(overlapped.result->verification_skipped, serial.result->verification_skipped);
            EXPECT_EQ(overlapped.result->output_bytes, serial.result->output_bytes);
            // restore_image is given a path and no format, so the format in the summary is the one
            // it worked out for itself.
            EXPECT_EQ(overlapped.result->format, format);
            EXPECT_EQ(stage_order(overlapped.events), stage_order(serial.events));
            EXPECT_EQ(outside_copy(overlapped.events), outside_copy(serial.events));
            ASSERT_FALSE(overlapped.events.empty());
            EXPECT_EQ(overlapped.events.back(), serial.events.back());
        }
    }
    // Checked after all restores and image creations in this directory: no entry may still carry
    // the ".incomplete" marker in its name.
    for (const auto& name : dir.entries()) EXPECT_EQ(name.find(".incomplete"), std::string::npos) << name;
}

// With workers a raw image is read once: the copy is fed by the stored-image hash pass and the output's digest
// is that pass's. Reading in blocks of the hash pass's size, it must be seen exactly as the serial restore,
// copy events included, and fail the same way: the stored check before the copy's refusals, the output
// checks against the metadata as before, a write failure or a cancellation as it comes.
TEST(RestoreImage, RawRestoreFromOnePassIsSeenExactlyAsTheSerialOne) {
    // A raw image with one thing changed and the outcome that both worker counts must reach. Empty
    // members mean that the step is left out: no fault, no cancellation.
    struct Case {
        const char* name;
        std::function<void(image::ImageMetadata&)> change;  // null: no metadata sidecar
        std::optional<platform::FileFault> fault;
        std::function<bool(const ProgressEvent&)> cancel_at;
        std::string message;  // empty: success
        // Cleared for the write faults, where the runs are held to the same order of stages but
        // not to identical events.
        bool same_events = true;
    };
    // Makes the nth write operation fail. The output of 9 MiB + 5 bytes takes ten writes in 1 MiB
    // blocks, nine full ones and one of 5 bytes, so 3 hits the middle of the copy and 10 hits its
    // last write.
    auto write_fault = [](std::uint64_t nth) {
        platform::FileFault f;
        f.op = platform::FileOp::write;
        f.nth = nth;
        f.error = Error(ErrorKind::other, "injected write");
        return f;
    };
    // The case with two faults fixes their precedence: a size of 3 MiB would be exceeded in the
    // copy, but the wrong stored digest has to be the error reported. A size one byte too small
    // fails as exceeded, one byte too large as a mismatch once the output has ended, and a wrong
    // original digest shows when the output's hash is known.
    const Case cases[] = {
        {"intact", [](image::ImageMetadata&) {}, {}, {}, ""},
        {"no metadata", nullptr, {}, {}, ""},
        {"original size too small", [](image::ImageMetadata& m) { m.original_size -= 1; }, {}, {},
         "decoded output exceeds image metadata original_size"},
        {"original size too small and a wrong stored digest",
         [](image::ImageMetadata& m) {
             m.original_size = 3 * 1048576;
             m.stored_sha256 = std::string(64, 'a');
         },
         {}, {}, "SHA-256 metadata does not match the stored image"},
        {"original size too large", [](image::ImageMetadata& m) { m.original_size += 1; }, {}, {},
         "decoded output size does not match image metadata original_size"},
        {"wrong original digest", [](image::ImageMetadata& m) { m.original_sha256 = std::string(64, '0'); }, {}, {},
         "decoded output SHA-256 does not match image metadata original_sha256"},
        {"cancelled during the copy", [](image::ImageMetadata&) {}, {},
         [](const ProgressEvent& e) { return e.stage == OperationStage::copy_image && e.extra > 2 * 1048576; },
         "image operation cancelled"},
        {"third output write fails", [](image::ImageMetadata&) {}, write_fault(3), {}, "injected write", false},
        {"last output write fails", [](image::ImageMetadata&) {}, write_fault(10), {}, "injected write", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory per case, so an edited sidecar cannot reach the next one.
        TempDir dir;
        const auto bytes = mixed_bytes(9 * 1048576 + 5, 4);
        write_bytes(dir / "src", bytes);
        const auto image = dir / "a.dd";
        {
            CancelFlag cancel;
            EngineProgressSink quiet;
            ASSERT_TRUE(create_image(dir / "src", image, ImageFormat::raw, kBlock, cancel, quiet));
        }
        const auto meta_path = image::metadata_sidecar_path(image);
        // A std::function made from nullptr is empty and tests false, which selects the case
        // without a sidecar. The other cases, "intact" included, load the metadata, apply the
        // change and write it back, so they differ from one another by the change alone.
        if (!c.change) {
            fs::remove(meta_path);
        } else {
            auto meta = image::load_image_metadata(image);
            // Two checks: the load itself must succeed, and it must have found metadata. After
            // that **meta can be edited in place.
            ASSERT_TRUE(meta && *meta);
            c.change(**meta);
            std::vector<std::uint8_t> text;
            write_image_metadata_to_buffer(**meta, text);
            write_bytes(meta_path, text);
        }
        // Taken after the sidecar has been edited or removed, so it lists what the directory
        // should hold once a run is over.
        const auto before = dir.entries();
        // Without metadata there is no recorded digest to check against, so requiring one would
        // make the restore fail for another reason than the one tested.
        const auto mode = c.change ? VerificationMode::require : VerificationMode::allow_unverified;
        std::vector<Restored> runs;
        // The order matters: runs[0] is the serial run and runs[1] the one with workers.
        for (unsigned workers : {1u, 4u}) {
            test_support::ScopedWorkerCount count(workers);
            CancelFlag cancel;
            HookSink rec;
            // Sets the flag from inside a progress report, so the cancellation comes at a fixed
            // point of the copy and not at a moment that depends on timing. An event without an
            // extra counter cannot trigger it, since an empty optional compares less than any
            // value.
            if (c.cancel_at) rec.hook = [&](const ProgressEvent& e) { if (c.cancel_at(e)) cancel.set(); };
            // Armed just before the restore and cleared right after it, so creating the image,
            // rewriting the sidecar and reading the output back are not hit. It is set anew for
            // the second worker count.
            if (c.fault) platform::set_file_fault(*c.fault);
            auto r = restore_image(image, dir / "out", kBlock, mode, cancel, rec.sink);
            platform::clear_file_faults();
            Restored out{std::move(r), std::move(rec.events), {}};
            if (out.result) {
                out.output = read_bytes(dir / "out");
                fs::remove(dir / "out");
            }
            // A successful output has been deleted by now and a failed restore must clean up after
            // itself, so in both cases nothing may be added to or missing from the directory.
            EXPECT_EQ(dir.entries(), before) << workers << " workers";
            runs.push_back(std::move(out));
        }
        const auto& serial = runs[0];
        const auto& one_pass = runs[1];
        if (c.message.empty()) {
            ASSERT_TRUE(serial.result) << serial.result.error().message();
            ASSERT_TRUE(one_pass.result) << one_pass.result.error().message();
            EXPECT_EQ(one_pass.output, bytes);
            EXPECT_EQ(one_pass.result->stored_sha256, serial.result->stored_sha256);
            EXPECT_EQ(one_pass.result->verified, serial.result->verified);
            EXPECT_EQ(one_pass.result->output_bytes, bytes.size());
        } else {
            ASSERT_FALSE(serial.result);
            ASSERT_FALSE(one_pass.result);
            // The exact text is compared, which shows which check stopped the restore and not
            // merely that one did.
            EXPECT_EQ(serial.result.error().message(), c.message);
            EXPECT_EQ(one_pass.result.error().message(), c.message);
        }
        if (c.same_events) EXPECT_EQ(one_pass.events, serial.events);
        else EXPECT_EQ(stage_order(one_pass.events), stage_order(serial.events));
    }
}

// The decoders lend their frames to the writing and hashing stages: with few slots and many frames, each in
// several blocks, a slot is reused only once both stages are done with it, so the output and its digest are
// the serial restore's at any block size.
TEST(RestoreImage, LentFramesAreReusedOnlyOnceWrittenAndHashed) {
    TempDir dir;
    const auto bytes = mixed_bytes(41 * 1048576 + 3, 6);
    write_bytes(dir / "src", bytes);
    for (auto [format, name] : {std::pair{ImageFormat::zstandard, "a.zst"}, std::pair{ImageFormat::lz4, "a.lz4"}}) {
        const auto image = dir / name;
        {
            CancelFlag cancel;
            EngineProgressSink quiet;
            ASSERT_TRUE(create_image(dir / "src", image, format, kBlock, cancel, quiet));
        }
        // The same 41 MiB + 3 bytes make 657, 42 or 3 blocks at these sizes. The first element is
        // spelled as std::uint64_t because a braced list in a range-for needs one common type.
        for (std::uint64_t block : {std::uint64_t{65536}, kBlock, 16 * kBlock}) {
            SCOPED_TRACE(testing::Message() << name << ", block " << block);
            // Two workers keep the number of slots small, so slots have to be reused many times
            // over 41 MiB.
            test_support::ScopedWorkerCount count(2);
            CancelFlag cancel;
            HookSink rec;
            auto r = restore_image(image, dir / "out", block, VerificationMode::require, cancel, rec.sink);
            ASSERT_TRUE(r) << r.error().message();
            // Covers the hashing side, as the byte comparison covers the writing side: a slot
            // refilled too early could spoil the digest while the written file is still right, or
            // the other way round.
            EXPECT_TRUE(r->verified);
            EXPECT_EQ(read_bytes(dir / "out"), bytes);
            fs::remove(dir / "out");
        }
    }
}

// The recheck compares regions of the second pass with those of the first: any change of content or size is
// found, and its events are those of a plain SHA-256 pass.
TEST(RecheckStoredFile, FindsEveryChangeAndReportsLikeTheHashPass) {
    TempDir dir;
    const auto path = dir / "stored";
    const std::size_t size = 9 * 1048576 + 3;  // two whole 4 MiB regions and a short one
    const auto original = mixed_bytes(size, 9);
    // The cases touch the first region, the second (4194304 + 77) and the short third one, then
    // the length. Cutting to 8388608 bytes leaves two whole regions that match the first pass
    // exactly, so there the missing third region is the only sign of a change.
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        bool same;
    };
    const Case cases[] = {
        {"unchanged", [](std::vector<std::uint8_t>&) {}, true},
        {"first byte", [](std::vector<std::uint8_t>& b) { b[0] ^= 1; }, false},
        {"middle region", [](std::vector<std::uint8_t>& b) { b[4194304 + 77] ^= 0x80; }, false},
        {"last byte", [](std::vector<std::uint8_t>& b) { b.back() ^= 1; }, false},
        {"grown", [](std::vector<std::uint8_t>& b) { b.push_back(0); }, false},
        {"shrunk", [](std::vector<std::uint8_t>& b) { b.pop_back(); }, false},
        {"shrunk to a region boundary", [](std::vector<std::uint8_t>& b) { b.resize(8388608); }, false},
    };
    for (unsigned workers : {1u, 4u}) {
        test_support::ScopedWorkerCount count(workers);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " workers");
            // Puts the original content back, since the previous case left its changed version at
            // this path.
            write_bytes(path, original);
            auto file = platform::File::open_existing_regular(path);
            ASSERT_TRUE(file);
            CancelFlag cancel;
            HookSink first;
            RegionDigests regions;
            // Fills regions as it hashes, and must still return the ordinary SHA-256 of the whole
            // file.
            auto digest = hash_stored_file_in_place(*file, OperationStage::verify_sha256, cancel, first.sink, regions);
            ASSERT_TRUE(digest);
            EXPECT_EQ(*digest, sha256_hex(original));
            EXPECT_EQ(regions.size, size);
            // 4 MiB + 4 MiB + (1 MiB + 3 bytes): the short rest counts as a region of its own.
            EXPECT_EQ(regions.regions.size(), 3u);

            auto changed = original;
            c.change(changed);
            write_bytes(path, changed);
            // The file is opened again after the rewrite, and both passes below use this one
            // handle in turn, so the second has to read from the start whatever the first left
            // behind.
            auto again = platform::File::open_existing_regular(path);
            ASSERT_TRUE(again);
            HookSink plain, recheck;
            ASSERT_TRUE(hash_file_sha256(*again, OperationStage::recheck_sha256, cancel, plain.sink));
            auto same = recheck_stored_file(*again, regions, OperationStage::recheck_sha256, cancel, recheck.sink);
            ASSERT_TRUE(same) << same.error().message();
            // A difference is a successful result with the value false; an error is kept for a
            // recheck that could not be carried out.
            EXPECT_EQ(*same, c.same);
            // Holds for the changed files too: a mismatch in the first byte must not cut the
            // reports short, so the events do not reveal the outcome early.
            EXPECT_EQ(recheck.events, plain.events);
        }
    }
}

TEST(RecheckStoredFile, CancellationIsAVerificationCancel) {
    TempDir dir;
    write_bytes(dir / "stored", mixed_bytes(6 * 1048576, 2));
    auto file = platform::File::open_existing_regular(dir / "stored");
    ASSERT_TRUE(file);
    CancelFlag cancel;
    RegionDigests regions;
    HookSink rec;
    // The first pass runs to its end with the flag unset; it supplies the regions for the recheck
    // that is cancelled below.
    ASSERT_TRUE(hash_stored_file_in_place(*file, OperationStage::verify_sha256, cancel, rec.sink, regions));
    int seen = 0;
    EngineProgressSink stop_at_third([&](const ProgressEvent&) -> Result<void> {
        // Cancels from within the third report. That seen is still 3 at the end shows that no
        // further event was sent after the request.
        if (++seen == 3) cancel.set();
        return {};
    });
    auto r = recheck_stored_file(*file, regions, OperationStage::recheck_sha256, cancel, stop_at_third);
    ASSERT_FALSE(r);
    // The error has to be recognisable as a cancelled verification, which callers can tell from
    // other failures by this predicate.
    EXPECT_TRUE(image::is_verification_cancelled(r.error()));
    EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace korvu::engine
