#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/file.hpp"
#include "platform/file_faults.hpp"
#include "transfer/transfer_journal.hpp"
#include "transfer/transfer_test_support.hpp"

namespace korvu::transfer {
namespace {

using namespace test_support;

const std::string kDiskJournalText = fmt::format(
    R"({{"version":1,"id":"{}","kind":"disk","phase":"copying","source_description":"nas.example:22 /dev/sdb",)"
    R"("destination_description":"\\\\.\\PhysicalDrive2","source_identity":"ata-disk-1|{}",)"
    R"("destination_identity":"SERIAL-2","host_key_fingerprint":"SHA256:abc","total_source_bytes":1048576,)"
    R"("committed_source_bytes":4096,"committed_output_bytes":4096,"active_elapsed_millis":1500,)"
    R"("last_batch_sha256":"{}","settings_fingerprint":"{}"}})",
    kId, std::string(64, 'b'), std::string(64, 'a'), std::string(64, 'c'));

const std::string kImageJournalText = fmt::format(
    R"({{"version":1,"id":"{}","kind":"image","phase":"copying","source_description":"nas.example:22 /dev/sdb",)"
    R"("destination_description":"D:\\images\\nas.img.zst","source_identity":"ata-disk-1|{}",)"
    R"("destination_identity":"resumable-image-v1|D:\\images\\nas.img.zst","host_key_fingerprint":"SHA256:abc",)"
    R"("total_source_bytes":1048576,"committed_source_bytes":0,"committed_output_bytes":0,"active_elapsed_millis":0,)"
    R"("last_batch_sha256":null,"settings_fingerprint":"{}"}})",
    kId, std::string(64, 'b'), std::string(64, 'c'));

TEST(JournalRecord, GoldenTextsRoundTrip) {
    for (auto [journal, text] : {std::pair{disk_journal(), kDiskJournalText}, {fresh_image_journal(), kImageJournalText}}) {
        auto written = serialize_transfer_journal(journal);
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, text);
        auto back = parse_transfer_journal(text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, journal);
    }
}

TEST(JournalRecord, ReadingRules) {
    auto replaced = [](std::string_view from, std::string_view to) {
        std::string t = kDiskJournalText;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // A missing or null digest is absent; the enumeration may be an object; members in any order.
    auto no_digest = parse_transfer_journal(replaced(fmt::format(R"("last_batch_sha256":"{}",)", kDigest), ""));
    ASSERT_TRUE(no_digest) << no_digest.error().message();
    EXPECT_FALSE(no_digest->last_batch_sha256);
    auto object_kind = parse_transfer_journal(replaced(R"("kind":"disk")", R"("kind":{"disk":null})"));
    ASSERT_TRUE(object_kind) << object_kind.error().message();
    EXPECT_EQ(object_kind->kind, TransferKind::disk);
    auto trailing_line_feed = parse_transfer_journal(kDiskJournalText + "\n");
    EXPECT_TRUE(trailing_line_feed);

    struct Row {
        std::string text;
        std::string message_start;
    } rows[] = {
        {replaced(R"("version":1,)", R"("version":1,"note":0,)"), "unknown field `note`, expected one of `version`"},
        {replaced(R"("total_source_bytes":1048576,)", ""), "missing field `total_source_bytes`"},
        {replaced(R"("kind":"disk")", R"("kind":"Disk")"), "unknown variant `Disk`, expected `disk` or `image`"},
        {replaced(R"("phase":"copying")", R"("phase":"done")"),
         "unknown variant `done`, expected one of `planned`, `copying`, `finalizing`, `publishing`"},
        {replaced(R"("version":1,)", R"("version":1,"version":1,)"), "duplicate field `version`"},
        {replaced(R"("committed_source_bytes":4096)", R"("committed_source_bytes":-1)"),
         "invalid value: integer `-1`, expected u64"},
        {replaced(R"("host_key_fingerprint":"SHA256:abc")", R"("host_key_fingerprint":null)"),
         "invalid type: null, expected a string"},
        {kDiskJournalText + kDiskJournalText, "trailing characters"},
    };
    for (const Row& row : rows) {
        auto j = parse_transfer_journal(row.text);
        ASSERT_FALSE(j) << row.text;
        EXPECT_EQ(j.error().kind(), ErrorKind::invalid_data);
        EXPECT_TRUE(j.error().message().starts_with(row.message_start)) << j.error().message();
    }
}

constexpr std::string_view kInvalid = "transfer journal contains invalid, oversized, or secret-like state";
constexpr std::string_view kMissing = "transfer journal is missing endpoint identity";

TEST(JournalValidation, OneBrokenRulePerRow) {
    struct Row {
        std::string name;
        std::function<void(TransferJournal&)> change;
        std::string_view message;  // empty: accepted
    };
    const std::vector<Row> rows = {
        {"as built", [](auto&) {}, ""},
        {"version 2", [](auto& j) { j.version = 2; }, kInvalid},
        {"version 0", [](auto& j) { j.version = 0; }, kInvalid},
        {"upper-case identifier", [](auto& j) { j.id = "0123456789ABCDEF0123456789abcdef"; }, ""},
        {"31-digit identifier", [](auto& j) { j.id.pop_back(); }, kInvalid},
        {"identifier with g", [](auto& j) { j.id[5] = 'g'; }, kInvalid},
        {"committed equals total", [](auto& j) { j.committed_source_bytes = j.total_source_bytes; }, ""},
        {"committed above total", [](auto& j) { j.committed_source_bytes = j.total_source_bytes + 1; }, kInvalid},
        {"description of 4096 bytes", [](auto& j) { j.source_description = std::string(4096, 'd'); }, ""},
        {"description of 4097 bytes", [](auto& j) { j.destination_description = std::string(4097, 'd'); }, kInvalid},
        {"identity of 4097 bytes", [](auto& j) { j.destination_identity = std::string(4097, 'd'); }, kInvalid},
        {"host key of 256 bytes", [](auto& j) { j.host_key_fingerprint = std::string(256, 'k'); }, ""},
        {"host key of 257 bytes", [](auto& j) { j.host_key_fingerprint = std::string(257, 'k'); }, kInvalid},
        {"empty host key", [](auto& j) { j.host_key_fingerprint.clear(); }, ""},
        {"settings of 257 bytes", [](auto& j) { j.settings_fingerprint = std::string(257, 's'); }, kInvalid},
        {"empty settings", [](auto& j) { j.settings_fingerprint.clear(); }, ""},
        {"upper-case digest", [](auto& j) { j.last_batch_sha256 = std::string(64, 'A'); }, ""},
        {"no digest", [](auto& j) { j.last_batch_sha256.reset(); }, ""},
        {"63-digit digest", [](auto& j) { j.last_batch_sha256 = std::string(63, 'a'); }, kInvalid},
        {"65-digit digest", [](auto& j) { j.last_batch_sha256 = std::string(65, 'a'); }, kInvalid},
        {"digest with g", [](auto& j) { j.last_batch_sha256 = std::string(63, 'a') + "g"; }, kInvalid},
        {"secret in description", [](auto& j) { j.source_description = "host PassWord=x"; }, kInvalid},
        {"secret in host key", [](auto& j) { j.host_key_fingerprint = "token=1"; }, kInvalid},
        {"secret-like id text is not scanned", [](auto& j) { j.settings_fingerprint = "password=x"; }, ""},
        {"empty source identity", [](auto& j) { j.source_identity.clear(); }, kMissing},
        {"empty destination description", [](auto& j) { j.destination_description.clear(); }, kMissing},
        // Bounds come before the missing identity.
        {"empty identity and bad version", [](auto& j) { j.source_identity.clear(); j.version = 3; }, kInvalid},
    };
    for (const Row& row : rows) {
        TransferJournal j = disk_journal();
        row.change(j);
        auto r = validate_transfer_journal(j);
        if (row.message.empty()) {
            EXPECT_TRUE(r) << row.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data) << row.name;
            EXPECT_EQ(r.error().message(), row.message) << row.name;
        }
    }
}

TEST(JournalValidation, SecretLikeTexts) {
    const std::pair<std::string_view, bool> rows[] = {
        {"password=hunter2", true},
        {"x PASSWD=1", true},
        {"Token=abc", true},
        {"secret=", true},
        {"Private_Key=/k", true},
        {"passphrase=p", true},
        {"password =x", false},  // a blank before the equals sign
        {"ssh://user:pw@host/path", true},
        {"sftp://user:pw@host", true},
        {"ssh://user@host/a:b@c", false},   // the at sign only after the first "/"
        {"ssh://user@host:pw@x", false},    // the colon only after the first at sign
        {"user:pw@host", false},            // no "://"
        {"ssh://host/x", false},
        {"nas.example:22 /dev/sdb", false},
    };
    for (auto [text, secret] : rows) EXPECT_EQ(is_secret_like(text), secret) << text;
}

class JournalFiles : public StateRootTest {
protected:
    fs::path journal_path() const { return dir() / "resume.json"; }
    void expect_no_temporaries() const {
        for (const auto& name : entry_names(dir()))
            EXPECT_FALSE(name.starts_with("resume.") && name.ends_with(".tmp")) << name;
    }
};

TEST_F(JournalFiles, FirstWriteCreatesTheDirectoryAndTheJournal) {
    ASSERT_TRUE(write_transfer_journal(root, disk_journal()));
    EXPECT_EQ(read_file(journal_path()), kDiskJournalText);
    EXPECT_EQ(entry_names(dir()), std::vector<std::string>{"resume.json"});
    auto back = open_resume_journal(root, kId);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, disk_journal());
}

