#pragma once

// The rules a remote transfer job passes before it is saved, each time it is loaded and before it runs,
// the settings fingerprint that ties a journal to its job, and the re-checks against the present state.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "storage/disk_endpoints.hpp"
#include "storage/local_disk_selection.hpp"
#include "transfer/job_config.hpp"

namespace korvu::transfer {

// Absolute in the Windows meaning (drive letter, colon and separator; a UNC share; a verbatim or device
// prefix); on a host whose own paths are rooted differently, also absolute in the host's meaning.
bool is_absolute_job_path(std::string_view text);
// Component by component: "\" and "/" alike, repeated separators and "." components ignored, the drive
// letter without regard to case, every other component byte for byte.
bool job_paths_equal(std::string_view a, std::string_view b);

// The first broken rule, in the order of the rules.
Result<void> validate_ssh_job_config(const SshJobConfig& config);
// The chunk size and the codec level alone.
Result<void> validate_transfer_options(const TransferOptions& options);
Result<void> check_image_checkpoint_options(const ImageCheckpointOptions& options);

// 64 lower-case hexadecimal digits: the SHA-256 of the compact text of the job with its id emptied.
Result<std::string> ssh_job_config_digest(const SshJobConfig& config);

// The saved endpoint against the settings of the session about to be used (the known-hosts path aside).
Result<void> check_saved_endpoint_settings(const SshEndpointConfig& saved, const SshEndpointConfig& session);

// Does this disk of a fresh inventory carry the saved selection's identity, and may it be written?
bool local_destination_matches(const storage::LocalDiskSelection& selection, const storage::WindowsDisk& disk);
// The one eligible disk of a fresh inventory that matches the selection.
Result<storage::WindowsDisk> check_local_destination_eligible(const storage::InventorySource& inventory,
                                                              const storage::LocalDiskSelection& selection);

}  // namespace korvu::transfer
