/*
 * Runs the remote-disk-to-disk job against a simulated Windows host whose USB disk is backed by a
 * file, with an in-memory source as the remote disk. The fixture's prepare() builds source and job
 * and looks up the destination; run() then hands them to the job, with a journal when a stopped
 * copy is resumed. Tests steer a run through the source's on_read callback, which can set the stop
 * flag or alter the host in mid-copy. They judge it by the backing file, the saved journal and the
 * host's state. The destination lock is released between runs because all of them use the same
 * disk.
 */
#include "transfer/disk_job.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sim/sim_host.hpp"
#include "platform/win_host.hpp"
#include "storage/destination_lock.hpp"
#include "storage/windows_disk_handle.hpp"
#include "support/sim_fixtures.hpp"
#include "transfer/job_fakes.hpp"
#include "transfer/job_rules.hpp"
#include "transfer/job_test_support.hpp"
#include "transfer/layout_disk.hpp"

namespace korvu::transfer {
namespace {

using namespace test_support;

namespace pf = platform;
constexpr std::uint64_t MiB = 1u << 20;
constexpr std::uint64_t kDestination = 24 * MiB;

int sh(const std::string& command) { return std::system(command.c_str()); }

class DiskJobTest : public ::testing::Test {
public:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so when a tool is missing nothing below has been
        // built.
        for (const char* tool : {"sfdisk", "sgdisk"}) {
            if (sh(fmt::format("command -v {} >/dev/null", tool)) != 0) GTEST_SKIP() << tool << " is missing";
        }
        sim::HostDescription d;
        d.event_scope = tmp.path().string();
        d.disks.push_back(test_support::nvme_system_disk(d, tmp, 0));
        d.disks.push_back(test_support::usb_data_disk(d, tmp, "usb1", 1, kDestination));
        // Taken before d is moved into the host, since the moved-from description can no longer be
        // relied on to hold its disks.
        backing = d.disks.back().backing;
        host = std::make_unique<sim::SimHost>(std::move(d));
        access.emplace(*host);
        root = tmp.path() / "work" / "transfers";
        fs::create_directories(root);
    }
    void TearDown() override {
        // The lock is released before the leak report is read, so that a lock a test still holds
        // is not reported as a leak.
        storage::release_held_destination_lock();
        // host is null when SetUp skipped the test.
        if (host) {
            EXPECT_EQ(host->leak_report(), "");
        }
    }

    // Replaces source and job with new ones, so settings and callbacks a test puts on either must
    // be set after this call. A failed ASSERT in here ends only prepare(), not the test that
    // called it.
    void prepare(const std::vector<std::uint8_t>& disk, bool repair_gpt) {
        source.emplace(disk);
        job = disk_job();
        job.source.size_bytes = disk.size();
        job.source.logical_sector_bytes = 512;
        job.repair_gpt = repair_gpt;
        job.block_mib = 1;
        auto inventory = access->inventory();
        ASSERT_TRUE(inventory) << inventory.error().message();
        for (const auto& w : *inventory) {
            // The destination is picked by its serial, so the simulated disk must carry "usb1" in
            // it whenever prepare() runs.
            if (w.serial && w.serial->find("usb1") != std::string::npos) {
                storage::LocalDiskSelection s;
                s.path = w.path;
                s.size_bytes = w.size_bytes;
                s.logical_sector_bytes = w.logical_sector_size.value_or(0);
                s.model = w.model;
                s.serial = *w.serial;
                s.connection_bus = w.connection ? w.connection->bus : std::nullopt;
                job.destination = DiskDestination{s};
            }
        }
        // Shows that the selection took the size of the simulated 24 MiB disk.
        ASSERT_TRUE(disk_destination(job.destination)->selection.size_bytes == kDestination);
        ASSERT_TRUE(validate_ssh_job_config(job)) << validate_ssh_job_config(job).error().message();
    }

    // Builds a new reader and context for each run, as a restarted program would. The context
    // points at the local reader and at fixture members and is not kept after the call.
    Result<SshJobOutcome> run(std::optional<TransferJournal> journal = std::nullopt) {
        JobSourceReader reader(*source, counter);
        DiskJobContext ctx;
        ctx.state_root = &root;
        ctx.job = &job;
        ctx.selection = &disk_destination(job.destination)->selection;
        ctx.journal = std::move(journal);
        ctx.source = &reader;
        ctx.host_key_fingerprint = "SHA256:hostkey";
        // Identity and settings digest are worked out from the job as it stands now. A job edited
        // between two runs therefore no longer agrees with the journal of the first.
        ctx.source_identity = job_source_identity(job);
        ctx.settings_fingerprint = *ssh_job_config_digest(job);
        ctx.block_bytes = std::uint64_t{job.block_mib} * MiB;
        ctx.slow_usb = slow_usb;
        // The tests set the fixture's flag from on_read while the job is running, so this copy has
        // to share its state with the original.
        ctx.stop = stop;
        ctx.progress = &progress;
        ctx.access = &*access;
        return run_remote_disk_to_disk_job(ctx);
    }

