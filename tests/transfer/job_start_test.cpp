/*
 * Runs image transfer jobs and disk listings on a worker thread against a remote disk held in
 * memory, and checks the result sent, the files left behind and how often a connection was made.
 * The fixture builds a job that agrees with the fake disk; a test bends one part, hands a request
 * to the worker, and reads the event channel once the thread has been joined. Connector, channel,
 * stop flag and state directory live as long as the fixture, so a resumed run meets what the
 * stopped run before it left.
 */
#include "transfer/job_start.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "transfer/image_job.hpp"
#include "transfer/job_fakes.hpp"
#include "transfer/job_rules.hpp"
#include "transfer/job_store.hpp"
#include "transfer/job_test_support.hpp"

namespace korvu::transfer {
namespace {

using namespace test_support;

constexpr std::uint64_t MiB = 1u << 20;
// Five frames: a stopped job has committed some of them.
constexpr std::size_t kDiskBytes = 17 * MiB;

// The remote side as a job sees it, without SSH: one opened disk per connection.
class FakeConnector final : public RemoteConnector {
public:
    // The count and the pin are recorded before the failure switch is looked at, so a failed
    // attempt still counts. A count of zero therefore proves that a job was refused before it
    // tried to connect.
    Result<OpenedRemoteSource> open_job_source(const JobConnectRequest& request, const SshJobConfig& job) override {
        ++connections;
        last_pin = request.pinned;
        if (fail_connect) return fail(*fail_connect);
        OpenedRemoteSource out;
        auto source = std::make_unique<MemorySequentialSource>(disk);
        source->on_read = on_read;
        out.source = std::move(source);
        out.host_key_fingerprint = host_key;
        out.negotiated_cipher = "aes256-gcm@openssh.com";
        out.session_endpoint = job.endpoint;
        // Size and sector are reported as they stand at connect time. Changing them after the job
        // was built is how tests produce a geometry mismatch.
        out.opened_size = disk.size();
        out.opened_sector_size = sector;
        return out;
    }
    Result<std::vector<protocol::RemoteDisk>> list_remote_disks(const JobConnectRequest&, const fs::path&) override {
        ++connections;
        if (fail_connect) return fail(*fail_connect);
        return listed;
    }

    std::vector<std::uint8_t> disk;
    std::uint32_t sector = 512;
    std::string host_key = "SHA256:hostkey";
    std::optional<Error> fail_connect;
    std::optional<ssh::HostKeyRecord> last_pin;
    // Handed to a source when it is opened, so it must be set before the run starts.
    std::function<void(MemorySequentialSource&)> on_read;
    std::vector<protocol::RemoteDisk> listed;
    int connections = 0;
};

class JobStartTest : public ::testing::Test {
public:
    void SetUp() override {
        root = tmp.path() / "work" / "transfers";
        fs::create_directories(root);
        fs::create_directories(tmp.path() / "out");
        connector.disk = pattern_bytes(kDiskBytes, 8);
        job = image_job("");
        // The job records the size and sector of the fake disk, because the worker compares them
        // with what the connection reports and refuses a difference.
        job.source.size_bytes = connector.disk.size();
        job.source.logical_sector_bytes = 512;
        job.hash_batches = job.transfer.checksum = true;
        job.hash_image = true;
        // The interval is smaller than a 4 MiB frame, so a checkpoint falls due early. stopped_job
        // relies on a commit happening well before the end of the disk.
        job.image_checkpoint.interval_mib = 1;
        job.destination = ImageDestination{(tmp.path() / "out" / "nas.img.zst").string(), SshImageFormat::zstandard,
                                           std::nullopt};
        job.endpoint.auth = ssh::PasswordAuth{};
        request.secrets.password = ssh::SecretText("pw");
        request.executable_directory = tmp.path();
        request.connector = &connector;
        request.events = channel.first;
        request.stop = stop;
    }

    // Takes job as it is at the time of the call, so a test must change it first. The connector
    // goes in by address and can still be altered until the worker uses it. The stop flag is
    // copied, but the copies act as one: setting the fixture's flag cancels the run.
    SshJobRequest make_request() {
        SshJobRequest r;
        r.job = job;
        r.executable_directory = request.executable_directory;
        r.secrets = request.secrets;
        r.events = channel.first;
        r.stop = stop;
        r.connector = &connector;
        return r;
    }

