/*
 * Captures a regular file into a temporary image and hands it on to be described and published.
 * create_image() checks the output names first, then sends the source through raw_copy() or
 * capture_chunked() into one writer, with a digest of the source taken along the way. The byte
 * count, digest and any chunk list then go to complete_image_set(), which needs the writer and the
 * temporary image still alive. Cancellation and progress reach the capture and the completion
 * through the same control object, except in the raw copy, which takes them directly.
 */
#include "engine/image_creation.hpp"

#include <vector>

#include "core/checked.hpp"
#include "core/pipeline.hpp"
#include "engine/buffer.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/engine_errors.hpp"
#include "engine/image_set_completion.hpp"
#include "engine/streams.hpp"
#include "image/image_set.hpp"
#include "image/metadata.hpp"
#include "image/path_rules.hpp"
#include "image/publication.hpp"
#include "image/seek_index.hpp"

namespace korvu::engine {
namespace {

using image::ImageFormat;

struct RawCopyResult {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};

// With more than one worker the file writes and the source digest run on in-order stages of their own over
// a small ring of blocks, so that reading, writing and hashing overlap and the digest never waits for a read
// it would otherwise make itself. The stored-bytes figure reported is the bytes handed to the writer, which
// is what the counter shows once each write has completed.
Result<RawCopyResult> raw_copy(image::ByteReader& source, StoredImageWriter& writer, std::uint64_t block_size,
                               std::uint64_t declared, const CancelFlag& cancel, EngineProgressSink& progress,
                               Sha256& digest) {
    // With one worker the ring has a single slot and both stage pointers stay null, so each use of
    // them must be guarded by this flag.
    const bool pipelined = engine_worker_count() > 1;
    StageRing<ByteBuffer> ring(pipelined ? slots_within(kPipelineBudget / 2, block_size, 3, 4) : 1);
    for (auto& b : ring.slots()) b.reset(block_size);
    OrderedStage* stage = pipelined ? &ring.add_stage("korvu-image-write") : nullptr;
    OrderedStage* hasher = pipelined ? &ring.add_stage("korvu-source-sha") : nullptr;
    std::uint64_t blocks = 0;
    RawCopyResult r;
    while (true) {
        // The jobs posted below hold spans into this slot, not copies. The loop therefore relies
        // on acquire() not giving a slot out again before both stages have finished with it.
        ByteBuffer& buffer = ring.acquire(blocks);
        if (pipelined) {
            // A write that failed in the background shows up here, on a later block, and stops the
            // reading.
            if (auto failed = stage->failure()) return fail(std::move(*failed));
        }
        std::size_t n = 0;
        // Repeats only interrupted reads. Cancellation is checked before each attempt, so a run of
        // interruptions cannot hold it off.
        while (true) {
            if (cancel.is_set()) return fail(operation_cancelled());
            auto got = source.read(buffer);
            if (got) {
                n = *got;
                break;
            }
            if (!is_retryable_interruption(got.error())) {
                // A failed write of an earlier block comes first in source order.
                if (pipelined) TRY_V(stage->drain());
                return fail(std::move(got).error());
            }
        }
        // An empty read is the end of the source. The stages must be drained before returning:
        // their jobs refer to the caller's digest and writer, and a late write error has to
        // surface before success is reported. A 2.5 MiB source read in full 1 MiB blocks makes
        // three blocks, and the fourth read ends the loop.
        if (n == 0) {
            if (pipelined) TRY_V(ring.drain());
            progress.report({.extra = r.written, .done = r.read, .total = declared,
                             .stage = OperationStage::write_image});
            return r;
        }
        if (!add_to(r.read, n)) return fail(ErrorKind::invalid_input, "input size overflow");
        const std::span<const std::uint8_t> block(buffer.data(), n);
        if (pipelined) {
            // The span is captured by value because `block` ends with this iteration, while the
            // digest outlives the loop.
            hasher->post([&digest, block]() -> Result<void> {
                digest.update(block);
                return {};
            });
            stage->post([&writer, block]() -> Result<void> { return writer.write_all(block); });
        } else {
            digest.update(block);
            TRY_V(writer.write_all(block));
        }
        if (!add_to(r.written, n))
            return fail(ErrorKind::invalid_input, "output size overflow");
        ++blocks;
        progress.report({.extra = r.written, .done = r.read, .total = declared, .stage = OperationStage::write_image});
    }
}

}  // namespace

Result<CaptureSummary> create_image(const fs::path& input, const fs::path& output, ImageFormat format,
                                    std::uint64_t block_size, const CancelFlag& cancel, EngineProgressSink& progress) {
    auto in_file = TRY(image::open_regular_input(input));
    const std::uint64_t declared = TRY(in_file.size());
    if (cancel.is_set()) return fail(operation_cancelled());

    const bool compressed = format != ImageFormat::raw;
    // Done before the temporary image is created, so a taken name, a wrong extension or too many
    // chunks is refused before any data is copied.
    TRY_V(check_new_image_set(output, format, declared));

    image::FileByteReader file_reader(in_file);
    auto image_out = TRY(image::TemporaryOutput::create(output));
    // A raw image holds the same bytes as its source, so the source digest also serves as the
    // stored one and the writer need not hash. Compressed bytes differ from the source and need a
    // digest of their own.
    StoredImageWriter writer(image_out.file(), make_counter(),
                             compressed ? StoredImageWriter::StoredDigest::hashed_here
                                        : StoredImageWriter::StoredDigest::left_to_caller);
    progress.report({.extra = 0, .done = 0, .total = declared, .stage = OperationStage::write_image});

    // Holds `progress` by reference, so it must not outlive this call.
    const OperationControl control{OperationControl::observing(cancel),
                                   [&](const ProgressEvent& e) { progress.report(e); }};
    std::uint64_t bytes_read = 0;
    std::vector<image::SeekChunk> chunks;
    std::string original_sha256;
    if (!compressed) {
        Sha256 source_digest;
        // On success raw_copy() has drained its stages, so the digest has seen every block when
        // finish() is called.
        auto copied = TRY(raw_copy(file_reader, writer, block_size, declared, cancel, progress, source_digest));
        bytes_read = copied.read;
        original_sha256 = digest_hex(source_digest.finish());
    } else {
        // The capture hashes the chunks it reads itself, off the reading thread but in source order.
        Sha256 source_digest;
        auto captured = TRY(capture_chunked(file_reader, declared, writer, format, control, &source_digest));
        bytes_read = captured.bytes_captured;
        chunks = std::move(captured.chunks);
        original_sha256 = digest_hex(source_digest.finish());
    }
    // The source is no longer needed: the steps below work from the counts, the digest and the
    // stored image.
    in_file.close();
    progress.report({.extra = writer.stored_bytes(), .done = bytes_read, .total = declared, .finalizing = true,
                     .stage = OperationStage::write_image});

    // `bytes_read`, not `declared`, becomes the original size in the metadata. The last three
    // values say that a file capture has no sector size, no partition table and no extra check
    // before the metadata.
    return complete_image_set({&image_out, &writer, output, format, bytes_read, std::move(original_sha256),
                               std::move(chunks), std::nullopt, nullptr, {}},
                              control);
}

}  // namespace korvu::engine
