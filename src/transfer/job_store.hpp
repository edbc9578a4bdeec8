#pragma once

// The saved transfers of one program run: job.json (saved once, never changed), the scan that lists saved
// transfers, and their removal on request. Journal work goes through transfer_journal.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "transfer/job_config.hpp"
#include "transfer/transfer_journal.hpp"

namespace korvu::transfer {

struct SshJobStore {
    fs::path base_directory;  // the executable's directory
    fs::path state_root;      // base_directory/work/transfers

    // Establishes the state root (created when missing).
    static Result<SshJobStore> open(const fs::path& base_directory);
};

struct PendingSshJob {
    std::string id;
    std::optional<std::uint64_t> updated_unix_seconds;
    std::optional<SshJobConfig> config;
    std::optional<TransferJournal> journal;
    std::optional<std::string> error;  // absent exactly when config and journal are both present
};

inline constexpr std::string_view kJobFileName = "job.json";
inline constexpr std::size_t kMaxPendingEntries = 10000;

// base/work/transfers/id/job.json, without checks.
fs::path ssh_job_config_path(const fs::path& base_directory, std::string_view id);

Result<SshJobConfig> load_ssh_job_config(const SshJobStore& store, std::string_view id);
// Writes job.json once into the existing transfer directory; saving an equal record again writes nothing.
Result<void> save_ssh_job_config(const SshJobStore& store, const SshJobConfig& config);
// Removes a saved transfer's directory on the user's request; refused while a run holds the transfer.
Result<void> discard_ssh_job_state(const SshJobStore& store, std::string_view id);
// Every entry of the state root, sorted by identifier; never removes or repairs anything.
Result<std::vector<PendingSshJob>> scan_pending_ssh_jobs(const SshJobStore& store);

}  // namespace korvu::transfer
