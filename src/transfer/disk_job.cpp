/*
 * Copies a remote disk onto a local one and can pick up an interrupted copy. The run first proves
 * and opens the destination, then plans how many bytes to copy, and only then creates a journal or
 * checks the saved one against the present endpoints and settings. The journal's committed offsets
 * decide where both sides start, and its phase decides whether the partition finishing step still
 * runs. Saved state is removed last, so a failure before that point leaves it for a later resume.
 * The host access class forwards the storage steps to one host pointer that it does not own.
 */
#include "transfer/disk_job.hpp"

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "disk/device_copy.hpp"
#include "disk/gpt.hpp"
#include "disk/partition_mbr.hpp"
#include "storage/disk_endpoints.hpp"
#include "storage/exclusive_access.hpp"
#include "storage/windows_disk_handle.hpp"
#include "storage/windows_raw_disk.hpp"
#include "transfer/checkpointed_stream.hpp"
#include "transfer/image_prefetch.hpp"
#include "transfer/job_rules.hpp"
#include "transfer/job_store.hpp"
#include "transfer/resume_checkpoint.hpp"

namespace korvu::transfer {

// ---------------------------------------------------------------------------------- host access

Result<std::vector<storage::WindowsDisk>> HostDestinationAccess::inventory() {
    return storage::windows_disk_inventory(*host_);
}

Result<storage::WindowsDisk> HostDestinationAccess::resolve_endpoint(const storage::WindowsDisk& disk,
                                                                     storage::UsbTransportMode mode) {
    return storage::resolve_destination_endpoint(*host_, disk, mode);
}

// Eligibility is confirmed first, and the identity it yields is what the request is built from. An
// empty request means there is nothing to change, and the call succeeds without touching the disk.
Result<void> HostDestinationAccess::take_offline(const storage::WindowsDisk& disk) {
    auto identity = TRY(storage::confirm_destination_offline_eligibility(*host_, disk));
    auto request = TRY(storage::prepare_destination_offline_request(identity));
    if (!request) return {};
    return storage::offline_destination_confirmed(*host_, disk, *request);
}

Result<storage::RawDisk> HostDestinationAccess::open_destination(const storage::WindowsDisk& disk) {
    return storage::open_raw_disk(*host_, disk, protocol::destination_access);
}

Result<storage::DestinationLockAcquisition> HostDestinationAccess::acquire_lock(std::string_view serial) {
    return storage::acquire_destination_lock_for_identity(*host_, serial);
}

// ---------------------------------------------------------------------------------- identity

namespace {

// A fixed ASCII set, so the result does not depend on the locale and a model string gives the same
// identity on each host.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Code points below 32 and 127..159 (C1 controls as their UTF-8 form C2 80..C2 9F).
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, a byte of 0x80 or more would be negative and pass the "below 32"
        // test, so without this cast any non-ASCII text would count as control characters.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 32 || c == 127) return true;
        // C2 85 is refused, while C2 A0 is allowed because its second byte lies above 9F. A C2 at
        // the very end has no second byte to test and is not reported.
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return true;
        }
    }
    return false;
}

// Folds ASCII letters only; other bytes must match exactly.
bool same_serial_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// Builds the text that is stored in the journal and compared exactly on resume, so a change to its
// format makes saved disk jobs fail check_resume_identity. A missing model is accepted and leaves
// its part empty, but a missing serial or sector size is an error.
Result<std::string> destination_hardware_identity(const storage::WindowsDisk& disk) {
    const std::string serial_text = disk.serial.value_or("");
    const std::string_view serial = storage::trim_serial(serial_text);
    // The limit counts bytes after trimming. The serial is what tells apart two disks of the same
    // model and size, so an empty one is refused.
    if (serial.empty() || serial.size() > 256 || has_control(serial)) {
        return fail(ErrorKind::invalid_input, "destination has no safe portable hardware serial");
    }
    std::string lowered;
    for (char c : serial) lowered.push_back(ascii_lower(c));
    std::string model;
    bool pending_space = false;
    for (char c : disk.model.value_or("")) {
        if (is_space(c)) {
            // A space is only remembered here and written when another character follows. Leading
            // and trailing spaces therefore vanish and inner runs shrink to one: "  Ultra   Disk "
            // becomes "ultra disk".
            pending_space = !model.empty();
            continue;
        }
        if (pending_space) model.push_back(' ');
        pending_space = false;
        model.push_back(ascii_lower(c));
    }
    if (model.size() > 256) return fail(ErrorKind::invalid_input, "destination model identity is oversized");
    if (!disk.logical_sector_size) return fail(ErrorKind::invalid_input, "destination sector size is unknown");
    return fmt::format("usb:{}:{}:{}:{}", lowered, model, disk.size_bytes, *disk.logical_sector_size);
}

