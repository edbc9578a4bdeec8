// Remote jobs interrupted and resumed over the real helper and sshd: the job process killed with SIGKILL at
// ten points of an image and of a disk transfer, the link cut at ten points of a disk transfer, and the
// process stopped at every file operation of a consented replacement of an existing image set.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "image/replacement.hpp"
#include "platform/file_faults.hpp"
#include "transfer/image_job.hpp"
#include "transfer/job_store.hpp"
#include "transfer/remote_job_rig.hpp"

extern char** environ;

namespace korvu::transfer {
namespace {

using namespace test_support;

constexpr std::uint64_t MiB = 1u << 20;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// The file operations that change something: stopping before each of them stops at every step.
constexpr platform::FileOp kChangingOps[] = {
    platform::FileOp::create,           platform::FileOp::write,          platform::FileOp::set_size,
    platform::FileOp::flush,            platform::FileOp::flush_directory, platform::FileOp::rename_no_replace,
    platform::FileOp::rename_replace,   platform::FileOp::hard_link,      platform::FileOp::remove,
    platform::FileOp::create_directory, platform::FileOp::remove_directory,
};

// "OP:NTH:links|renames:DIR". Before the replacement the staged set is copied into DIR (so that the test
// knows the new set's bytes); then the process ends at the NTH call of OP from there on ("count": it only
// counts the calls), on a volume with or without hard links.
struct ReplacementStop {
    std::optional<platform::FileOp> op;
    std::uint64_t nth = 0;
    bool links = true;
    fs::path staged_copy;