    // Runs the worker on its thread and returns its one outcome; no other outcome may follow.
    Result<SshJobOutcome> run_worker(SshJobRequest r) {
        { JobWorkerThread t = JobWorkerThread::start_job(std::move(r)); }
        // The block above has closed, so the worker is joined and its events are already queued.
        // The loop can drain the channel without waiting, and an empty channel means nothing more
        // will come from this run.
        std::optional<Result<SshJobOutcome>> outcome;
        while (auto e = channel.second.try_recv()) {
            if (auto* o = std::get_if<Outcome>(&*e)) {
                EXPECT_FALSE(outcome) << "a second outcome";
                outcome = std::move(o->result);
            }
        }
        EXPECT_TRUE(outcome);
        // A missing outcome becomes an ordinary error, so callers can go on to inspect the result
        // without reading an empty optional.
        return outcome ? std::move(*outcome) : Result<SshJobOutcome>(fail(ErrorKind::other, "no outcome"));
    }

    // A job stopped after its first frames: its id, with job.json and resume.json saved.
    std::string stopped_job() {
        connector.on_read = stop_after_first_commit(channel.second, stop);
        auto r = run_worker(make_request());
        // A hook left in place would also be given to the source of the resumed run and could stop
        // that one too.
        connector.on_read = nullptr;
        EXPECT_FALSE(r);
        EXPECT_TRUE(r.error().is_cancelled()) << r.error().message();
        std::string id;
        // Relies on root holding just this job: with more entries the loop would keep whichever
        // came last, in no fixed order. With none the id stays empty, which callers catch with
        // is_transfer_id.
        for (const auto& e : fs::directory_iterator(root)) id = e.path().filename().string();
        return id;
    }

    test_support::TempDir tmp{"korvu-job-start"};
    fs::path root;
    SshJobConfig job;
    SshJobRequest request;
    FakeConnector connector;
    std::pair<JobEventSender, JobEventReceiver> channel = make_job_event_channel();
    engine::CancelFlag stop;
};

TEST_F(JobStartTest, NewJobRunsToItsOutcomeAndLeavesNoState) {
    auto r = run_worker(make_request());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(is_transfer_id(r->transfer_id));
    EXPECT_TRUE(r->destination_is_image);
    EXPECT_EQ(r->source_bytes, kDiskBytes);
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_FALSE(connector.last_pin) << "a new job pins no key";
}

TEST_F(JobStartTest, JobWithAnIdIsRefusedBeforeConnecting) {
    SshJobRequest r = make_request();
    r.job.id = std::string(kId);
    auto outcome = run_worker(std::move(r));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "new SSH job must not already have a transfer ID");
    EXPECT_EQ(connector.connections, 0);
}

TEST_F(JobStartTest, ChangedGeometryIsRefusedBeforeAnythingIsWritten) {
    // The size still matches; the sector alone goes from 512 to 4096. This is only known after
    // connecting, so the empty directories below show that the check comes before the first write.
    connector.sector = 4096;
    auto outcome = run_worker(make_request());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "remote source geometry changed after inventory");
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "out"));
}

