/*
 * Runs the remote-disk-to-image job from an in-memory source to image files, then tests the
 * sources and helpers the capture reads through. The fixture's prepare() sets source, job and
 * output path for one format, run() performs one capture or resume, and decoded() turns the image
 * back into disk bytes with the format's own command-line tool. Stops and read errors are injected
 * through the source. Resume tests pass the saved journal from one run to the next. The later
 * tests need no job: they check block digests, whole-block reads, memory budgets and the bounds of
 * a view directly.
 */
#include "transfer/image_job.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/sha256.hpp"
#include "image/image_set.hpp"
#include "transfer/image_prefetch.hpp"
#include "transfer/job_fakes.hpp"
#include "transfer/job_rules.hpp"
#include "transfer/job_test_support.hpp"
#include "transfer/layout_disk.hpp"

namespace korvu::transfer {
namespace {

using namespace test_support;

constexpr std::uint64_t MiB = 1u << 20;

int sh(const std::string& command) { return std::system(command.c_str()); }

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    const std::string s = read_file(p);
    return {s.begin(), s.end()};
}

struct Format {
    SshImageFormat format;
    const char* name;
    const char* decode;  // shell decoder, {} = image
};
// Tests pick entries by index, 0 for raw and 2 for zstandard, so the order matters.
const Format kFormats[] = {
    {SshImageFormat::raw, "nas.img", "cat {}"},
    {SshImageFormat::gzip, "nas.img.gz", "gzip -dc {}"},
    {SshImageFormat::zstandard, "nas.img.zst", "zstd -q -dc {}"},
    {SshImageFormat::lz4, "nas.img.lz4", "lz4 -q -dc {}"},
};

class ImageJobTest : public ::testing::Test {
public:
    void SetUp() override {
        root = tmp.path() / "work" / "transfers";
        fs::create_directories(root);
        fs::create_directories(tmp.path() / "out");
    }

    // Starts over with a new source and job, so source options and callbacks have to be set after
    // it. It also sets output, which decoded() reads.
    void prepare(const std::vector<std::uint8_t>& disk, const Format& f) {
        source.emplace(disk);
        job = image_job();
        job.source.size_bytes = disk.size();
        job.source.logical_sector_bytes = 512;
        job.hash_batches = true;
        job.transfer.checksum = true;
        job.hash_image = true;
        // A small interval, so that captures stopped after a few MiB already have a checkpoint to
        // resume from.
        job.image_checkpoint.interval_mib = 1;
        output = tmp.path() / "out" / f.name;
        job.destination = ImageDestination{output.string(), f.format, std::nullopt};
        ASSERT_TRUE(validate_ssh_job_config(job)) << validate_ssh_job_config(job).error().message();
    }

    Result<SshJobOutcome> run(std::optional<TransferJournal> journal = std::nullopt) {
        JobSourceReader reader(*source, counter);
        ImageJobContext ctx;
        ctx.state_root = &root;
        ctx.job = &job;
        ctx.journal = std::move(journal);
        ctx.source = &reader;
        ctx.host_key_fingerprint = "SHA256:hostkey";
        ctx.source_identity = job_source_identity(job);
        ctx.settings_fingerprint = *ssh_job_config_digest(job);
        // Sets the size of the frames too: an 18 MiB disk gives four frames of 4 MiB and a last
        // one of 2 MiB.
        ctx.block_bytes = 4 * MiB;
        ctx.stop = stop;
        ctx.progress = &progress;
        return run_remote_disk_to_image_job(ctx);
    }

    // The partition tools and decoders that build and judge the layouts; the cases that use none run anywhere.
    static std::string missing_tool() {
        // Returns the reason as text instead of skipping, because GTEST_SKIP only leaves the
        // function it stands in and so has to be in the test body.
        for (const char* tool : {"sfdisk", "sgdisk", "gzip", "zstd", "lz4"}) {
            if (sh(fmt::format("command -v {} >/dev/null", tool)) != 0) return std::string(tool) + " is missing";
        }
        return {};
    }

