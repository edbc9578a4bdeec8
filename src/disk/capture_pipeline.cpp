#include "disk/capture_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "core/pipeline.hpp"
#include "core/sha256.hpp"
#include "core/utf.hpp"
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

namespace korvu::disk {
namespace {

using engine::OperationStage;
using engine::ProgressEvent;
using image::ImageFormat;

struct RawCopyResult {
    std::uint64_t read = 0;
};

// One read of the source, done ahead of its write.
struct RawReadSlot {
    engine::ByteBuffer buffer;
    std::size_t length = 0;
    std::optional<Error> failure;
    bool skipped = false;  // queued behind a failed read, so not run
};

// Copies the source into the image until it ends. A reader thread keeps `depth` reads ahead of the writes and
// the source digest runs beside them; the cancel checks, writes and events stay here in source order, as in
// a serial loop that checks before every read (also another try of an interrupted one) and reports after
// every write.
Result<RawCopyResult> raw_copy(image::ByteReader& source, Sha256& digest, engine::StoredImageWriter& writer,
                               std::uint64_t block_size, std::uint64_t extent,
                               const engine::OperationControl& control) {
    constexpr std::size_t depth = 4;
    std::vector<RawReadSlot> slots(depth);
    for (auto& slot : slots) slot.buffer.reset(static_cast<std::size_t>(block_size));
    // A failed read stops the reads queued behind it, so that none of them moves on through the source
    // before this thread has seen the failure.
    std::atomic<bool> halted{false};
    OrderedStage reader("korvu-disk-read");
    OrderedStage hasher("korvu-source-sha");
    std::vector<std::uint64_t> read_task(depth, 0);  // per slot: the reader's task count once its read is done
    std::uint64_t posted = 0;                          // items whose read was posted
    auto post_read = [&](std::uint64_t item) {
        RawReadSlot& slot = slots[item % depth];
        slot.length = 0;
        slot.failure.reset();
        slot.skipped = false;
        reader.post([&source, &slot, &halted]() -> Result<void> {
            if (halted.load()) {
                slot.skipped = true;
                return {};
            }
            auto got = source.read(slot.buffer.span());
            if (got) {
                slot.length = *got;
            } else {
                slot.failure = std::move(got).error();
                halted.store(true);
            }
            return {};
        });
        read_task[item % depth] = reader.posted();
    };
    RawCopyResult r;
    for (; posted < depth; ++posted) post_read(posted);
    for (std::uint64_t k = 0;; ++k) {
        if (k > 0) {
            // The slot of the block before is free once the digest has taken it.
            hasher.wait_completed(k);
            post_read(posted++);
        }
        RawReadSlot& slot = slots[k % depth];
        while (true) {
            if (control.cancelled()) return fail(engine::operation_cancelled());
            reader.wait_completed(read_task[k % depth]);
            if (!slot.failure) break;
            if (!engine::is_retryable_interruption(*slot.failure)) return fail(std::move(*slot.failure));
            // Another try in place, and the reads behind it again in order.
            reader.wait_completed(reader.posted());
            halted.store(false);
            for (std::uint64_t item = k; item < posted; ++item) post_read(item);
        }
        const std::size_t n = slot.length;
        if (n == 0) break;
        if (!add_to(r.read, n)) return fail(ErrorKind::invalid_input, "input size overflow");
        const std::span<const std::uint8_t> block(slot.buffer.data(), n);
        hasher.post([&digest, block]() -> Result<void> {
            digest.update(block);
            return {};
        });
        TRY_V(writer.write_all(block));
        control.report({.extra = writer.stored_bytes(), .done = r.read, .total = extent,
                        .stage = OperationStage::write_image});
    }
    TRY_V(hasher.drain());
    return r;
}

}  // namespace

Result<std::size_t> VerifyingCaptureReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return std::size_t{0};
    const std::size_t n = TRY(inner_.read(out));
    const auto end = checked_add(position_, n);
    if (!end) return fail(ErrorKind::invalid_data, "capture stream offset overflow");
    const std::uint64_t window_end = *end;
    while (next_record_ < records_.size()) {
        const PartitionTableRecord& record = records_[next_record_];
        if (record.offset >= window_end) break;
        const std::uint64_t record_end = record.offset + record.bytes.size();
        if (record_end > position_) {
            const std::uint64_t lo = std::max(record.offset, position_);
            const std::uint64_t hi = std::min(record_end, window_end);
            if (std::memcmp(out.data() + (lo - position_), record.bytes.data() + (lo - record.offset),
                            static_cast<std::size_t>(hi - lo)) != 0)
                return fail(ErrorKind::invalid_data, "partition table changed while the disk image was captured");
        }
        if (record_end > window_end) break;
        ++next_record_;
    }
    position_ = window_end;
    if (n == 0 && next_record_ < records_.size())
        return fail(ErrorKind::invalid_data, "capture ended before all partition-table records were emitted");
    return n;
}

