#include "transfer/resume_checkpoint.hpp"

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "support/storage_fake_disk.hpp"
#include "transfer/image_prefetch.hpp"
#include "transfer/job_fakes.hpp"
#include "transfer/transfer_test_support.hpp"

namespace korvu::transfer {
namespace {

using namespace test_support;

constexpr std::uint64_t MiB = 1u << 20;
constexpr std::string_view kDiskMismatch = "last committed disk batch no longer matches the remote source and destination";
constexpr std::string_view kImageMismatch = "last committed remote image frame changed since checkpoint";

std::string digest_of(const std::vector<std::uint8_t>& bytes, std::uint64_t start, std::uint64_t length) {
    return digest_hex(sha256(std::span<const std::uint8_t>(bytes.data() + start, length)));
}

struct DiskProof {
    DiskProof(std::uint64_t size, std::uint64_t committed, std::uint64_t block, bool hashed)
        : source(pattern_bytes(size, 3)), block(block) {
        state = std::make_shared<test_support::FakeDiskState>();
        disk.emplace(test_support::make_fake_raw_disk(state, size, 512, true, true));
        std::copy_n(source.bytes.begin(), committed, state->bytes.begin());
        journal = disk_journal();
        journal.total_source_bytes = size;
        journal.committed_source_bytes = journal.committed_output_bytes = committed;
        const std::uint64_t last = committed % block ? committed % block : block;
        journal.last_batch_sha256.reset();
        if (hashed) journal.last_batch_sha256 = digest_of(source.bytes, committed - last, last);
    }
    Result<void> run() {
        JobSourceReader reader(source, std::make_shared<std::atomic<std::uint64_t>>(0));
        return verify_disk_checkpoint(reader, *disk, journal, block);
    }
    MemorySequentialSource source;
    std::uint64_t block;
    std::shared_ptr<test_support::FakeDiskState> state;
    std::optional<storage::RawDisk> disk;
    TransferJournal journal;
};

TEST(VerifyDiskCheckpoint, ReadsExactlyTheLastBatchOnBothSides) {
    struct Case {
        std::uint64_t committed;
        std::uint64_t block;
        std::uint64_t expected_start;
    };
    const Case cases[] = {{40 * MiB, 16 * MiB, 32 * MiB}, {32 * MiB, 16 * MiB, 16 * MiB}, {3 * MiB, 1 * MiB, 2 * MiB}};
    for (bool hashed : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.committed << "/" << c.block << (hashed ? " hashed" : " unhashed"));
            DiskProof p(48 * MiB, c.committed, c.block, hashed);
            ASSERT_TRUE(p.run());
            EXPECT_EQ(p.source.bytes_read, c.committed - c.expected_start);
            EXPECT_EQ(p.source.position(), c.committed);
            EXPECT_EQ(p.state->position, c.committed);
        }
    }
}

