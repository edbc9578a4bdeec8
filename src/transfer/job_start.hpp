#pragma once

// The common front of every remote transfer and of the remote inventory: the bodies of the job and
// inventory worker threads, the start of a new job, the resume of a saved one, and the connection step
// both share (destination lock, session, helper and disk open, the proofs that source, geometry and host
// key are unchanged), then the dispatch to the disk or the image job.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "engine/cancel.hpp"
#include "transfer/disk_job.hpp"
#include "transfer/job_config.hpp"
#include "transfer/job_events.hpp"
#include "transfer/job_source.hpp"
#include "transfer/transfer_journal.hpp"

namespace korvu::transfer {

// The remote disk a job reads, opened through a connected SSH session with the helper started.
struct OpenedRemoteSource {
    std::unique_ptr<SequentialSource> source;
    std::string host_key_fingerprint;
    std::optional<std::string> negotiated_cipher;
    // The endpoint settings the session was opened with, compared with the job's saved ones.
    ssh::SshEndpointConfig session_endpoint;
    // The sector size of the opened-disk record; 0 when the transport has none.
    std::uint32_t opened_sector_size = 0;
    std::uint64_t opened_size = 0;
};

// How a job reaches the remote machine: the SSH transport in the program, a stand-in in tests.
class RemoteConnector {
public:
    virtual ~RemoteConnector() = default;
    // Connects with the request, starts the helper and opens the job's source disk.
    virtual Result<OpenedRemoteSource> open_job_source(const JobConnectRequest& request, const SshJobConfig& job) = 0;
    // Connects, starts the helper, keeps only the session and lists the remote disks (at most 128).
    virtual Result<std::vector<protocol::RemoteDisk>> list_remote_disks(const JobConnectRequest& request,
                                                                        const fs::path& helper_binary) = 0;
};

// Holds the program awake for the whole job; released when destroyed.
using SleepInhibitorLease = std::shared_ptr<void>;
using AcquireSleepInhibitor = std::function<Result<SleepInhibitorLease>()>;

struct SshJobRequest {
    SshJobConfig job;  // a new job's id is empty
    std::optional<std::string> resume_id;
    fs::path executable_directory;
    JobSecrets secrets;
    JobEventSender events;
    engine::CancelFlag stop;
    RemoteConnector* connector = nullptr;
    LocalDestinationAccess* local = nullptr;  // disk destinations
    AcquireSleepInhibitor sleep_inhibitor;
};

struct SshInventoryRequest {
    ssh::SshEndpointConfig endpoint;
    fs::path helper_binary;
    JobSecrets secrets;
    JobEventSender events;
    engine::CancelFlag stop;
    RemoteConnector* connector = nullptr;
};

// What the job bodies share of one job request.
struct JobConnectContext {
    const SshJobRequest* request = nullptr;
};

Result<SshJobOutcome> start_new_ssh_job(const fs::path& state_root, SshJobConfig job, const JobConnectContext& connect);
Result<SshJobOutcome> resume_ssh_job(const fs::path& state_root, std::string_view id, const JobConnectContext& connect);
Result<SshJobOutcome> connect_and_run_ssh_job(const fs::path& state_root, const SshJobConfig& job,
                                              const std::optional<TransferJournal>& journal,
                                              const JobConnectContext& connect);

// Thread bodies: each sends exactly one Outcome (job) or InventoryResult (inventory).
void ssh_job_worker(SshJobRequest request);
void ssh_inventory_worker(SshInventoryRequest request);

// A worker thread started by the console ("korvu-ssh-cli-job" or "korvu-ssh-cli-inventory"). Joining it
// clears the stop flag when the flag was raised while it ran, so the next job of the run does not stop at
// once on a request this one already consumed.
class JobWorkerThread {
public:
    static JobWorkerThread start_job(SshJobRequest request);
    static JobWorkerThread start_inventory(SshInventoryRequest request);
    JobWorkerThread(JobWorkerThread&&) noexcept = default;
    JobWorkerThread& operator=(JobWorkerThread&&) noexcept = default;
    ~JobWorkerThread() { join(); }

    void join();
    bool joinable() const { return thread_.joinable(); }

private:
    JobWorkerThread(std::thread thread, engine::CancelFlag stop) : thread_(std::move(thread)), stop_(std::move(stop)) {}
    std::thread thread_;
    engine::CancelFlag stop_;
};

}  // namespace korvu::transfer
