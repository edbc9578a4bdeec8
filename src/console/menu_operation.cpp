#include "console/menu_operation.hpp"

#include "console/overloaded.hpp"
#include "console/progress_printer.hpp"
#include "console/runners.hpp"
#include "console/sleep_inhibitor.hpp"
#include "console/text.hpp"
#include "disk/device_copy.hpp"

namespace korvu::console {
namespace {

// Runs the engine and prints the summary of a success on standard error.
Result<void> run_and_report(const engine::CancelFlag& flag, const MenuOperation& operation,
                            engine::EngineProgressSink& sink) {
    const disk::CancelCheck cancel = disk::disk_cancel_check(flag);
    const engine::ProgressCallback progress = [&sink](const engine::ProgressEvent& e) { sink.report(e); };
    auto& access = program_disk_access();
    return std::visit(
        Overloaded{
            [&](const MenuClone& op) -> Result<void> {
                auto report = TRY(disk::clone_disks(access, op.source, op.destination,
                                                    {.block_size = op.block_size, .repair_gpt = op.repair_gpt,
                                                     .read_back = false},
                                                    {cancel, progress}));
                TRY_V(standard_error().write(fmt::format("Clone completed: {} bytes copied; complete={}; GPT repaired={}\n",
                                                         report.bytes_written, report.complete, report.gpt_repaired)));
                TRY_V(print_copy_report_warnings(report));
                if (report.plan)
                    TRY_V(standard_error().write(fmt::format("Transfer extent: {}\n", render_copy_plan(*report.plan))));
                return {};
            },
            [&](const MenuDiskImage& op) -> Result<void> {
                auto report =
                    TRY(disk::create_disk_image(access, op.source, op.image, op.format, op.block_size,
                                                {cancel, progress}));
                const auto& s = report.summary;
                std::string text = fmt::format(
                    "Disk image created: {} source bytes read, {} logical image bytes, {} stored bytes.\n",
                    s.source_bytes_read, s.logical_image_bytes, s.stored_bytes);
                if (s.artifact_path)
                    text += fmt::format("Optional sfdisk reference (partition table also stored in metadata): {}\n",
                                        quoted_text(s.artifact_path->string()));
                text += fmt::format("Transfer extent: {}\n",
                                    disk::copy_plan_text(report.kind, report.source_extent, report.fallback));
                return standard_error().write(text);
            },
            [&](const MenuRestoreToDisk& op) -> Result<void> {
                const auto mode = op.missing_digest_consent ? image::VerificationMode::allow_unverified
                                                            : image::VerificationMode::require;
                auto report = TRY(disk::restore_image_to_disk(access, op.image, op.destination,
                                                              {.block_size = op.block_size, .mode = mode,
                                                               .repair_gpt = op.repair_gpt, .read_back = false,
                                                               .full_validation = true},
                                                              {cancel, progress}));
                TRY_V(standard_error().write(fmt::format(
                    "Restore completed: {} bytes written; complete={}; metadata verified={}; verification skipped={}; "
                    "GPT repaired={}\n",
                    report.bytes_written, report.complete, report.metadata_verified, report.verification_skipped,
                    report.gpt_repaired)));
                TRY_V(print_copy_report_warnings(report));
                if (report.plan)
                    TRY_V(standard_error().write(fmt::format("Transfer extent: {}\n", render_copy_plan(*report.plan))));
                return {};
            },
        },
        operation);
}

}  // namespace

Result<void> run_menu_operation(OutputStream& out, const engine::CancelFlag& flag, const MenuOperation& operation) {
    std::optional<Error> failure;
    {
        auto inhibitor = acquire_sleep_inhibitor();
        if (!inhibitor) {
            failure = inhibitor.error();
        } else {
            ProgressPrinter printer;
            auto sink = make_progress_sink(printer);
            auto outcome = run_and_report(flag, operation, sink);
            // The print failure of the progress line comes first; the summary lines were printed where possible.
            if (sink.error())
                failure = *sink.error();
            else if (!outcome)
                failure = outcome.error();
        }
    }
    if (failure)
        return out.write(fmt::format("Operation failed; destination state may be incomplete: {}\n",
                                     plain_text(failure->message())));
    return out.write("Operation completed.\n");
}

}  // namespace korvu::console
