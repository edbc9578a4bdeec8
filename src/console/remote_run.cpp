#include "console/remote_run.hpp"

#include <limits>
#include <memory>

#include "console/host.hpp"
#include "console/remote_event_loop.hpp"
#include "console/sleep_inhibitor.hpp"
#include "transfer/disk_job.hpp"
#include "transfer/job_start.hpp"
#include "transfer/job_store.hpp"
#include "transfer/ssh_connector.hpp"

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

Result<transfer::SleepInhibitorLease> keep_awake() {
    auto inhibitor = TRY(acquire_sleep_inhibitor());
    return transfer::SleepInhibitorLease(std::make_shared<SleepInhibitor>(std::move(inhibitor)));
}

}  // namespace

Result<void> run_transfer_job(RemoteContext& context, TransferJobRequest request, ConnectionSecrets secrets) {
    TRY_V(transfer::SshJobStore::open(context.directory));
    const milliseconds saved = saved_active_time(context.directory, request.resume_id);
    transfer::SshRemoteConnector connector;
    transfer::HostDestinationAccess local(program_host());
    // The worker runs once; the secrets move into its request and are wiped with it.
    auto slot = std::make_shared<ConnectionSecrets>(std::move(secrets));
    RemoteWorker worker = [&, slot](transfer::JobEventSender events, engine::CancelFlag stop) {
        transfer::SshJobRequest job;
        if (request.config) job.job = *request.config;
        job.resume_id = request.resume_id;
        job.executable_directory = context.directory;
        job.secrets = std::move(*slot);
        job.events = std::move(events);
        job.stop = std::move(stop);
        job.connector = &connector;
        job.local = &local;
        job.sleep_inhibitor = keep_awake;
        transfer::ssh_job_worker(std::move(job));
    };
    return run_transfer_job_with(context.console, saved, worker, remote_stop_flag());
}

Result<std::vector<protocol::RemoteDisk>> run_remote_inventory(RemoteContext& context,
                                                               const ConnectionRequest& connection,
                                                               const fs::path& helper) {
    transfer::SshRemoteConnector connector;
    RemoteWorker worker = [&](transfer::JobEventSender events, engine::CancelFlag stop) {
        transfer::SshInventoryRequest inventory;
        inventory.endpoint = connection.endpoint;
        inventory.helper_binary = helper;
        inventory.secrets = connection.secrets;
        inventory.events = std::move(events);
        inventory.stop = std::move(stop);
        inventory.connector = &connector;
        transfer::ssh_inventory_worker(std::move(inventory));
    };
    return run_remote_inventory_with(context.console, worker, remote_stop_flag());
}

}  // namespace korvu::console