    // Reads the whole backing file, so a test sees what reached the simulated disk rather than
    // what the job reports.
    std::vector<std::uint8_t> destination_bytes() {
        const std::string s = read_file(backing);
        return {s.begin(), s.end()};
    }

    // Members are destroyed in reverse order: access goes before the host it was built from, and
    // the temporary directory with the backing file goes last.
    test_support::TempDir tmp{"korvu-disk-job"};
    std::unique_ptr<sim::SimHost> host;
    std::optional<HostDestinationAccess> access;
    fs::path backing;
    fs::path root;
    SshJobConfig job;
    std::optional<MemorySequentialSource> source;
    NetworkCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::pair<JobEventSender, JobEventReceiver> channel = make_job_event_channel();
    // Must stay below counter and channel, because its initialiser uses both.
    ProgressContext progress{std::nullopt, channel.first, counter};
    engine::CancelFlag stop;
    std::shared_ptr<SlowUsbQuestionFn> slow_usb;
};

TEST_F(DiskJobTest, CopiesEveryLayoutAndTheToolsAcceptTheDestination) {
    struct Case {
        const char* name;
        Layout layout;
        bool repair;
        disk::CopyPlanKind kind;
        std::uint64_t extent;
    };
    // With a partition boundary the copy ends at sector 10240, that is 10240 * 512 = 5 MiB of the
    // 12 MiB source. The same GPT disk is copied in full when repair is off.
    const Case cases[] = {
        {"full capacity", Layout::full, false, disk::CopyPlanKind::full_capacity, 12 * MiB},
        {"mbr boundary", Layout::mbr, false, disk::CopyPlanKind::mbr_partition_boundary, 10240 * 512},
        {"gpt relocated", Layout::gpt, true, disk::CopyPlanKind::gpt_partition_boundary, 10240 * 512},
        {"gpt without repair", Layout::gpt, false, disk::CopyPlanKind::full_capacity, 12 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without saved state, so a journal from the case before cannot be picked
        // up.
        fs::remove_all(root);
        fs::create_directories(root);
        const auto disk = make_disk(tmp.path(), c.layout, 12 * MiB, 11, "source");
        prepare(disk, c.repair);
        auto r = run();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->plan.kind, c.kind);
        EXPECT_EQ(r->source_bytes, c.extent);
        EXPECT_FALSE(r->destination_is_image);
        const auto out = destination_bytes();
        // The partition's bytes; the tables themselves may be relocated.
        EXPECT_TRUE(std::equal(disk.begin() + 2048 * 512, disk.begin() + static_cast<std::ptrdiff_t>(c.extent),
                               out.begin() + 2048 * 512));
        if (c.layout == Layout::mbr) {
            EXPECT_EQ(sh(fmt::format("sfdisk --verify {} >/dev/null 2>&1", backing.string())), 0);
        }
        // Without repair the backup GPT stays where the 12 MiB source had it, not at the end of
        // the 24 MiB destination, so only the repaired copy is put to sgdisk. The exit status is
        // that of grep, the last command in the pipe.
        if (c.layout == Layout::gpt && c.repair) {
            EXPECT_EQ(sh(fmt::format("sgdisk -v {} | grep -q 'No problems found'", backing.string())), 0);
        }
        // A finished copy leaves the destination offline and removes its state directory.
        EXPECT_TRUE(host->disk_offline("usb1"));
        EXPECT_FALSE(fs::exists(root / job.id));
        storage::release_held_destination_lock();
    }
}

TEST_F(DiskJobTest, StoppedCopiesResumeWithoutTouchingTheCommittedPrefix) {
    const auto disk = make_disk(tmp.path(), Layout::mbr, 12 * MiB, 4, "source");
    prepare(disk, false);
    std::optional<TransferJournal> journal;
    // How much a run may read before it is stopped: 1.5 MiB at first, then 2 MiB, 2.5 MiB and so
    // on. A resume reads committed data again to check it, so the growing allowance makes sure
    // that later runs get past that and finish.
    std::uint64_t after = 1536 * 1024;
    int runs = 0;
    for (;;) {
        ASSERT_LT(++runs, 12);
        stop.clear();
        // bytes_read adds up over all runs on this source. The limit is therefore fixed here, from
        // the count at the start of the run, and captured by value.
        source->on_read = [&, limit = source->bytes_read + after](MemorySequentialSource& s) {
            if (s.bytes_read >= limit) stop.set();
        };
        // A copy of the committed bytes taken before the resume, to be compared with the same
        // range after it.
        std::vector<std::uint8_t> prefix;
        if (journal) {
            const auto out = destination_bytes();
            prefix.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(journal->committed_output_bytes));
        }
        auto r = run(journal);
        if (journal) {
            const auto out = destination_bytes();
            EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), out.begin())) << "the resume rewrote committed bytes";
        }
        storage::release_held_destination_lock();
        if (r) break;
        ASSERT_TRUE(r.error().is_cancelled()) << r.error().message();
        journal = *open_resume_journal(root, job.id);
        after += 512 * 1024;
    }
    // At least three runs means at least two stops, so a job that had already been resumed was
    // resumed again.
    EXPECT_GT(runs, 2);
    const auto out = destination_bytes();
    // Unlike a relocated GPT, the MBR copy is identical from the first byte, so the comparison
    // starts at 0 and runs to the 5 MiB boundary.
    EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + 10240 * 512, out.begin()));
    EXPECT_EQ(sh(fmt::format("sfdisk --verify {} >/dev/null 2>&1", backing.string())), 0);
}

