/*
 * Carries a remote transfer from a request to one outcome message, and does the same for a listing
 * of remote disks. A worker thread owns the request, finds the state directory and starts a new
 * job or resumes a saved one. Both paths meet in connect_and_run_ssh_job, which locks a disk
 * destination, connects, compares what was opened with the saved job and hands a filled context to
 * the disk or image run. Errors travel back as Result values and leave through the event sender.
 * The thread handle keeps the stop flag, which join clears.
 */
#include "transfer/job_start.hpp"

#include <fmt/format.h>

#include "core/pipeline.hpp"
#include "core/thread_name.hpp"
#include "engine/engine_errors.hpp"
#include "storage/destination_lock.hpp"
#include "transfer/image_job.hpp"
#include "transfer/job_rules.hpp"
#include "transfer/job_store.hpp"
#include "transfer/transfer_state.hpp"

namespace korvu::transfer {

namespace {

// For a resumed job the counters come from the journal, so progress starts at the checkpoint and
// not at zero; without a journal they keep their defaults. Network bytes and cipher are absent in
// the first call, which is made before a session exists.
void send_connecting(const JobEventSender& events, const std::optional<TransferJournal>& journal,
                     std::optional<std::uint64_t> network = std::nullopt,
                     std::optional<std::string> cipher = std::nullopt) {
    JobProgress p;
    p.stage = TransferStage::connecting;
    p.network_bytes = network;
    p.cipher = std::move(cipher);
    if (journal) {
        p.committed_source_bytes = journal->committed_source_bytes;
        p.committed_output_bytes = journal->committed_output_bytes;
        p.total_source_bytes = journal->total_source_bytes;
    }
    send_job_progress(events, std::move(p));
}

}  // namespace

Result<SshJobOutcome> start_new_ssh_job(const fs::path& state_root, SshJobConfig job, const JobConnectContext& connect) {
    if (!job.id.empty()) return fail(ErrorKind::invalid_input, "new SSH job must not already have a transfer ID");
    // The ID is set before validation, so the rules see the job in its final form.
    job.id = TRY(generate_transfer_id());
    TRY_V(validate_ssh_job_config(job));
    // Without a journal there is no pinned host key and no saved identity to compare, which is
    // what marks the run as new further down.
    return connect_and_run_ssh_job(state_root, job, std::nullopt, connect);
}

Result<SshJobOutcome> resume_ssh_job(const fs::path& state_root, std::string_view id, const JobConnectContext& connect) {
    TRY_V(validate_transfer_id(id));
    // One run per transfer: a second console resuming the same job is refused while this one holds it.
    TransferLock lock = TRY(lock_transfer(state_root, id));
    // Read after the lock is held, so it is not a journal that another run is still advancing.
    TransferJournal journal = TRY(open_resume_journal(state_root, id));
    // state_root is base/work/transfers, so two parent steps give back the base directory that job
    // paths are built from.
    SshJobStore store{state_root.parent_path().parent_path(), state_root};
    SshJobConfig job = TRY(load_ssh_job_config(store, id));
    // The journal carries the digest of the settings it was started with. A job.json with another
    // digest is refused before any connection is made, since the committed offsets belong to the
    // old settings.
    const std::string digest = TRY(ssh_job_config_digest(job));
    if (job.id != id || digest != journal.settings_fingerprint) {
        return fail(ErrorKind::invalid_input, "saved SSH job configuration does not match its journal");
    }
    TRY_V(validate_ssh_job_config(job));
    auto result = connect_and_run_ssh_job(state_root, job, journal, connect);
    lock.release();
    return result;
}

Result<SshJobOutcome> connect_and_run_ssh_job(const fs::path& state_root, const SshJobConfig& job,
                                              const std::optional<TransferJournal>& journal,
                                              const JobConnectContext& connect) {
    const SshJobRequest& request = *connect.request;
    const auto* disk = disk_destination(job.destination);
    // Declared before the guard that reads it: the guard is destroyed first, while lock still
    // holds its value.
    std::optional<storage::DestinationLockAcquisition> lock;
    // Only a lock this call took is released at its end; one the thread already held stays.
    ScopeExit release_lock([&] {
        if (lock && lock->newly_acquired) storage::release_held_destination_lock();
    });
    // The destination is locked before the network is touched, so a disk that cannot be locked
    // ends the job before a session is opened.
    if (disk) {
        if (!request.local) return fail(ErrorKind::unsupported, "no local disk access for a disk destination");
        lock = TRY(request.local->acquire_lock(disk->selection.serial));
    }
    send_connecting(request.events, journal);

    std::optional<std::string> pin;
    // A resumed job connects with the host key from its journal as the pin; a new job passes an
    // empty optional.
    if (journal) pin = journal->host_key_fingerprint;
    const JobConnectRequest connect_request =
        TRY(connect_job_endpoint(job.endpoint, request.secrets, request.events, request.stop, pin));
    if (!request.connector) return fail(ErrorKind::unsupported, "no remote connector");
    OpenedRemoteSource opened = TRY(request.connector->open_job_source(connect_request, job));
    TRY_V(check_saved_endpoint_settings(job.endpoint, opened.session_endpoint));
    // The run is planned from the saved size and sector size, so both must match exactly. A saved
    // sector size of 512 is refused against an opened 4096, and also against 0.
    if (opened.opened_size != job.source.size_bytes || opened.opened_sector_size != job.source.logical_sector_bytes) {
        return fail(ErrorKind::invalid_input, "remote source geometry changed after inventory");
    }
    const std::optional<std::string> label = cipher_label(opened.negotiated_cipher.value_or(""));
    send_connecting(request.events, journal, opened.source->received_bytes(), label);

    const std::string source_identity = job_source_identity(job);
    if (journal) {
        // Compared again on the opened session, in addition to the pin given to the connect step,
        // before anything is added to output that came from the earlier host.
        if (opened.host_key_fingerprint != journal->host_key_fingerprint) {
            return fail(ErrorKind::invalid_input, "SSH host key changed since this job was checkpointed");
        }
        if (source_identity != journal->source_identity) {
            return fail(ErrorKind::invalid_input, "remote source identity or prefix changed since checkpoint");
        }
    }
    const std::uint64_t block_bytes = TRY(engine::validate_block_size_mib(job.block_mib));
    const std::string settings = TRY(ssh_job_config_digest(job));

    // The progress context and the reader share one atomic counter for network bytes.
    ProgressContext progress{label, request.events, std::make_shared<std::atomic<std::uint64_t>>(0)};
    JobSourceReader reader(*opened.source, progress.network_bytes);

    if (disk) {
        // The context holds raw pointers to locals such as the reader and progress. They stay
        // valid because the run is called directly and returns before those locals are destroyed.
        DiskJobContext ctx;
        ctx.state_root = &state_root;
        ctx.job = &job;
        ctx.selection = &disk->selection;
        ctx.journal = journal;
        ctx.source = &reader;
        ctx.host_key_fingerprint = opened.host_key_fingerprint;
        ctx.source_identity = source_identity;
        ctx.settings_fingerprint = settings;
        ctx.block_bytes = block_bytes;
        ctx.slow_usb = connect_request.callbacks.slow_usb;
        ctx.stop = request.stop;
        ctx.progress = &progress;
        ctx.access = request.local;
        return run_remote_disk_to_disk_job(ctx);
    }
    ImageJobContext ctx;
    ctx.state_root = &state_root;
    ctx.job = &job;
    ctx.journal = journal;
    ctx.source = &reader;
    ctx.host_key_fingerprint = opened.host_key_fingerprint;
    ctx.source_identity = source_identity;
    ctx.settings_fingerprint = settings;
    ctx.block_bytes = block_bytes;
    ctx.stop = request.stop;
    ctx.progress = &progress;
    return run_remote_disk_to_image_job(ctx);
}

// The work sits in a lambda so that an early return from TRY, a refusal or a std::exception thrown
// by the job becomes one Result, sent at the end.
void ssh_job_worker(SshJobRequest request) {
    JobEventSender outcome_sender = request.events;
    auto result = [&]() -> Result<SshJobOutcome> {
        // The lease lives until the lambda returns, after the transfer has ended. Without a
        // sleep_inhibitor it stays empty and the job runs all the same.
        SleepInhibitorLease awake;
        if (request.sleep_inhibitor) awake = TRY(request.sleep_inhibitor());
        const fs::path root = TRY(transfer_state_root(request.executable_directory));
        JobConnectContext connect{&request};
        try {
            if (request.resume_id) return resume_ssh_job(root, *request.resume_id, connect);
            return start_new_ssh_job(root, request.job, connect);
        } catch (const std::exception& e) {
            return fail(ErrorKind::other, fmt::format("remote transfer failed: {}", e.what()));
        }
    }();
    // Cleared before the send, so a receiver that sees the outcome knows the worker has finished
    // with the secrets.
    request.secrets.clear();
    (void)outcome_sender.send(Outcome{std::move(result)});
}

void ssh_inventory_worker(SshInventoryRequest request) {
    auto result = [&]() -> Result<std::vector<protocol::RemoteDisk>> {
        const JobConnectRequest connect =
            TRY(connect_job_endpoint(request.endpoint, request.secrets, request.events, request.stop));
        if (!request.connector) return fail(ErrorKind::unsupported, "no remote connector");
        try {
            auto disks = TRY(request.connector->list_remote_disks(connect, request.helper_binary));
            // A longer list is cut to the limit and the rest is dropped without an error.
            if (disks.size() > kMaxInventoryDisks) disks.resize(kMaxInventoryDisks);
            return disks;
        } catch (const std::exception& e) {
            return fail(ErrorKind::other, fmt::format("remote inventory failed: {}", e.what()));
        }
    }();
    (void)request.events.send(InventoryResult{std::move(result)});
    request.secrets.clear();
}

JobWorkerThread JobWorkerThread::start_job(SshJobRequest request) {
    // Copied before the move below: afterwards the request belongs to the thread's lambda, while
    // the handle still needs the flag for join.
    engine::CancelFlag stop = request.stop;
    // The lambda is mutable so that r can be moved on into the worker; a const capture would have
    // to be copied.
    std::thread t([r = std::move(request)]() mutable {
        set_current_thread_name("korvu-ssh-cli-job");
        ssh_job_worker(std::move(r));
    });
    return JobWorkerThread(std::move(t), std::move(stop));
}

JobWorkerThread JobWorkerThread::start_inventory(SshInventoryRequest request) {
    engine::CancelFlag stop = request.stop;
    std::thread t([r = std::move(request)]() mutable {
        set_current_thread_name("korvu-ssh-cli-inventory");
        ssh_inventory_worker(std::move(r));
    });
    return JobWorkerThread(std::move(t), std::move(stop));
}

// May be called more than once: a handle already joined or moved from is not joinable and returns
// before touching the flag. The destructor relies on this.
void JobWorkerThread::join() {
    if (!thread_.joinable()) return;
    // The flag is cleared after the join; earlier, a running worker could miss the stop request.
    thread_.join();
    // The worker has consumed a stop request raised while it ran.
    stop_.clear();
}

}  // namespace korvu::transfer
