/*
 * Runs the checkpointed disk copy from an in-memory source to a fake disk, and compares the
 * destination bytes, the journal in memory, the journal saved on disk and the progress events.
 * Each test prepares a job, may adjust the journal or install a hook on the source, and then
 * starts the copy. The hooks set the stop flag or inject failures in the middle of a batch.
 * Because reads run ahead of writes, hooks that need a known durable state poll the saved journal
 * first.
 */
#include "transfer/checkpointed_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/sha256.hpp"
#include "support/storage_fake_disk.hpp"
#include "transfer/job_fakes.hpp"
#include "transfer/transfer_test_support.hpp"

namespace korvu::transfer {
namespace {

using namespace test_support;

constexpr std::uint64_t MiB = 1u << 20;

// make() has to come before run(), which dereferences the optionals filled there. The stop flag,
// the channel and the network counter belong to the fixture and are not reset by make().
class CheckpointedStream : public StateRootTest {
public:
    // Replaces the source, the disk and the journal, so hooks, read limits and injected failures
    // must be set after this call. It does not write the prepared journal out; tests that need it
    // on disk do that themselves.
    void make(std::uint64_t size, std::uint64_t committed = 0, TransferPhase phase = TransferPhase::planned) {
        source.emplace(pattern_bytes(static_cast<std::size_t>(size), 9));
        disk_state = std::make_shared<test_support::FakeDiskState>();
        disk.emplace(test_support::make_fake_raw_disk(disk_state, size + MiB, 512, true, true));
        journal = disk_journal();
        journal.phase = phase;
        journal.total_source_bytes = size;
        journal.committed_source_bytes = committed;
        journal.committed_output_bytes = committed;
        journal.active_elapsed_millis = 0;
        journal.last_batch_sha256.reset();
        // A resumed job starts with its committed prefix already on the destination and the source
        // positioned just behind it.
        if (committed) {
            std::copy_n(source->bytes.begin(), committed, disk_state->bytes.begin());
            ASSERT_TRUE(source->set_position(committed));
        }
        reader.emplace(*source, counter);
    }
    // The fixture's journal is passed in and updated in place, which is why tests inspect it after
    // the call.
    Result<CheckpointedStreamResult> run(std::uint64_t block = 4 * MiB, bool hash = true) {
        return run_checkpointed_stream(*reader, *disk, root, journal, block, stop, ctx, batch_hashing_from(hash));
    }
    // Drains the channel, so a second call returns only newer events. An event of another type
    // makes std::get throw and fails the test.
    std::vector<JobProgress> progress_events() {
        std::vector<JobProgress> out;
        while (auto e = events.try_recv()) out.push_back(std::get<Progress>(*e).progress);
        return out;
    }
    // Compares only the first n bytes and says nothing about what lies beyond them.
    bool destination_holds_source_prefix(std::uint64_t n) {
        return std::equal(source->bytes.begin(), source->bytes.begin() + static_cast<std::ptrdiff_t>(n),
                          disk_state->bytes.begin());
    }
    // Reads the journal back from disk, so one must have been saved before.
    TransferJournal saved() { return *open_resume_journal(root, journal.id); }

    // The declaration order matters: events refers into channel, and ctx is built from channel and
    // counter, so both must be initialized first.
    std::pair<JobEventSender, JobEventReceiver> channel = make_job_event_channel();
    JobEventReceiver& events = channel.second;
    NetworkCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    ProgressContext ctx{"AES-128-GCM", channel.first, counter};
    engine::CancelFlag stop;
    std::optional<MemorySequentialSource> source;
    std::shared_ptr<test_support::FakeDiskState> disk_state;
    std::optional<storage::RawDisk> disk;
    std::optional<JobSourceReader> reader;
    TransferJournal journal;
};

TEST_F(CheckpointedStream, CopiesInBatchesWithOneCheckpointAndProgressEach) {
    // With 4 MiB blocks this makes three batches: 4 MiB, 4 MiB and 2 MiB + 4096 bytes.
    make(10 * MiB + 4096);  // the last batch is short
    source->max_read = 300000;  // short reads are completed
    auto r = run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (CheckpointedStreamResult{10 * MiB + 4096, 10 * MiB + 4096, 10 * MiB + 4096, 10 * MiB + 4096}));
    EXPECT_TRUE(destination_holds_source_prefix(10 * MiB + 4096));
    EXPECT_EQ(journal.phase, TransferPhase::finalizing);
    EXPECT_EQ(saved(), journal);
    // The digest covers the last batch alone, which starts at 8 MiB, not the whole source.
    std::span<const std::uint8_t> last(source->bytes.data() + 8 * MiB, 2 * MiB + 4096);
    EXPECT_EQ(journal.last_batch_sha256, digest_hex(sha256(last)));
    auto p = progress_events();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].stage, TransferStage::copying);
    EXPECT_EQ(p[0].committed_source_bytes, 4 * MiB);
    // The event of the last batch already carries the finalizing stage; no separate event follows
    // it.
    EXPECT_EQ(p[2].stage, TransferStage::finalizing);
    EXPECT_EQ(p[2].committed_output_bytes, 10 * MiB + 4096);
    EXPECT_EQ(p[2].cipher, "AES-128-GCM");
    EXPECT_EQ(p[2].network_bytes, 10 * MiB + 4096);
    EXPECT_FALSE(p[2].explicit_progress);
    // Every batch was flushed before the journal claimed it.
    EXPECT_GE(disk_state->flushes, 3);
}