TEST_F(JournalFiles, CheckpointsMoveOnlyForward) {
    ASSERT_TRUE(write_transfer_journal(root, disk_journal()));
    struct Row {
        std::string name;
        std::function<void(TransferJournal&)> change;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"same journal again", [](auto&) {}, true},
        {"new digest and counters", [](auto& j) { j.last_batch_sha256 = std::string(64, 'e'); j.committed_source_bytes += 1; j.committed_output_bytes += 1; }, true},
        {"digest gone", [](auto& j) { j.last_batch_sha256.reset(); }, true},
        {"later phase", [](auto& j) { j.phase = TransferPhase::finalizing; }, true},
        {"more active time", [](auto& j) { j.active_elapsed_millis += 10; }, true},
        {"output counter back", [](auto& j) { j.committed_output_bytes -= 1; }, false},
        {"source counter back", [](auto& j) { j.committed_source_bytes -= 1; }, false},
        {"active time back", [](auto& j) { j.active_elapsed_millis -= 1; }, false},
        {"earlier phase", [](auto& j) { j.phase = TransferPhase::planned; }, false},
        {"other settings", [](auto& j) { j.settings_fingerprint = std::string(64, 'd'); }, false},
        {"other kind", [](auto& j) { j.kind = TransferKind::image; }, false},
        {"other total", [](auto& j) { j.total_source_bytes += 512; }, false},
        {"other source description", [](auto& j) { j.source_description += " "; }, false},
        {"other destination description", [](auto& j) { j.destination_description += "x"; }, false},
        {"other source identity", [](auto& j) { j.source_identity += "x"; }, false},
        {"other destination identity", [](auto& j) { j.destination_identity = "serial-2"; }, false},
        {"other host key", [](auto& j) { j.host_key_fingerprint = "SHA256:abd"; }, false},
    };
    for (const Row& row : rows) {
        TransferJournal saved = *open_resume_journal(root, kId);
        const std::string before = read_file(journal_path());
        TransferJournal next = saved;
        row.change(next);
        auto r = write_transfer_journal(root, next);
        if (row.accepted) {
            ASSERT_TRUE(r) << row.name << ": " << r.error().message();
            EXPECT_EQ(*open_resume_journal(root, kId), next) << row.name;
        } else {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error().message(), "transfer checkpoint changed identity/settings or moved backwards")
                << row.name;
            EXPECT_EQ(read_file(journal_path()), before) << row.name;
        }
        expect_no_temporaries();
    }
}

