/*
 * Checks how pending transfers are kept on disk: a directory per id under the state root, with a
 * journal and a job.json that is saved once and then never altered. Tests save, load, scan and
 * discard in a temporary directory, often planting files by hand, and compare error texts and the
 * bytes that remain. The journal is written first and carries a digest of the job, by which a scan
 * tells a matching job.json from an edited one. The sweeps repeat an action with an error or a
 * process exit at successive file operations and check that what is left is whole. Fault settings
 * live outside the fixture, so it clears them before and after a test.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/file_faults.hpp"
#include "transfer/job_rules.hpp"
#include "transfer/job_store.hpp"
#include "transfer/job_test_support.hpp"

namespace korvu::transfer {
namespace {

using namespace test_support;

class JobStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before open, which does file work itself and would trip over a fault still set.
        platform::clear_file_faults();
        // The tests put entries straight under state_root without creating it, so open must
        // already have made it.
        auto opened = SshJobStore::open(tmp.path());
        ASSERT_TRUE(opened) << opened.error().message();
        store = *opened;
    }
    void TearDown() override { platform::clear_file_faults(); }

    fs::path dir(std::string_view id = kId) const { return store.state_root / std::string(id); }
    fs::path job_path(std::string_view id = kId) const { return dir(id) / "job.json"; }

    // A transfer as a fresh job leaves it: its first journal, then job.json.
    void start_transfer(const SshJobConfig& job) {
        // The order is needed: writing the journal creates the transfer's directory, while saving
        // the job fails with not_found when there is none. The digest must come from the same job
        // that is saved, or a scan reports the pair as not matching.
        TransferJournal j = disk_journal(job.id);
        j.settings_fingerprint = *ssh_job_config_digest(job);
        ASSERT_TRUE(write_transfer_journal(store.state_root, j));
        ASSERT_TRUE(save_ssh_job_config(store, job));
    }

    test_support::TempDir tmp{"korvu-store"};
    SshJobStore store;
};

TEST_F(JobStore, OpensTheRootBesideTheExecutable) {
    EXPECT_EQ(store.base_directory, tmp.path());
    EXPECT_EQ(store.state_root, tmp.path() / "work" / "transfers");
    EXPECT_EQ(ssh_job_config_path(tmp.path(), kId), job_path());
}

TEST_F(JobStore, SavesOnceAndReadsBackEqual) {
    // Covers both kinds of destination, a disk and an image, under different ids so that neither
    // save meets the other's record.
    for (const SshJobConfig& job : {disk_job(), image_job("ffffffffffffffffffffffffffffffff")}) {
        fs::create_directory(dir(job.id));
        ASSERT_TRUE(save_ssh_job_config(store, job));
        EXPECT_EQ(read_file(job_path(job.id)), *job.serialize());
        EXPECT_EQ(entry_names(dir(job.id)), std::vector<std::string>{"job.json"});  // no temporary left
        auto back = load_ssh_job_config(store, job.id);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, job);
    }
    // Saving the same record again writes nothing.
    platform::set_file_fault({.op = platform::FileOp::any, .nth = ~0ull});
    ASSERT_TRUE(save_ssh_job_config(store, disk_job()));
    EXPECT_EQ(platform::file_op_count(platform::FileOp::create), 0u);
    EXPECT_EQ(platform::file_op_count(platform::FileOp::write), 0u);
}

TEST_F(JobStore, ASavedRecordNeverChanges) {
    fs::create_directory(dir());
    ASSERT_TRUE(save_ssh_job_config(store, disk_job()));
    const std::string before = read_file(job_path());
    // The changed jobs are still well formed, for instance 8 is an allowed block size, so the
    // refusal comes from the difference and not from the field rules. The serial row shows that a
    // change of letter case is enough to count as different.
    const std::vector<std::pair<std::string, std::function<void(SshJobConfig&)>>> changes = {
        {"serial in other case", [](auto& j) { std::get<DiskDestination>(j.destination).selection.serial = "wx1"; }},
        {"block", [](auto& j) { j.block_mib = 8; }},
        {"source connection", [](auto& j) { j.source.connection.reset(); }},
        {"usb mode", [](auto& j) { j.destination_usb_transport = UsbTransportMode::force_bulk; }},
        {"key", [](auto& j) { j.endpoint.auth = ssh::PrivateKeyAuth{"C:\\k"}; }},
    };
    for (const auto& [name, change] : changes) {
        // Starts again from the saved job, so a row differs from the record in its own field only.
        SshJobConfig j = disk_job();
        change(j);
        auto r = save_ssh_job_config(store, j);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "saved SSH job config is immutable") << name;
        EXPECT_EQ(read_file(job_path()), before) << name;
    }
}

TEST_F(JobStore, SaveRefusals) {
    // Saving does not create the directory. The root staying empty shows that the failed attempt
    // left nothing behind either.
    auto no_dir = save_ssh_job_config(store, disk_job());
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().kind(), ErrorKind::not_found);
    EXPECT_TRUE(fs::is_empty(store.state_root));

    SshJobConfig bad = disk_job();
    // 32 is the next power of two above the largest accepted size, 16. The empty directory
    // afterwards shows that the rules are checked before a file is created.
    bad.block_mib = 32;
    fs::create_directory(dir());
    EXPECT_EQ(save_ssh_job_config(store, bad).error().message(), "SSH job block size must be 1, 2, 4, 8 or 16 MiB");
    EXPECT_TRUE(fs::is_empty(dir()));

    // A cut-off record already in place. The save has to read it to compare, and then reports it
    // instead of replacing it, even though the new job is valid.
    write_file(job_path(), "{\"id\":");
    auto malformed = save_ssh_job_config(store, disk_job());
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().message(), "SSH job config is malformed");
    EXPECT_EQ(read_file(job_path()), "{\"id\":");  // never overwritten
}

TEST_F(JobStore, LoadRefusals) {
    fs::create_directory(dir());
    const std::string valid = *disk_job().serialize();
    // A row without a message has two meanings. With the default kind the load must succeed; with
    // another kind, as in the missing row, it must fail and only the kind is compared.
    struct Row {
        std::string name;
        std::function<void()> prepare;
        std::string_view message;
        ErrorKind kind = ErrorKind::invalid_input;
    };
    // The two size rows pad a valid record with spaces, which JSON permits after the value, so
    // 65,536 and 65,537 bytes differ in length alone. The link row points at a valid record, so
    // its refusal is due to the link and not to the content.
    const std::vector<Row> rows = {
        {"missing", [] {}, "", ErrorKind::not_found},
        {"exactly 65,536 bytes", [&] { write_file(job_path(), valid + std::string(kMaxJobConfigBytes - valid.size(), ' ')); }, ""},
        {"65,537 bytes", [&] { write_file(job_path(), valid + std::string(kMaxJobConfigBytes + 1 - valid.size(), ' ')); },
         "SSH job config must be a bounded regular file"},
        {"a directory", [&] { fs::create_directory(job_path()); }, "SSH job config must be a bounded regular file"},
        {"a link", [&] { write_file(dir() / "real", valid); fs::create_symlink(dir() / "real", job_path()); },
         "SSH job path contains a symlink", ErrorKind::permission_denied},
        {"malformed", [&] { write_file(job_path(), valid.substr(1)); }, "SSH job config is malformed"},
        {"an unknown member", [&] { write_file(job_path(), "{\"note\":1," + valid.substr(1)); }, "SSH job config is malformed"},
        {"rules broken", [&] {
             // Serializing does not apply the field rules, so a record with port 0 can be written
             // and the load has to catch it.
             SshJobConfig j = disk_job();
             j.endpoint.port = 0;
             write_file(job_path(), *j.serialize());
         }, "SSH job config contains invalid or oversized fields"},
        {"another identifier", [&] { write_file(job_path(), *disk_job("ffffffffffffffffffffffffffffffff").serialize()); },
         "SSH job config identifier does not match its directory"},
    };
    for (const Row& row : rows) {
        // Rows leave a file, a directory or a link at the job path, so the whole directory is
        // rebuilt before the next one.
        fs::remove_all(dir());
        fs::create_directory(dir());
        row.prepare();
        auto j = load_ssh_job_config(store, kId);
        // The load is expected to succeed here; the message is read only if it did not.
        if (row.message.empty() && row.kind == ErrorKind::invalid_input) {
            EXPECT_TRUE(j) << row.name << ": " << j.error().message();
            continue;
        }
        ASSERT_FALSE(j) << row.name;
        EXPECT_EQ(j.error().kind(), row.kind) << row.name << ": " << j.error().message();
        if (!row.message.empty()) {
            EXPECT_EQ(j.error().message(), row.message) << row.name;
        }
    }
    EXPECT_EQ(load_ssh_job_config(store, "xyz").error().message(), "invalid transfer identifier");
}

TEST_F(JobStore, ScanListsEveryEntryWithItsState) {
    const std::string complete = "0123456789abcdef0123456789abcdef";
    const std::string incomplete = "1123456789abcdef0123456789abcdef";
    const std::string edited = "2123456789abcdef0123456789abcdef";
    start_transfer(disk_job(complete));
    fs::create_directory(dir(incomplete));
    write_file(store.state_root / "notes.txt", "x");
    fs::create_directory(store.state_root / "abc");
    start_transfer(disk_job(edited));
    SshJobConfig changed = disk_job(edited);
    changed.block_mib = 8;
    // A save would refuse to alter the record, so the file is replaced by hand. The journal keeps
    // the digest of the unchanged job, which no longer fits.
    fs::remove(job_path(edited));
    write_file(job_path(edited), *changed.serialize());
    fs::create_directory(tmp.path() / "elsewhere");
    // The name is a valid id, so only the entry being a link can lead to the refusal.
    fs::create_directory_symlink(tmp.path() / "elsewhere", store.state_root / "3123456789abcdef0123456789abcdef");

    auto scan = scan_pending_ssh_jobs(store);
    ASSERT_TRUE(scan) << scan.error().message();
    // Six entries were made: two started transfers, an empty directory, a file, a badly named
    // directory and a link. They come back sorted by name, and digits sort before letters, so the
    // four ids precede abc and notes.txt.
    ASSERT_EQ(scan->size(), 6u);
    const auto& s = *scan;
    EXPECT_EQ(s[0].id, complete);
    EXPECT_TRUE(s[0].config && s[0].journal && !s[0].error);
    EXPECT_EQ(*s[0].config, disk_job(complete));
    EXPECT_TRUE(s[0].updated_unix_seconds);
    EXPECT_EQ(s[1].id, incomplete);
    EXPECT_FALSE(s[1].config || s[1].journal || s[1].updated_unix_seconds);
    // The text comes from the operating system's error for a missing file, so the check looks for
    // a part of it and not the whole message.
    EXPECT_TRUE(s[1].error && s[1].error->find("No such file") != std::string::npos) << s[1].error.value_or("");
    EXPECT_EQ(s[2].id, edited);
    EXPECT_EQ(s[2].error, "job config does not match its checkpoint");
    // On a mismatch the journal is still returned, but the job is withheld so that a caller cannot
    // take the edited settings for the ones the checkpoint was made with.
    EXPECT_TRUE(s[2].journal && !s[2].config);
    EXPECT_EQ(s[3].id, "3123456789abcdef0123456789abcdef");
    EXPECT_EQ(s[3].error, "transfer entry is not a safe directory");
    EXPECT_EQ(s[4].id, "abc");
    EXPECT_EQ(s[4].error, "transfer directory name is invalid");
    EXPECT_EQ(s[5].id, "notes.txt");
    EXPECT_EQ(s[5].error, "transfer entry is not a safe directory");
    EXPECT_TRUE(fs::exists(store.state_root / "notes.txt"));  // nothing removed or repaired
}

TEST_F(JobStore, ScanKeepsTheJournalWhenTheRecordFailsToLoad) {
    TransferJournal j = disk_journal();
    ASSERT_TRUE(write_transfer_journal(store.state_root, j));
    // The journal write has already made the directory. An unfinished array stands in for the
    // record, so only one of the two files can be read.
    write_file(job_path(), "[");
    auto scan = scan_pending_ssh_jobs(store);
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->size(), 1u);
    EXPECT_EQ((*scan)[0].error, "SSH job config is malformed");
    EXPECT_EQ((*scan)[0].journal, j);
}

TEST_F(JobStore, ScanBoundsTheEntries) {
    // These are plain files, not transfers, yet they count towards the limit because a scan lists
    // invalid entries too.
    for (int i = 0; i < 10000; ++i) write_file(store.state_root / fmt::format("e{}", i), "");
    auto full = scan_pending_ssh_jobs(store);
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->size(), 10000u);
    EXPECT_TRUE(std::is_sorted(full->begin(), full->end(), [](const auto& a, const auto& b) { return a.id < b.id; }));
    write_file(store.state_root / "one-more", "");
    auto over = scan_pending_ssh_jobs(store);
    // Entry 10,001 makes the whole scan fail. A shortened list would hide pending jobs without
    // telling the caller.
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "too many pending SSH jobs");
    EXPECT_EQ(over.error().kind(), ErrorKind::invalid_input);
}

TEST_F(JobStore, Discard) {
    start_transfer(disk_job());
    ASSERT_TRUE(discard_ssh_job_state(store, kId));
    EXPECT_FALSE(fs::exists(dir()));
    // Discarding is not silent when there is nothing to discard: the second call reports
    // not_found.
    EXPECT_EQ(discard_ssh_job_state(store, kId).error().kind(), ErrorKind::not_found);

    fs::create_directory(tmp.path() / "elsewhere");
    // Named like a real journal, so a discard that followed the link would delete it and the check
    // below would notice.
    write_file(tmp.path() / "elsewhere" / "resume.json", "keep");
    fs::create_directory_symlink(tmp.path() / "elsewhere", dir());
    auto linked = discard_ssh_job_state(store, kId);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "SSH job path contains a symlink");
    EXPECT_EQ(linked.error().kind(), ErrorKind::permission_denied);
    EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / "resume.json"));
    // Removes the link itself and not its target, which frees the path for the plain file used
    // next.
    fs::remove(dir());

    write_file(dir(), "");
    auto file = discard_ssh_job_state(store, kId);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "transfer state must be a real directory");
    EXPECT_EQ(file.error().kind(), ErrorKind::invalid_input);
    EXPECT_TRUE(fs::is_regular_file(dir()));
    EXPECT_EQ(discard_ssh_job_state(store, "not-an-id").error().message(), "invalid transfer identifier");
}

TEST_F(JobStore, DiscardIsRefusedWhileARunHoldsTheTransfer) {
    start_transfer(disk_job());
    // The lock belongs to the returned object and excludes other holders even within the same
    // process, as the second attempt below shows.
    auto run = lock_transfer(store.state_root, kId);
    ASSERT_TRUE(run);
    auto r = discard_ssh_job_state(store, kId);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "transfer is in use by another run");
    EXPECT_TRUE(load_ssh_job_config(store, kId));
    EXPECT_TRUE(open_resume_journal(store.state_root, kId));
    // A second run is refused as well.
    EXPECT_EQ(lock_transfer(store.state_root, kId).error().message(), "transfer is in use by another run");
    // The lock object is still in scope, so it has to be released by hand before the last discard
    // can succeed.
    run->release();
    EXPECT_TRUE(discard_ssh_job_state(store, kId));
}

TEST_F(JobStore, NoSecretReachesTheStateDirectory) {
    // The console holds these in memory only; a journal text that carries one is refused.
    const std::string password = "hunter2-Pa55";
    const std::string passphrase = "correct horse battery";
    start_transfer(disk_job());
    start_transfer(image_job("ffffffffffffffffffffffffffffffff"));
    // Uses the id of the disk job started above, so the refused write aims at a directory that
    // exists. Had it left a temporary file there, the search below would find it.
    TransferJournal leaky = disk_journal();
    // Here the secret sits inside an address, between user name and host; further down it follows
    // a key and an equals sign in a different field.
    leaky.source_description = "ssh://backup:" + password + "@nas.example/dev/sdb";
    EXPECT_FALSE(write_transfer_journal(store.state_root, leaky));
    // Rebuilt from scratch, so the second refusal cannot be caused by the password left in the
    // source description.
    leaky = disk_journal();
    leaky.host_key_fingerprint = "passphrase=" + passphrase;
    EXPECT_FALSE(write_transfer_journal(store.state_root, leaky));
    // Walks the whole temporary directory and not just the state root, so a secret written beside
    // it would be found as well.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
        if (!e.is_regular_file()) continue;
        const std::string text = read_file(e.path());
        EXPECT_EQ(text.find(password), std::string::npos) << e.path();
        EXPECT_EQ(text.find(passphrase), std::string::npos) << e.path();
    }
}

// Crash and error sweeps: every file operation of an action fails, or the process ends there.
class JobStoreSweep : public JobStore {
protected:
    // Runs the action once with a fault that is never reached and returns the number of file
    // operations, which becomes the upper bound of a sweep. Callers reset the state first, because
    // the numbering only fits later runs that start from the same files.
    std::uint64_t count_steps(const std::function<void()>& action) {
        platform::set_file_fault({.op = platform::FileOp::any, .nth = ~0ull});
        action();
        const std::uint64_t n = platform::file_op_count(platform::FileOp::any);
        platform::clear_file_faults();
        return n;
    }
    // Runs the action in a child that stops at step `nth`.
    void stop_at(std::uint64_t nth, const std::function<void()>& action) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The fault is set in the child's own copy of memory, so the parent has nothing to clear.
        // If the action gets to its end, _exit skips destructors and exit handlers; a normal exit
        // could remove the temporary directory that the parent is about to examine.
        if (child == 0) {
            platform::set_file_fault({.op = platform::FileOp::any, .nth = nth, .exit_process = true});
            action();
            ::_exit(0);
        }
        int status = 0;
        // Waiting ensures that the child has finished with the files before they are scanned. The
        // status is not examined, since the child may end at the chosen step or after the action.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    void fail_at(std::uint64_t nth, const std::function<void()>& action) {
        // Runs in the test process itself, so the fault must be cleared afterwards or the checks
        // that follow would hit it.
        platform::set_file_fault({.op = platform::FileOp::any, .nth = nth, .error = Error::from_os(EIO)});
        action();
        platform::clear_file_faults();
    }
    // The journal is whole; job.json is either absent or the whole record, and the scan says which.
    void expect_listed_whole(const SshJobConfig& job) {
        auto scan = scan_pending_ssh_jobs(store);
        ASSERT_TRUE(scan) << scan.error().message();
        ASSERT_EQ(scan->size(), 1u);
        const PendingSshJob& p = (*scan)[0];
        ASSERT_TRUE(p.journal) << p.error.value_or("");
        if (p.config) {
            EXPECT_EQ(*p.config, job);
        } else {
            // Without a loaded record the file must be missing altogether. A file that exists but
            // cannot be loaded would mean that a partly written record had become visible under
            // its final name.
            EXPECT_FALSE(fs::exists(job_path())) << "torn job.json: " << read_file(job_path());
            EXPECT_NE(p.error->find("No such file"), std::string::npos) << *p.error;
        }
    }
};

TEST_F(JobStoreSweep, SavingAJob) {
    const SshJobConfig job = disk_job();
    TransferJournal first = disk_journal();
    first.settings_fingerprint = *ssh_job_config_digest(job);
    // The journal is written here, outside the counted action, so the sweep covers the steps of
    // the save alone.
    auto reset = [&] {
        fs::remove_all(dir());
        ASSERT_TRUE(write_transfer_journal(store.state_root, first));
    };
    // The result is dropped because most runs are meant to fail; the test judges the files left on
    // disk.
    auto save = [&] { (void)save_ssh_job_config(store, job); };
    reset();
    const std::uint64_t steps = count_steps(save);
    // Guards against a sweep that passes without testing anything: with a count of zero the loop
    // body would never run.
    ASSERT_GT(steps, 5u);
    for (std::uint64_t nth = 1; nth <= steps; ++nth) {
        reset();
        fail_at(nth, save);
        expect_listed_whole(job);
        reset();
        stop_at(nth, save);
        expect_listed_whole(job);
        // The saved state is always usable: the save can be repeated and then holds.
        ASSERT_TRUE(save_ssh_job_config(store, job)) << nth;
        expect_listed_whole(job);
    }
}

TEST_F(JobStoreSweep, CheckpointingTheJournal) {
    const SshJobConfig job = disk_job();
    TransferJournal first = disk_journal();
    first.settings_fingerprint = *ssh_job_config_digest(job);
    TransferJournal next = first;
    // Both counters move on by 64 KiB, so the old and the new journal are easy to tell apart after
    // a fault.
    next.committed_source_bytes += 65536;
    next.committed_output_bytes += 65536;
    auto reset = [&] {
        fs::remove_all(dir());
        start_transfer(job);
    };
    auto checkpoint = [&] { (void)write_transfer_journal(store.state_root, next); };
    reset();
    const std::uint64_t steps = count_steps(checkpoint);
    for (std::uint64_t nth = 1; nth <= steps; ++nth) {
        for (bool stop : {false, true}) {
            reset();
            // Runs the same step twice from a fresh state, first as an I/O error that the code can
            // react to, then as a process that ends on the spot with no chance to tidy up.
            stop ? stop_at(nth, checkpoint) : fail_at(nth, checkpoint);
            auto scan = scan_pending_ssh_jobs(store);
            ASSERT_TRUE(scan);
            ASSERT_EQ(scan->size(), 1u);
            const PendingSshJob& p = (*scan)[0];
            // A checkpoint is about the journal only, so the job record must survive and still
            // match it, whatever step went wrong.
            ASSERT_TRUE(p.journal && p.config) << p.error.value_or("");
            // The replacement has to be all or nothing. A journal with one counter advanced and
            // the other not would equal neither version and fail here.
            EXPECT_TRUE(*p.journal == first || *p.journal == next) << nth;
        }
    }
}

TEST_F(JobStoreSweep, DiscardingATransfer) {
    const SshJobConfig job = disk_job();
    auto reset = [&] {
        fs::remove_all(dir());
        start_transfer(job);
        // Adds a file besides the journal and the record, so that the discard has more to remove
        // and the sweep more places to interrupt it.
        write_file(dir() / "image.seek.partial", "index");
    };
    auto discard = [&] { (void)discard_ssh_job_state(store, kId); };
    reset();
    const std::uint64_t steps = count_steps(discard);
    for (std::uint64_t nth = 1; nth <= steps; ++nth) {
        for (bool stop : {false, true}) {
            reset();
            stop ? stop_at(nth, discard) : fail_at(nth, discard);
            // Gone, or listed with whatever is left; a record or journal that is left is whole.
            auto scan = scan_pending_ssh_jobs(store);
            ASSERT_TRUE(scan) << scan.error().message();
            // The directory is gone, so the discard had done its work before the fault took
            // effect. Repeating it would only give not_found, so the remaining checks are skipped.
            if (scan->empty()) continue;
            const PendingSshJob& p = (*scan)[0];
            if (p.journal) {
                EXPECT_EQ(p.journal->id, kId);
            }
            if (p.config) {
                EXPECT_EQ(*p.config, job);
            }
            // Looks at the file directly, which also covers a record that is still on disk but
            // that the scan did not return, for example because of an error in the entry.
            if (fs::exists(job_path())) {
                EXPECT_EQ(read_file(job_path()), *job.serialize());
            }
            // The discard can always be repeated to the end.
            ASSERT_TRUE(discard_ssh_job_state(store, kId)) << nth;
            EXPECT_FALSE(fs::exists(dir()));
        }
    }
}

}  // namespace
}  // namespace korvu::transfer
