
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "core/pipeline.hpp"
#include "disk/disk_operation_steps.hpp"
#include "disk/gpt.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/digest_stage.hpp"
#include "engine/engine_errors.hpp"
#include "engine/restore.hpp"
#include "engine/verification.hpp"
#include "image/image_set.hpp"
#include "image/path_rules.hpp"
#include "image/random_reader.hpp"

namespace korvu::disk {
namespace {

using engine::OperationStage;
using image::VerificationMode;

constexpr std::uint64_t edge_bytes = image::DecodedImageEdges::edge_bytes;
constexpr std::size_t stored_pass_buffer = 131072;

struct Validation {
    std::uint64_t decoded_size = 0;
    std::string decoded_sha256;
    std::vector<std::uint8_t> head;
    std::vector<std::uint8_t> tail;
    // The validation decode's digests, region by region too (with workers and full validation).
    std::optional<ValidatedDecode> decode;
};

Result<Validation> prepare_image_validation(const fs::path& image_path, const platform::File& image,
                                            const image::ImageMetadata* metadata,
                                            const engine::OperationControl& control) {
    auto opened = [&]() -> Result<image::ImageRandomReader> {
        auto dup = TRY(image.duplicate());
        return image::open_image_source(image_path, std::move(dup));
    }();
    if (!opened) {
        return fail(Error(opened.error().kind(),
                          fmt::format("Cannot skip full image validation for this image; enable image validation or "
                                      "use an indexed image: {}",
                                      opened.error().message()))
                        .with_cause_kind(opened.error().kind()));
    }
    image::ImageRandomReader& reader = *opened;
    Validation v;
    v.decoded_size = reader.decoded_length();
    if (metadata && v.decoded_size != metadata->original_size)
        return fail(ErrorKind::invalid_input, "indexed image length does not match metadata");
    const std::uint64_t edge = std::min(v.decoded_size, edge_bytes);
    if (control.cancelled()) return fail(engine::operation_cancelled());
    v.head.resize(static_cast<std::size_t>(edge));
    TRY(reader.seek(image::SeekFrom::start(0)));
    TRY_V(reader.read_exact(v.head));
    if (control.cancelled()) return fail(engine::operation_cancelled());
    v.tail.resize(static_cast<std::size_t>(edge));
    TRY(reader.seek(image::SeekFrom::start(v.decoded_size - edge)));
    TRY_V(reader.read_exact(v.tail));
    return v;
}

struct WriteOutcome {
    std::string written_sha256;
};

// With the validation decode's regions, the writing decode is compared with them region by region on several
// threads instead of hashed again in one stream: equal regions make the same digest, so the check and the
// digest reported are those of the one-stream pass.
// The writing decode, opened before the stored-image pass so that its first frames are decoded beside it.
// What fails in the opening is reported where the write pass would have met it.
struct WriteDecode {
    WriteDecode(const platform::File& image, image::ImageFormat format, const engine::OperationControl& control)
        : file(image.duplicate()) {
        if (file) decode.emplace(*file, format, control.cancel_requested);
    }
    Result<platform::File> file;
    std::optional<engine::DeviceDecode> decode;
};

Result<WriteOutcome> write_image_to_disk(WriteDecode& source, storage::RawDisk& destination,
                                         std::uint64_t validated_size,
                                         std::uint64_t extent, const std::string& expected_sha256,
                                         const ValidatedDecode* validated, std::uint64_t block_size,
                                         const engine::OperationControl& control) {
    // When the whole image is written, the decoder's digest is the digest of the bytes written.
    const bool whole_image = extent >= validated_size;
    const bool by_regions = validated && !expected_sha256.empty() && validated->sha256 == expected_sha256;
    AlignedDeviceWriter writer(destination, extent, block_size,
                               by_regions    ? WriterDigest::validated_regions
                               : whole_image ? WriterDigest::every_decoded_byte
                                             : WriterDigest::kept_prefix,
                               by_regions ? validated : nullptr);
    if (!source.file) return fail(source.file.error());
    const engine::DeviceProgressContext context{extent, destination.logical_sector_size()};
    auto decoded = engine::decode_image_to_device(*source.decode, writer, context, block_size, control,
                                                  OperationStage::write_disk);
    // The writer's thread may still hold writes; their outcome comes before the decoder's.
    auto drained = writer.drain();
    if (!drained) return fail(destination_incomplete_error(drained.error(), writer.bytes_written()));
    if (!decoded) return fail(wrap_pass_failure(decoded.error(), writer.bytes_written()));
    const std::uint64_t written = writer.bytes_written();
    if (written != extent)
        return fail(destination_incomplete_error(
            Error(ErrorKind::invalid_input, "aligned device writer did not commit the selected partition prefix"),
            written));
    if (decoded->decoded_bytes != validated_size ||
        (!expected_sha256.empty() && decoded->decoded_sha256 != expected_sha256))
        return fail(destination_incomplete_error(Error(ErrorKind::invalid_input, "image changed after validation"),
                                                 written));
    report_step(control, OperationStage::flush_destination, StepEvent::started);
    auto flushed = [&]() -> Result<void> {
        TRY_V(destination.flush_with_context());
        return destination.flush();
    }();
    if (!flushed) return fail(destination_incomplete_error(flushed.error(), written));
    report_step(control, OperationStage::flush_destination, StepEvent::done);
    return WriteOutcome{whole_image ? decoded->decoded_sha256 : writer.finish_digest()};
}

}  // namespace

Result<void> check_image_sector_size(std::optional<std::uint32_t> recorded, std::uint32_t destination_sector_size) {
    if (recorded) {
        if (*recorded != destination_sector_size)
            return fail(ErrorKind::invalid_input, "image logical sector size does not match destination");
        return {};
    }
    if (destination_sector_size != 512)
        return fail(ErrorKind::invalid_input,
                    "image has no logical sector size; legacy images can only be restored to 512-byte-sector devices");
    return {};
}

Result<void> check_gpt_header_sector_size(std::span<const std::uint8_t> head, std::uint32_t destination_sector_size) {
    static constexpr std::uint8_t signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
    for (std::uint64_t k = 512; k <= 65536; k *= 2) {
        if (head.size() < k + 8) break;
        if (std::memcmp(head.data() + k, signature, 8) == 0 && k != destination_sector_size)
            return fail(ErrorKind::invalid_input, "GPT header sector size differs from destination; refusing restore before writes");
    }
    return {};
}

Result<std::string> validate_stored_image(platform::File& image, std::uint64_t stored_size,
                                          const engine::OperationControl& control) {
    TRY(image.seek(0));
    // The reads, checks and events stay here in order; only the digest runs beside the next read.
    engine::DigestStage digest(stored_pass_buffer, 8, engine::digest_threading_for(engine::engine_worker_count()),
                               "korvu-stored-sha");
    std::uint64_t hashed = 0;
    while (hashed < stored_size) {
        if (control.cancelled()) return fail(engine::operation_cancelled());
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(stored_pass_buffer, stored_size - hashed));
        auto n = TRY(image.read(digest.next_buffer().first(want)));
        if (n == 0) return fail(ErrorKind::unexpected_eof, "image changed during validation");
        digest.post(n);
        hashed += n;
        control.report({.done = hashed, .total = stored_size, .stage = OperationStage::verify_sha256});
    }
    control.report({.done = stored_size, .total = stored_size, .finalizing = true,
                    .stage = OperationStage::verify_sha256});
    return digest.finish();
}