TEST_F(JournalFiles, FinalizingBackToCopyingIsRefused) {
    TransferJournal j = disk_journal();
    j.phase = TransferPhase::finalizing;
    ASSERT_TRUE(write_transfer_journal(root, j));
    j.phase = TransferPhase::copying;
    auto r = write_transfer_journal(root, j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "transfer checkpoint changed identity/settings or moved backwards");
}

TEST_F(JournalFiles, AnInvalidJournalNeverTouchesTheFile) {
    ASSERT_TRUE(write_transfer_journal(root, disk_journal()));
    const std::string before = read_file(journal_path());
    TransferJournal j = disk_journal();
    j.source_description = "ssh://u:secret@nas/";
    auto r = write_transfer_journal(root, j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kInvalid);
    EXPECT_EQ(read_file(journal_path()), before);
}

TEST_F(JournalFiles, FirstWriteIntoAnExistingDirectory) {
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        TransferJournal journal;
        bool accepted;
    };
    TransferJournal image_with_progress = fresh_image_journal();
    image_with_progress.committed_output_bytes = 1;
    TransferJournal image_planned = fresh_image_journal();
    image_planned.phase = TransferPhase::planned;
    TransferJournal image_unbound = fresh_image_journal();
    image_unbound.destination_identity = "D:\\images\\nas.img.zst";
    auto partial = [](const fs::path& d) { write_file(d / "image.seek.partial", "index"); };
    const std::vector<Row> rows = {
        {"image journal, empty directory", [](const fs::path&) {}, fresh_image_journal(), true},
        {"image journal beside the partial index", partial, fresh_image_journal(), true},
        {"disk journal into an empty existing directory", [](const fs::path&) {}, disk_journal(), false},
        {"disk journal beside job.json", [](const fs::path& d) { write_file(d / "job.json", "{}"); }, disk_journal(), false},
        {"image journal beside a stray file",
         [&](const fs::path& d) { partial(d); write_file(d / "stray", ""); }, fresh_image_journal(), false},
        {"image journal beside a directory named like the index",
         [](const fs::path& d) { fs::create_directory(d / "image.seek.partial"); }, fresh_image_journal(), false},
        {"image journal beside a link named like the index",
         [](const fs::path& d) { write_file(d / "target", ""); fs::create_symlink(d / "target", d / "image.seek.partial"); fs::remove(d / "target"); },
         fresh_image_journal(), false},
        {"image journal with progress", partial, image_with_progress, false},
        {"image journal in phase planned", partial, image_planned, false},
        {"image journal without an output binding", partial, image_unbound, false},
    };
    for (const Row& row : rows) {
        fs::remove_all(dir());
        fs::create_directory(dir());
        row.prepare(dir());
        auto r = write_transfer_journal(root, row.journal);
        if (row.accepted) {
            ASSERT_TRUE(r) << row.name << ": " << r.error().message();
            EXPECT_EQ(*open_resume_journal(root, kId), row.journal) << row.name;
        } else {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error().kind(), ErrorKind::not_found) << row.name << ": " << r.error().message();
            EXPECT_FALSE(fs::exists(fs::symlink_status(journal_path()))) << row.name;
        }
    }
}

