#include "disk/capture_pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "core/checked.hpp"
#include "core/sha256.hpp"
#include "core/utf.hpp"
#include "engine/buffer.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/engine_errors.hpp"
#include "engine/frame_encoder.hpp"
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

Result<RawCopyResult> raw_copy(image::ByteReader& source, engine::StoredImageWriter& writer,
                               std::uint64_t block_size, std::uint64_t extent,
                               const engine::OperationControl& control) {
    engine::ByteBuffer buffer(static_cast<std::size_t>(block_size));
    RawCopyResult r;
    while (true) {
        std::size_t n = 0;
        while (true) {
            if (control.cancelled()) return fail(engine::operation_cancelled());
            auto got = source.read(buffer);
            if (got) {
                n = *got;
                break;
            }
            if (!engine::is_retryable_interruption(got.error())) return fail(std::move(got).error());
        }
        if (n == 0) return r;
        if (!add_to(r.read, n)) return fail(ErrorKind::invalid_input, "input size overflow");
        TRY_V(writer.write_all(std::span(buffer.data(), n)));
        control.report({.extra = writer.stored_bytes(), .done = r.read, .total = extent,
                        .stage = OperationStage::write_image});
    }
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

    engine::HashingSourceReader hashing(*input);
    auto image_out = TRY(image::TemporaryOutput::create(output));
    engine::StoredImageWriter writer(image_out.file(), engine::make_counter(), compressed);
    control.report({.extra = 0, .done = 0, .total = capture_extent, .stage = OperationStage::write_image});

    std::uint64_t bytes_read = 0;
    std::vector<image::SeekChunk> chunks;
    std::string original_sha256;
    if (!compressed) {
        auto copied = TRY(raw_copy(hashing, writer, block_size, capture_extent, control));
        bytes_read = copied.read;
        original_sha256 = hashing.finish();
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