    // Decodes the file at output, so f must be the format last given to prepare(). For gzip the
    // command becomes "gzip -dc <image> > <decoded.bin>". It uses EXPECT because ASSERT needs a
    // function that returns void.
    std::vector<std::uint8_t> decoded(const Format& f) {
        const fs::path out = tmp.path() / "decoded.bin";
        EXPECT_EQ(sh(fmt::format(fmt::runtime(std::string(f.decode) + " > {}"), output.string(), out.string())), 0);
        return file_bytes(out);
    }

    test_support::TempDir tmp{"korvu-image-job"};
    fs::path root;
    fs::path output;
    SshJobConfig job;
    std::optional<MemorySequentialSource> source;
    NetworkCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::pair<JobEventSender, JobEventReceiver> channel = make_job_event_channel();
    ProgressContext progress{"AES-256-GCM", channel.first, counter};
    engine::CancelFlag stop;
};

TEST_F(ImageJobTest, EveryFormatAndLayoutDecodesWithTheStandardToolsAndHasItsSidecars) {
    if (auto why = missing_tool(); !why.empty()) GTEST_SKIP() << why;
    const std::pair<Layout, const char*> layouts[] = {{Layout::full, "full"}, {Layout::mbr, "mbr"}, {Layout::gpt, "gpt"}};
    for (const auto& [layout, layout_name] : layouts) {
        for (const auto& f : kFormats) {
            SCOPED_TRACE(fmt::format("{} {}", layout_name, f.name));
            // The extra 4096 bytes keep the disk from being a whole number of MiB, so the full
            // capture ends in an odd-sized piece: 4 + 4 MiB, then 2 MiB and 4096 bytes.
            const auto disk = make_disk(tmp.path(), layout, 10 * MiB + 4096, 7, "disk");
            prepare(disk, f);
            auto r = run();
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(r->destination_is_image);
            EXPECT_EQ(r->output_bytes, fs::file_size(output));
            const auto image = decoded(f);
            switch (layout) {
                case Layout::full:
                    EXPECT_EQ(r->plan.kind, disk::CopyPlanKind::full_capacity);
                    EXPECT_TRUE(image == disk);
                    break;
                case Layout::mbr:
                    EXPECT_EQ(r->plan.kind, disk::CopyPlanKind::mbr_partition_boundary);
                    // The image stops where the partition ends, at sector 10240 or 5 MiB, and
                    // leaves out the unused rest.
                    ASSERT_EQ(image.size(), 10240u * 512);
                    EXPECT_TRUE(std::equal(image.begin(), image.end(), disk.begin()));
                    break;
                case Layout::gpt: {
                    EXPECT_EQ(r->plan.kind, disk::CopyPlanKind::gpt_partition_boundary);
                    // Longer than the partition boundary because the backup GPT is placed after
                    // it.
                    ASSERT_GT(image.size(), 10240u * 512);
                    // Only sectors 2048 to 10239 are compared, as the GPT structures are rewritten
                    // to fit the shorter image.
                    EXPECT_TRUE(std::equal(disk.begin() + 2048 * 512, disk.begin() + 10240 * 512, image.begin() + 2048 * 512));
                    write_file(tmp.path() / "compact.bin", std::string(image.begin(), image.end()));
                    EXPECT_EQ(sh(fmt::format("sgdisk -v {} | grep -q 'No problems found'", (tmp.path() / "compact.bin").string())), 0);
                    break;
                }
            }
            const bool compressed = f.format != SshImageFormat::raw;
            EXPECT_TRUE(fs::exists(image::metadata_sidecar_path(output)));
            // Only compressed images have a seek index, and only disks with a partition table have
            // an sfdisk sidecar.
            EXPECT_EQ(fs::exists(image::seek_index_path(output)), compressed);
            EXPECT_EQ(fs::exists(image::sfdisk_sidecar_path(output)), layout != Layout::full);
            if (layout != Layout::full) {
                const fs::path table = tmp.path() / "table.bin";
                write_file(table, std::string(image.begin(), image.end()));
                EXPECT_EQ(sh(fmt::format("sfdisk --verify {} >/dev/null 2>&1", table.string())), 0);
            }
            auto meta = image::load_image_metadata(output);
            ASSERT_TRUE(meta && *meta);
            // The digest covers the decoded bytes, so it does not depend on the format. For GPT it
            // is that of the compacted image, not of the source disk.
            EXPECT_EQ((*meta)->original_sha256, digest_hex(sha256(image)));
            EXPECT_FALSE(fs::exists(root / job.id)) << "state directory left after success";
            EXPECT_FALSE(fs::exists(fs::path(output.string() + ".incomplete")));
            // The next layout uses the same four file names, so the images and sidecars have to go
            // first.
            for (const auto& e : fs::directory_iterator(tmp.path() / "out")) fs::remove(e.path());
        }
    }
}

TEST_F(ImageJobTest, StoppedCapturesResumeToTheSameImage) {
    if (auto why = missing_tool(); !why.empty()) GTEST_SKIP() << why;
    const auto disk = make_disk(tmp.path(), Layout::full, 18 * MiB, 3, "disk");
    prepare(disk, kFormats[2]);
    // Read allowance of a run: 5 MiB, then 6, 7 and so on. A resume reads the last committed frame
    // again, up to 4 MiB, so the allowance grows to leave room for new data and the loop ends
    // within nine runs.
    std::uint64_t stop_after = 5 * MiB;
    int runs = 0;
    std::optional<TransferJournal> journal;
    for (;;) {
        ASSERT_LT(++runs, 10);
        stop.clear();
        // The count carries on across runs, so the limit is taken from its value at the start of
        // this one.
        source->on_read = [&, limit = source->bytes_read + stop_after](MemorySequentialSource& s) {
            if (s.bytes_read >= limit) stop.set();
        };
        auto before = journal;
        auto r = run(journal);
        if (r) break;
        ASSERT_TRUE(r.error().is_cancelled()) << r.error().message();
        auto saved = open_resume_journal(root, job.id);
        ASSERT_TRUE(saved);
        // A resume never loses or rewrites what was committed.
        if (before) {
            EXPECT_GE(saved->committed_source_bytes, before->committed_source_bytes);
        }
        journal = *saved;
        stop_after += MiB;
    }
    EXPECT_GT(runs, 2);
    // The frames come from several runs, yet one plain zstd call must decode the file to the whole
    // disk.
    EXPECT_TRUE(decoded(kFormats[2]) == disk);
    EXPECT_FALSE(fs::exists(root / job.id));
}

// The stop also reaches the remote source, which cuts the read under way with its own "SSH read cancelled",
// here the first frame's, before anything was handed to the writer: the job still ends as stopped.
TEST_F(ImageJobTest, StopThatCutsTheFirstFramesReadEndsAsAStop) {
    if (auto why = missing_tool(); !why.empty()) GTEST_SKIP() << why;
    const auto disk = make_disk(tmp.path(), Layout::full, 16 * MiB, 5, "disk");
    prepare(disk, kFormats[0]);
    // With reads of at most 1 MiB, the first 4 MiB frame takes several, so there is a later read
    // within it that can fail.
    source->max_read = MiB;
    source->fail_error = Error(ErrorKind::other, "SSH read cancelled");
    source->on_read = [&](MemorySequentialSource& s) {
        // The first read of the frames (the layout's reads are short ones at either end of the disk).
        if (s.position() != MiB || stop.is_set()) return;
        stop.set();
        s.fail_at_read = s.reads + 1;
    };
    auto r = run();
    ASSERT_FALSE(r);
    // The source's error is of kind other, so the job must go by the stop flag to report a
    // cancellation under its own message.
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().message();
    EXPECT_EQ(r.error().message(), "image operation cancelled");
    // Even with no frame written, the stopped job leaves a journal that can be opened.
    EXPECT_TRUE(open_resume_journal(root, job.id));
}

TEST_F(ImageJobTest, RefusedResumes) {
    struct Case {
        const char* name;
        std::function<void(ImageJobTest&, TransferJournal&)> change;
        std::string message;
    };
    // An empty message means that only the refusal is checked, not its wording. The image is
    // damaged at byte 10 of the .incomplete file; opening with both in and out keeps the rest of
    // its contents.
    const Case cases[] = {
        {"source changed inside the last committed frame",
         [](ImageJobTest& t, TransferJournal& j) { t.source->bytes[j.committed_source_bytes - 100] ^= 1; },
         "last committed remote image frame changed since checkpoint"},
        {"different host key", [](ImageJobTest&, TransferJournal& j) { j.host_key_fingerprint = "SHA256:other"; },
         "SSH transfer settings or endpoint identity changed"},
        {"planned length changed", [](ImageJobTest& t, TransferJournal&) { t.source->bytes.resize(t.source->bytes.size() - MiB); },
         "SSH transfer settings or endpoint identity changed"},
        {"destination image changed",
         [](ImageJobTest& t, TransferJournal&) {
             std::fstream f(t.output.string() + ".incomplete", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(10);
             f.put('x');
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto& e : fs::directory_iterator(tmp.path() / "out")) fs::remove(e.path());
        const auto disk = make_disk(tmp.path(), Layout::full, 17 * MiB, 5, "disk");
        prepare(disk, kFormats[0]);
        stop.clear();
        // The stop waits for a commit seen on the event channel rather than for a byte count, so
        // the journal has a committed frame to test against.
        source->on_read = stop_after_first_commit(channel.second, stop);
        ASSERT_FALSE(run());
        stop.clear();
        source->on_read = nullptr;
        auto journal = open_resume_journal(root, job.id);
        ASSERT_TRUE(journal);
        // The source edit indexes 100 bytes before this count, so it must not be zero.
        ASSERT_GT(journal->committed_source_bytes, 0u);
        const std::string saved_journal = read_file(root / job.id / "resume.json");
        // The job's size and the source's bytes both shrink from 17 to 16 MiB. They agree with
        // each other, so the only mismatch left is with the saved journal.
        if (c.name == std::string("planned length changed")) job.source.size_bytes -= MiB;
        c.change(*this, *journal);
        auto r = run(*journal);
        ASSERT_FALSE(r);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message(), c.message);
        }
        // A refused resume leaves the saved state as it was.
        EXPECT_EQ(read_file(root / job.id / "resume.json"), saved_journal);
    }
}

TEST_F(ImageJobTest, WholeBlocksHandedOverWriteTheSameImageAsCopiedReads) {
    if (auto why = missing_tool(); !why.empty()) GTEST_SKIP() << why;
    // 4 MiB blocks as the stream sends them; the last frame is short and so is read by copy. Blocks that come
    // with the transport's checked digest give the frames they are their digest without hashing them again:
    // a digest taken for another frame would show in the index.
    const auto disk = make_disk(tmp.path(), Layout::full, 18 * MiB, 5, "disk");
    struct Mode {
        const char* name;
        bool whole, verified;
    };
    const Mode modes[] = {{"copied reads", false, false}, {"whole blocks", true, false}, {"verified whole blocks", true, true}};
    for (const Format& f : {kFormats[0], kFormats[2]}) {
        SCOPED_TRACE(f.name);
        // Holds, for each mode, all that has to be equal: the image, the index if there is one,
        // and the metadata digests.
        std::string images[3];
        for (int whole = 0; whole < 3; ++whole) {
            SCOPED_TRACE(modes[whole].name);
            prepare(disk, f);
            // Set after prepare(), which has just replaced the source and with it the options and
            // counters of the previous mode.
            if (modes[whole].whole) source->whole_block = 4 * MiB;
            source->verify_blocks = modes[whole].verified;
            auto r = run();
            ASSERT_TRUE(r) << r.error().message();
            // 18 MiB holds four whole 4 MiB blocks; the 2 MiB left over are not handed over as a
            // block.
            EXPECT_EQ(source->whole_blocks_handed, modes[whole].whole ? 4u : 0u);
            EXPECT_EQ(source->digests_given, modes[whole].verified ? 4u : 0u);
            images[whole] = read_file(output);
            // The index is compared as well, because a wrong digest for a frame could leave the
            // image itself unchanged.
            if (f.format != SshImageFormat::raw) images[whole] += read_file(image::seek_index_path(output));
            // The sidecar's digests; its creation time differs from run to run.
            auto meta = image::load_image_metadata(output);
            ASSERT_TRUE(meta && *meta);
            images[whole] += (*meta)->original_sha256 + (*meta)->stored_sha256;
            for (const auto& e : fs::directory_iterator(tmp.path() / "out")) fs::remove(e.path());
        }
        EXPECT_TRUE(images[0] == images[1]);
        EXPECT_TRUE(images[0] == images[2]);
    }
}

// A noted digest stands in for hashing, so it may only be given for the same chunk object.
// Matching by content or by bare address could attach it to other bytes.
TEST(VerifiedBlockDigest, KnowsOnlyTheVeryBlockItWasToldOf) {
    const Sha256Digest digest = sha256(std::string_view("block"));
    auto block = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(4096, 7));
    auto equal_copy = std::make_shared<const std::vector<std::uint8_t>>(*block);
    VerifiedBlockDigest known;
    EXPECT_FALSE(known.of(block)) << "nothing noted yet";
    known.note(block, digest);
    EXPECT_EQ(known.of(block), digest);
    EXPECT_FALSE(known.of(equal_copy)) << "equal bytes in another chunk";
    EXPECT_FALSE(known.of(nullptr));
    // A block that is gone is never matched by whatever takes its place, even at the same address.
    {
        VerifiedBlockDigest gone;
        const void* address = nullptr;
        {
            auto brief = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(4096, 1));
            address = brief.get();
            gone.note(brief, digest);
        }
        // Many blocks of the same size make it likely that one lands at the freed address. The
        // address only serves the failure message; the test does not depend on it being reused.
        for (int i = 0; i < 64; ++i) {
            auto later = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(4096, 1));
            EXPECT_FALSE(gone.of(later)) << (later.get() == address ? "at the old block's address" : "elsewhere");
        }
    }
    // A newer block without a checked digest forgets the older one; so does an absent block.
    auto unchecked = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(16, 2));
    known.note(unchecked, std::nullopt);
    EXPECT_FALSE(known.of(unchecked));
    EXPECT_FALSE(known.of(block));
    // Noted again so that the following call with a null block has something to forget.
    known.note(block, digest);
    known.note(nullptr, digest);
    EXPECT_FALSE(known.of(block));
}