TEST_F(CheckpointedStream, ResumesAfterTheCommittedBatchesOnly) {
    // With 8 of 12 MiB committed, one 4 MiB batch is left, and the source must not be read for
    // more than that.
    make(12 * MiB, 8 * MiB, TransferPhase::copying);
    ASSERT_TRUE(write_transfer_journal(root, journal));
    auto r = run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bytes_this_run, 4 * MiB);
    EXPECT_EQ(source->bytes_read, 4 * MiB);
    EXPECT_TRUE(destination_holds_source_prefix(12 * MiB));
}

TEST_F(CheckpointedStream, CompleteJournalOnlyFlushesAndMovesToFinalizing) {
    // 6 MiB is no multiple of the 4 MiB block, but it is the total, and that is also a valid place
    // to resume from.
    make(6 * MiB, 6 * MiB, TransferPhase::copying);
    ASSERT_TRUE(write_transfer_journal(root, journal));
    auto r = run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bytes_this_run, 0u);
    EXPECT_EQ(source->reads, 0u);
    EXPECT_EQ(disk_state->writes, 0);
    EXPECT_EQ(disk_state->flushes, 1);
    EXPECT_EQ(journal.phase, TransferPhase::finalizing);
    EXPECT_TRUE(progress_events().empty());
}

TEST_F(CheckpointedStream, PublishingJournalIsFlushedButNotRewritten) {
    make(4 * MiB, 4 * MiB, TransferPhase::copying);
    journal.phase = TransferPhase::publishing;
    ASSERT_TRUE(write_transfer_journal(root, journal));
    // Comparing the raw file shows that the saved journal kept its exact contents, while the flush
    // below still takes place.
    const auto before = read_file(dir() / "resume.json");
    ASSERT_TRUE(run());
    EXPECT_EQ(journal.phase, TransferPhase::publishing);
    EXPECT_EQ(read_file(dir() / "resume.json"), before);
    EXPECT_EQ(disk_state->flushes, 1);
}

TEST_F(CheckpointedStream, RefusesBadJournalsBeforeAnyIo) {
    struct Case {
        const char* name;
        std::function<void(TransferJournal&)> edit;
        std::uint64_t block;
        std::string message;
    };
    // Each edit breaks one rule of an otherwise valid journal with 4 of 8 MiB committed. An offset
    // of 4096, for instance, is the same in both counters, but it is neither a multiple of 4 MiB
    // nor the total. The last case leaves the journal alone and passes a bad block size.
    const Case cases[] = {
        {"image journal", [](TransferJournal& j) { j.kind = TransferKind::image; }, 4 * MiB,
         "checkpointed_stream requires a disk transfer journal"},
        {"finalizing short of total", [](TransferJournal& j) { j.phase = TransferPhase::finalizing; }, 4 * MiB,
         "finalization checkpoint does not cover the complete source"},
        {"publishing short of total", [](TransferJournal& j) { j.phase = TransferPhase::publishing; }, 4 * MiB,
         "finalization checkpoint does not cover the complete source"},
        {"not on a batch boundary",
         [](TransferJournal& j) { j.committed_source_bytes = j.committed_output_bytes = 4096; }, 4 * MiB,
         "disk resume offsets must match and end on a batch boundary or total"},
        {"counters differ", [](TransferJournal& j) { j.committed_output_bytes = 0; }, 4 * MiB,
         "disk resume offsets must match and end on a batch boundary or total"},
        {"zero block", [](TransferJournal&) {}, 0,
         "disk resume offsets must match and end on a batch boundary or total"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(8 * MiB, 4 * MiB, TransferPhase::copying);
        c.edit(journal);
        auto r = run(c.block);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(source->reads, 0u);
        EXPECT_EQ(disk_state->writes, 0);
    }
}

TEST_F(CheckpointedStream, StopDuringABatchCommitsThatBatchFirst) {
    make(12 * MiB);
    source->on_read = [this](MemorySequentialSource& s) {
        // The flag is set after more than 5 MiB, within the second batch, which spans 4 to 8 MiB.
        // That batch is still completed and committed; the third is not.
        if (s.bytes_read > 5 * MiB) stop.set();
    };
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().message(), "image operation cancelled");
    EXPECT_EQ(journal.committed_source_bytes, 8 * MiB);
    EXPECT_EQ(saved(), journal);
    EXPECT_EQ(progress_events().size(), 2u);
    EXPECT_TRUE(destination_holds_source_prefix(8 * MiB));
}

