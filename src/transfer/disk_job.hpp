#pragma once

// The body of a job whose destination is a local disk: the destination is found again, proved, taken
// offline and opened exclusively; the copy is planned; the journal is created or proved; the last committed
// batch is proved again; the executor copies; the GPT is finalised and the saved state removed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "disk/copy_plan.hpp"
#include "disk/gpt_relocation.hpp"
#include "engine/cancel.hpp"
#include "platform/win_host.hpp"
#include "storage/destination_lock.hpp"
#include "storage/raw_disk.hpp"
#include "storage/windows_disk.hpp"
#include "transfer/job_config.hpp"
#include "transfer/job_events.hpp"
#include "transfer/job_source.hpp"
#include "transfer/transfer_journal.hpp"

namespace korvu::transfer {

// The local side of a disk job: inventories, the offline flow, the exclusive open and the lock.
class LocalDestinationAccess {
public:
    virtual ~LocalDestinationAccess() = default;
    virtual Result<std::vector<storage::WindowsDisk>> inventory() = 0;
    virtual Result<storage::WindowsDisk> resolve_endpoint(const storage::WindowsDisk& disk,
                                                          storage::UsbTransportMode mode) = 0;
    // Proves the disk, and takes it offline with its volumes locked unless it already is.
    virtual Result<void> take_offline(const storage::WindowsDisk& disk) = 0;
    // Writable and exclusive, bound to the identity it proves; reuses this thread's destination lock.
    virtual Result<storage::RawDisk> open_destination(const storage::WindowsDisk& disk) = 0;
    // This thread's lock for the serial: taken, or the one it already holds.
    virtual Result<storage::DestinationLockAcquisition> acquire_lock(std::string_view serial) = 0;
};

// The Windows host's (or the simulated host's) storage calls.
class HostDestinationAccess final : public LocalDestinationAccess {
public:
    explicit HostDestinationAccess(platform::WinHost& host) : host_(&host) {}
    Result<std::vector<storage::WindowsDisk>> inventory() override;
    Result<storage::WindowsDisk> resolve_endpoint(const storage::WindowsDisk& disk,
                                                  storage::UsbTransportMode mode) override;
    Result<void> take_offline(const storage::WindowsDisk& disk) override;
    Result<storage::RawDisk> open_destination(const storage::WindowsDisk& disk) override;
    Result<storage::DestinationLockAcquisition> acquire_lock(std::string_view serial) override;

private:
    platform::WinHost* host_;
};

// "usb:{serial}:{model}:{size}:{sector}" with the serial trimmed and lower-cased and the model normalised.
Result<std::string> destination_hardware_identity(const storage::WindowsDisk& disk);

// Kind, identities, fingerprints and total of a saved journal against the present ones (descriptions aside).
Result<void> check_resume_identity(const TransferJournal& journal, TransferKind kind, std::string_view source_identity,
                                   std::string_view destination_identity, std::string_view host_key_fingerprint,
                                   std::string_view settings_fingerprint, std::uint64_t total);

Result<disk::DiskCopyPlan> plan_remote_disk_partition_boundary(JobSourceReader& source, std::uint64_t source_size,
                                                           std::uint64_t destination_capacity,
                                                           std::uint32_t sector_size, disk::GptRepair repair);

struct DiskJobContext {
    const fs::path* state_root = nullptr;
    const SshJobConfig* job = nullptr;
    const storage::LocalDiskSelection* selection = nullptr;
    std::optional<TransferJournal> journal;
    JobSourceReader* source = nullptr;
    std::string host_key_fingerprint;
    std::string source_identity;
    std::string settings_fingerprint;
    std::uint64_t block_bytes = 0;
    std::shared_ptr<SlowUsbQuestionFn> slow_usb;
    engine::CancelFlag stop;
    const ProgressContext* progress = nullptr;
    LocalDestinationAccess* access = nullptr;
};

// The transport's receive buffer for a disk job: what the local budget (half of `prefetch_ram_mib` from 80
// MiB on) leaves beside the batches in flight, and at most kDiskJobReceiveMib. The destination sets the
// pace; the link needs only to be kept busy while one batch is written and flushed, which the batches read
// ahead cover mostly, so a larger buffer would only hold frames longer.
inline constexpr std::uint32_t kDiskJobReceiveMib = 64;
std::uint32_t disk_job_receive_buffer_mib(std::uint32_t prefetch_ram_mib, std::uint64_t block_bytes);

Result<SshJobOutcome> run_remote_disk_to_disk_job(DiskJobContext& ctx);

}  // namespace korvu::transfer