// The stored-image pass taken early, beside the validation decode: the digest of the first `size` bytes and
// of their 4 MiB regions, read at explicit offsets (the decode reads through the handle's position
// meanwhile), with no events and no cancel checks (the disk engine's check consumes a request). It stands for
// the pass only once a second read after the validation, spread over several threads, finds the same regions.
class StoredImageSnapshot {
public:
    StoredImageSnapshot(platform::File& file, std::uint64_t size) {
        stage_.emplace("korvu-snapshot");
        stage_->post([this, &file, size]() -> Result<void> {
            result_ = take(file, size);
            return {};
        });
    }
    // The stage goes first, so that its task never outlives what it fills in.
    ~StoredImageSnapshot() {
        abandoned_.store(true, std::memory_order_relaxed);
        stage_.reset();
    }
    StoredImageSnapshot(const StoredImageSnapshot&) = delete;
    StoredImageSnapshot& operator=(const StoredImageSnapshot&) = delete;

    // The snapshot's digest, or why there is none (the pass then runs as it always does).
    const Result<std::string>& wait() {
        (void)stage_->drain();
        return *result_;
    }
    const engine::RegionDigests& regions() const { return regions_; }

private:
    static constexpr std::size_t block_bytes = 1048576;

    Result<std::string> take(platform::File& file, std::uint64_t size) {
        engine::DigestStage digest(block_bytes, 3, engine::DigestThreading::own_thread, "korvu-snapshot-sha");
        digest.keep_regions(engine::RegionDigests::kRegionSize, &regions_.regions);
        std::uint64_t offset = 0;
        while (offset < size) {
            if (abandoned_.load(std::memory_order_relaxed)) return fail(engine::operation_cancelled());
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, size - offset));
            auto n = TRY(file.read_at(offset, digest.next_buffer().first(want)));
            if (n == 0) return fail(ErrorKind::unexpected_eof, "image changed during validation");
            digest.post(n);
            offset += n;
        }
        std::string hex = digest.finish();
        regions_.size = offset;
        return hex;
    }

    engine::RegionDigests regions_;
    std::optional<Result<std::string>> result_;
    std::atomic<bool> abandoned_{false};
    std::optional<OrderedStage> stage_;
};

