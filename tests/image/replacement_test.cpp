#include "image/replacement.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "core/sha256.hpp"
#include "image/metadata.hpp"
#include "platform/file_faults.hpp"
#include "platform/file_status.hpp"
#include "support/image_fixtures.hpp"

namespace korvu::image {
namespace {

using korvu::test_support::Bytes;
using korvu::test_support::ImageTempDir;
using korvu::test_support::image_bytes;
using korvu::test_support::image_read_file;
using korvu::test_support::image_write_file;
using platform::FileOp;

fs::path plus(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

// Member suffix -> bytes.
using SetFiles = std::map<std::string, Bytes>;

// A directory with an old image set, a staging directory holding a new one and a backup directory, and
// the plan that ties them together.
struct Scene {
    ImageTempDir tmp;
    fs::path dir, image, stage, backup;
    SetFiles old_set, new_set;
    ReplacementPlan plan;

    Scene(SetFiles old_files, SetFiles new_files) : old_set(std::move(old_files)), new_set(std::move(new_files)) {
        dir = *platform::final_directory_path(tmp.path());
        image = dir / "disk.img.zst";
        stage = dir / "disk.img.zst.stage";
        backup = dir / "disk.img.zst.backup";
        fs::create_directory(stage);
        fs::create_directory(backup);
        image_write_file(stage / ".korvu-identity", "");
        image_write_file(backup / ".korvu-identity", "");
        for (const auto& [suffix, bytes] : old_set) image_write_file(plus(image, suffix), bytes);
        for (const auto& [suffix, bytes] : new_set) image_write_file(plus(stage / "disk.img.zst", suffix), bytes);
        plan = make_plan();
    }

    ReplacementPlan make_plan() const {
        ReplacementPlan p;
        p.consent.parent = dir;
        p.consent.image = image;
        for (std::string_view suffix : image_set_suffixes)
            if (auto id = existing_file_identity(plus(image, suffix)); id && *id)
                p.consent.entries.push_back({std::string(suffix), **id});
        p.stage_dir = stage;
        p.stage_image = stage / "disk.img.zst";
        p.stage_identity = *owned_directory_identity(stage);
        p.backup_dir = backup;
        p.backup_identity = *owned_directory_identity(backup);
        return p;
    }

    std::optional<Bytes> at(const fs::path& p) const {
        if (!fs::is_regular_file(fs::symlink_status(p))) return std::nullopt;
        return image_read_file(p);
    }
    // Where each member of a set can be found: its final name or the other place it may be in.
    bool whole(const SetFiles& set, const fs::path& elsewhere_dir, const std::string& elsewhere_prefix) const {
        for (const auto& [suffix, bytes] : set) {
            const bool final_ok = at(plus(image, suffix)) == bytes;
            const bool elsewhere_ok = at(elsewhere_dir / (elsewhere_prefix + suffix)) == bytes;
            if (!final_ok && !elsewhere_ok) return false;
        }
        return true;
    }
    bool in_place(const SetFiles& set) const {
        for (const auto& [suffix, bytes] : set)
            if (at(plus(image, suffix)) != bytes) return false;
        for (std::string_view suffix : image_set_suffixes)
            if (!set.contains(std::string(suffix)) && fs::exists(fs::symlink_status(plus(image, suffix)))) return false;
        return true;
    }
    // Every name in the directory tree with its bytes, to prove that a refused run changed nothing.
    std::map<std::string, Bytes> snapshot() const {
        std::map<std::string, Bytes> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) out[e.path().string()] = image_read_file(e.path());
        return out;
    }
};

SetFiles small_set(std::string_view tag, bool with_seek = true) {
    const std::string t(tag);
    SetFiles s{{"", image_bytes("image " + t)}, {".meta.ini", image_bytes("[image] " + t)}};
    if (with_seek) s[".seek"] = image_bytes("seek " + t);
    return s;
}

void expect_error(const Result<void>& r, std::string_view message) {
    ASSERT_FALSE(r.has_value()) << "expected: " << message;
    EXPECT_EQ(r.error().message(), message);
}

template <class T>
void expect_error(const Result<T>& r, std::string_view message) {
    ASSERT_FALSE(r.has_value()) << "expected: " << message;
    EXPECT_EQ(r.error().message(), message);
}

Bytes text_bytes(std::string_view t) { return image_bytes(t); }

TEST(ReplacementTransaction, RecordReaderTable) {
    struct Row {
        std::string text;
        std::string error;  // empty: accepted
    };
    const std::string ok = "korvu-image-replacement-v1\nPREPARED\nC:\\img\\disk.dd\n";
    const Row rows[] = {
        {ok, ""},
        {"korvu-image-replacement-v1\r\nCOMMITTED\r\nx\r\n", ""},
        {"korvu-image-replacement-v1\nPREPARED\n\n", ""},
        {"", "replacement transaction record is oversized or incomplete"},
        {ok.substr(0, ok.size() - 1), "replacement transaction record is oversized or incomplete"},
        {"korvu-image-replacement-v1\nPREPARED\n" + std::string(4059, 'a') + "\n", ""},  // 4096 bytes
        {"korvu-image-replacement-v1\nPREPARED\n" + std::string(4060, 'a') + "\n",
         "replacement transaction record is oversized or incomplete"},
        {"korvu-image-replacement-v1\nPREPARED\n\xff\n", "invalid transaction encoding"},
        {"\nPREPARED\nx\n", "unsupported replacement transaction version"},
        {"korvu-image-replacement-v2\nPREPARED\nx\n", "unsupported replacement transaction version"},
        {"korvu-image-replacement-v1\n", "incomplete transaction record"},
        {"korvu-image-replacement-v1\nPREPARED\n", "incomplete transaction record"},
        {"korvu-image-replacement-v1\nprepared\nx\n", "invalid transaction state"},
        {"korvu-image-replacement-v1\nPREPARED\nx\ny\n", "replacement transaction record has extra fields"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto r = parse_replacement_transaction_text(text_bytes(row.text));
        if (row.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            expect_error(r, row.error);
        }
    }
}

TEST(ReplacementTransaction, RecordFileRoundTripAndLinks) {
    ImageTempDir dir;
    EXPECT_EQ(*parse_replacement_transaction(dir / "transaction.txt"), std::nullopt);
    ASSERT_TRUE(write_replacement_transaction(dir.path(), ReplacementState::prepared, "C:\\img\\a.dd").has_value());
    EXPECT_EQ(image_read_file(dir / "transaction.txt"),
              image_bytes("korvu-image-replacement-v1\nPREPARED\nC:\\img\\a.dd\n"));
    ASSERT_TRUE(write_replacement_transaction(dir.path(), ReplacementState::committed, "C:\\img\\a.dd").has_value());
    auto record = parse_replacement_transaction(dir / "transaction.txt");
    ASSERT_TRUE(record && *record);
    EXPECT_EQ(**record, (TransactionRecord{ReplacementState::committed, "C:\\img\\a.dd"}));

    // A link planted at the record's name is replaced, never written through.
    image_write_file(dir / "victim", "keep");
    fs::remove(dir / "transaction.txt");
    fs::create_symlink(dir / "victim", dir / "transaction.txt");
    EXPECT_FALSE(parse_replacement_transaction(dir / "transaction.txt").has_value());
    ASSERT_TRUE(write_replacement_transaction(dir.path(), ReplacementState::prepared, "x").has_value());
    EXPECT_EQ(image_read_file(dir / "victim"), image_bytes("keep"));
    EXPECT_FALSE(fs::is_symlink(dir / "transaction.txt"));

    // 4097 bytes on disk.
    image_write_file(dir / "big.txt", std::string(4097, '\n'));
    expect_error(parse_replacement_transaction(dir / "big.txt"), "replacement transaction record is oversized or incomplete");
}

TEST(ReplacementTransaction, PathRules) {
    EXPECT_TRUE(replacement_paths_equal("C:\\img\\", "C:/img"));
    EXPECT_TRUE(replacement_paths_equal("/tmp/x/", "/tmp/x"));
    EXPECT_FALSE(replacement_paths_equal("/tmp/x", "/tmp/y"));
    EXPECT_FALSE(replacement_paths_equal("\\\\server\\share", "\\server\\share"));
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\d").string(), "\\\\server\\share\\d");
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\img").string(), "C:\\img");
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\Volume{x}\\img").string(), "\\\\?\\Volume{x}\\img");
    EXPECT_EQ(strip_verbatim_prefix("/tmp/img").string(), "/tmp/img");
}

TEST(ReplacementTransaction, Serialize) {
    ReplacementPlan plan;
    plan.consent.parent = "C:\\img";
    plan.consent.image = "C:\\img\\d.dd";
    plan.consent.entries = {{"", "a:b:1:2"}, {".meta.ini", "c:d:3:4"}};
    plan.stage_dir = "C:\\img\\d.dd.stage";
    plan.stage_image = "C:\\img\\d.dd.stage\\d.dd";
    plan.stage_identity = "s";
    plan.backup_dir = "C:\\img\\d.dd.backup";
    plan.backup_identity = "b";
    EXPECT_EQ(*plan.serialize(),
              R"({"consent":{"parent":"C:\\img","image":"C:\\img\\d.dd","entries":[{"suffix":"","identity":"a:b:1:2"},)"
              R"({"suffix":".meta.ini","identity":"c:d:3:4"}]},"stage_dir":"C:\\img\\d.dd.stage",)"
              R"("stage_image":"C:\\img\\d.dd.stage\\d.dd","stage_identity":"s","backup_dir":"C:\\img\\d.dd.backup",)"
              R"("backup_identity":"b"})");
    plan.stage_dir = fs::path("C:\\img\\\xff.stage");
    expect_error(plan.serialize(), "path contains invalid UTF-8 characters");
}

TEST(ReplacementTransaction, InstallsStagedSetAndKeepsBackup) {
    Scene s(small_set("old"), small_set("new"));
    ASSERT_TRUE(check_replacement_recovery(s.plan).has_value());
    auto r = run_image_replacement(s.plan);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->first, s.image);
    EXPECT_EQ(r->second, s.backup);
    EXPECT_TRUE(s.in_place(s.new_set));
    EXPECT_EQ(s.at(s.backup / "old"), s.old_set[""]);
    EXPECT_EQ(s.at(s.backup / "old.meta.ini"), s.old_set[".meta.ini"]);
    EXPECT_EQ(s.at(s.backup / "old.seek"), s.old_set[".seek"]);
    EXPECT_FALSE(fs::exists(s.stage));
    EXPECT_EQ(image_read_file(s.backup / "transaction.txt"),
              image_bytes("korvu-image-replacement-v1\nCOMMITTED\n" + s.image.string() + "\n"));
    // The consented set is gone, so a new capture under this plan is refused; running the replacement
    // again reports it finished.
    expect_error(check_replacement_recovery(s.plan), "existing image set changed after overwrite consent");
    EXPECT_TRUE(run_image_replacement(s.plan).has_value());
}

TEST(ReplacementTransaction, ValidationTable) {
    struct Row {
        const char* name;
        std::function<void(Scene&)> change;
        std::string error;
    };
    const Row rows[] = {
        {"seventh consent entry",
         [](Scene& s) { s.plan.consent.entries.resize(7, s.plan.consent.entries[0]); },
         "serialized consent contains unsupported entries"},
        {"unknown suffix", [](Scene& s) { s.plan.consent.entries[1].suffix = ".bak"; },
         "serialized consent contains unsupported entries"},
        {"parent differs", [](Scene& s) { s.plan.consent.parent = s.dir / "elsewhere"; }, "consent paths are inconsistent"},
        {"sidecar appeared", [](Scene& s) { image_write_file(plus(s.image, ".sfdisk"), "x"); },
         "existing image set changed after overwrite consent"},
        {"member grew", [](Scene& s) { image_write_file(plus(s.image, ".meta.ini"), "[image] old!"); },
         "existing image set changed after overwrite consent"},
        {"member touched",
         [](Scene& s) {
             const std::string p = plus(s.image, ".seek").string();
             struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 5}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         },
         "existing image set changed after overwrite consent"},
        {"member is a link",
         [](Scene& s) {
             fs::remove(plus(s.image, ".seek"));
             fs::create_symlink(s.dir / "x", plus(s.image, ".seek"));
         },
         "existing image set contains symlink or non-file"},
        {"stage outside",
         [](Scene& s) {
             s.plan.stage_dir = s.dir.parent_path() / "disk.img.zst.stage";
             s.plan.stage_image = s.plan.stage_dir / "disk.img.zst";
         },
         "serialized plan paths escape their owned directories"},
        {"stage name", [](Scene& s) { s.plan.stage_dir = s.dir / "other"; s.plan.stage_image = s.plan.stage_dir / "disk.img.zst"; },
         "serialized plan paths escape their owned directories"},
        {"backup name", [](Scene& s) { s.plan.backup_dir = s.dir / "disk.img.zst.bak"; },
         "serialized plan paths escape their owned directories"},
        {"stage image name", [](Scene& s) { s.plan.stage_image = s.stage / "other.zst"; },
         "serialized plan paths escape their owned directories"},
        {"stage marker replaced",
         [](Scene& s) {
             fs::remove(s.stage / ".korvu-identity");
             image_write_file(s.stage / ".korvu-identity", "");
         },
         "staging directory identity changed"},
        {"backup marker replaced",
         [](Scene& s) {
             fs::remove(s.backup / ".korvu-identity");
             image_write_file(s.backup / ".korvu-identity", "x");
         },
         "backup directory identity changed"},
        {"backup is a link",
         [](Scene& s) {
             fs::rename(s.backup, s.dir / "real");
             fs::create_directory_symlink(s.dir / "real", s.backup);
         },
         "owned path is not a directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s(small_set("old"), small_set("new"));
        row.change(s);
        const auto before = s.snapshot();
        expect_error(validate_replacement_plan(s.plan), row.error);
        expect_error(run_image_replacement(s.plan), row.error);
        EXPECT_EQ(s.snapshot(), before);
    }
}

TEST(ReplacementTransaction, StagingCensusTable) {
    struct Row {
        const char* name;
        std::function<void(Scene&)> change;
        std::string error;
    };
    const Row rows[] = {
        {"unknown ending", [](Scene& s) { image_write_file(s.stage / "disk.img.zst.bak", "x"); }, "unrecognized staged file"},
        {"foreign file", [](Scene& s) { image_write_file(s.stage / "notes.txt", "x"); }, "unrecognized staged file"},
        {"directory", [](Scene& s) { fs::create_directory(s.stage / "disk.img.zst.seek.d"); }, "unsupported staging entry"},
        {"link", [](Scene& s) { fs::create_symlink(s.dir, s.stage / "disk.img.zst.sfdisk"); }, "unsupported staging entry"},
        {"no metadata", [](Scene& s) { fs::remove(s.stage / "disk.img.zst.meta.ini"); }, "staged image and .meta.ini are required"},
        {"no image", [](Scene& s) { fs::remove(s.stage / "disk.img.zst"); }, "staged image and .meta.ini are required"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s(small_set("old"), small_set("new"));
        row.change(s);
        const auto before = s.snapshot();
        expect_error(run_image_replacement(s.plan), row.error);
        EXPECT_EQ(s.snapshot(), before);
        EXPECT_FALSE(fs::exists(s.backup / "transaction.txt"));
    }
    // Six members is the most a set has.
    Scene full(small_set("old"), {{"", image_bytes("i")},
                                  {".meta.ini", image_bytes("m")},
                                  {".seek", image_bytes("s")},
                                  {".sfdisk", image_bytes("f")},
                                  {".sha256.txt", image_bytes("t")},
                                  {".sha256", image_bytes("h")}});
    ASSERT_TRUE(run_image_replacement(full.plan).has_value());
    EXPECT_TRUE(full.in_place(full.new_set));
}

TEST(ReplacementTransaction, RecordStatesOnEntry) {
    {
        Scene s(small_set("old"), small_set("new"));
        ASSERT_TRUE(write_replacement_transaction(s.backup, ReplacementState::prepared, s.image).has_value());
        expect_error(check_replacement_recovery(s.plan), "image replacement is PREPARED; manual recovery is required");
        // Nothing was moved yet, so the replacement runs again.
        ASSERT_TRUE(run_image_replacement(s.plan).has_value());
        EXPECT_TRUE(s.in_place(s.new_set));
    }
    {
        Scene s(small_set("old"), small_set("new"));
        ASSERT_TRUE(write_replacement_transaction(s.backup, ReplacementState::committed, s.dir / "other.img").has_value());
        expect_error(check_replacement_recovery(s.plan), "replacement transaction record is invalid");
        ASSERT_TRUE(run_image_replacement(s.plan).has_value());
        EXPECT_TRUE(s.in_place(s.new_set));
    }
    {
        // COMMITTED, but the image is still the consented one.
        Scene s(small_set("old"), small_set("new"));
        ASSERT_TRUE(write_replacement_transaction(s.backup, ReplacementState::committed, s.image).has_value());
        expect_error(run_image_replacement(s.plan), "transaction record does not describe a replacement");
        fs::remove(plus(s.image, ".meta.ini"));
        expect_error(run_image_replacement(s.plan), "committed metadata is missing");
        fs::remove(s.image);
        expect_error(run_image_replacement(s.plan), "committed image is missing");
    }
    {
        Scene s(small_set("old"), small_set("new"));
        image_write_file(s.backup / "transaction.txt", "garbage");
        expect_error(check_replacement_recovery(s.plan), "replacement transaction record is oversized or incomplete");
        expect_error(run_image_replacement(s.plan), "replacement transaction record is oversized or incomplete");
    }
}

// The staged members are installed sidecars first; a failure at the image rolls everything back, and
// the staged names are still there afterwards.
TEST(ReplacementTransaction, FailureAtTheLastInstallRollsBack) {
    for (bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "renames");
        Scene s(small_set("old"), small_set("new"));
        const auto before = s.snapshot();
        if (links) {
            // Link 1 is the probe; links 2 and 3 install the sidecars, link 4 the image.
            platform::set_file_fault({FileOp::hard_link, 4, false, 86, Error(ErrorKind::other, "injected")});
        } else {
            // No links on this volume; renames 1-3 move the old set, 4-5 the sidecars, 6 the image.
            platform::set_file_fault({FileOp::hard_link, 1, false, 86, Error(ErrorKind::unsupported, "no links")});
            platform::add_file_fault({FileOp::rename_no_replace, 6, false, 86, Error(ErrorKind::other, "injected")});
        }
        auto r = run_image_replacement(s.plan);
        platform::clear_file_faults();
        expect_error(r, "injected");
        auto after = s.snapshot();
        // Only the record is new; every old member is back and every staged file is in the stage again.
        EXPECT_EQ(after.erase((s.backup / "transaction.txt").string()), 1u);
        EXPECT_EQ(after, before);
        auto record = parse_replacement_transaction(s.backup / "transaction.txt");
        ASSERT_TRUE(record && *record);
        EXPECT_EQ((*record)->state, ReplacementState::prepared);
        // The same plan then completes.
        ASSERT_TRUE(run_image_replacement(s.plan).has_value());
        EXPECT_TRUE(s.in_place(s.new_set));
    }
}

TEST(ReplacementTransaction, RollbackNeverRemovesAForeignFile) {
    Scene s(small_set("old"), small_set("new"));
    // The image's link fails; before rollback runs, nothing can change a published sidecar here, so the
    // refusal is shown on the rollback step directly.
    ReplacementProgress progress;
    image_write_file(plus(s.image, ".x"), "foreign");
    progress.published.emplace_back(plus(s.image, ".x"), "0:0:0:0");
    progress.published_from.push_back(s.stage / "disk.img.zst.x");
    expect_error(rollback_image_replacement(progress, s.dir, InstallMode::hard_link),
                 "published path changed; refusing to remove unknown file; backup retained");
    EXPECT_TRUE(fs::exists(plus(s.image, ".x")));

    ReplacementProgress occupied;
    image_write_file(s.backup / "old", "old image");
    occupied.moved.emplace_back(s.image, s.backup / "old");
    expect_error(rollback_image_replacement(occupied, s.dir, InstallMode::hard_link), "rollback path occupied; backup retained");
    EXPECT_TRUE(fs::exists(s.backup / "old"));
}

TEST(ReplacementTransaction, FailedRollbackNamesBothErrorsAndTheBackup) {
    Scene s(small_set("old"), small_set("new"));
    // The image's link fails, then moving the old image back fails.
    platform::set_file_fault({FileOp::hard_link, 4, false, 86, Error(ErrorKind::other, "link refused")});
    platform::add_file_fault({FileOp::rename_no_replace, 4, false, 86, Error(ErrorKind::other, "rename refused")});
    auto r = run_image_replacement(s.plan);
    platform::clear_file_faults();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
    EXPECT_EQ(r.error().message(), "replacement failed: link refused; rollback incomplete: rename refused; backups retained at " +
                                       s.backup.string());
    // The new set is still whole in the stage and the old image in the backup.
    EXPECT_TRUE(s.whole(s.old_set, s.backup, "old"));
    EXPECT_TRUE(s.whole(s.new_set, s.stage, "disk.img.zst"));
}

// Real image sets: zstd images of two sources with their metadata and seek index.
struct ToolSets {
    SetFiles old_set, new_set;
};

std::optional<ToolSets> make_tool_sets() {
    if (!korvu::test_support::image_have_tool("zstd") || !korvu::test_support::image_have_tool("python3")) return std::nullopt;
    ImageTempDir t;
    ToolSets out;
    int seed = 1;
    for (SetFiles* set : {&out.old_set, &out.new_set}) {
        const fs::path img = t / ("x" + std::to_string(seed) + ".zst");
        korvu::test_support::image_make_tool_image(img, korvu::test_support::image_pattern(100000u + 4096u * seed, seed), 2, true);
        for (std::string_view suffix : {"", ".meta.ini", ".seek"}) (*set)[std::string(suffix)] = image_read_file(plus(img, suffix));
        ++seed;
    }
    return out;
}

// The image at its final name decodes with the standard tool to the digest its own metadata records.
void expect_final_image_decodes(const Scene& s) {
    if (!fs::exists(s.image)) return;
    const Bytes decoded = korvu::test_support::image_run_filter("zstd -dc", image_read_file(s.image));
    auto meta = parse_image_metadata(std::span<const std::uint8_t>(image_read_file(plus(s.image, ".meta.ini"))));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(sha256_hex(decoded), meta->original_sha256);
}

// SQLite-style: the process stops at every file operation of a replacement; what is left is classified
// as the record says, both sets can still be found whole, and running again either finishes or refuses
// without touching anything.
TEST(ReplacementTransaction, CrashAtEveryFileOperation) {
    const auto sets = make_tool_sets();
    if (!sets) GTEST_SKIP() << "zstd or python3 is not installed";
    for (bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard links" : "renames");
        auto arm_volume = [&] {
            if (!links) platform::add_file_fault({FileOp::hard_link, 1, false, 86, Error(ErrorKind::unsupported, "no links")});
        };
        std::uint64_t total = 0;
        {
            Scene s(sets->old_set, sets->new_set);
            platform::set_file_fault({FileOp::any, UINT64_MAX, false, 86, Error(ErrorKind::other, "unused")});
            arm_volume();
            ASSERT_TRUE(run_image_replacement(s.plan).has_value());
            total = platform::file_op_count(FileOp::any);
            EXPECT_EQ(platform::file_op_count(FileOp::hard_link), links ? 4u : 1u);
            platform::clear_file_faults();
        }
        ASSERT_GT(total, 20u);
        for (std::uint64_t nth = 1; nth <= total; ++nth) {
            SCOPED_TRACE(::testing::Message() << "crash at operation " << nth);
            Scene s(sets->old_set, sets->new_set);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                platform::set_file_fault({FileOp::any, nth, true, 86, Error(ErrorKind::other, "crash")});
                arm_volume();
                (void)run_image_replacement(s.plan);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 86);

            EXPECT_TRUE(s.whole(s.old_set, s.backup, "old"));
            EXPECT_TRUE(s.whole(s.new_set, s.stage, "disk.img.zst"));
            if (fs::exists(s.image)) {
                EXPECT_TRUE(s.in_place(s.old_set) || s.in_place(s.new_set));
            }
            expect_final_image_decodes(s);

            const auto record = parse_replacement_transaction(s.backup / "transaction.txt");
            ASSERT_TRUE(record.has_value()) << record.error().message();
            const bool untouched = s.in_place(s.old_set);
            auto check = check_replacement_recovery(s.plan);
            if (!*record) {
                EXPECT_TRUE(untouched);
                EXPECT_TRUE(check.has_value()) << check.error().message();
            } else if (!untouched) {
                expect_error(check, "existing image set changed after overwrite consent");
            } else {
                expect_error(check, (*record)->state == ReplacementState::prepared
                                        ? "image replacement is PREPARED; manual recovery is required"
                                        : "image replacement is COMMITTED; manual recovery is required");
            }

            const auto before = s.snapshot();
            auto again = run_image_replacement(s.plan);
            if (*record && (*record)->state == ReplacementState::prepared && !untouched) {
                expect_error(again, "existing image set changed after overwrite consent");
                EXPECT_EQ(s.snapshot(), before);
            } else {
                ASSERT_TRUE(again.has_value()) << again.error().message();
                EXPECT_TRUE(s.in_place(s.new_set));
                expect_final_image_decodes(s);
            }
        }
    }
}

}  // namespace
}  // namespace korvu::image
