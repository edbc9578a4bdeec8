/*
 * Clones one disk onto another and holds the steps that finish a copy. clone_disks locks the
 * destination, opens both disks, checks identities, sector sizes and capacities, plans the extent,
 * copies it and optionally reads it back before finalize_destination makes the last table changes
 * and flushes. The report travels through these steps: its bytes_written also counts the table
 * writes after the copy and tells a failure how much was already written. LockedDestination is
 * created before the disks are opened, so the lock outlives both handles.
 */
#include <utility>

#include "core/ascii.hpp"
#include "disk/disk_operation_steps.hpp"
#include "disk/gpt.hpp"
#include "disk/gpt_relocation.hpp"

namespace korvu::disk {
namespace {

using engine::OperationStage;

bool same_path(std::string_view a, std::string_view b) { return equal_ascii_case(a, b); }

// A serial of nothing but white space counts as missing, since it cannot tell one disk from
// another.
bool has_serial(const storage::WindowsDisk& disk) {
    return disk.serial && !storage::trim_white_space(*disk.serial).empty();
}

}  // namespace

Result<LockedDestination> LockedDestination::acquire(DiskAccess& access, const storage::WindowsDisk& destination) {
    auto acquired = TRY(storage::acquire_destination_lock_for_identity(access.named_events(),
                                                                        destination.serial.value_or("")));
    return LockedDestination(std::move(acquired.lock), acquired.newly_acquired);
}

// Clearing the other's flag leaves one owner of the release; without it the moved-from object
// would release the lock while the operation still runs.
LockedDestination::LockedDestination(LockedDestination&& other) noexcept
    : lock_(std::move(other.lock_)), newly_acquired_(std::exchange(other.newly_acquired_, false)) {}

LockedDestination::~LockedDestination() {
    if (newly_acquired_) storage::release_held_destination_lock();
}

ReportedPlan reported_plan(const DiskCopyPlan& plan) {
    return {plan.source_extent, plan.minimum_destination_bytes, plan.kind, copy_plan_fallback_byte(plan.fallback)};
}

std::uint8_t report_fallback_byte(const DiskOperationReport& report) {
    return report.plan ? report.plan->fallback : no_plan_fallback_byte;
}

Result<void> finalize_destination(storage::RawDisk& destination, const DiskCopyPlan& plan,
                                  DiskOperationReport& report, const engine::OperationControl& control) {
    // The steps that can fail run inside this lambda, so that one place wraps their errors with
    // the byte count reached by then.
    auto steps = [&]() -> Result<void> {
        if (plan.gpt) {
            TRY_V(destination.revalidate());
            report_step(control, OperationStage::finalize_gpt, StepEvent::started);
            RawDiskByteTarget target(destination);
            TRY_V(finish_gpt_relocation(target, *plan.gpt, &report.bytes_written));
            report.gpt_repaired = true;
            report_step(control, OperationStage::finalize_gpt, StepEvent::done);
        } else {
            report_step(control, OperationStage::finalize_gpt, StepEvent::started);
            TRY_V(destination.revalidate());
            // A GPT disk keeps its backup header in the last sector. A copy that ends before that
            // sector leaves an older header in place, where it would contradict the copied layout.
            TRY_V(clear_stale_backup_gpt_header(destination, plan.source_extent, destination.capacity_bytes(),
                                                destination.logical_sector_size(), report.bytes_written));
            report_step(control, OperationStage::finalize_gpt, StepEvent::done);
        }
        report_step(control, OperationStage::flush_destination, StepEvent::started);
        TRY_V(destination.flush_with_context());
        TRY_V(destination.flush());
        report_step(control, OperationStage::flush_destination, StepEvent::done);
        return {};
    };
    auto done = steps();
    if (!done) return fail(destination_incomplete_error(done.error(), report.bytes_written));
    report_step(control, OperationStage::complete, StepEvent::done);
    report.complete = true;
    return {};
}

Result<DiskOperationReport> clone_disks(DiskAccess& access, const storage::WindowsDisk& source,
                                        const storage::WindowsDisk& destination, const CloneOptions& options,
                                        const engine::OperationControl& control) {
    const std::uint64_t block_size = options.block_size;
    auto lock = TRY(LockedDestination::acquire(access, destination));
    if (!has_serial(source) || !has_serial(destination) || same_path(source.path, destination.path))
        return fail(ErrorKind::invalid_input, "source and destination have the same endpoint or a missing hardware identity");
    auto src = TRY(access.open_raw_disk(source, DiskRole::source));
    auto dst = TRY(access.open_raw_disk(destination, DiskRole::destination));
    const std::uint32_t source_sector = src.logical_sector_size();
    const std::uint32_t destination_sector = dst.logical_sector_size();
    const std::uint32_t sizes[] = {source_sector, destination_sector};
    TRY_V(check_block_size_for_sectors(block_size, sizes));
    // Two different paths can lead to one device, so the identities behind the open handles are
    // compared as well.
    if (src.held_identity() == dst.held_identity())
        return fail(ErrorKind::invalid_input, "source and destination identify the same device");
    // GPT entries count in sectors: a start of 2048 is byte 1048576 with 512-byte sectors but
    // 8388608 with 4096-byte ones, so a copied table would point elsewhere.
    if (source_sector != destination_sector)
        return fail(ErrorKind::invalid_input,
                    "source and destination logical sector sizes differ; GPT layout compatibility cannot be proven");
    const std::uint64_t source_capacity = src.capacity_bytes();
    const std::uint64_t destination_capacity = dst.capacity_bytes();
    // Both sector sizes are equal by now, so one divisor serves both disks.
    if (source_capacity == 0 || source_capacity % source_sector != 0 || destination_capacity == 0 ||
        destination_capacity % source_sector != 0)
        return fail(ErrorKind::invalid_input, "device geometry is invalid");
    TRY_V(check_destination_readiness(dst));
    if (options.repair_gpt) TRY(check_gpt_sector_size(destination_sector));
    TRY_V(src.revalidate());
    auto plan = TRY(plan_disk_copy(src, source_capacity, destination_capacity, source_sector,
                                   gpt_repair_from(options.repair_gpt)));
    // The extent has to fit here, not the source's whole capacity.
    if (destination_capacity < plan.source_extent)
        return fail(ErrorKind::invalid_input, "destination cannot fit the selected partition boundary");
    TRY(src.seek(storage::SeekFrom::start(0)));
    TRY(dst.seek(storage::SeekFrom::start(0)));

    DiskOperationReport report;
    report.plan = reported_plan(plan);
    auto copied = TRY(copy_disk_blocks(src, dst, plan.source_extent, block_size, control));
    report.source_sha256 = copied.source_sha256;
    report.source_bytes = copied.bytes_written;
    report.bytes_written = copied.bytes_written;

    // The read-back has to precede finalisation: relocating the GPT rewrites the primary header
    // inside the copied range, and the digest would then differ from the source's.
    if (options.read_back) {
        TRY_V(record_read_back(verify_readback(dst, copied.bytes_written, block_size, control), report));
    } else {
        report.verification_skipped = true;
    }
    TRY_V(finalize_destination(dst, plan, report, control));
    return report;
}

}  // namespace korvu::disk