// The stored-image pass with the same reads, checks and events as validate_stored_image, its reads spread
// over several threads: the digest is the snapshot's when the regions prove the file unchanged since, and
// otherwise an empty text, which matches no recorded digest.
Result<std::string> reverify_stored_image(platform::File& image, std::uint64_t stored_size,
                                          StoredImageSnapshot& snapshot, const std::string& digest,
                                          const engine::OperationControl& control) {
    TRY(image.seek(0));
    engine::RegionPassHooks hooks;
    hooks.before_read = [&]() -> Result<void> {
        if (control.cancelled()) return fail(engine::operation_cancelled());
        return {};
    };
    hooks.after_read = [&](std::uint64_t hashed) -> Result<void> {
        control.report({.done = hashed, .total = stored_size, .stage = OperationStage::verify_sha256});
        return {};
    };
    const bool same = TRY(engine::reread_regions(image, snapshot.regions(), stored_pass_buffer, stored_size, hooks));
    control.report({.done = stored_size, .total = stored_size, .finalizing = true,
                    .stage = OperationStage::verify_sha256});
    return same ? digest : std::string();
}

namespace {

// The image file and what its sidecars declare about it, checked against the destination's sector size.
struct RestoreSource {
    platform::File file;
    std::uint64_t stored_size = 0;
    image::ImageFormat format{};
    image::ImageSidecars sidecars{};
    std::optional<std::string> expected_stored{};  // the trusted digest of the stored bytes, if any
    bool hashless = false;                       // metadata that declares no digests