TEST(VerifyDiskCheckpoint, RefusesAChangeOnEitherSideWithOrWithoutDigest) {
    struct Case {
        const char* name;
        bool hashed;
        std::function<void(DiskProof&)> change;
    };
    const Case cases[] = {
        {"source changed inside the last batch, hashed", true, [](DiskProof& p) { p.source.bytes[39 * MiB] ^= 1; }},
        {"source changed inside the last batch, unhashed", false, [](DiskProof& p) { p.source.bytes[32 * MiB] ^= 1; }},
        {"destination changed, hashed", true, [](DiskProof& p) { p.state->bytes[33 * MiB] ^= 1; }},
        {"destination changed, unhashed", false, [](DiskProof& p) { p.state->bytes[40 * MiB - 1] ^= 1; }},
        {"both changed alike, hashed", true,
         [](DiskProof& p) {
             p.source.bytes[35 * MiB] ^= 1;
             p.state->bytes[35 * MiB] ^= 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiskProof p(48 * MiB, 40 * MiB, 16 * MiB, c.hashed);
        c.change(p);
        auto r = p.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(r.error().message(), kDiskMismatch);
    }
    // A change before the last batch is not this proof's business.
    DiskProof earlier(48 * MiB, 40 * MiB, 16 * MiB, true);
    earlier.source.bytes[MiB] ^= 1;
    EXPECT_TRUE(earlier.run());
}

TEST(VerifyDiskCheckpoint, FinalizingJournalReadsOnlyTheSource) {
    DiskProof p(48 * MiB, 40 * MiB, 16 * MiB, true);
    p.journal.phase = TransferPhase::finalizing;
    p.state->bytes[40 * MiB - 512] ^= 0xff;  // the GPT step may have rewritten the last sectors
    ASSERT_TRUE(p.run());
    EXPECT_EQ(p.state->reads, 0);
    p.source.bytes[39 * MiB] ^= 1;
    EXPECT_FALSE(p.run());

    DiskProof unhashed(48 * MiB, 48 * MiB, 16 * MiB, false);
    unhashed.journal.phase = TransferPhase::finalizing;
    ASSERT_TRUE(unhashed.run());
    EXPECT_EQ(unhashed.source.reads, 0u);
}

TEST(VerifyDiskCheckpoint, NothingCommittedNeedsNoProofAndBadOffsetsAreRefused) {
    DiskProof none(8 * MiB, 4 * MiB, 4 * MiB, false);
    none.journal.committed_source_bytes = none.journal.committed_output_bytes = 0;
    ASSERT_TRUE(none.run());
    EXPECT_EQ(none.source.reads, 0u);

    for (bool hashed : {true, false}) {
        DiskProof p(8 * MiB, 4 * MiB, 4 * MiB, hashed);
        p.journal.committed_output_bytes = 0;
        auto r = p.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "hashed disk checkpoint has invalid offsets");
    }
}

TEST(VerifyImageCheckpoint, ProvesTheLastFourMiBFrame) {
    MemorySequentialSource source(pattern_bytes(12 * MiB, 5));
    JobSourceReader job_reader(source, std::make_shared<std::atomic<std::uint64_t>>(0));
    BoundedImageSource reader(job_reader, 12 * MiB);
    TransferJournal j = fresh_image_journal();
    j.committed_source_bytes = 10 * MiB;
    j.committed_output_bytes = 3 * MiB;
    j.last_batch_sha256 = digest_of(source.bytes, 8 * MiB, 2 * MiB);
    std::vector<std::uint8_t> local(source.bytes.begin() + 8 * MiB, source.bytes.begin() + 10 * MiB);
    std::pair<std::uint64_t, std::uint64_t> asked{};
    LocalFrameReader local_reader = [&](std::uint64_t offset, std::uint64_t length) -> Result<std::vector<std::uint8_t>> {
        asked = {offset, length};
        return local;
    };
    ASSERT_TRUE(verify_image_checkpoint(reader, j, local_reader));
    EXPECT_EQ(source.bytes_read, 2 * MiB);
    EXPECT_EQ(asked, std::make_pair(8 * MiB, 2 * MiB));

    struct Case {
        const char* name;
        bool hashed;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"remote frame changed, hashed", true, [&] { source.bytes[9 * MiB] ^= 1; }},
        {"remote frame changed, unhashed", false, [&] { source.bytes[9 * MiB] ^= 1; }},
        {"local frame differs, unhashed", false, [&] { local[5] ^= 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved_source = source.bytes;
        const auto saved_local = local;
        TransferJournal jj = j;
        if (!c.hashed) jj.last_batch_sha256.reset();
        c.change();
        auto r = verify_image_checkpoint(reader, jj, local_reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), kImageMismatch);
        source.bytes = saved_source;
        local = saved_local;
    }
}

TEST(VerifyImageCheckpoint, NothingToProveReadsNothing) {
    MemorySequentialSource source(pattern_bytes(8 * MiB, 5));
    JobSourceReader job_reader(source, std::make_shared<std::atomic<std::uint64_t>>(0));
    BoundedImageSource reader(job_reader, 8 * MiB);
    TransferJournal j = fresh_image_journal();
    EXPECT_TRUE(verify_image_checkpoint(reader, j, {}));
    j.committed_source_bytes = 8 * MiB;
    EXPECT_TRUE(verify_image_checkpoint(reader, j, {}));  // no digest, no local frame
    EXPECT_EQ(source.reads, 0u);
    j.last_batch_sha256 = digest_of(source.bytes, 4 * MiB, 4 * MiB);
    EXPECT_TRUE(verify_image_checkpoint(reader, j, {}));
    EXPECT_EQ(source.bytes_read, 4 * MiB);
}

}  // namespace
}  // namespace korvu::transfer