TEST(ImagePrefetch, WholeBlocksPassOnlyWhereTheDisksBytesPassUnchanged) {
    MemorySequentialSource disk(pattern_bytes(16 * MiB));
    disk.whole_block = MiB;
    JobSourceReader reader(disk, nullptr);
    // A made-up plan with a different fill byte for each structure, so a read shows where its
    // bytes came from. Disk bytes are used up to 9 MiB, zeros follow up to 12 MiB (LBA 24576),
    // then the backup entry array of 16384 bytes and the 512-byte header.
    disk::GptRelocationPlan plan;
    plan.relocated_mbr.assign(512, 0xAA);
    plan.relocated_primary_header.assign(512, 0xBB);
    plan.layout.entry_array_sectors.assign(16384, 0xCC);
    plan.relocated_backup_header.assign(512, 0xDD);
    plan.sector_size = 512;
    plan.copy_boundary = 9 * MiB;
    plan.backup_array_lba = 12 * MiB / 512;
    plan.target_size = 12 * MiB + 16384 + 512;
    RemoteCompactGptSource compact(reader, plan);
    struct Case {
        const char* name;
        bool bounded;  // else compact
        std::uint64_t at;
        std::size_t length;
        bool whole;
    };
    // A block passes whole only if it is exactly one of the disk's 1 MiB blocks and nothing in it
    // is replaced or cut off. From 8 MiB, 1 MiB ends on the boundary and passes, while 2 MiB
    // crosses it. The bounded view ends at 3.5 MiB, so the block at 3 MiB does not fit.
    const Case cases[] = {
        {"compact: the laid-over start", false, 0, MiB, false},
        {"compact: a block of the disk", false, MiB, MiB, true},
        {"compact: the block ending at the boundary", false, 8 * MiB, MiB, true},
        {"compact: across the boundary", false, 8 * MiB, 2 * MiB, false},
        {"compact: the zeros past the boundary", false, 9 * MiB, MiB, false},
        {"compact: not a block of the disk", false, 2 * MiB + 512, MiB, false},
        {"bounded: inside the view", true, 2 * MiB, MiB, true},
        {"bounded: past the view's end", true, 3 * MiB, MiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<BoundedImageSource> bounded;
        if (c.bounded) {
            // The compact source uses the same reader and has moved it, so it goes back to 0
            // before the view is built on it.
            ASSERT_TRUE(reader.set_position(0));
            bounded.emplace(reader, 3 * MiB + MiB / 2);
        }
        // The cast gives both branches the common base type, without which the conditional would
        // not compile.
        CaptureSource& source = c.bounded ? static_cast<CaptureSource&>(*bounded) : compact;
        ASSERT_TRUE(source.seek_to(c.at));
        // There are two layers: the result says whether the call failed, the optional inside
        // whether a whole block was available. Having none is a success, not an error.
        auto block = source.read_whole_block(c.length);
        ASSERT_TRUE(block) << block.error().message();
        ASSERT_EQ(block->has_value(), c.whole);
        if (c.whole) {
            EXPECT_EQ(source.position(), c.at + c.length);
            EXPECT_TRUE(std::equal((**block)->begin(), (**block)->end(), disk.bytes.begin() + static_cast<std::ptrdiff_t>(c.at)));
        } else {
            EXPECT_EQ(source.position(), c.at);  // nothing taken: a read by copy serves these bytes
        }
    }
    // The laid-over start read by copy carries the relocated MBR and header.
    ASSERT_TRUE(compact.seek_to(0));
    std::vector<std::uint8_t> start(2048);
    ASSERT_TRUE(compact.read_exact(start));
    EXPECT_EQ(start[0], 0xAA);
    EXPECT_EQ(start[512], 0xBB);
    // From byte 1024 on the start is the disk's own data again, so the plan's entry array does not
    // appear here.
    EXPECT_TRUE(std::equal(start.begin() + 1024, start.end(), disk.bytes.begin() + 1024));
}

TEST(ImagePrefetch, SlotCountsAndReceiveBuffer) {
    // From 80 MiB on, half the budget goes to the receive buffer, which is why the slots drop from
    // 4 at 79 MiB to 1 at 80. No 64 MiB cap applies here: 500 MiB gives 250.
    const std::tuple<std::uint32_t, std::size_t, std::uint32_t> rows[] = {
        {64, 3, 0}, {79, 4, 0}, {80, 1, 40}, {100, 2, 50}, {256, 8, 128}, {500, 18, 250}};
    for (auto [ram, slots, receive] : rows) {
        EXPECT_EQ(prefetch_slot_count(ram), slots) << ram;
        EXPECT_EQ(receive_buffer_mib(ram), receive) << ram;
    }
}

TEST(ImagePrefetch, BoundedSourceSeeksInsideItsViewOnly) {
    MemorySequentialSource disk(pattern_bytes(8 * MiB));
    JobSourceReader reader(disk, nullptr);
    BoundedImageSource view(reader, 5 * MiB);
    EXPECT_EQ(view.end(), 5 * MiB);
    // The end itself is a valid position, where a read gives 0 bytes; one byte further is refused.
    ASSERT_TRUE(view.seek_to(5 * MiB));
    EXPECT_EQ(view.remaining(), 0u);
    std::vector<std::uint8_t> buf(16);
    EXPECT_EQ(*view.read(buf), 0u);
    auto beyond = view.seek_to(5 * MiB + 1);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(), "bounded image source seek is outside its length");
    ASSERT_TRUE(view.seek_to(MiB));
    EXPECT_EQ(view.remaining(), 4 * MiB);
    // The view still promises 5 MiB, but the disk now stops at 2 MiB. Running out before the
    // planned end has to be an error, since a plain 0 would look like a complete image.
    disk.bytes.resize(2 * MiB);  // the remote disk ends early
    ASSERT_TRUE(view.seek_to(2 * MiB));
    auto ended = view.read(buf);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), ErrorKind::unexpected_eof);
    EXPECT_EQ(ended.error().message(), "remote disk ended before planned image boundary");
}

}  // namespace
}  // namespace korvu::transfer
