#include "console/runners.hpp"

#include <memory>

#include "console/ctrl_c.hpp"
#include "console/host.hpp"
#include "console/progress_printer.hpp"
#include "console/sleep_inhibitor.hpp"
#include "console/streams.hpp"
#include "disk/device_copy.hpp"
#include "engine/engine_errors.hpp"

namespace korvu::console {
namespace {

Result<SleepInhibitor> acquire_for_transfer() {
    auto inhibitor = acquire_sleep_inhibitor();
    if (!inhibitor) return fail(inhibitor.error().wrap("could not prevent system sleep during transfer: "));
    return std::move(*inhibitor);
}

// Runs `call` with the engine's cancel check and progress callback; the sink's print failure wins.
template <class Report, class Call>
Result<Report> run_with_inhibitor(std::uint32_t block_mib, Call call) {
    auto inhibitor = TRY(acquire_for_transfer());
    auto flag = TRY(install_ctrl_c_handler());
    ProgressPrinter printer;
    auto sink = make_progress_sink(printer);
    auto block = TRY(engine::validate_block_size_mib(block_mib));
    const disk::CancelCheck cancel = disk::disk_cancel_check(flag);
    const engine::ProgressCallback progress = [&sink](const engine::ProgressEvent& e) { sink.report(e); };
    Result<Report> result = call(block, cancel, progress);
    if (sink.error()) return Unexpected(*sink.error());
    return result;
}

}  // namespace

disk::DiskAccess& program_disk_access() {
    // The program host can be replaced (tests do); the access follows it.
    static std::unique_ptr<disk::WinHostDiskAccess> access;
    static platform::WinHost* access_host = nullptr;
    if (!access || access_host != &program_host()) {
        access_host = &program_host();
        access = std::make_unique<disk::WinHostDiskAccess>(*access_host);
    }
    return *access;
}

Result<disk::DiskOperationReport> run_clone_with_sleep_inhibitor(const storage::WindowsDisk& source,
                                                                 const storage::WindowsDisk& destination,
                                                                 std::uint32_t block_mib, disk::GptRepair repair) {
    const bool repair_gpt = repair == disk::GptRepair::enabled;
    return run_with_inhibitor<disk::DiskOperationReport>(block_mib, [&](std::uint64_t block, const auto& cancel,
                                                                        const auto& progress) {
        return disk::clone_disks(program_disk_access(), source, destination,
                                 {.block_size = block, .repair_gpt = repair_gpt, .read_back = false},
                                 {cancel, progress});
    });
}

Result<disk::DiskCaptureReport> run_create_disk_image_with_sleep_inhibitor(const storage::WindowsDisk& source,
                                                                           const std::filesystem::path& output,
                                                                           image::ImageFormat format,
                                                                           std::uint32_t block_mib) {
    return run_with_inhibitor<disk::DiskCaptureReport>(block_mib, [&](std::uint64_t block, const auto& cancel,
                                                                      const auto& progress) {
        return disk::create_disk_image(program_disk_access(), source, output, format, block, {cancel, progress});
    });
}

Result<disk::DiskOperationReport> run_restore_to_disk_with_sleep_inhibitor(const std::filesystem::path& image,
                                                                           const storage::WindowsDisk& destination,
                                                                           std::uint32_t block_mib,
                                                                           MissingDigestConsent consent,
                                                                           disk::GptRepair repair) {
    const auto mode = consent == MissingDigestConsent::given ? image::VerificationMode::allow_unverified
                                                             : image::VerificationMode::require;
    const bool repair_gpt = repair == disk::GptRepair::enabled;
    return run_with_inhibitor<disk::DiskOperationReport>(block_mib, [&](std::uint64_t block, const auto& cancel,
                                                                        const auto& progress) {
        return disk::restore_image_to_disk(program_disk_access(), image, destination,
                                           {.block_size = block, .mode = mode, .repair_gpt = repair_gpt,
                                            .read_back = false, .full_validation = true},
                                           {cancel, progress});
    });
}

std::string render_copy_plan(const disk::ReportedPlan& plan) {
    std::optional<disk::CopyPlanFallback> fallback;
    if (plan.fallback == 0) fallback = disk::CopyPlanFallback::no_recognized_partition_table;
    if (plan.fallback == 1) fallback = disk::CopyPlanFallback::gpt_repair_disabled;
    return disk::copy_plan_text(plan.kind, plan.source_extent, fallback);
}

Result<void> print_copy_report_warnings(const disk::DiskOperationReport& report) {
    if (report.readback_sha256) return {};
    return standard_error().write("WARNING: COPIED DATA READ-BACK VERIFICATION WAS NOT REPORTED\n");
}

}  // namespace korvu::console
