/*
 * Guards the names of an image set before a capture and, after it, turns the temporary image into
 * a published set. check_new_image_set() belongs before any output is made. complete_image_set()
 * first finishes the image, since its size and digest go into the metadata and the seek index,
 * then writes each companion to a temporary output of its own. Only when all of them are finished
 * does one call publish them together, so an error up to that point returns without publishing.
 */
#include "engine/image_set_completion.hpp"

#include <span>
#include <utility>

#include "core/clock.hpp"
#include "engine/engine_errors.hpp"
#include "engine/frame_encoder.hpp"
#include "engine/metadata_writer.hpp"
#include "image/image_set.hpp"
#include "image/metadata.hpp"
#include "image/path_rules.hpp"

namespace korvu::engine {
namespace {

Result<std::uint64_t> size_by_path(const fs::path& path) {
    auto file = TRY(platform::File::open_existing_regular(path));
    return file.size();
}

std::span<const std::uint8_t> text_bytes(const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

Result<void> check_new_image_set(const fs::path& output, image::ImageFormat format, std::uint64_t extent) {
    const bool compressed = format != image::ImageFormat::raw;
    TRY_V(image::validate_new_output_path(output));
    TRY_V(image::check_output_extension(output, format));
    // Rounds up to whole chunks: 4194304 bytes make 1 chunk, 4194305 make 2 and 0 makes none.
    // Adding the remainder test after the division avoids the overflow that adding to `extent`
    // first could cause.
    if (compressed && extent / kChunkBytes + (extent % kChunkBytes != 0) > image::seek_index_chunk_limit)
        return fail(ErrorKind::invalid_data, "compressed image exceeds the bounded seek index chunk limit");
    // The two SHA-256 names are refused when taken, even though complete_image_set() creates no
    // output for them.
    TRY_V(image::validate_new_output_path(image::metadata_sidecar_path(output)));
    TRY_V(image::validate_new_output_path(image::sha256_txt_sidecar_path(output)));
    TRY_V(image::validate_new_output_path(image::sha256_sidecar_path(output)));
    if (compressed) TRY_V(image::validate_new_output_path(image::seek_index_path(output)));
    return {};
}

// `image_out` must be set, and `writer` too for a compressed image; neither is checked. `captured`
// is taken by value so that its chunk list can be moved into the index.
Result<CaptureSummary> complete_image_set(CapturedImage captured, const OperationControl& control) {
    const auto report = [&](const ProgressEvent& e) { control.report(e); };
    const auto cancelled = [&] { return control.cancelled(); };
    image::TemporaryOutput& image_out = *captured.image_out;
    const bool compressed = captured.format != image::ImageFormat::raw;
    const PartitionTableMember* table = captured.partition_table;

    report({.done = 0, .total = 1, .stage = OperationStage::flush_destination});
    // Right as it stands for a raw image, whose stored bytes are the source bytes; a compressed
    // one replaces it with the digest of what was written.
    std::string stored_sha256 = captured.original_sha256;
    if (compressed) {
        stored_sha256 = TRY(image_out.finish_hashed(captured.writer->digest()));
    } else {
        TRY_V(image_out.finish());
    }
    report({.done = 1, .total = 1, .finalizing = true, .stage = OperationStage::flush_destination});

    report({.done = 0, .total = 1, .stage = OperationStage::write_metadata});
    // Checked after the flush, so a cancellation that arrives during a long flush still takes
    // effect.
    if (cancelled()) return fail(operation_cancelled());
    if (captured.before_metadata) TRY_V(captured.before_metadata());

    // Measured on the finished file, so metadata, seek index and summary all carry the same
    // figure.
    const std::uint64_t stored_size = TRY(size_by_path(image_out.path()));
    const std::int64_t now = system_clock().utc_nanos();
    // A negative time would wrap in the unsigned cast below: -1 second would become
    // 18446744073709551615.
    if (now < 0) return fail(ErrorKind::invalid_input, "system clock is before the Unix epoch");

    image::ImageMetadata metadata;
    metadata.version = 1;
    metadata.compression = captured.format;
    metadata.original_size = captured.bytes_read;
    metadata.stored_size = stored_size;
    metadata.original_sha256 = captured.original_sha256;
    metadata.stored_sha256 = stored_sha256;
    metadata.created_unix_seconds = static_cast<std::uint64_t>(now / 1'000'000'000);
    metadata.logical_sector_bytes = captured.logical_sector_bytes;
    if (table) {
        metadata.partition_table = table->text;
        metadata.partition_table_sha256 = table->sha256;
    }

    // Declared outside the branch because publishing needs its address later; for a raw image it
    // stays empty and is passed as null.
    image::TemporaryOutput seek_out;
    if (compressed) {
        image::SeekIndex index;
        index.hashed = true;
        index.codec = TRY(image::seek_codec_for_format(captured.format));
        index.stored_length = stored_size;
        index.original_size = captured.bytes_read;
        index.stored_sha256 = stored_sha256;
        index.original_sha256 = captured.original_sha256;
        index.chunks = std::move(captured.chunks);
        // Compared before the index file is created, so a mismatch between index and metadata
        // leaves no index behind. `captured.chunks` has been moved from by now and must not be
        // read again.
        TRY_V(image::check_seek_index_against_metadata(index, metadata, stored_size));
        seek_out = TRY(image::TemporaryOutput::create(image::seek_index_path(captured.output)));
        TRY_V(image::write_seek_index_to_file(index, seek_out.file()));
        TRY_V(seek_out.finish());
    }
    image::TemporaryOutput sfdisk_out;
    if (table) {
        sfdisk_out = TRY(image::TemporaryOutput::create(table->path));
        // The same text goes into the metadata, so the two copies agree byte for byte.
        TRY_V(sfdisk_out.file().write_all(text_bytes(table->text)));
        TRY_V(sfdisk_out.finish());
    }
    auto meta_out = TRY(image::TemporaryOutput::create(image::metadata_sidecar_path(captured.output)));
    TRY_V(write_image_metadata_to_file(metadata, meta_out.file()));
    TRY_V(meta_out.finish());
    report({.done = 1, .total = 1, .finalizing = true, .stage = OperationStage::write_metadata});

    report({.done = 0, .total = 1, .stage = OperationStage::publish_image});
    // Each output passed here has been finished above. Null stands for a member the set lacks: a
    // raw file capture passes only the metadata and the image.
    TRY_V(image::publish_image_set(
        {table ? &sfdisk_out : nullptr, &meta_out, compressed ? &seek_out : nullptr, &image_out}));
    report({.done = 1, .total = 1, .finalizing = true, .stage = OperationStage::publish_image});

    CaptureSummary summary{stored_sha256, std::nullopt, captured.bytes_read, stored_size, stored_size, captured.format};
    if (table) summary.artifact_path = table->path;
    return summary;
}

}  // namespace korvu::engine
