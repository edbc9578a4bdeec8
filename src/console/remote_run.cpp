#include "console/remote_run.hpp"

#include <limits>

#include "console/remote_event_loop.hpp"
#include "transfer/job_store.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The saved active time of a resumed transfer; 0 when it cannot be found.
milliseconds saved_active_time(const fs::path& directory, const std::optional<std::string>& resume_id) {
    if (!resume_id) return milliseconds(0);
    auto store = transfer::SshJobStore::open(directory);
    if (!store) return milliseconds(0);
    auto jobs = transfer::scan_pending_ssh_jobs(*store);
    if (!jobs) return milliseconds(0);
    for (const auto& job : *jobs)
        if (job.id == *resume_id && job.journal)
            return milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                job.journal->active_elapsed_millis, std::numeric_limits<std::int64_t>::max() / 1'000'000)));
    return milliseconds(0);
}

}  // namespace

Result<void> run_transfer_job(RemoteContext& context, TransferJobRequest request, ConnectionSecrets secrets) {
    TRY_V(transfer::SshJobStore::open(context.directory));
    const milliseconds saved = saved_active_time(context.directory, request.resume_id);
    auto job_secret_slot = std::make_shared<transfer::JobSecrets>(std::move(secrets));
    RemoteWorker worker = [](transfer::JobEventSender events, engine::CancelFlag) {
        events.send(transfer::Outcome{Unexpected(Error(ErrorKind::unsupported, "remote transfer jobs are not built yet"))});
    };
    return run_transfer_job_with(context.console, saved, worker, remote_stop_flag());
}

Result<std::vector<protocol::RemoteDisk>> run_remote_inventory(RemoteContext& context,
                                                               const ConnectionRequest& connection,
                                                               const fs::path& helper) {
    (void)connection;
    (void)helper;
    RemoteWorker worker = [](transfer::JobEventSender events, engine::CancelFlag) {
        events.send(transfer::InventoryResult{
            Unexpected(Error(ErrorKind::unsupported, "remote inventory is not built yet"))});
    };
    return run_remote_inventory_with(context.console, worker, remote_stop_flag());
}

}  // namespace korvu::console
