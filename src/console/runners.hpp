#pragma once

#include <cstdint>
#include <filesystem>

#include "disk/copy_plan.hpp"
#include "disk/disk_engine.hpp"
#include "image/image_format.hpp"
#include "storage/windows_disk.hpp"

namespace korvu::console {

// The program's disks and destination-lock events, on the program host.
disk::DiskAccess& program_disk_access();

// Whether the user agreed to restore an image whose digest is missing.
enum class MissingDigestConsent { withheld, given };
constexpr MissingDigestConsent missing_digest_consent_from(bool given) {
    return given ? MissingDigestConsent::given : MissingDigestConsent::withheld;
}

// The command line's runners: sleep inhibitor, Ctrl+C flag, progress line and block-size check around one disk
// engine call. A print failure of the progress line is the result, whatever the engine returned.
Result<disk::DiskOperationReport> run_clone_with_sleep_inhibitor(const storage::WindowsDisk& source,
                                                                 const storage::WindowsDisk& destination,
                                                                 std::uint32_t block_mib, disk::GptRepair repair);
Result<disk::DiskCaptureReport> run_create_disk_image_with_sleep_inhibitor(const storage::WindowsDisk& source,
                                                                           const std::filesystem::path& output,
                                                                           image::ImageFormat format,
                                                                           std::uint32_t block_mib);
Result<disk::DiskOperationReport> run_restore_to_disk_with_sleep_inhibitor(const std::filesystem::path& image,
                                                                           const storage::WindowsDisk& destination,
                                                                           std::uint32_t block_mib,
                                                                           MissingDigestConsent consent,
                                                                           disk::GptRepair repair);

// "{kind}; source extent: {} bytes{fallback}" of the plan a report carries.
std::string render_copy_plan(const disk::ReportedPlan& plan);

// The read-back warning when the report carries no read-back digest (always, since the read-back pass is off).
Result<void> print_copy_report_warnings(const disk::DiskOperationReport& report);

}  // namespace korvu::console