// The stop also reaches the remote source, which cuts the read under way with its own "SSH read cancelled":
// the job still ends as stopped, after the last durable batch.
TEST_F(CheckpointedStream, StopThatCutsTheReadUnderWayEndsAsAStop) {
    make(12 * MiB);
    // Reads of 1 MiB make the count land exactly on 5 MiB, which the hook below tests for
    // equality.
    source->max_read = MiB;
    source->fail_error = Error(ErrorKind::other, "SSH read cancelled");
    source->on_read = [this](MemorySequentialSource& s) {
        if (s.bytes_read != 5 * MiB) return;
        // While the writer waits for this batch, once the first one is durable.
        for (;;) {
            // Without this wait the stop could arrive before the first checkpoint, and the 4 MiB
            // expected below would not be certain.
            auto j = open_resume_journal(root, kId);
            if (j && j->committed_source_bytes == 4 * MiB) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Set before the failure is armed, so that the read error is met with the stop already in
        // place and is reported as a cancellation.
        stop.set();
        s.fail_at_read = s.reads + 1;
    };
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().message(), "image operation cancelled");
    EXPECT_EQ(journal.committed_source_bytes, 4 * MiB);
    EXPECT_EQ(saved(), journal);
    EXPECT_TRUE(destination_holds_source_prefix(4 * MiB));
}

TEST_F(CheckpointedStream, StopOnEntryStillRecordsTheCopyingPhase) {
    make(4 * MiB);
    stop.set();
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    // make() left the phase at planned, so the copying phase found on disk was written by this
    // run, although nothing was read.
    EXPECT_EQ(saved().phase, TransferPhase::copying);
    EXPECT_EQ(source->reads, 0u);
}

TEST_F(CheckpointedStream, HashingOffClearsAnEarlierDigest) {
    make(8 * MiB, 4 * MiB, TransferPhase::copying);
    // Set after make(), which clears the digest. Left in place, it would describe an earlier batch
    // than the one the journal now ends with.
    journal.last_batch_sha256 = std::string(64, 'e');
    auto r = run(4 * MiB, false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(journal.last_batch_sha256);
    EXPECT_FALSE(saved().last_batch_sha256);
}

TEST_F(CheckpointedStream, BlocksAboveSixteenMiBAreCutToSixteen) {
    make(40 * MiB);
    ASSERT_TRUE(run(32 * MiB));
    auto p = progress_events();
    // The requested 32 MiB would give two batches; cut to 16 MiB, the 40 MiB end at 16, 32 and 40.
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].committed_source_bytes, 16 * MiB);
    EXPECT_EQ(p[1].committed_source_bytes, 32 * MiB);
}

TEST_F(CheckpointedStream, FailuresLeaveTheLastDurableJournal) {
    struct Case {
        const char* name;
        std::function<void(CheckpointedStream&)> arm;  // armed during the second batch's read
        ErrorKind kind;
    };
    const Case cases[] = {
        {"read fails", [](CheckpointedStream& t) { t.source->fail_at_read = t.source->reads + 1; },
         ErrorKind::connection_reset},
        {"flush fails",
         [](CheckpointedStream& t) { t.disk_state->flush_failure = Error(ErrorKind::other, "device flush failed"); },
         ErrorKind::other},
        {"revalidation fails",
         [](CheckpointedStream& t) {
             t.disk_state->revalidate_failures.push_back(Error(ErrorKind::not_found, "disk went away"));
         },
         ErrorKind::not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's saved journal. It also has 4 MiB committed, so the polling
        // below would accept it and arm the failure too early.
        fs::remove_all(dir());
        make(12 * MiB);
        source->max_read = MiB;  // the second batch takes several reads
        // Limits the hook to one injection, as it is called again for later reads.
        bool armed = false;
        source->on_read = [&](MemorySequentialSource& s) {
            if (!armed && s.bytes_read > 4 * MiB) {
                armed = true;
                // Reads run ahead of the writes: arm once the first batch is durable, while the writer
                // waits for this read.
                for (;;) {
                    auto j = open_resume_journal(root, kId);
                    if (j && j->committed_source_bytes == 4 * MiB) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                // The failure is applied through the fixture because make() has replaced the
                // source and the disk state for this case.
                c.arm(*this);
            }
        };
        auto r = run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        // Only the flushed first batch is counted, in memory and on disk.
        EXPECT_EQ(journal.committed_source_bytes, 4 * MiB);
        // The second batch may have reached the disk in part or in full, but without a completed
        // checkpoint neither journal may count it.
        EXPECT_EQ(saved(), journal);
    }
}

TEST_F(CheckpointedStream, SourceEndingEarlyFailsToFillTheBatch) {
    make(8 * MiB);
    // The journal still expects 8 MiB, so the second batch finds only 2 of its 4 MiB. The partial
    // batch is not committed, and the journal stays at 4 MiB.
    source->bytes.resize(6 * MiB);  // the remote disk shrank
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
    EXPECT_EQ(journal.committed_source_bytes, 4 * MiB);
}

}  // namespace
}  // namespace korvu::transfer
