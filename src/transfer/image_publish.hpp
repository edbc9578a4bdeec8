#pragma once

// Turns a completely captured resumable image into a published image set: the stored file is proved
// against what was written (and, on request, its frames against what was read), the metadata, seek index
// and partition-table reference are written under temporary names, the journal says publishing, and the
// sidecars and then the image are renamed into place. A publication an interrupted run already carried
// out is completed instead.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "disk/partition_table_artifact.hpp"
#include "transfer/job_events.hpp"
#include "transfer/resumable_image_writer.hpp"

namespace korvu::transfer {

struct RemoteImageSummary {
    std::optional<std::string> image_sha256;
    std::optional<fs::path> sfdisk_path;
    std::uint64_t original_size = 0;
    std::uint64_t stored_size = 0;
    bool hashless = false;
    std::uint8_t codec = 0;
};

// Keeps the step being published and when it started; every record carries the image's counters.
class PublishProgress {
public:
    PublishProgress(const ProgressContext& progress, const ResumableImageWriter& writer)
        : progress_(&progress), writer_(&writer) {}
    void send(TransferStage step, std::optional<std::pair<std::uint64_t, std::uint64_t>> counts = std::nullopt);

private:
    const ProgressContext* progress_;
    const ResumableImageWriter* writer_;
    std::optional<TransferStage> step_;
    std::chrono::steady_clock::time_point started_{};
};

Result<RemoteImageSummary> publish_remote_image(ResumableImageWriter& writer, std::uint32_t sector_size,
                                                const std::optional<disk::PartitionTableArtifact>& plan_records,
                                                const ProgressContext& progress);

// The SHA-256 of the whole file in 1 MiB pieces; its length must be `expected_length`.
Result<std::string> verify_completed_image_file(platform::File& image, std::uint64_t expected_length,
                                                PublishProgress& progress);

}  // namespace korvu::transfer