Result<engine::CaptureSummary> capture_source_to_image(std::unique_ptr<image::ByteReader> source,
                                                       std::uint64_t capture_extent,
                                                       std::optional<std::uint32_t> logical_sector_size,
                                                       const fs::path& output, ImageFormat format,
                                                       std::uint64_t block_size,
                                                       std::optional<PartitionTableArtifact> records,
                                                       const engine::OperationControl& control,
                                                       const PartitionTableRecheck& recheck) {
    if (control.cancelled()) return fail(engine::operation_cancelled());

    const bool compressed = format != ImageFormat::raw;
    TRY_V(engine::check_new_image_set(output, format, capture_extent));
    const fs::path sfdisk_path = image::sfdisk_sidecar_path(output);

    engine::PartitionTableMember table;
    std::optional<VerifyingCaptureReader> verifying;
    image::ByteReader* input = source.get();
    if (records) {
        table.text = TRY(render_partition_table_artifact(*records, capture_extent));
        if (!is_valid_utf8(table.text)) return fail(ErrorKind::invalid_data, "sfdisk formatter produced invalid UTF-8");
        TRY_V(validate_partition_table_records(records->sector_size, capture_extent, records->records));
        table.sha256 = sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(table.text.data()), table.text.size()));
        table.path = sfdisk_path;
        TRY_V(image::validate_new_output_path(sfdisk_path));
        verifying.emplace(*source, records->records);
        input = &*verifying;
    }

    auto image_out = TRY(image::TemporaryOutput::create(output));
    using StoredDigest = engine::StoredImageWriter::StoredDigest;
    engine::StoredImageWriter writer(image_out.file(), engine::make_counter(),
                                     compressed ? StoredDigest::hashed_here : StoredDigest::left_to_caller);
    control.report({.extra = 0, .done = 0, .total = capture_extent, .stage = OperationStage::write_image});

    std::uint64_t bytes_read = 0;
    std::vector<image::SeekChunk> chunks;
    std::string original_sha256;
    if (!compressed) {
        Sha256 source_digest;
        auto copied = TRY(raw_copy(*input, source_digest, writer, block_size, capture_extent, control));
        bytes_read = copied.read;
        original_sha256 = digest_hex(source_digest.finish());
    } else {
        // The chunked capture encodes frames on the engine's workers and hashes the chunks itself.
        Sha256 source_digest;
        auto captured = TRY(engine::capture_chunked(*input, capture_extent, writer, format, control, &source_digest));
        bytes_read = captured.bytes_captured;
        chunks = std::move(captured.chunks);
        original_sha256 = digest_hex(source_digest.finish());
    }
    control.report({.extra = writer.stored_bytes(), .done = bytes_read, .total = capture_extent, .finalizing = true,
                    .stage = OperationStage::write_image});

    // The records of a GPT image are mostly synthesised, and the streamed ones were compared only as they
    // passed: the table on the device must still be the captured one now that every byte is in.
    auto summary = TRY(engine::complete_image_set({&image_out, &writer, output, format, bytes_read,
                                                   std::move(original_sha256), std::move(chunks),
                                                   logical_sector_size, records ? &table : nullptr, recheck},
                                                  control));
    source.reset();
    return summary;
}

}  // namespace korvu::disk
