// Remote jobs end to end: the real helper in a mount namespace where a loop device is a USB disk, behind a
// private sshd, copied by the job worker into images (checked by the standard decoders) and onto a disk of
// the simulated host; and a job process killed with SIGKILL at ten points and resumed each time.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <random>
#include <thread>

#include "core/sha256.hpp"
#include "image/image_set.hpp"
#include "support/sim_fixtures.hpp"
#include "support/sshd_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/usb_namespace.hpp"
#include "transfer/job_rules.hpp"
#include "transfer/job_start.hpp"
#include "transfer/job_store.hpp"
#include "transfer/ssh_connector.hpp"
#include "transfer/transfer_test_support.hpp"

extern char** environ;

namespace korvu::transfer {
namespace {

using namespace test_support;

using test_support::SshdOptions;
using test_support::SshdRig;
using test_support::SshTestUser;
using test_support::SudoRule;
using test_support::UsbDiskOptions;
using test_support::UsbNamespace;
constexpr std::uint64_t MiB = 1u << 20;

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string skip_reason() {
    if (auto why = SshdRig::unavailable_reason(); !why.empty()) return why;
    return UsbNamespace::unavailable_reason();
}

std::string file_sha256(const fs::path& p, std::uint64_t length) {
    std::string out;
    EXPECT_EQ(sh(fmt::format("head -c {} {} | sha256sum | cut -c1-64 > {}.sha", length, p.string(), p.string())), 0);
    out = read_file(p.string() + ".sha");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The namespace with a USB disk holding a pattern and an MBR, an sshd inside it, and a job for that disk.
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

    // The remote disk as the inventory worker lists it.
    std::optional<protocol::RemoteDisk> listed_disk() {
        auto [sender, receiver] = make_job_event_channel();
        SshInventoryRequest r;
        r.endpoint = endpoint;
        r.helper_binary = KORVU_REAL_HELPER;
        r.secrets = secrets;
        r.events = sender;
        r.stop = stop;
        r.connector = &connector;
        { JobWorkerThread t = JobWorkerThread::start_inventory(std::move(r)); }
        { JobEventSender gone = std::move(sender); }
        while (auto e = receiver.recv()) {
            if (auto* inv = std::get_if<InventoryResult>(&*e)) {
                EXPECT_TRUE(inv->disks) << inv->disks.error().message();
                if (!inv->disks) return std::nullopt;
                for (const auto& d : *inv->disks) {
                    if (d.serial == "KVUSB0001") return d;
                }
            }
        }
        return std::nullopt;
    }

    SshJobConfig image_job(const protocol::RemoteDisk& disk, const fs::path& output, SshImageFormat format) {
        SshJobConfig job;
        job.endpoint = endpoint;
        job.helper_binary = KORVU_REAL_HELPER;
        job.source = disk;
        job.destination = ImageDestination{output.string(), format, std::nullopt};
        job.block_mib = 4;
        job.hash_batches = true;
        job.hash_image = true;
        job.transfer = TransferOptions{TransferCompression::zstd, 1, 4 * MiB, true};
        job.image_checkpoint.interval_mib = 8;
        job.image_checkpoint.interval_seconds = 1;
        return job;
    }

    Result<SshJobOutcome> run(SshJobConfig job, std::optional<std::string> resume = std::nullopt,
                              LocalDestinationAccess* local = nullptr) {
        auto [sender, receiver] = make_job_event_channel();
        SshJobRequest r;
        r.job = std::move(job);
        r.resume_id = std::move(resume);
        r.executable_directory = dir.path();
        r.secrets = secrets;
        r.events = sender;
        r.stop = stop;
        r.connector = &connector;
        r.local = local;
        { JobWorkerThread t = JobWorkerThread::start_job(std::move(r)); }
        { JobEventSender gone = std::move(sender); }
        std::optional<Result<SshJobOutcome>> outcome;
        while (auto e = receiver.recv()) {
            if (auto* o = std::get_if<Outcome>(&*e)) outcome = std::move(o->result);
        }
        if (!outcome) return fail(ErrorKind::other, "no outcome");
        return std::move(*outcome);
    }

    UsbNamespace ns;
    test_support::TempDir dir{"korvu-remote-job"};
    std::unique_ptr<SshdRig> rig;
    SshTestUser user;
    ssh::SshEndpointConfig endpoint;
    JobSecrets secrets;
    SshRemoteConnector connector;
    engine::CancelFlag stop;
};

struct Format {
    SshImageFormat format;
    const char* name;
    const char* decode;
};
const Format kFormats[] = {
    {SshImageFormat::raw, "remote.img", "cat"},
    {SshImageFormat::gzip, "remote.img.gz", "gzip -dc"},
    {SshImageFormat::zstandard, "remote.img.zst", "zstd -q -dc"},
    {SshImageFormat::lz4, "remote.img.lz4", "lz4 -q -dc"},
};

TEST(RemoteJob, ImagesInEveryFormatDecodeToTheRemoteDisk) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    RemoteJobRig r(40 * MiB);
    auto disk = r.listed_disk();
    ASSERT_TRUE(disk);
    const std::uint64_t boundary = disk->size_bytes;  // the partition runs to the end
    const std::string expected = file_sha256(r.ns.backing_file(), boundary);
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        const fs::path output = r.dir.path() / f.name;
        auto outcome = r.run(r.image_job(*disk, output, f.format));
        ASSERT_TRUE(outcome) << outcome.error().message();
        const fs::path decoded = r.dir.path() / "decoded.bin";
        ASSERT_EQ(sh(fmt::format("{} {} > {}", f.decode, output.string(), decoded.string())), 0);
        EXPECT_EQ(file_sha256(decoded, outcome->plan.second_length), expected);
        EXPECT_TRUE(fs::exists(image::metadata_sidecar_path(output)));
        EXPECT_TRUE(fs::exists(image::sfdisk_sidecar_path(output)));
        EXPECT_EQ(fs::exists(image::seek_index_path(output)), f.format != SshImageFormat::raw);
        EXPECT_TRUE(fs::is_empty(r.dir.path() / "work" / "transfers"));
    }
}

