#pragma once

// The disk engine's drivers: capture a disk into an image set, clone a disk onto another, restore an image
// set onto a disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "disk/capture_pipeline.hpp"
#include "disk/copy_plan.hpp"
#include "disk/device_copy.hpp"
#include "engine/image_creation.hpp"
#include "engine/progress.hpp"
#include "image/image_format.hpp"
#include "image/metadata.hpp"
#include "platform/file.hpp"
#include "platform/win_host.hpp"
#include "storage/destination_lock.hpp"
#include "storage/raw_disk.hpp"
#include "storage/windows_disk.hpp"
#include "storage/windows_disk_handle.hpp"

namespace korvu::disk {

namespace fs = std::filesystem;

// Where the drivers get their disks and the destination lock's events from: the Windows host in the
// program, loop devices and fault-injecting devices in tests.
// A source is opened read-only and shared; a destination writable, exclusive, offline and locked.
enum class DiskRole { source, destination };

class DiskAccess {
public:
    virtual ~DiskAccess() = default;
    virtual Result<storage::RawDisk> open_raw_disk(const storage::WindowsDisk& disk, DiskRole role) = 0;
    virtual storage::NamedEventSource& named_events() = 0;
};

// The program's disks: raw disks of the Windows host and its named events.
class WinHostDiskAccess final : public DiskAccess {
public:
    explicit WinHostDiskAccess(platform::WinHost& host) : host_(host), events_(host) {}
    Result<storage::RawDisk> open_raw_disk(const storage::WindowsDisk& disk, DiskRole role) override;
    storage::NamedEventSource& named_events() override { return events_; }

private:
    platform::WinHost& host_;
    storage::WinHostNamedEvents events_;
};

struct DiskCaptureReport {
    engine::CaptureSummary summary;
    CopyPlanKind kind = CopyPlanKind::full_capacity;
    std::optional<CopyPlanFallback> fallback;
    std::uint64_t source_extent = 0;
};

// The plan as a report carries it.
struct ReportedPlan {
    std::uint64_t source_extent = 0;
    std::uint64_t minimum_destination_bytes = 0;
    CopyPlanKind kind = CopyPlanKind::full_capacity;
    std::uint8_t fallback = fallback_absent_byte;
};

struct DiskOperationReport {
    std::string source_sha256;
    std::optional<std::string> readback_sha256;
    std::optional<ReportedPlan> plan;
    std::uint64_t source_bytes = 0;
    std::uint64_t bytes_written = 0;
    bool gpt_repaired = false;
    bool complete = false;
    bool metadata_verified = false;
    bool verification_skipped = false;
};

ReportedPlan reported_plan(const DiskCopyPlan& plan);
// The fallback byte of a report: the plan's, or 255 without a plan.
std::uint8_t report_fallback_byte(const DiskOperationReport& report);

Result<DiskCaptureReport> create_disk_image(DiskAccess& access, const storage::WindowsDisk& source,
                                            const fs::path& output, image::ImageFormat format,
                                            std::uint64_t block_size, const engine::OperationControl& control);

struct CloneOptions {
    std::uint64_t block_size = 0;
    bool repair_gpt = false;  // move the backup GPT to the end of a larger destination
    bool read_back = false;   // read the destination back and compare its digest afterwards
};

Result<DiskOperationReport> clone_disks(DiskAccess& access, const storage::WindowsDisk& source,
                                        const storage::WindowsDisk& destination, const CloneOptions& options,
                                        const engine::OperationControl& control);

struct DiskRestoreOptions {
    std::uint64_t block_size = 0;
    image::VerificationMode mode = image::VerificationMode::require;
    bool repair_gpt = false;       // move the backup GPT to the end of a larger destination
    bool read_back = false;        // read the destination back and compare its digest afterwards
    bool full_validation = false;  // decode the whole image before writing (else only its edges)
};

Result<DiskOperationReport> restore_image_to_disk(DiskAccess& access, const fs::path& image_path,
                                                  const storage::WindowsDisk& destination,
                                                  const DiskRestoreOptions& options,
                                                  const engine::OperationControl& control);

// Pieces of the restore, exposed for their own tests.
Result<void> check_image_sector_size(std::optional<std::uint32_t> recorded, std::uint32_t destination_sector_size);
Result<void> check_gpt_header_sector_size(std::span<const std::uint8_t> head, std::uint32_t destination_sector_size);
Result<std::string> validate_stored_image(platform::File& image, std::uint64_t stored_size,
                                          const engine::OperationControl& control);
// Block size rule: every sector size a power of two, the block a nonzero multiple of each.
Result<void> check_block_size_for_sectors(std::uint64_t block_size, std::span<const std::uint32_t> sector_sizes);

}  // namespace korvu::disk