TEST_F(JobStartTest, ResumeFinishesAStoppedJobWithTheJournalsKeyPinned) {
    const std::string id = stopped_job();
    ASSERT_TRUE(is_transfer_id(id));
    EXPECT_FALSE(stop.is_set()) << "joining the worker clears the stop it consumed";
    SshJobRequest r = make_request();
    r.resume_id = id;
    auto outcome = run_worker(std::move(r));
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->transfer_id, id);
    // make_request sets no pin, so a key seen here was put there by the resume itself, from the
    // one saved during the first run.
    ASSERT_TRUE(connector.last_pin);
    EXPECT_EQ(connector.last_pin->fingerprint, "SHA256:hostkey");
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(JobStartTest, RefusedResumes) {
    struct Case {
        const char* name;
        std::function<void(JobStartTest&, const std::string& id)> change;
        std::string message;
    };
    const Case cases[] = {
        {"job.json edited",
         [](JobStartTest& t, const std::string& id) {
             const fs::path p = t.root / id / "job.json";
             std::string text = read_file(p);
             const auto at = text.find("\"block_mib\":4");
             // A failed ASSERT in this lambda leaves the lambda only; the case itself carries on.
             ASSERT_NE(at, std::string::npos);
             // Both texts are 13 characters long and 8 is an allowed block size, so the file stays
             // a valid record and differs only from what the journal was made for.
             text.replace(at, 13, "\"block_mib\":8");
             // Gives the owner full access first, so the rewrite does not depend on the mode the
             // file was saved with.
             fs::permissions(p, fs::perms::owner_all);
             write_file(p, text);
         },
         "saved SSH job configuration does not match its journal"},
        {"a different host key", [](JobStartTest& t, const std::string&) { t.connector.host_key = "SHA256:other"; },
         "SSH host key changed since this job was checkpointed"},
        {"source changed inside the last committed frame",
         [](JobStartTest& t, const std::string& id) {
             // The stop can land after a varying number of frames, so the offset comes from the
             // journal. With 4194304 bytes committed, the flipped bit is in byte 4194303, the last
             // one inside the committed range.
             auto j = open_resume_journal(t.root, id);
             t.connector.disk[j->committed_source_bytes - 1] ^= 1;
         },
         "last committed remote image frame changed since checkpoint"},
        {"a different remote geometry", [](JobStartTest& t, const std::string&) { t.connector.disk.resize(8 * MiB); },
         "remote source geometry changed after inventory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // stopped_job finds its id by listing root, so the directory left by the case before has
        // to go.
        fs::remove_all(root);
        fs::create_directories(root);
        for (const auto& e : fs::directory_iterator(tmp.path() / "out")) fs::remove(e.path());
        // Assigning in place resets the host key, hook and counters while keeping the address that
        // requests point to.
        connector = FakeConnector{};
        connector.disk = pattern_bytes(kDiskBytes, 8);
        const std::string id = stopped_job();
        ASSERT_TRUE(is_transfer_id(id));
        // Read before the change, so the comparison at the end shows that a refused resume left
        // the journal byte for byte as it was.
        const std::string journal = read_file(root / id / "resume.json");
        c.change(*this, id);
        SshJobRequest r = make_request();
        r.resume_id = id;
        auto outcome = run_worker(std::move(r));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), c.message);
        EXPECT_EQ(read_file(root / id / "resume.json"), journal);
    }
}

TEST_F(JobStartTest, SleepInhibitorFailureEndsTheJobWithoutConnecting) {
    SshJobRequest r = make_request();
    r.sleep_inhibitor = []() -> Result<SleepInhibitorLease> { return fail(ErrorKind::other, "cannot keep awake"); };
    auto outcome = run_worker(std::move(r));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "cannot keep awake");
    EXPECT_EQ(connector.connections, 0);
}

TEST_F(JobStartTest, InventoryWorkerSendsOneResultAndNoProgress) {
    protocol::RemoteDisk d;
    d.path = "/dev/sdb";
    connector.listed = {d};
    // The order matters: fail_connect is not reset inside the loop, so the failing round has to
    // come last.
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing" : "listing");
        if (failing) connector.fail_connect = Error(ErrorKind::connection_refused, "connection refused");
        SshInventoryRequest r;
        r.endpoint = job.endpoint;
        r.secrets.password = ssh::SecretText("pw");
        r.events = channel.first;
        r.stop = stop;
        r.connector = &connector;
        { JobWorkerThread t = JobWorkerThread::start_inventory(std::move(r)); }
        int results = 0;
        while (auto e = channel.second.try_recv()) {
            // A progress event, or one of another kind, fails here, so the count below covers
            // inventory results alone.
            ASSERT_TRUE(std::holds_alternative<InventoryResult>(*e));
            auto& result = std::get<InventoryResult>(*e).disks;
            ++results;
            EXPECT_EQ(result.has_value(), !failing);
            if (result) {
                EXPECT_EQ(result->size(), 1u);
            }
        }
        EXPECT_EQ(results, 1);
    }
}

}  // namespace
}  // namespace korvu::transfer