TEST(RemoteJob, DiskDestinationEqualsTheRemoteDisk) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    RemoteJobRig r(24 * MiB);
    auto disk = r.listed_disk();
    ASSERT_TRUE(disk);
    test_support::TempDir hostdir{"korvu-remote-disk"};
    sim::HostDescription d;
    d.event_scope = hostdir.path().string();
    d.disks.push_back(test_support::nvme_system_disk(d, hostdir, 0));
    d.disks.push_back(test_support::usb_data_disk(d, hostdir, "usb1", 1, 32 * MiB));
    const fs::path backing = d.disks.back().backing;
    sim::SimHost host(std::move(d));
    HostDestinationAccess access(host);
    auto inventory = access.inventory();
    ASSERT_TRUE(inventory);
    SshJobConfig job = r.image_job(*disk, r.dir.path() / "unused.img", SshImageFormat::raw);
    for (const auto& w : *inventory) {
        if (w.serial && w.serial->find("usb1") != std::string::npos) {
            storage::LocalDiskSelection s{w.path, w.size_bytes, *w.logical_sector_size, w.model, *w.serial,
                                          w.connection ? w.connection->bus : std::nullopt};
            job.destination = DiskDestination{s};
        }
    }
    auto outcome = r.run(job, std::nullopt, &access);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(file_sha256(backing, outcome->source_bytes), file_sha256(r.ns.backing_file(), outcome->source_bytes));
    EXPECT_EQ(sh(fmt::format("sfdisk --verify {} >/dev/null 2>&1", backing.string())), 0);
    EXPECT_TRUE(host.disk_offline("usb1"));
    EXPECT_TRUE(fs::is_empty(r.dir.path() / "work" / "transfers"));
}

TEST(RemoteJob, CutLinkIsRecoveredAndTheImageCompletes) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    RemoteJobRig r(96 * MiB);
    auto disk = r.listed_disk();
    ASSERT_TRUE(disk);
    const fs::path output = r.dir.path() / "cut.img.zst";
    std::atomic<bool> done{false};
    std::jthread cutter([&] {
        // Cut the link once the capture has committed something.
        const fs::path root = r.dir.path() / "work" / "transfers";
        for (int i = 0; i < 3000 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::error_code ec;
            if (fs::exists(output.string() + ".incomplete", ec) && fs::file_size(output.string() + ".incomplete", ec) > 2 * MiB) {
                r.rig->signal_sessions(r.user.name, SIGKILL);
                return;
            }
        }
    });
    auto outcome = r.run(r.image_job(*disk, output, SshImageFormat::zstandard));
    done = true;
    if (!outcome) {
        // A cut the transport could not recover from leaves a resumable job.
        std::string id;
        for (const auto& e : fs::directory_iterator(r.dir.path() / "work" / "transfers")) id = e.path().filename().string();
        ASSERT_TRUE(is_transfer_id(id)) << outcome.error().message();
        outcome = r.run(r.image_job(*disk, output, SshImageFormat::zstandard), id);
    }
    ASSERT_TRUE(outcome) << outcome.error().message();
    const fs::path decoded = r.dir.path() / "decoded.bin";
    ASSERT_EQ(sh(fmt::format("zstd -q -dc {} > {}", output.string(), decoded.string())), 0);
    EXPECT_EQ(file_sha256(decoded, disk->size_bytes), file_sha256(r.ns.backing_file(), disk->size_bytes));
}

