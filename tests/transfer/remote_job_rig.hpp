#pragma once

// The set-up every remote job test shares: the real helper in a mount namespace where a loop device is a
// USB disk, behind a private sshd; jobs run on their worker thread as the console runs them; and the
// simulated Windows host whose USB disk is a disk job's destination.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/sim/sim_host.hpp"
#include "platform/win_host.hpp"
#include "support/sim_fixtures.hpp"
#include "support/sshd_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/usb_namespace.hpp"
#include "transfer/disk_job.hpp"
#include "transfer/job_start.hpp"
#include "transfer/ssh_connector.hpp"
#include "transfer/transfer_test_support.hpp"

namespace korvu::test_support {

inline constexpr std::uint64_t kRigMiB = 1u << 20;

inline int sh(const std::string& command) { return std::system(command.c_str()); }

inline std::string remote_job_skip_reason() {
    if (auto why = SshdRig::unavailable_reason(); !why.empty()) return why;
    return UsbNamespace::unavailable_reason();
}

// SHA-256 of the first `length` bytes of a file, as sha256sum prints it.
inline std::string file_sha256(const fs::path& p, std::uint64_t length) {
    const fs::path out = p.string() + ".sha";
    EXPECT_EQ(sh(fmt::format("head -c {} {} | sha256sum | cut -c1-64 > {}", length, p.string(), out.string())), 0);
    std::string text = read_file(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    fs::remove(out);
    return text;
}

// How the console answers a slow-USB question: none drops it unanswered (a refusal).
struct SlowUsbAnswer {
    std::optional<bool> yes;
    std::vector<transfer::SlowUsbQuestion> asked;
};

// Runs one job on its worker thread and serves its events as the console does, until the worker ends.
inline Result<transfer::SshJobOutcome> run_job_request(transfer::SshJobRequest request, SlowUsbAnswer* usb = nullptr) {
    auto [sender, receiver] = transfer::make_job_event_channel();
    request.events = std::move(sender);
    transfer::JobWorkerThread worker = transfer::JobWorkerThread::start_job(std::move(request));
    std::optional<Result<transfer::SshJobOutcome>> outcome;
    while (auto e = receiver.recv()) {
        if (auto* q = std::get_if<transfer::SlowUsbConfirmation>(&*e)) {
            if (usb) usb->asked.push_back(q->question);
            if (usb && usb->yes) q->reply.send(*usb->yes);
        } else if (auto* o = std::get_if<transfer::Outcome>(&*e)) {
            outcome = std::move(o->result);
        }
    }
    worker.join();
    if (!outcome) return fail(ErrorKind::other, "no outcome");
    return std::move(*outcome);
}

// A simulated Windows host with an NVMe system disk and the destination, the USB disk "usb1", whose hub
// port reports `speed` and `v2_flags` (3 with SuperSpeed: 5 Gbit/s as a lower bound; 2: exactly 480 Mbit/s).
// A job process rebuilds the same host over the parent's backing file, offline state and event scope
// (`adopt` names the parent's `home`).
struct SimDiskTarget {
    explicit SimDiskTarget(std::uint64_t size, std::uint8_t speed = 3,
                           std::uint32_t v2_flags = platform::usb_v2_operating_at_superspeed,
                           std::optional<fs::path> adopt = std::nullopt) {
        home = adopt.value_or(files.path());
        if (adopt) size = fs::file_size(*adopt / "usb1.img");
        sim::HostDescription d;
        d.event_scope = home.string();
        d.state_file = home / "host-state.json";
        d.disks.push_back(nvme_system_disk(d, files, 0));
        d.disks.push_back(usb_data_disk(d, files, "usb1", 1, size));
        d.hubs.back().ports.back().speed = speed;
        d.hubs.back().ports.back().v2_flags = v2_flags;
        if (adopt) d.disks.back().backing = (home / "usb1.img").string();
        backing = d.disks.back().backing;
        host = std::make_unique<sim::SimHost>(std::move(d));
        access = std::make_unique<transfer::HostDestinationAccess>(*host);
    }

    // The destination as the remote-transfer dialogue saves it.
    storage::LocalDiskSelection selection() const {
        auto inventory = access->inventory();
        EXPECT_TRUE(inventory) << inventory.error().message();
        if (inventory) {
            for (const auto& w : *inventory) {
                if (w.serial && w.serial->find("usb1") != std::string::npos) {
                    return {w.path, w.size_bytes, w.logical_sector_size.value_or(512), w.model, *w.serial,
                            w.connection ? w.connection->bus : std::nullopt};
                }
            }
        }
        ADD_FAILURE() << "usb1 is not in the inventory";
        return {};
    }

    TempDir files{"korvu-job-host"};
    fs::path home;
    fs::path backing;
    std::unique_ptr<sim::SimHost> host;
    std::unique_ptr<transfer::HostDestinationAccess> access;
};

// The namespace with a USB disk of random bytes and one MBR partition to its end, an sshd inside it, and
// jobs for that disk.
struct RemoteJobRig {
    explicit RemoteJobRig(std::uint64_t size) : ns(options(size)) {
        EXPECT_EQ(sh(fmt::format("head -c {} /dev/urandom | dd of={} conv=notrunc status=none", size,
                                 ns.backing_file().string())), 0);
        EXPECT_EQ(sh(fmt::format("echo 'start=2048, type=83' | sfdisk -q {} >/dev/null", ns.backing_file().string())), 0);
        SshdOptions o;
        o.mount_namespace_of = ns.holder_pid();
        rig = std::make_unique<SshdRig>(o);
        user = rig->add_user();
        rig->allow_sudo(user, SudoRule::nopasswd);
        endpoint.host = "127.0.0.1";
        endpoint.port = rig->port();
        endpoint.username = user.name;
        endpoint.auth = ssh::PasswordAuth{};
        endpoint.known_hosts_path = (dir.path() / "known_hosts.json").string();
        endpoint.ignore_host_key_verification = true;
        secrets.password = ssh::SecretText(user.password);
    }
    static UsbDiskOptions options(std::uint64_t size) {
        UsbDiskOptions o;
        o.size_bytes = size;
        return o;
    }

    fs::path state_root() const { return dir.path() / "work" / "transfers"; }
    // The one saved transfer, or empty.
    std::string saved_transfer() const {
        std::string id;
        std::error_code ec;
        for (fs::directory_iterator it(state_root(), ec), end; !ec && it != end; it.increment(ec)) {
            id = it->path().filename().string();
        }
        return id;
    }

    // The remote disk as the inventory worker lists it.
    std::optional<protocol::RemoteDisk> listed_disk() {
        auto [sender, receiver] = transfer::make_job_event_channel();
        transfer::SshInventoryRequest r;
        r.endpoint = endpoint;
        r.helper_binary = KORVU_REAL_HELPER;
        r.secrets = secrets;
        r.events = std::move(sender);
        r.stop = stop;
        r.connector = &connector;
        { transfer::JobWorkerThread t = transfer::JobWorkerThread::start_inventory(std::move(r)); }
        while (auto e = receiver.recv()) {
            if (auto* inv = std::get_if<transfer::InventoryResult>(&*e)) {
                EXPECT_TRUE(inv->disks) << inv->disks.error().message();
                if (!inv->disks) return std::nullopt;
                for (const auto& d : *inv->disks) {
                    if (d.serial == "KVUSB0001") return d;
                }
            }
        }
        return std::nullopt;
    }

    transfer::SshJobConfig image_job(const protocol::RemoteDisk& disk, const fs::path& output,
                                     transfer::SshImageFormat format) const {
        transfer::SshJobConfig job;
        job.endpoint = endpoint;
        job.helper_binary = KORVU_REAL_HELPER;
        job.source = disk;
        job.destination = transfer::ImageDestination{output.string(), format, std::nullopt};
        job.block_mib = 4;
        job.hash_batches = true;
        job.hash_image = true;
        job.transfer = transfer::TransferOptions{transfer::TransferCompression::zstd, 1, 4 * kRigMiB, true};
        job.image_checkpoint.interval_mib = 8;
        job.image_checkpoint.interval_seconds = 1;
        return job;
    }
    transfer::SshJobConfig disk_job(const protocol::RemoteDisk& disk, const SimDiskTarget& target) const {
        transfer::SshJobConfig job = image_job(disk, dir.path() / "unused.img", transfer::SshImageFormat::raw);
        job.destination = transfer::DiskDestination{target.selection()};
        return job;
    }

    Result<transfer::SshJobOutcome> run(transfer::SshJobConfig job, std::optional<std::string> resume = std::nullopt,
                                        transfer::LocalDestinationAccess* local = nullptr,
                                        SlowUsbAnswer* usb = nullptr) {
        transfer::SshJobRequest r;
        r.job = std::move(job);
        r.resume_id = std::move(resume);
        r.executable_directory = dir.path();
        r.secrets = secrets;
        r.stop = stop;
        r.connector = &connector;
        r.local = local;
        return run_job_request(std::move(r), usb);
    }

    UsbNamespace ns;
    TempDir dir{"korvu-remote-job"};
    std::unique_ptr<SshdRig> rig;
    SshTestUser user;
    ssh::SshEndpointConfig endpoint;
    transfer::JobSecrets secrets;
    transfer::SshRemoteConnector connector;
    engine::CancelFlag stop;
};

// Every remote job test: skipped where the rigs cannot run; start() brings up the rig with a remote disk
// of the given size and finds that disk as the inventory lists it.
class RemoteJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = remote_job_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    }
    void start(std::uint64_t size) {
        rig.emplace(size);
        disk = rig->listed_disk();
        ASSERT_TRUE(disk);
    }

    std::optional<RemoteJobRig> rig;
    std::optional<protocol::RemoteDisk> disk;
};

}  // namespace korvu::test_support