    const image::ImageMetadata* metadata() const { return sidecars.has_metadata() ? &*sidecars.metadata : nullptr; }
};

Result<RestoreSource> open_restore_source(const fs::path& image_path, VerificationMode mode,
                                          std::uint32_t sector_size) {
    RestoreSource source{.file = TRY(image::open_regular_input(image_path))};
    source.stored_size = TRY(source.file.size());
    source.format = TRY(image::detect_stream_compression(source.file, image_path));
    source.sidecars = TRY(image::open_image_set(image_path, mode));
    if (const image::ImageMetadata* metadata = source.metadata()) {
        if (source.stored_size != metadata->stored_size || source.format != metadata->compression)
            return fail(ErrorKind::invalid_input, "image metadata does not match the stored image");
        TRY_V(check_image_sector_size(metadata->logical_sector_bytes, sector_size));
        if (metadata->original_size == 0 || metadata->original_size % sector_size != 0)
            return fail(ErrorKind::invalid_input, "image metadata original_size is incompatible with sector size");
        // Hashless metadata records no digest to compare the stored image with.
        if (!metadata->stored_sha256.empty()) source.expected_stored = metadata->stored_sha256;
    } else {
        TRY_V(check_image_sector_size(std::nullopt, sector_size));
        if (source.sidecars.kind == image::ImageSidecars::Kind::manifest)
            source.expected_stored = source.sidecars.manifest_sha256;
    }
    // Hashless metadata declares no digests: refused when they are required, else restored unverified (as the
    // file restore does) instead of failing the decoded-digest comparison below.
    source.hashless = source.metadata() && source.metadata()->original_sha256.empty();
    if (source.hashless && mode == VerificationMode::require)
        return fail(ErrorKind::not_found, "image metadata declares that SHA-256 hashes are unavailable");
    TRY(source.file.seek(0));
    return source;
}

// The decoded image's size, digest and edges: from a whole decode, or from the index and the metadata.
Result<Validation> validate_decoded_image(const fs::path& image_path, RestoreSource& source,
                                          const DiskRestoreOptions& options, std::uint32_t sector_size,
                                          const engine::OperationControl& control) {
    const image::ImageMetadata* metadata = source.metadata();
    Validation v;
    if (options.full_validation) {
        auto dup = TRY(source.file.duplicate());
        // With metadata the decoded length must be its original size (checked below before the tail is used),
        // so only the bytes that can end up in the tail are kept.
        auto edges = metadata ? image::DecodedImageEdges::for_length(metadata->original_size)
                              : image::DecodedImageEdges(std::numeric_limits<std::uint64_t>::max());
        // With workers the regions are hashed on a stage of their own beside the one stream.
        std::optional<engine::RegionDigests> regions;
        if (engine::engine_worker_count() > 1) regions.emplace();
        auto decoded = TRY(engine::decode_image_to_bounded_writer(dup, source.stored_size, source.format, edges,
                                                                  options.block_size, control,
                                                                  OperationStage::validate_image,
                                                                  regions ? &*regions : nullptr));
        v.decoded_size = decoded.decoded_bytes;
        v.decoded_sha256 = std::move(decoded.decoded_sha256);
        if (regions) v.decode = ValidatedDecode{v.decoded_sha256, std::move(*regions)};
        v.head = edges.take_head();
        v.tail = edges.take_tail();
    } else {
        v = TRY(prepare_image_validation(image_path, source.file, metadata, control));
        if (metadata && options.mode != VerificationMode::skip) v.decoded_sha256 = metadata->original_sha256;
    }
    if (v.decoded_size == 0 || v.decoded_size % sector_size != 0)
        return fail(ErrorKind::invalid_input, "decoded image size is not a nonzero logical-sector multiple");
    TRY_V(check_gpt_header_sector_size(v.head, sector_size));
    if (metadata) {
        if (v.decoded_size != metadata->original_size)
            return fail(ErrorKind::invalid_input, "decoded image size does not match metadata");
        // A hashless image has no decoded digest to compare with; it is reported as not verified.
        if (options.mode != VerificationMode::skip && !source.hashless &&
            v.decoded_sha256 != metadata->original_sha256)
            return fail(ErrorKind::invalid_input, "decoded image SHA-256 does not match metadata");
    } else if (options.mode == VerificationMode::require && !source.expected_stored) {
        return fail(ErrorKind::not_found, "required image metadata or manifest is missing");
    }
    return v;
}

// The stored-image pass, from the early snapshot when there is one, compared with the trusted digest.
Result<void> verify_stored_digest(RestoreSource& source, std::optional<StoredImageSnapshot>& snapshot,
                                  const engine::OperationControl& control) {
    TRY(source.file.seek(0));
    const Result<std::string>* early = snapshot ? &snapshot->wait() : nullptr;
    auto stored = early && *early
                      ? TRY(reverify_stored_image(source.file, source.stored_size, *snapshot, **early, control))
                      : TRY(validate_stored_image(source.file, source.stored_size, control));
    if (source.expected_stored && stored != *source.expected_stored)
        return fail(ErrorKind::invalid_input, "stored image SHA-256 does not match metadata");
    return {};
}

}  // namespace