TEST_F(JournalFiles, OpeningRefusals) {
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        std::string_view message;
    };
    const std::string valid = kDiskJournalText;
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string t = valid;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const std::vector<Row> rows = {
        {"65,537 bytes", [](const fs::path& d) { write_file(d / "resume.json", std::string(65537, ' ')); },
         "resume journal must be a bounded regular file"},
        {"a link to a valid journal",
         [&](const fs::path& d) { write_file(d / "real.json", valid); fs::create_symlink(d / "real.json", d / "resume.json"); },
         "resume journal must be a bounded regular file"},
        {"a directory", [](const fs::path& d) { fs::create_directory(d / "resume.json"); },
         "resume journal must be a bounded regular file"},
        {"an extra member", [&](const fs::path& d) { write_file(d / "resume.json", replaced("{", R"({"x":1,)")); },
         "resume journal is malformed"},
        {"no total", [&](const fs::path& d) { write_file(d / "resume.json", replaced(R"("total_source_bytes":1048576,)", "")); },
         "resume journal is malformed"},
        {"kind in capitals", [&](const fs::path& d) { write_file(d / "resume.json", replaced(R"("disk")", R"("Disk")")); },
         "resume journal is malformed"},
        {"65,536 bytes of white space around a record",
         [&](const fs::path& d) { write_file(d / "resume.json", valid + std::string(65536 - valid.size(), ' ')); }, ""},
        {"a secret-like description",
         [&](const fs::path& d) { write_file(d / "resume.json", replaced("nas.example:22", "password=1")); }, kInvalid},
        {"another identifier",
         [&](const fs::path& d) { write_file(d / "resume.json", replaced(std::string(kId), "ffffffffffffffffffffffffffffffff")); },
         "resume journal identifier does not match its directory"},
    };
    for (const Row& row : rows) {
        fs::remove_all(dir());
        fs::create_directory(dir());
        row.prepare(dir());
        auto j = open_resume_journal(root, kId);
        if (row.message.empty()) {
            EXPECT_TRUE(j) << row.name << ": " << j.error().message();
            continue;
        }
        ASSERT_FALSE(j) << row.name;
        EXPECT_EQ(j.error().kind(), ErrorKind::invalid_data) << row.name;
        EXPECT_EQ(j.error().message(), row.message) << row.name;
    }
}