// Each value must match exactly, and any difference gives the same error. The total is included
// because a changed partition layout can move the copy boundary, and the committed offsets would
// then belong to a different copy.
Result<void> check_resume_identity(const TransferJournal& journal, TransferKind kind, std::string_view source_identity,
                                   std::string_view destination_identity, std::string_view host_key_fingerprint,
                                   std::string_view settings_fingerprint, std::uint64_t total) {
    if (journal.kind != kind || journal.source_identity != source_identity ||
        journal.destination_identity != destination_identity || journal.host_key_fingerprint != host_key_fingerprint ||
        journal.settings_fingerprint != settings_fingerprint || journal.total_source_bytes != total) {
        return fail(ErrorKind::invalid_input, "SSH transfer settings or endpoint identity changed");
    }
    return {};
}

// ---------------------------------------------------------------------------------- plan

Result<disk::DiskCopyPlan> plan_remote_disk_partition_boundary(JobSourceReader& source, std::uint64_t source_size,
                                                           std::uint64_t destination_capacity,
                                                           std::uint32_t sector_size, disk::GptRepair repair) {
    // Chooses how much of the source must be copied. With repair enabled, a GPT disk is copied up
    // to its partition boundary and the relocation plan is kept for the finishing step. With
    // repair disabled, a GPT disk is copied at full size. Otherwise the MBR boundary is used, or
    // the full size when no table is recognized.
    JobByteSource bytes(source);
    disk::DiskCopyPlan out;
    auto set = [&](std::uint64_t extent, disk::CopyPlanKind kind, std::optional<disk::CopyPlanFallback> fallback) {
        out.source_extent = extent;
        out.minimum_destination_bytes = extent;
        out.kind = kind;
        out.fallback = fallback;
    };
    if (repair == disk::GptRepair::enabled) {
        auto gpt = TRY(disk::plan_gpt_relocation(bytes, destination_capacity, sector_size));
        if (gpt) {
            set(gpt->copy_boundary, disk::CopyPlanKind::gpt_partition_boundary, std::nullopt);
            out.gpt = std::move(gpt);
            return out;
        }
    } else {
        const bool has_gpt = TRY(disk::source_has_gpt(bytes, source_size, sector_size));
        // The GPT probe reads through the same source, so it is rewound before anything else uses
        // it.
        TRY_V(source.set_position(0));
        if (has_gpt) {
            set(source_size, disk::CopyPlanKind::full_capacity, disk::CopyPlanFallback::gpt_repair_disabled);
            return out;
        }
    }
    // Also reached when repair is enabled but no GPT was found, after the relocation planner has
    // read from the source.
    TRY_V(source.set_position(0));
    auto boundary = TRY(disk::mbr_partition_boundary(bytes, source_size, sector_size));
    if (boundary) {
        set(*boundary, disk::CopyPlanKind::mbr_partition_boundary, std::nullopt);
    } else {
        set(source_size, disk::CopyPlanKind::full_capacity, disk::CopyPlanFallback::no_recognized_partition_table);
    }
    return out;
}

// ---------------------------------------------------------------------------------- job

std::uint32_t disk_job_receive_buffer_mib(std::uint32_t prefetch_ram_mib, std::uint64_t block_bytes) {
    // The batches read ahead come out of the same local budget as the receive buffer.
    const std::uint64_t batches_mib = kBatchesInFlight * std::min(block_bytes, kMaxBatchBytes) >> 20;
    // The multiplication above binds tighter than the shift, so the batch total in bytes is
    // converted to MiB and rounded down.
    const std::uint32_t budget_mib = receive_buffer_mib(prefetch_ram_mib);
    // Also keeps the unsigned subtraction below from wrapping. With batches of 16 MiB, a budget of
    // 16 gives 0, a budget of 40 gives 24, and a budget of 100 leaves 84, which is capped at 64.
    if (budget_mib <= batches_mib) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(budget_mib - batches_mib, kDiskJobReceiveMib));
}

