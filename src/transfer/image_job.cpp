/*
 * Captures a remote disk into a local image file, resuming from a journal when one is given. The
 * partition table decides how far the source is read and how long the decoded image is, and a
 * capture source presents those bytes to the resumable writer. The writer keeps its own journal,
 * which is copied back to the caller's around publishing. When an existing image is to be
 * replaced, the capture goes to a staging path and is swapped in after publishing. Saved state is
 * removed only after that.
 */
#include "transfer/image_job.hpp"

#include <fmt/format.h>

#include "core/utf.hpp"
#include "disk/partition_mbr.hpp"
#include "image/replacement.hpp"
#include "image/resumable_files.hpp"
#include "transfer/disk_job.hpp"
#include "transfer/image_prefetch.hpp"
#include "transfer/job_store.hpp"
#include "transfer/job_rules.hpp"
#include "transfer/resume_checkpoint.hpp"
#include "transfer/transfer_state.hpp"

namespace korvu::transfer {

#if KORVU_TEST_HOOKS
namespace {
// The function-local static is built on first use, so the hook can be set without depending on the
// order of static initialization.
std::function<void(const image::ReplacementPlan&)>& replacement_hook() {
    static std::function<void(const image::ReplacementPlan&)> hook;
    return hook;
}
}  // namespace

void set_replacement_hook_for_tests(std::function<void(const image::ReplacementPlan&)> hook) {
    replacement_hook() = std::move(hook);
}
#endif

// The codes are written out rather than cast from the enum, so reordering the enumerators does not
// change them. A value outside the enum falls through to 0, the same as raw.
std::uint8_t image_codec(SshImageFormat format) {
    switch (format) {
        case SshImageFormat::raw: return 0;
        case SshImageFormat::gzip: return 1;
        case SshImageFormat::zstandard: return 2;
        case SshImageFormat::lz4: return 3;
    }
    return 0;
}

// Tries a compact GPT first, then an MBR layout, then the whole disk. The stream boundary says how
// far the remote disk is read, and the planned length is the decoded size of the image; the two
// can differ only for GPT. Without a recognized table the records are not set, so the later table
// check is skipped.
Result<RemoteImagePlan> plan_remote_image_layout(JobSourceReader& reader, std::uint64_t disk_size,
                                                 std::uint32_t sector_size) {
    JobByteSource bytes(reader);
    RemoteImagePlan out;
    out.sector_size = sector_size;
    if (auto gpt = TRY(disk::plan_compact_gpt(bytes, sector_size))) {
        out.records = TRY(disk::build_gpt_partition_table_records(*gpt, sector_size));
        out.stream_boundary = gpt->copy_boundary;
        out.planned_image_length = gpt->target_size;
        out.kind = disk::CopyPlanKind::gpt_partition_boundary;
        // Moved last, because the lines above still read from the plan.
        out.gpt = std::move(gpt);
        return out;
    }
    // The GPT attempt has read from the same reader, so the MBR parser needs it back at the start.
    TRY_V(reader.set_position(0));
    if (auto mbr = TRY(disk::parse_mbr_layout(bytes, disk_size, sector_size))) {
        disk::PartitionTableArtifact records{std::move(mbr->metadata_records), sector_size};
        disk::sort_partition_table_records(records.records);
        out.records = std::move(records);
        out.stream_boundary = out.planned_image_length = mbr->boundary;
        out.kind = disk::CopyPlanKind::mbr_partition_boundary;
        return out;
    }
    out.stream_boundary = out.planned_image_length = disk_size;
    out.kind = disk::CopyPlanKind::full_capacity;
    out.fallback = disk::CopyPlanFallback::no_recognized_partition_table;
    return out;
}

// Resolves the parent folder but appends the file name as given. The parent must therefore exist,
// while the image itself need not.
Result<fs::path> build_ssh_job_destination(std::string_view output_path) {
    if (!is_absolute_job_path(output_path)) {
        return fail(ErrorKind::invalid_input, "image output must be an absolute file path");
    }
    const fs::path path = path_from_utf8(output_path);
    if (!path.has_filename()) return fail(ErrorKind::invalid_input, "image output must be an absolute file path");
    const fs::path parent = path.parent_path();
    // A path that is its own parent is a root, which cannot name a file.
    if (parent.empty() || parent == path) return fail(ErrorKind::invalid_input, "image output has no parent");
    TRY_V(check_job_path_components(parent));
    std::error_code ec;
    fs::path canonical = fs::canonical(parent, ec);
    if (ec) return fail(Error::from_os(ec.value(), "image output parent"));
    canonical = image::strip_verbatim_prefix(canonical);
    return canonical / path.filename();
}

// Reads each recorded range again and compares it byte for byte with what planning saw. The source
// is left after the last record, so a caller that needs a position must seek again.
Result<void> check_remote_partition_table_unchanged(CaptureSource& source, const disk::PartitionTableArtifact& records) {
    TRY_V(disk::validate_partition_table_records(records.sector_size, std::numeric_limits<std::uint64_t>::max(),
                                                 records.records));
    for (const auto& record : records.records) {
        TRY_V(source.seek_to(record.offset));
        std::vector<std::uint8_t> now(record.bytes.size(), 0);
        TRY_V(source.read_exact(now));
        if (now != record.bytes) {
            return fail(ErrorKind::invalid_input, "remote partition table changed during image capture");
        }
    }
    return {};
}

namespace {

void send_capture(const ProgressContext& progress, TransferStage stage, const TransferJournal& j,
                  std::uint64_t committed_source) {
    progress.send(progress.progress(stage, committed_source, j.committed_output_bytes, j.total_source_bytes));
}

// The decoded bytes of the committed frame that starts at `offset`, read back from the incomplete image.
LocalFrameReader local_frame_reader(ResumableImageWriter& writer) {
    // The returned function holds a reference to the writer and must not outlive it. The search
    // runs from the newest chunk, where the last committed frame is expected.
    return [&writer](std::uint64_t offset, std::uint64_t length) -> Result<std::vector<std::uint8_t>> {
        for (auto it = writer.chunks.rbegin(); it != writer.chunks.rend(); ++it) {
            if (it->decoded_offset != offset) continue;
            // A frame with the right start but another length does not match the checkpoint, so
            // the search ends in the error below.
            if (it->decoded_length != length) break;
            const auto stored = TRY(image::read_file_range(writer.image_file, it->stored_offset, it->stored_length));
            return image::decode_stored_frame(writer.codec, stored, it->decoded_length);
        }
        return fail(ErrorKind::invalid_input, "last committed remote image frame changed since checkpoint");
    };
}

// Opens or continues the incomplete image, copies what is left, checks the partition table again
// and publishes. An image that is already published skips the copy and the check and goes straight
// to publishing.
Result<RemoteImageSummary> capture_remote_image(const ImageJobContext& ctx, TransferJournal& journal,
                                                const fs::path& output, CaptureSource& source,
                                                const RemoteImagePlan& plan) {
    const SshJobConfig& job = *ctx.job;
    const auto* dest = image_destination(job.destination);
    ResumableImageWriter writer = TRY(open_resumable_image(*ctx.state_root, journal, output, image_codec(dest->format),
                                                           {.hash_image = job.hash_image, .checksum = job.transfer.checksum}));
    TRY_V(writer.set_checkpoint_options(job.image_checkpoint));
    SshJobStore store{fs::path(*ctx.state_root).parent_path().parent_path(), *ctx.state_root};
    TRY_V(save_ssh_job_config(store, job));
    // Also protects the unsigned subtraction below: with 1000 planned and 400 committed, 600
    // remain, but 1200 committed would wrap to a huge count.
    if (plan.planned_image_length < writer.journal.committed_source_bytes) {
        return fail(ErrorKind::invalid_input, "image resume offset exceeds planned source length");
    }
    if (!writer.published) {
        TRY_V(source.seek_to(writer.journal.committed_source_bytes));
        TRY_V(verify_image_checkpoint(source, writer.journal, local_frame_reader(writer)));
        // The checkpoint check is handed the same source and may move it, so the position is
        // restored before copying continues.
        TRY_V(source.seek_to(writer.journal.committed_source_bytes));
        const std::uint64_t remaining = plan.planned_image_length - writer.journal.committed_source_bytes;
        TRY_V(write_prefetched_image(writer, source, remaining, prefetch_slot_count(job.image_checkpoint.prefetch_ram_mib),
                                     ctx.stop, *ctx.progress, ctx.source->slot()));
    }
    journal = writer.journal;
    send_capture(*ctx.progress, TransferStage::finalizing, writer.journal, plan.planned_image_length);
    // The remote disk may have been repartitioned during a long capture, leaving an image whose
    // table does not fit its data. Checking before publishing keeps such an image from being
    // published.
    if (plan.records && !writer.published) TRY_V(check_remote_partition_table_unchanged(source, *plan.records));
    // The table check has moved the source away from the committed offset.
    if (!writer.published) TRY_V(source.seek_to(writer.journal.committed_source_bytes));
    auto summary = publish_remote_image(writer, plan.sector_size, plan.records, *ctx.progress);
    // Copied before the result is examined, so the caller's journal holds the writer's latest
    // state even when publishing failed.
    journal = writer.journal;
    if (!summary) return fail(summary.error());
    send_capture(*ctx.progress, TransferStage::publishing, writer.journal, writer.journal.total_source_bytes);
    return summary;
}

}  // namespace

// Refuses unsuitable settings, plans the layout, prepares the journal, captures, and then performs
// the replacement if there is one. The layout is planned again on a resume too, which is how a
// changed source length is noticed.
Result<SshJobOutcome> run_remote_disk_to_image_job(ImageJobContext& ctx) {
    const SshJobConfig& job = *ctx.job;
    JobSourceReader& reader = *ctx.source;
    if (job.repair_gpt) {
        return fail(ErrorKind::invalid_input,
                    "repair_gpt applies to disk destinations; compact GPT images are repaired during capture");
    }
    const auto* dest = image_destination(job.destination);
    if (!dest) return fail(ErrorKind::invalid_input, "image job needs an image destination");
    // The resolved path goes into the journal even when the data is first written to the staging
    // path.
    const fs::path output = TRY(build_ssh_job_destination(dest->output_path));
    fs::path capture_path = output;
    if (dest->replacement_plan) {
        // The replacement's recovery state is checked before any capture work starts.
        TRY_V(image::check_replacement_recovery(*dest->replacement_plan));
        capture_path = dest->replacement_plan->stage_image;
    }
    const std::uint64_t sector = job.source.logical_sector_bytes;
    // A sector size of zero skips the test, since the remainder would divide by zero.
    if (sector != 0 && ctx.block_bytes % sector != 0) {
        return fail(ErrorKind::invalid_input, "transfer block size is not source-sector aligned");
    }
    const RemoteImagePlan plan =
        TRY(plan_remote_image_layout(reader, reader.size_bytes(), static_cast<std::uint32_t>(sector)));
    if (sector != 0 && plan.planned_image_length % sector != 0) {
        return fail(ErrorKind::invalid_input, "planned image length is not source-sector aligned");
    }
    ImageStreamSettings stream;
    stream.remote_buffer_mib = job.image_checkpoint.remote_buffer_mib;
    // Takes the whole receive budget, unlike a disk job, which first subtracts its batches in
    // flight.
    stream.receive_buffer_mib = receive_buffer_mib(job.image_checkpoint.prefetch_ram_mib);
    stream.stream_boundary = plan.stream_boundary;
    TRY_V(reader.source().configure_image_stream(stream));

    TransferJournal journal;
    if (ctx.journal) {
        journal = *ctx.journal;
        // The journal's own destination identity is passed back in, so that comparison cannot fail
        // here and only the other fields are checked.
        TRY_V(check_resume_identity(journal, TransferKind::image, ctx.source_identity, journal.destination_identity,
                                    ctx.host_key_fingerprint, ctx.settings_fingerprint, plan.planned_image_length));
    } else {
        journal.version = 1;
        journal.id = job.id;
        journal.kind = TransferKind::image;
        journal.phase = TransferPhase::planned;
        journal.source_description = job_source_description(job);
        journal.destination_description = output.string();
        journal.source_identity = ctx.source_identity;
        journal.host_key_fingerprint = ctx.host_key_fingerprint;
        journal.settings_fingerprint = ctx.settings_fingerprint;
        journal.destination_identity = fmt::format("image-target:{}", output.string());
        journal.total_source_bytes = plan.planned_image_length;
    }

    // Planning has moved the reader, so it is rewound before a capture source is placed over it.
    TRY_V(reader.set_position(0));
    std::unique_ptr<CaptureSource> source;
    if (plan.gpt) {
        source = std::make_unique<RemoteCompactGptSource>(reader, *plan.gpt);
    } else {
        // Stops at the boundary, so an MBR disk with unused space at its end gives an image
        // without that space.
        source = std::make_unique<BoundedImageSource>(reader, plan.stream_boundary);
    }
    const RemoteImageSummary summary = TRY(capture_remote_image(ctx, journal, capture_path, *source, plan));
    if (dest->replacement_plan) {
#if KORVU_TEST_HOOKS
        if (replacement_hook()) replacement_hook()(*dest->replacement_plan);
#endif
        // Runs only after the staged image has been published. If it fails, the function returns
        // before the saved state is removed, and a later run can try again.
        TRY(image::run_image_replacement(*dest->replacement_plan));
    }
    TRY_V(remove_completed_transfer_state(*ctx.state_root, job.id));

    SshJobOutcome outcome;
    outcome.transfer_id = job.id;
    outcome.plan = {plan.stream_boundary, plan.planned_image_length, plan.kind, plan.fallback};
    outcome.source_bytes = plan.stream_boundary;
    // The stored size is the size in the image's own format, so it can differ from the source
    // bytes when the format compresses.
    outcome.output_bytes = summary.stored_size;
    outcome.destination_is_image = true;
    return outcome;
}

}  // namespace korvu::transfer