TEST_F(JournalFiles, MissingJournalDirectoryOrIdentifier) {
    auto no_dir = open_resume_journal(root, kId);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().kind(), ErrorKind::not_found);
    fs::create_directory(dir());
    auto no_file = open_resume_journal(root, kId);
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error().kind(), ErrorKind::not_found);
    auto bad_id = open_resume_journal(root, "../0123456789abcdef0123456789abc");
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().message(), "invalid transfer identifier");
    EXPECT_EQ(bad_id.error().kind(), ErrorKind::invalid_data);
}

TEST_F(JournalFiles, LinkedTransferDirectoryIsRefused) {
    fs::create_directory(tmp.path() / "elsewhere");
    fs::create_directory_symlink(tmp.path() / "elsewhere", dir());
    auto w = write_transfer_journal(root, disk_journal());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "transfer path is not a real directory");
    auto o = open_resume_journal(root, kId);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), "transfer state path contains a symlink");
    EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

Result<void> failing_random(std::span<std::uint8_t>) { return fail(ErrorKind::other, "no entropy"); }

TEST_F(JournalFiles, ReplacementErrors) {
    fs::create_directory(dir());
    auto no_name = replace_journal_atomically(dir(), "{}", failing_random);
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().message(), "could not generate checkpoint temporary name");
    EXPECT_EQ(no_name.error().kind(), ErrorKind::other);

    // resume.json a directory: neither the replacement nor the first-write move can take its place.
    fs::create_directory(journal_path());
    auto both = replace_journal_atomically(dir(), "{}");
    ASSERT_FALSE(both);
    EXPECT_TRUE(both.error().message().starts_with("atomic journal replacement failed (")) << both.error().message();
    EXPECT_NE(both.error().message().find(") and first-write move failed: "), std::string::npos);
    EXPECT_EQ(entry_names(dir()), std::vector<std::string>{"resume.json"});
}

