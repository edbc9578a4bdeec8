#pragma once

// A remote transfer or the remote inventory, run on its worker thread while the console answers.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "console/remote_prompts.hpp"
#include "protocol/helper_records.hpp"
#include "transfer/job_config.hpp"

namespace korvu::console {

// What the job worker needs: a new job's record, or the identifier of a saved transfer to resume.
struct TransferJobRequest {
    std::optional<transfer::SshJobConfig> config;
    std::optional<std::string> resume_id;
};

Result<void> run_transfer_job(RemoteContext& context, TransferJobRequest request, ConnectionSecrets secrets);

Result<std::vector<protocol::RemoteDisk>> run_remote_inventory(RemoteContext& context,
                                                               const ConnectionRequest& connection,
                                                               const std::filesystem::path& helper);

}  // namespace korvu::console
