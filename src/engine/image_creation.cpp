#include "engine/image_creation.hpp"

#include <vector>

#include "core/clock.hpp"
#include "engine/buffer.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/engine_errors.hpp"
#include "engine/frame_encoder.hpp"
#include "engine/metadata_writer.hpp"
#include "engine/ordered_stage.hpp"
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

// With more than one worker the file writes run on an in-order stage over a small ring of blocks, so that
// writing overlaps reading and hashing the next block. The stored-bytes figure reported is the bytes handed
// to the writer, which is what the counter shows once each write has completed.
Result<RawCopyResult> raw_copy(image::ByteReader& source, StoredImageWriter& writer, std::uint64_t block_size,
                               std::uint64_t declared, const CancelFlag& cancel, EngineProgressSink& progress) {
    constexpr std::size_t kDepth = 3;
    const bool pipelined = engine_worker_count() > 1;
    ByteBuffer ring[kDepth];
    std::optional<OrderedStage> stage;  // after the ring: joined before the buffers go away
    ring[0].reset(block_size);
    if (pipelined) {
        for (auto& b : ring) b.reset(block_size);
        stage.emplace("korvu-image-write");
    }
    std::uint64_t blocks = 0;
    RawCopyResult r;
    while (true) {
        ByteBuffer& buffer = ring[pipelined ? blocks % kDepth : 0];
        if (pipelined && blocks >= kDepth) stage->wait_completed(blocks - kDepth + 1);
        if (pipelined) {
            if (auto failed = stage->failure()) return fail(std::move(*failed));
        }
        std::size_t n = 0;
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
        if (n == 0) {
            if (pipelined) TRY_V(stage->drain());
            progress.report({r.written, r.read, declared, false, OperationStage::write_image});
            return r;
        }
        if (__builtin_add_overflow(r.read, n, &r.read)) return fail(ErrorKind::invalid_input, "input size overflow");
        if (pipelined) {
            stage->post([&writer, &buffer, n]() -> Result<void> { return writer.write_all(std::span(buffer.data(), n)); });
        } else {
            TRY_V(writer.write_all(std::span(buffer.data(), n)));
        }
        if (__builtin_add_overflow(r.written, n, &r.written))
            return fail(ErrorKind::invalid_input, "output size overflow");
        ++blocks;
        progress.report({r.written, r.read, declared, false, OperationStage::write_image});
    }
}

Result<std::uint64_t> size_by_path(const fs::path& path) {
    auto file = TRY(platform::File::open_existing_regular(path));
    return file.size();
}

}  // namespace

Result<CaptureSummary> create_image(const fs::path& input, const fs::path& output, ImageFormat format,
                                    std::uint64_t block_size, const CancelFlag& cancel, EngineProgressSink& progress) {
    auto in_file = TRY(image::open_regular_input(input));
    const std::uint64_t declared = TRY(in_file.size());
    if (cancel.is_set()) return fail(operation_cancelled());

    const bool compressed = format != ImageFormat::raw;
    TRY_V(image::validate_new_output_path(output));
    TRY_V(image::check_output_extension(output, format));
    if (compressed && declared / kChunkBytes + (declared % kChunkBytes != 0) > image::seek_index_chunk_limit)
        return fail(ErrorKind::invalid_data, "compressed image exceeds the bounded seek index chunk limit");
    const fs::path meta_path = image::metadata_sidecar_path(output);
    const fs::path seek_path = image::seek_index_path(output);
    TRY_V(image::validate_new_output_path(meta_path));
    TRY_V(image::validate_new_output_path(image::sha256_txt_sidecar_path(output)));
    TRY_V(image::validate_new_output_path(image::sha256_sidecar_path(output)));
    if (compressed) TRY_V(image::validate_new_output_path(seek_path));

    image::FileByteReader file_reader(in_file);
    HashingSourceReader source(file_reader);
    auto image_out = TRY(image::TemporaryOutput::create(output));
    StoredImageWriter writer(image_out.file(), make_counter(), compressed);
    progress.report({0, 0, declared, false, OperationStage::write_image});

    std::uint64_t bytes_read = 0;
    std::vector<image::SeekChunk> chunks;
    std::string original_sha256;
    if (!compressed) {
        auto copied = TRY(raw_copy(source, writer, block_size, declared, cancel, progress));
        bytes_read = copied.read;
        original_sha256 = source.finish();
    } else {
        // The capture hashes the chunks it reads itself, off the reading thread but in source order.
        Sha256 source_digest;
        CaptureControl control{[&] { return cancel.is_set(); }, [&](const ProgressEvent& e) { progress.report(e); }};
        auto captured = TRY(capture_chunked(file_reader, declared, writer, format, control, &source_digest));
        bytes_read = captured.bytes_captured;
        chunks = std::move(captured.chunks);
        original_sha256 = digest_hex(source_digest.finish());
    }
    in_file.close();
    progress.report({writer.stored_bytes(), bytes_read, declared, true, OperationStage::write_image});

    progress.report({std::nullopt, 0, 1, false, OperationStage::flush_destination});
    std::string stored_sha256 = original_sha256;
    if (compressed) {
        stored_sha256 = TRY(image_out.finish_hashed(writer.digest()));
    } else {
        TRY_V(image_out.finish());
    }
    progress.report({std::nullopt, 1, 1, true, OperationStage::flush_destination});

    progress.report({std::nullopt, 0, 1, false, OperationStage::write_metadata});
    if (cancel.is_set()) return fail(operation_cancelled());

    const std::uint64_t stored_size = TRY(size_by_path(image_out.path()));
    const std::int64_t now = system_clock().utc_nanos();
    if (now < 0) return fail(ErrorKind::invalid_input, "system clock is before the Unix epoch");

    image::ImageMetadata metadata;
    metadata.version = 1;
    metadata.compression = format;
    metadata.original_size = bytes_read;
    metadata.stored_size = stored_size;
    metadata.original_sha256 = original_sha256;
    metadata.stored_sha256 = stored_sha256;
    metadata.created_unix_seconds = static_cast<std::uint64_t>(now / 1'000'000'000);

    image::TemporaryOutput seek_out;
    if (compressed) {
        image::SeekIndex index;
        index.hashed = true;
        index.codec = TRY(image::seek_codec_for_format(format));
        index.stored_length = stored_size;
        index.original_size = bytes_read;
        index.stored_sha256 = stored_sha256;
        index.original_sha256 = original_sha256;
        index.chunks = std::move(chunks);
        TRY_V(image::check_seek_index_against_metadata(index, metadata, stored_size));
        seek_out = TRY(image::TemporaryOutput::create(seek_path));
        TRY_V(image::write_seek_index_to_file(index, seek_out.file()));
        TRY_V(seek_out.finish());
    }
    auto meta_out = TRY(image::TemporaryOutput::create(meta_path));
    TRY_V(write_image_metadata_to_file(metadata, meta_out.file()));
    TRY_V(meta_out.finish());

    progress.report({std::nullopt, 1, 1, true, OperationStage::write_metadata});
    progress.report({std::nullopt, 0, 1, false, OperationStage::publish_image});
    TRY_V(image::publish_image_set({nullptr, &meta_out, compressed ? &seek_out : nullptr, &image_out}));
    progress.report({std::nullopt, 1, 1, true, OperationStage::publish_image});

    return CaptureSummary{stored_sha256, std::nullopt, bytes_read, stored_size, stored_size, format};
}

}  // namespace korvu::engine