// Every step of a checkpoint: fail it, or end the process at it. The journal is then the old one or the
// new one, whole; a failed call leaves no temporary of its own unless removing it was the failing step.
class JournalFaultSweep : public JournalFiles {
protected:
    TransferJournal old_journal() const { return disk_journal(); }
    TransferJournal new_journal() const {
        TransferJournal j = disk_journal();
        j.committed_source_bytes += 8192;
        j.committed_output_bytes += 8192;
        j.last_batch_sha256 = std::string(64, 'f');
        return j;
    }
    std::uint64_t count_steps() {
        platform::set_file_fault({.op = platform::FileOp::any, .nth = ~0ull});
        EXPECT_TRUE(write_transfer_journal(root, new_journal()));
        const std::uint64_t n = platform::file_op_count(platform::FileOp::any);
        platform::clear_file_faults();
        return n;
    }
    void expect_old_or_new() const {
        auto j = open_resume_journal(root, kId);
        ASSERT_TRUE(j) << j.error().message();
        EXPECT_TRUE(*j == old_journal() || *j == new_journal());
    }
};

TEST_F(JournalFaultSweep, FailAtEveryStep) {
    ASSERT_TRUE(write_transfer_journal(root, old_journal()));
    const std::uint64_t steps = count_steps();
    ASSERT_GT(steps, 5u);
    for (std::uint64_t nth = 1; nth <= steps; ++nth) {
        fs::remove_all(dir());
        ASSERT_TRUE(write_transfer_journal(root, old_journal()));
        platform::set_file_fault({.op = platform::FileOp::any, .nth = nth, .error = Error::from_os(EIO)});
        auto r = write_transfer_journal(root, new_journal());
        const std::uint64_t removes = platform::file_op_count(platform::FileOp::remove);
        platform::clear_file_faults();
        expect_old_or_new();
        if (!r && removes == 0) expect_no_temporaries();
    }
}

TEST_F(JournalFaultSweep, StopAtEveryStep) {
    ASSERT_TRUE(write_transfer_journal(root, old_journal()));
    const std::uint64_t steps = count_steps();
    for (std::uint64_t nth = 1; nth <= steps; ++nth) {
        fs::remove_all(dir());
        ASSERT_TRUE(write_transfer_journal(root, old_journal()));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            platform::set_file_fault({.op = platform::FileOp::any, .nth = nth, .exit_process = true});
            (void)write_transfer_journal(root, new_journal());
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        expect_old_or_new();
        // A temporary left by the stop is never read and never blocks the next checkpoint.
        ASSERT_TRUE(write_transfer_journal(root, new_journal())) << nth;
        EXPECT_EQ(*open_resume_journal(root, kId), new_journal());
    }
}

TEST_F(JournalFaultSweep, FirstWriteStoppedAtEveryStepLeavesNoJournalOrAWholeOne) {
    platform::set_file_fault({.op = platform::FileOp::any, .nth = ~0ull});
    ASSERT_TRUE(write_transfer_journal(root, old_journal()));
    const std::uint64_t steps = platform::file_op_count(platform::FileOp::any);
    platform::clear_file_faults();
    for (std::uint64_t nth = 1; nth <= steps; ++nth) {
        fs::remove_all(dir());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            platform::set_file_fault({.op = platform::FileOp::any, .nth = nth, .exit_process = true});
            (void)write_transfer_journal(root, old_journal());
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        auto j = open_resume_journal(root, kId);
        if (j) {
            EXPECT_EQ(*j, old_journal());
        } else {
            EXPECT_EQ(j.error().kind(), ErrorKind::not_found) << nth << ": " << j.error().message();
        }
    }
}

}  // namespace
}  // namespace korvu::transfer
