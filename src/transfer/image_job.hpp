#pragma once

// The body of a job whose destination is an image set: plan how much of the disk the image holds (a
// compact GPT image, the MBR partition boundary or the whole disk), create or resume the journal and the
// resumable image, capture with the frame prefetch, re-check the partition table, publish, carry out a
// consented replacement and remove the saved state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "disk/copy_plan.hpp"
#include "disk/gpt_relocation.hpp"
#include "disk/partition_table_artifact.hpp"
#include "engine/cancel.hpp"
#include "image/replacement.hpp"
#include "transfer/image_publish.hpp"
#include "transfer/job_config.hpp"
#include "transfer/job_events.hpp"
#include "transfer/job_source.hpp"
#include "transfer/transfer_journal.hpp"

namespace korvu::transfer {

struct RemoteImagePlan {
    std::optional<disk::GptRelocationPlan> gpt;
    std::optional<disk::PartitionTableArtifact> records;  // absent for a full-capacity image
    std::uint32_t sector_size = 0;
    std::uint64_t stream_boundary = 0;
    std::uint64_t planned_image_length = 0;
    disk::CopyPlanKind kind = disk::CopyPlanKind::full_capacity;
    std::optional<disk::CopyPlanFallback> fallback;
};

Result<RemoteImagePlan> plan_remote_image_layout(JobSourceReader& reader, std::uint64_t disk_size,
                                                 std::uint32_t sector_size);

// The canonical parent joined with the file name; the parent must be reachable without links.
Result<fs::path> build_ssh_job_destination(std::string_view output_path);

// Every record read again from the source must hold the planned bytes.
Result<void> check_remote_partition_table_unchanged(CaptureSource& source, const disk::PartitionTableArtifact& records);

std::uint8_t image_codec(SshImageFormat format);

struct ImageJobContext {
    const fs::path* state_root = nullptr;
    const SshJobConfig* job = nullptr;
    std::optional<TransferJournal> journal;
    JobSourceReader* source = nullptr;
    std::string host_key_fingerprint;
    std::string source_identity;
    std::string settings_fingerprint;
    std::uint64_t block_bytes = 0;
    engine::CancelFlag stop;
    const ProgressContext* progress = nullptr;
};

Result<SshJobOutcome> run_remote_disk_to_image_job(ImageJobContext& ctx);

#if KORVU_TEST_HOOKS
// Runs just before a consented replacement starts, so that tests can stop the process at its steps.
void set_replacement_hook_for_tests(std::function<void(const image::ReplacementPlan&)> hook);
#endif

}  // namespace korvu::transfer