// ------------------------------------------------------------------------------------ killed process

// The job process of the kill test: runs (or resumes) the job described by the environment, then exits.
TEST(RemoteJobChild, Run) {
    const char* spec = std::getenv("KORVU_JOB_CHILD_SPEC");
    if (!spec) return;  // only does something as the job process of the kill test
    auto job = SshJobConfig::deserialize(read_file(spec));
    ASSERT_TRUE(job);
    SshRemoteConnector connector;
    auto [sender, receiver] = make_job_event_channel();
    SshJobRequest r;
    r.job = *job;
    if (const char* id = std::getenv("KORVU_JOB_CHILD_RESUME"); id && *id) r.resume_id = id;
    r.executable_directory = std::getenv("KORVU_JOB_CHILD_BASE");
    r.secrets.password = ssh::SecretText(std::getenv("KORVU_JOB_CHILD_PASSWORD"));
    r.events = sender;
    r.connector = &connector;
    { JobWorkerThread t = JobWorkerThread::start_job(std::move(r)); }
    { JobEventSender gone = std::move(sender); }
    while (auto e = receiver.recv()) {
        if (auto* o = std::get_if<Outcome>(&*e)) {
            ASSERT_TRUE(o->result) << o->result.error().message();
        }
    }
}

pid_t spawn_child(const fs::path& spec, const fs::path& base, const std::string& password, const std::string& resume) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("KORVU_JOB_CHILD_SPEC=" + spec.string());
    env_text.push_back("KORVU_JOB_CHILD_BASE=" + base.string());
    env_text.push_back("KORVU_JOB_CHILD_PASSWORD=" + password);
    env_text.push_back("KORVU_JOB_CHILD_RESUME=" + resume);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=RemoteJobChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
}

TEST(RemoteJob, KilledAtTenPointsResumesToTheSameImage) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    RemoteJobRig r(256 * MiB);
    auto disk = r.listed_disk();
    ASSERT_TRUE(disk);
    const fs::path output = r.dir.path() / "killed.img.zst";
    const fs::path spec = r.dir.path() / "job-spec.json";
    SshJobConfig job = r.image_job(*disk, output, SshImageFormat::zstandard);
    write_file(spec, *job.serialize());
    const fs::path root = r.dir.path() / "work" / "transfers";
    std::mt19937_64 random(std::random_device{}());
    // Ten kill points spread over the transfer, each reached by the committed count of the journal.
    std::vector<std::uint64_t> points;
    for (int i = 0; i < 10; ++i) points.push_back(random() % disk->size_bytes);
    std::sort(points.begin(), points.end());
    std::string id;
    std::string committed_prefix;
    int kills = 0;
    for (const std::uint64_t point : points) {
        const pid_t child = spawn_child(spec, r.dir.path(), r.user.password, id);
        ASSERT_GT(child, 0);
        int status = 0;
        bool exited = false;
        for (int i = 0; i < 6000; ++i) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
            if (id.empty() && fs::exists(root)) {
                for (const auto& e : fs::directory_iterator(root)) id = e.path().filename().string();
            }
            if (!id.empty()) {
                auto j = open_resume_journal(root, id);
                if (j && j->committed_source_bytes >= point) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (exited) break;  // finished before this point
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ++kills;
        auto journal = open_resume_journal(root, id);
        ASSERT_TRUE(journal) << "kill " << kills;
        // The committed prefix of the image never changes under a resume.
        const std::string now = read_file(output.string() + ".incomplete");
        ASSERT_GE(now.size(), journal->committed_output_bytes);
        EXPECT_EQ(now.substr(0, committed_prefix.size()), committed_prefix) << "after kill " << kills;
        committed_prefix = now.substr(0, journal->committed_output_bytes);
    }
    EXPECT_EQ(kills, 10);
    // Run to the end.
    const pid_t last = spawn_child(spec, r.dir.path(), r.user.password, id);
    int status = 0;
    ::waitpid(last, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const fs::path decoded = r.dir.path() / "decoded.bin";
    ASSERT_EQ(sh(fmt::format("zstd -q -dc {} > {}", output.string(), decoded.string())), 0);
    EXPECT_EQ(file_sha256(decoded, disk->size_bytes), file_sha256(r.ns.backing_file(), disk->size_bytes));
    EXPECT_TRUE(fs::is_empty(root)) << "state left after success";
}

}  // namespace
}  // namespace korvu::transfer