Result<DiskOperationReport> restore_image_to_disk(DiskAccess& access, const fs::path& image_path,
                                                  const storage::WindowsDisk& destination,
                                                  const DiskRestoreOptions& options,
                                                  const engine::OperationControl& control) {
    const VerificationMode mode = options.mode;
    auto lock = TRY(LockedDestination::acquire(access, destination));
    TRY_V(image::reject_sfdisk_as_image(image_path));
    auto dst = TRY(access.open_raw_disk(destination, DiskRole::destination));
    const std::uint32_t sector_size = dst.logical_sector_size();
    const std::uint64_t capacity = dst.capacity_bytes();
    const std::uint32_t sizes[] = {sector_size};
    TRY_V(check_block_size_for_sectors(options.block_size, sizes));
    TRY_V(check_destination_readiness(dst));
    if (options.repair_gpt) TRY(check_gpt_sector_size(sector_size));

    RestoreSource source = TRY(open_restore_source(image_path, mode, sector_size));
    // With workers the stored-image pass reads the file beside the validation decode (see the snapshot).
    std::optional<StoredImageSnapshot> snapshot;
    if (options.full_validation && mode != VerificationMode::skip && engine::engine_worker_count() > 1)
        snapshot.emplace(source.file, source.stored_size);
    Validation v = TRY(validate_decoded_image(image_path, source, options, sector_size, control));

    auto planned = [&] {
        CapturedMetadataWindow window(v.head, v.tail, v.decoded_size);
        return plan_image_restore(window, v.decoded_size, capacity, sector_size, gpt_repair_from(options.repair_gpt));
    }();
    // The plan holds copies of the table sectors it needs: the kept edges (32 MiB) go before the stored-image
    // pass and the write pass take their buffers.
    std::vector<std::uint8_t>().swap(v.head);
    std::vector<std::uint8_t>().swap(v.tail);
    if (!planned) return fail(std::move(planned).error());
    DiskCopyPlan plan = std::move(*planned);
    if (capacity < plan.source_extent)
        return fail(ErrorKind::invalid_input, "destination cannot fit the selected partition boundary");

    // Both branches begin with this seek; the writing decode starts from there.
    TRY(source.file.seek(0));
    WriteDecode decode(source.file, source.format, control);
    if (mode != VerificationMode::skip) {
        // The pool decodes the first frames beside the pass. Started from this thread, so that the buffers
        // come from the memory the validation decode gave back.
        if (decode.decode) decode.decode->decode_ahead();
        TRY_V(verify_stored_digest(source, snapshot, control));
    }
    TRY_V(dst.revalidate());
    TRY(dst.seek(storage::SeekFrom::start(0)));
    TRY(source.file.seek(0));

    auto written = TRY(write_image_to_disk(decode, dst, v.decoded_size, plan.source_extent, v.decoded_sha256,
                                           v.decode ? &*v.decode : nullptr, options.block_size, control));
    DiskOperationReport report;
    report.source_sha256 = std::move(written.written_sha256);
    report.source_bytes = v.decoded_size;
    report.bytes_written = plan.source_extent;
    report.metadata_verified = source.expected_stored.has_value() && mode != VerificationMode::skip;
    report.verification_skipped = mode == VerificationMode::skip || !options.full_validation;
    report.plan = reported_plan(plan);

    if (options.read_back) {
        TRY_V(record_read_back(verify_readback(dst, plan.source_extent, options.block_size, control), report));
    } else {
        report.verification_skipped = true;
    }
    TRY_V(finalize_destination(dst, plan, report, control));
    return report;
}

}  // namespace korvu::disk