TEST_F(DiskJobTest, DestinationRules) {
    const auto disk = make_disk(tmp.path(), Layout::full, 6 * MiB, 2, "source");
    // Taken before any run. The cases that compare with it have to come before the serial change,
    // which is the one that writes to the disk.
    const auto untouched = destination_bytes();
    struct Case {
        const char* name;
        std::function<void(DiskJobTest&)> arrange;
        std::function<void(const Result<SshJobOutcome>&, DiskJobTest&)> check;
    };
    // These two keep the competing lock and handle alive from a case's arrange, through the run,
    // until its check lets them go.
    std::optional<storage::DestinationLock> other_holder;
    pf::Handle exclusive = 0;
    const Case cases[] = {
        {"stop before offline",
         [&](DiskJobTest& t) { t.stop.set(); },
         [&](const Result<SshJobOutcome>& r, DiskJobTest& t) {
             ASSERT_FALSE(r);
             EXPECT_EQ(r.error().message(), "transfer cancelled");
             EXPECT_FALSE(t.host->disk_offline("usb1"));
             // The flag belongs to the fixture, so left set it would cancel the following cases
             // too.
             t.stop.clear();
         }},
        {"locked by another run",
         [&](DiskJobTest& t) {
             // The lock is made for the serial in the job's selection, which is why arrange has to
             // run after prepare().
             auto lock = storage::create_destination_lock(*t.host, disk_destination(t.job.destination)->selection.serial);
             ASSERT_TRUE(lock) << lock.error().message();
             other_holder = std::move(*lock);
         },
         [&](const Result<SshJobOutcome>& r, DiskJobTest& t) {
             ASSERT_FALSE(r);
             EXPECT_TRUE(t.destination_bytes() == untouched);
             other_holder.reset();
         }},
        {"opened by someone else",
         [&](DiskJobTest& t) {
             const auto path = disk_destination(t.job.destination)->selection.path;
             // Share mode 0 makes this an exclusive open, so the job cannot open the disk while
             // the handle lives. The call returns 0 on success.
             ASSERT_EQ(t.host->create_file(pf::to_wide(path), pf::generic_read, 0, pf::open_existing, 0, &exclusive), 0u);
         },
         [&](const Result<SshJobOutcome>& r, DiskJobTest& t) {
             ASSERT_FALSE(r);
             EXPECT_TRUE(t.destination_bytes() == untouched);
             // Closed here so that the next case can open the disk and TearDown finds no leaked
             // handle.
             t.host->close_handle(exclusive);
         }},
        {"serial changes during the copy",
         [&](DiskJobTest& t) {
             // The done flag is kept inside the mutable lambda, so the serial changes once, at the
             // first read that brings the total to 3 MiB.
             t.source->on_read = [&t, done = false](MemorySequentialSource& s) mutable {
                 if (!done && s.bytes_read >= 3 * MiB) {
                     done = true;
                     t.host->modify([](sim::HostDescription& d) { d.disks.back().serial = "USB-other"; });
                 }
             };
         },
         [&](const Result<SshJobOutcome>& r, DiskJobTest& t) {
             ASSERT_FALSE(r);
             auto j = open_resume_journal(t.root, t.job.id);
             ASSERT_TRUE(j);
             // Nothing after the change was counted; the batch in flight was not flushed or committed.
             EXPECT_LE(j->committed_source_bytes, 3 * MiB);
             // Puts back the serial that prepare() searches for.
             t.host->modify([](sim::HostDescription& d) { d.disks.back().serial = "USB-usb1"; });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root);
        prepare(disk, false);
        c.arrange(*this);
        auto r = run();
        // The check runs while the lock and the host are still as the job left them; the clean-up
        // follows it.
        c.check(r, *this);
        storage::release_held_destination_lock();
        host->modify([](sim::HostDescription&) {});
    }
}

TEST_F(DiskJobTest, RefusedResumes) {
    struct Case {
        const char* name;
        bool hashed;
        std::function<void(DiskJobTest&, TransferJournal&)> change;
        std::string message;
    };
    // The source edits flip one bit ten bytes before the committed end: with 2 MiB committed that
    // is index 2097142, inside the last batch. They must be noticed with and without batch hashes.
    // The other edits touch only the journal in memory. In the altered identity, 25165824 is the
    // destination's true size of 24 MiB.
    const Case cases[] = {
        {"source changed inside the last batch, hashed", true,
         [](DiskJobTest& t, TransferJournal& j) { t.source->bytes[j.committed_source_bytes - 10] ^= 1; },
         "last committed disk batch no longer matches the remote source and destination"},
        {"source changed inside the last batch, unhashed", false,
         [](DiskJobTest& t, TransferJournal& j) { t.source->bytes[j.committed_source_bytes - 10] ^= 1; },
         "last committed disk batch no longer matches the remote source and destination"},
        {"a different destination disk", true,
         [](DiskJobTest&, TransferJournal& j) { j.destination_identity = "usb:other:sim usb disk:25165824:512"; },
         "SSH transfer settings or endpoint identity changed"},
        {"a different host key", true, [](DiskJobTest&, TransferJournal& j) { j.host_key_fingerprint = "SHA256:x"; },
         "SSH transfer settings or endpoint identity changed"},
    };
    const auto disk = make_disk(tmp.path(), Layout::full, 8 * MiB, 6, "source");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root);
        prepare(disk, false);
        // Set before the first run, because the settings are part of the digest. Both runs then
        // agree on them, and only the case's own change can cause the refusal.
        job.hash_batches = job.transfer.checksum = c.hashed;
        source->on_read = [&](MemorySequentialSource& s) {
            if (s.bytes_read >= 3 * MiB) stop.set();
        };
        ASSERT_FALSE(run());
        storage::release_held_destination_lock();
        stop.clear();
        // The read count is not reset, so the old callback would stop the second run at its first
        // read.
        source->on_read = nullptr;
        auto journal = open_resume_journal(root, job.id);
        ASSERT_TRUE(journal);
        // The edits subtract from this count, so it must not be zero.
        ASSERT_GT(journal->committed_source_bytes, 0u);
        // A refused resume must leave both the saved journal and the destination as they were, so
        // that the right source and disk can still be resumed later.
        const auto saved = read_file(root / job.id / "resume.json");
        const auto before = destination_bytes();
        c.change(*this, *journal);
        auto r = run(*journal);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(read_file(root / job.id / "resume.json"), saved);
        EXPECT_TRUE(destination_bytes() == before);
        storage::release_held_destination_lock();
    }
}

}  // namespace
TEST(DiskJobReceiveBuffer, WhatTheBudgetLeavesBesideTheBatchesUpToItsCap) {
    constexpr std::uint64_t MiB = 1u << 20;
    struct Row {
        std::uint32_t prefetch_ram_mib;
        std::uint64_t block_bytes;
        std::uint32_t receive_mib;
    };
    // The result is half the RAM budget less three batches, held between 0 and 64 MiB. Below 80
    // MiB it is 0 whatever the sum gives: for 79 MiB and 4 MiB blocks the sum would leave 27.
    const Row rows[] = {
        {64, 16 * MiB, 0},    // no budget below 80 MiB
        {79, 4 * MiB, 0},
        {80, 16 * MiB, 0},    // 40 MiB do not hold three 16 MiB batches
        {100, 16 * MiB, 2},   // 50 - 48
        {100, 4 * MiB, 38},   // 50 - 12
        {160, 16 * MiB, 32},  // 80 - 48
        {256, 64 * MiB, 64},  // batches are at most 16 MiB: 128 - 48, capped
        {500, 16 * MiB, 64},
        {500, 512, 64},       // 250 - 0 (three sectors round down), capped
    };
    for (const Row& r : rows) {
        EXPECT_EQ(disk_job_receive_buffer_mib(r.prefetch_ram_mib, r.block_bytes), r.receive_mib)
            << r.prefetch_ram_mib << " MiB, blocks of " << r.block_bytes;
    }
}

}  // namespace korvu::transfer