    std::string text() const {
        return fmt::format("{}:{}:{}:{}", op ? platform::file_op_name(*op) : "count", nth, links ? "links" : "renames",
                           staged_copy.string());
    }
    static ReplacementStop parse(const std::string& text) {
        ReplacementStop s;
        std::vector<std::string> parts;
        std::size_t from = 0;
        for (int i = 0; i < 3; ++i) {
            const auto colon = text.find(':', from);
            parts.push_back(text.substr(from, colon - from));
            from = colon + 1;
        }
        s.op = platform::file_op_from_name(parts[0]);
        s.nth = std::stoull(parts[1]);
        s.links = parts[2] == "links";
        s.staged_copy = text.substr(from);
        return s;
    }
    fs::path counts_file() const { return staged_copy.string() + ".counts"; }
};

void arm_replacement_stop(const ReplacementStop& stop) {
    set_replacement_hook_for_tests([stop](const image::ReplacementPlan& plan) {
        fs::create_directories(stop.staged_copy);
        for (const auto& e : fs::directory_iterator(plan.stage_dir)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(".korvu")) continue;
            fs::copy_file(e.path(), stop.staged_copy / name, fs::copy_options::overwrite_existing);
        }
        if (stop.op) {
            platform::set_file_fault({*stop.op, stop.nth, true, 86, Error(ErrorKind::other, "stopped")});
        } else {
            platform::set_file_fault({platform::FileOp::any, UINT64_MAX, false, 86, Error(ErrorKind::other, "unused")});
        }
        if (!stop.links) {
            platform::add_file_fault(
                {platform::FileOp::hard_link, 1, false, 86, Error(ErrorKind::unsupported, "no hard links")});
        }
    });
}

// What a counting run saw, written when its job has ended.
void write_replacement_counts(const ReplacementStop& stop) {
    std::string text;
    for (const platform::FileOp op : kChangingOps) {
        text += fmt::format("{} {}\n", platform::file_op_name(op), platform::file_op_count(op));
    }
    write_file(stop.counts_file(), text);
}

// The job process of the tests below: runs (or resumes) the job described by the environment, then exits
// with 0 only when the job succeeded.
TEST(RemoteJobChild, Run) {
    const auto spec = env("KORVU_JOB_CHILD_SPEC");
    if (!spec) return;  // only does something as a job process
    auto job = SshJobConfig::deserialize(read_file(*spec));
    ASSERT_TRUE(job);
    std::optional<SimDiskTarget> target;
    if (auto home = env("KORVU_JOB_CHILD_HOST")) target.emplace(0, 3, platform::usb_v2_operating_at_superspeed, *home);
    std::optional<ReplacementStop> stop;
    if (auto plan = env("KORVU_JOB_CHILD_REPLACEMENT_STOP")) {
        stop = ReplacementStop::parse(*plan);
        arm_replacement_stop(*stop);
    }
    SshRemoteConnector connector;
    SshJobRequest r;
    r.job = *job;
    r.resume_id = env("KORVU_JOB_CHILD_RESUME");
    r.executable_directory = *env("KORVU_JOB_CHILD_BASE");
    r.secrets.password = ssh::SecretText(*env("KORVU_JOB_CHILD_PASSWORD"));
    r.connector = &connector;
    if (target) r.local = target->access.get();
    auto outcome = run_job_request(std::move(r));
    if (stop && !stop->op) write_replacement_counts(*stop);
    ASSERT_TRUE(outcome) << outcome.error().message();
}

struct ChildOptions {
    std::string resume;
    std::optional<fs::path> host;
    std::optional<std::string> replacement_stop;
};

pid_t spawn_child(const RemoteJobRig& r, const fs::path& spec, const ChildOptions& o) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("KORVU_JOB_CHILD_SPEC=" + spec.string());
    env_text.push_back("KORVU_JOB_CHILD_BASE=" + r.dir.path().string());
    env_text.push_back("KORVU_JOB_CHILD_PASSWORD=" + r.user.password);
    env_text.push_back("KORVU_JOB_CHILD_RESUME=" + o.resume);
    if (o.host) env_text.push_back("KORVU_JOB_CHILD_HOST=" + o.host->string());
    if (o.replacement_stop) env_text.push_back("KORVU_JOB_CHILD_REPLACEMENT_STOP=" + *o.replacement_stop);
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

int wait_child(pid_t child) {
    if (child <= 0) return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ten distinct multiples of `step`, sorted, each at least one step in and two steps short of the end, so
// that every point is reached while the transfer still runs.
std::vector<std::uint64_t> ten_points(std::uint64_t size, std::uint64_t step) {
    std::mt19937_64 random(std::random_device{}());
    const std::uint64_t slots = size / step - 3;
    std::set<std::uint64_t> chosen;
    while (chosen.size() < 10) chosen.insert(step * (1 + random() % slots));
    return {chosen.begin(), chosen.end()};
}

// Starts a fresh job process for each point and kills it with SIGKILL once the journal has committed that
// point; `after_kill` looks at what the kill left. Then lets a last process finish the transfer.
void kill_at_ten_points_then_finish(RemoteJobRig& r, const SshJobConfig& job, std::uint64_t step,
                                    std::optional<fs::path> host,
                                    const std::function<void(const TransferJournal&, int kill)>& after_kill) {
    const fs::path spec = r.dir.path() / "job-spec.json";
    write_file(spec, *job.serialize());
    ChildOptions o;
    o.host = host;
    int kills = 0;
    for (const std::uint64_t point : ten_points(job.source.size_bytes, step)) {
        const pid_t child = spawn_child(r, spec, o);
        ASSERT_GT(child, 0);
        int status = 0;
        bool exited = false;
        for (int i = 0; i < 12000; ++i) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
            if (o.resume.empty()) o.resume = r.saved_transfer();
            if (!o.resume.empty()) {
                auto j = open_resume_journal(r.state_root(), o.resume);
                if (j && j->committed_source_bytes >= point) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(exited) << "the job process ended before " << point << " bytes, status " << status;
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ++kills;
        auto journal = open_resume_journal(r.state_root(), o.resume);
        ASSERT_TRUE(journal) << "kill " << kills;
        after_kill(*journal, kills);
    }
    EXPECT_EQ(kills, 10);
    const pid_t last = spawn_child(r, spec, o);
    ASSERT_EQ(wait_child(last), 0);
    EXPECT_TRUE(fs::is_empty(r.state_root())) << "state left after success";
}

using RemoteJobCrashTest = RemoteJobTest;

TEST_F(RemoteJobCrashTest, KilledAtTenPointsResumesToTheSameImage) {
    ASSERT_NO_FATAL_FAILURE(start(256 * MiB));
    RemoteJobRig& r = *rig;
    const fs::path output = r.dir.path() / "killed.img.zst";
    std::string committed_prefix;
    kill_at_ten_points_then_finish(
        r, r.image_job(*disk, output, SshImageFormat::zstandard), 8 * MiB, std::nullopt,
        [&](const TransferJournal& journal, int kill) {
            // The committed prefix of the image never changes under a resume.
            const std::string now = read_file(output.string() + ".incomplete");
            ASSERT_GE(now.size(), journal.committed_output_bytes);
            EXPECT_EQ(now.substr(0, committed_prefix.size()), committed_prefix) << "after kill " << kill;
            committed_prefix = now.substr(0, journal.committed_output_bytes);
        });
    const fs::path decoded = r.dir.path() / "decoded.bin";
    ASSERT_EQ(sh(fmt::format("zstd -q -dc {} > {}", output.string(), decoded.string())), 0);
    EXPECT_EQ(file_sha256(decoded, disk->size_bytes), file_sha256(r.ns.backing_file(), disk->size_bytes));
}

// After every interruption the destination holds the source's bytes up to the journal's count, and what
// an earlier run committed is still there unchanged.
struct DiskPrefixCheck {
    const RemoteJobRig& r;
    const SimDiskTarget& target;
    std::uint64_t earlier = 0;
    std::string earlier_digest;

    void operator()(const TransferJournal& journal, int interruption) {
        SCOPED_TRACE(::testing::Message() << "after interruption " << interruption);
        EXPECT_EQ(journal.committed_output_bytes, journal.committed_source_bytes);
        EXPECT_GE(journal.committed_source_bytes, earlier);
        if (earlier) {
            EXPECT_EQ(file_sha256(target.backing, earlier), earlier_digest);
        }
        const std::string now = file_sha256(target.backing, journal.committed_output_bytes);
        EXPECT_EQ(now, file_sha256(r.ns.backing_file(), journal.committed_source_bytes));
        earlier = journal.committed_output_bytes;
        earlier_digest = now;
    }
};

void expect_disk_copied(const RemoteJobRig& r, const SimDiskTarget& target, std::uint64_t size) {
    EXPECT_EQ(file_sha256(target.backing, size), file_sha256(r.ns.backing_file(), size));
    EXPECT_EQ(sh(fmt::format("sfdisk --verify {} >/dev/null 2>&1", target.backing.string())), 0);
    EXPECT_TRUE(fs::is_empty(r.state_root())) << "state left after success";
}

TEST_F(RemoteJobCrashTest, KilledAtTenPointsResumesToTheSameDisk) {
    ASSERT_NO_FATAL_FAILURE(start(256 * MiB));
    RemoteJobRig& r = *rig;
    SimDiskTarget target(272 * MiB);
    DiskPrefixCheck check{r, target, 0, {}};
    kill_at_ten_points_then_finish(r, r.disk_job(*disk, target), 4 * MiB, target.home, std::ref(check));
    expect_disk_copied(r, target, disk->size_bytes);
    // The job processes took the disk offline, and the host keeps it so.
    SimDiskTarget later(0, 3, platform::usb_v2_operating_at_superspeed, target.home);
    EXPECT_TRUE(later.host->disk_offline("usb1"));
}

// The link is cut (the session's sshd processes killed) once the journal reaches each of ten points; the
// transport recovers by itself or the job fails and is resumed.
TEST_F(RemoteJobCrashTest, CutAtTenPointsTheDiskStillEqualsTheSource) {
    ASSERT_NO_FATAL_FAILURE(start(256 * MiB));
    RemoteJobRig& r = *rig;
    SimDiskTarget target(272 * MiB);
    const SshJobConfig job = r.disk_job(*disk, target);
    const std::vector<std::uint64_t> points = ten_points(disk->size_bytes, 4 * MiB);
    DiskPrefixCheck check{r, target, 0, {}};
    std::atomic<std::size_t> cuts{0};
    std::optional<std::string> id;
    Result<SshJobOutcome> outcome = fail(ErrorKind::other, "not run");
    std::uint64_t cut_at = 0;  // each cut at a count of its own
    for (int run = 0; run < 25 && !outcome; ++run) {
        std::jthread cutter([&](std::stop_token stop) {
            while (!stop.stop_requested() && cuts < points.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const std::string saved = r.saved_transfer();
                if (saved.empty()) continue;
                auto j = open_resume_journal(r.state_root(), saved);
                if (j && j->committed_source_bytes >= points[cuts] && j->committed_source_bytes > cut_at) {
                    cut_at = j->committed_source_bytes;
                    r.rig->signal_sessions(r.user.name, SIGKILL);
                    ++cuts;
                }
            }
        });
        outcome = r.run(job, id, target.access.get());
        cutter.request_stop();
        cutter.join();
        if (outcome) break;
        id = r.saved_transfer();
        ASSERT_TRUE(is_transfer_id(*id)) << outcome.error().message();
        auto journal = open_resume_journal(r.state_root(), *id);
        ASSERT_TRUE(journal);
        check(*journal, static_cast<int>(cuts));
    }
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(cuts, 10u);
    expect_disk_copied(r, target, disk->size_bytes);
}

// ------------------------------------------------------------------------------------ replacement

using SetFiles = std::map<std::string, std::string>;  // member suffix -> bytes

fs::path plus(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

// An old image set at the output path, the staging and backup directories beside it, and the consent.
struct ReplacementScene {
    explicit ReplacementScene(const fs::path& where) {
        fs::create_directories(where);
        parent = fs::canonical(where);
        image = parent / "remote.img.zst";
        stage = parent / "remote.img.zst.stage";
        backup = parent / "remote.img.zst.backup";
        fs::create_directory(stage);
        fs::create_directory(backup);
        write_file(stage / ".korvu-identity", "");
        write_file(backup / ".korvu-identity", "");
        for (const auto& [suffix, bytes] : old_set) write_file(plus(image, suffix), bytes);
        plan.consent.parent = parent;
        plan.consent.image = image;
        for (std::string_view suffix : image::image_set_suffixes) {
            if (auto id = image::existing_file_identity(plus(image, suffix)); id && *id) {
                plan.consent.entries.push_back({std::string(suffix), **id});
            }
        }
        plan.stage_dir = stage;
        plan.stage_image = stage / "remote.img.zst";
        plan.stage_identity = *image::owned_directory_identity(stage);
        plan.backup_dir = backup;
        plan.backup_identity = *image::owned_directory_identity(backup);
    }

    std::optional<std::string> at(const fs::path& p) const {
        if (!fs::is_regular_file(fs::symlink_status(p))) return std::nullopt;
        return read_file(p);
    }
    // Each member at its final name or at the one other place it may be in.
    bool whole(const SetFiles& set, const fs::path& elsewhere, const std::string& prefix) const {
        for (const auto& [suffix, bytes] : set) {
            if (at(plus(image, suffix)) != bytes && at(elsewhere / (prefix + suffix)) != bytes) return false;
        }
        return true;
    }
    bool in_place(const SetFiles& set) const {
        for (const auto& [suffix, bytes] : set) {
            if (at(plus(image, suffix)) != bytes) return false;
        }
        for (std::string_view suffix : image::image_set_suffixes) {
            if (!set.contains(std::string(suffix)) && fs::exists(fs::symlink_status(plus(image, suffix)))) return false;
        }
        return true;
    }
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(parent)) {
            if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
        }
        return out;
    }

    SetFiles old_set{{"", "old image bytes"}, {".meta.ini", "old metadata"}, {".seek", "old index"}};
    fs::path parent, image, stage, backup;
    image::ReplacementPlan plan;
};

// A counting run learns how often the replacement (and the clean-up after it) calls each changing file
// operation; then a job process stops before each of those calls in turn. Every time, the old set or the
// new one is whole; for each kind of state left behind, a resume either finishes the replacement or
// refuses without touching anything.
void stop_at_every_replacement_step(RemoteJobRig& r, const protocol::RemoteDisk& source, bool links) {
    const protocol::RemoteDisk* disk = &source;
    const fs::path spec = r.dir.path() / "job-spec.json";
    int step = 0;
    // One job process in a fresh scene; the new set's bytes as the replacement found them.
    auto run_child = [&](ReplacementScene& s, std::optional<platform::FileOp> op, std::uint64_t nth,
                         SetFiles& new_set) -> std::pair<int, SshJobConfig> {
        SshJobConfig job = r.image_job(*disk, s.image, SshImageFormat::zstandard);
        std::get<ImageDestination>(job.destination).replacement_plan = s.plan;
        write_file(spec, *job.serialize());
        ReplacementStop stop{op, nth, links, r.dir.path() / fmt::format("staged{}", ++step)};
        ChildOptions o;
        o.replacement_stop = stop.text();
        const int status = wait_child(spawn_child(r, spec, o));
        EXPECT_TRUE(fs::exists(stop.staged_copy)) << "the replacement was never reached, status " << status;
        if (fs::exists(stop.staged_copy)) {
            for (const auto& e : fs::directory_iterator(stop.staged_copy)) {
                const std::string name = e.path().filename().string();
                new_set[name.substr(std::string("remote.img.zst").size())] = read_file(e.path());
            }
        }
        EXPECT_TRUE(new_set.contains("") && new_set.contains(".meta.ini") && new_set.contains(".seek") &&
                    new_set.contains(".sfdisk"));
        return {status, job};
    };

    std::map<platform::FileOp, std::uint64_t> counts;
    {
        ReplacementScene s(r.dir.path() / "counted");
        SetFiles new_set;
        ASSERT_EQ(run_child(s, std::nullopt, 0, new_set).first, 0);
        EXPECT_TRUE(s.in_place(new_set));
        EXPECT_TRUE(fs::is_empty(r.state_root()));
        const std::string text = read_file(ReplacementStop{std::nullopt, 0, links, r.dir.path() / "staged1"}.counts_file());
        for (const platform::FileOp op : kChangingOps) {
            const std::string key = fmt::format("{} ", platform::file_op_name(op));
            const auto at = text.find(key);
            ASSERT_NE(at, std::string::npos);
            counts[op] = std::stoull(text.substr(at + key.size()));
        }
        EXPECT_EQ(counts[platform::FileOp::hard_link], links ? 5u : 1u);  // the probe and the four members
    }

    int stops = 0;
    std::set<std::string> resumed_kinds;
    for (const auto& [op, count] : counts) {
        for (std::uint64_t nth = 1; nth <= count; ++nth) {
            SCOPED_TRACE(::testing::Message() << "stopped before " << platform::file_op_name(op) << " " << nth);
            ReplacementScene s(r.dir.path() / fmt::format("step{}", step + 1));
            SetFiles new_set;
            auto [status, job] = run_child(s, op, nth, new_set);
            ASSERT_EQ(status, 86);
            ++stops;
            EXPECT_TRUE(s.whole(s.old_set, s.backup, "old"));
            EXPECT_TRUE(s.whole(new_set, s.stage, "remote.img.zst"));
            if (fs::exists(s.image)) {
                EXPECT_TRUE(s.in_place(s.old_set) || s.in_place(new_set));
            }

            // A resume for the first stop of each kind: what the record says and which set is in place.
            auto record = image::parse_replacement_transaction(s.backup / std::string(image::transaction_file_name));
            ASSERT_TRUE(record) << record.error().message();
            const std::string kind = fmt::format("{} {} {}", *record ? image::replacement_state_text((*record)->state) : "none",
                                                 s.in_place(s.old_set), s.in_place(new_set));
            if (resumed_kinds.insert(kind).second) {
                SCOPED_TRACE(kind);
                const std::string id = r.saved_transfer();
                const auto before = s.snapshot();
                auto resumed = id.empty() ? Result<SshJobOutcome>(fail(ErrorKind::not_found, "no saved transfer"))
                                          : r.run(job, id);
                if (resumed) {
                    EXPECT_TRUE(s.in_place(new_set));
                    EXPECT_TRUE(fs::is_empty(r.state_root()));
                } else {
                    static const std::set<std::string> refusals = {
                        "image replacement is PREPARED; manual recovery is required",
                        "image replacement is COMMITTED; manual recovery is required",
                        "existing image set changed after overwrite consent"};
                    // Refused, or nothing left to resume because the replacement had already finished.
                    EXPECT_TRUE(refusals.contains(resumed.error().message()) || s.in_place(new_set))
                        << resumed.error().message();
                    EXPECT_EQ(s.snapshot(), before);
                }
            }
            fs::remove_all(r.state_root());
            fs::remove_all(s.parent);
        }
    }
    EXPECT_GT(stops, 20);
}

TEST_F(RemoteJobCrashTest, ReplacementStoppedAtEveryStepWithHardLinks) {
    ASSERT_NO_FATAL_FAILURE(start(8 * MiB));
    stop_at_every_replacement_step(*rig, *disk, true);
}
TEST_F(RemoteJobCrashTest, ReplacementStoppedAtEveryStepWithRenames) {
    ASSERT_NO_FATAL_FAILURE(start(8 * MiB));
    stop_at_every_replacement_step(*rig, *disk, false);
}

}  // namespace
}  // namespace korvu::transfer