namespace {

// Used once the copy has ended, so the source side is reported as complete by passing the total as
// its position.
void send_stage(const DiskJobContext& ctx, TransferStage stage, const TransferJournal& journal) {
    ctx.progress->send(ctx.progress->progress(stage, journal.total_source_bytes, journal.committed_output_bytes,
                                              journal.total_source_bytes));
}

// The disk is proved again first; if that fails, no flush is issued.
Result<void> revalidate_and_flush(storage::RawDisk& disk) {
    TRY_V(disk.revalidate());
    return disk.flush();
}

}  // namespace

// The context's pointers are dereferenced without a test, apart from slow_usb, so the caller must
// set them. Each failed step returns at once, and the steps before the journal leave no saved
// state behind.
Result<SshJobOutcome> run_remote_disk_to_disk_job(DiskJobContext& ctx) {
    const SshJobConfig& job = *ctx.job;
    JobSourceReader& source = *ctx.source;
    LocalDestinationAccess& access = *ctx.access;

    // Preparation: nothing is written before the journal step.
    storage::InventorySource inventory = [&access] { return access.inventory(); };
    storage::WindowsDisk found = TRY(check_local_destination_eligible(inventory, *ctx.selection));
    storage::WindowsDisk destination_disk =
        TRY(access.resolve_endpoint(found, job.destination_usb_transport));

    // The limit makes 480000 kbps, the USB 2.0 high-speed rate, count as slow. A speed that is
    // unknown or only a lower bound asks no question, since the real link may be faster.
    if (const auto& c = destination_disk.connection; c && c->usb_speed_kbps && !c->usb_speed_is_lower_bound &&
                                                     *c->usb_speed_kbps < 480001) {
        // Both the shared pointer and the function it holds may be empty. With nobody to ask, the
        // job is refused rather than continued on a slow link.
        if (!ctx.slow_usb || !*ctx.slow_usb) {
            return fail(ErrorKind::invalid_input, "USB 2.0-or-slower destination requires explicit confirmation");
        }
        SlowUsbQuestion q;
        q.side = UsbSide::local_destination;
        q.device = job.endpoint.host;
        q.identification = destination_disk.serial.value_or("");
        q.detail = destination_disk.model.value_or("");
        q.link_speed_kbps = *c->usb_speed_kbps;
        q.active_transport = c->active_transport;
        if (!(*ctx.slow_usb)(q)) {
            return fail(ErrorKind::invalid_input, "USB 2.0-or-slower destination was not confirmed");
        }
    }
    // Equal serials suggest that source and destination are one physical disk, which the copy
    // would overwrite while reading it. A blank source serial proves nothing and skips the test.
    const std::string_view source_serial = storage::trim_serial(job.source.serial);
    const std::string destination_serial = destination_disk.serial.value_or("");
    if (!source_serial.empty() && same_serial_ignoring_case(source_serial, storage::trim_serial(destination_serial))) {
        return fail(ErrorKind::invalid_input, "remote source and local destination have the same hardware serial");
    }
    // Last chance in this function to cancel before the destination is taken offline.
    if (ctx.stop.is_set()) return fail(ErrorKind::interrupted, "transfer cancelled");

    TRY_V(access.take_offline(destination_disk));
    storage::RawDisk destination = TRY(access.open_destination(destination_disk));
    const std::uint32_t sector = destination.logical_sector_size();
    // One sector size is used below for planning, alignment and the finishing writes, so it has to
    // hold for both disks.
    if (job.source.logical_sector_bytes != sector) {
        return fail(ErrorKind::invalid_input, "source and destination logical sector sizes differ");
    }
    // Zero is tested first because the remainder would otherwise divide by zero.
    if (sector == 0 || ctx.block_bytes % sector != 0) {
        return fail(ErrorKind::invalid_input, "transfer block size is not aligned to both devices");
    }
    TRY_V(destination.revalidate());
    disk::DiskCopyPlan planned = TRY(plan_remote_disk_partition_boundary(source, source.size_bytes(),
                                                                      destination.capacity_bytes(), sector,
                                                                      disk::gpt_repair_from(job.repair_gpt)));
    const std::uint64_t extent = planned.source_extent;
    // Checked before the journal exists and before any data is written. A full-size plan therefore
    // needs a destination at least as large as the source, while a boundary plan can fit a smaller
    // one.
    if (extent > destination.capacity_bytes() || extent % sector != 0) {
        return fail(ErrorKind::invalid_input, "destination cannot fit the aligned remote partition boundary");
    }
    const std::string identity = TRY(destination_hardware_identity(destination_disk));
    // The copy reads the source front to back up to the extent: one device stream, as an image capture
    // reads, rather than a request per chunk (the probes above read before it starts).
    ImageStreamSettings stream;
    stream.remote_buffer_mib = job.image_checkpoint.remote_buffer_mib;
    stream.receive_buffer_mib = disk_job_receive_buffer_mib(job.image_checkpoint.prefetch_ram_mib, ctx.block_bytes);
    stream.stream_boundary = extent;
    TRY_V(source.source().configure_image_stream(stream));

    // The store's first path lies two levels above the job's own state folder.
    SshJobStore store{fs::path(*ctx.state_root).parent_path().parent_path(), *ctx.state_root};
    TransferJournal journal;
    if (!ctx.journal) {
        // The committed offsets are not set here, so a new job starts from the journal's defaults.
        journal.version = 1;
        journal.id = job.id;
        journal.kind = TransferKind::disk;
        journal.phase = TransferPhase::planned;
        journal.source_description = job_source_description(job);
        journal.destination_description = ctx.selection->path;
        journal.source_identity = ctx.source_identity;
        journal.destination_identity = identity;
        journal.host_key_fingerprint = ctx.host_key_fingerprint;
        journal.total_source_bytes = extent;
        journal.settings_fingerprint = ctx.settings_fingerprint;
        TRY_V(write_transfer_journal(*ctx.state_root, journal));
        TRY_V(save_ssh_job_config(store, job));
    } else {
        journal = *ctx.journal;
        // The saved journal must match before the job record is rewritten or the last checkpoint
        // is read, because its offsets mean nothing for another disk or other settings.
        TRY_V(check_resume_identity(journal, TransferKind::disk, ctx.source_identity, identity,
                                    ctx.host_key_fingerprint, ctx.settings_fingerprint, extent));
        // Relies on the order of the phase enumerators: the job record is saved again up to and
        // including copying, and left alone in later phases.
        if (journal.phase <= TransferPhase::copying) TRY_V(save_ssh_job_config(store, job));
        TRY_V(verify_disk_checkpoint(source, destination, journal, ctx.block_bytes));
    }
    // Planning and checkpoint verification use the same source, so its position is set explicitly.
    // Source and destination must both start at their committed offsets, or the data would land in
    // the wrong place.
    TRY_V(source.set_position(journal.committed_source_bytes));
    TRY(destination.seek(SeekFrom::start(journal.committed_output_bytes)));

    TRY(run_checkpointed_stream(source, destination, *ctx.state_root, journal, ctx.block_bytes, ctx.stop,
                                *ctx.progress, batch_hashing_from(job.transfer.checksum)));

    send_stage(ctx, TransferStage::finalize_partitions, journal);
    TRY_V(destination.revalidate());
    // A journal in any other phase skips the partition changes but still gets the flush below.
    if (journal.phase == TransferPhase::finalizing) {
        if (planned.gpt) {
            disk::RawDiskByteTarget target(destination);
            TRY_V(disk::finish_gpt_relocation(target, *planned.gpt));
        } else {
            // Without a relocation plan, a destination larger than the extent keeps its old
            // contents past the copy. A GPT backup header normally sits in a disk's last sector,
            // so one left there could describe a layout that no longer exists.
            std::uint64_t written = 0;
            TRY_V(disk::clear_stale_backup_gpt_header(destination, extent, destination.capacity_bytes(), sector,
                                                      written));
        }
        TRY_V(revalidate_and_flush(destination));
    }
    send_stage(ctx, TransferStage::flush_partition_changes, journal);
    // Runs in each phase, so a job that skipped the finishing step is also proved and flushed
    // before its saved state goes.
    TRY_V(revalidate_and_flush(destination));
    send_stage(ctx, TransferStage::publishing, journal);
    // Must stay after the last flush: once the state is gone, the job cannot be resumed.
    TRY_V(remove_completed_transfer_state(*ctx.state_root, job.id));

    SshJobOutcome outcome;
    outcome.transfer_id = job.id;
    // Source extent and needed size are equal here, as the copy keeps the source's byte offsets.
    outcome.plan = {extent, extent, planned.kind, planned.fallback};
    outcome.source_bytes = extent;
    outcome.output_bytes = extent;
    outcome.destination_is_image = false;
    return outcome;
}

}  // namespace korvu::transfer
