/*
 * Checks the replacement of an image set from its record format and path rules up to installation,
 * refusal and rollback. Most tests build a Scene, alter its files or its plan, call the check or
 * the run, and compare the exact error text and the bytes left on disk. The row tables go through
 * two helpers that build a fresh Scene for each row, so one row cannot influence the next.
 * Injected faults count operations from the moment they are armed, so they are set after the Scene
 * is complete and cleared before the results are examined.
 */
#include "image/replacement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <span>

#include "image/replacement_fixture.hpp"
#include "platform/file_faults.hpp"

namespace korvu::image {
namespace {

using namespace korvu::image::test;
using platform::FileOp;

Bytes text_bytes(std::string_view t) { return image_bytes(t); }

TEST(ReplacementTransaction, RecordReaderTable) {
    struct Row {
        std::string text;
        std::string error;  // empty: accepted
    };
    // A record is three lines, each closed by a newline: version, state and image path. The rows
    // below also show that CRLF endings and an empty path are accepted, and that the path text is
    // not checked for being a real path.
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
            // The streamed text is evaluated only if the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            expect_error(r, row.error);
        }
    }
}

TEST(ReplacementTransaction, RecordFileRoundTrip) {
    ImageTempDir dir;
    // A missing record is a successful read with an empty optional, not an error. Callers can thus
    // tell a replacement that has not begun from a record they cannot read.
    EXPECT_EQ(*parse_replacement_transaction(dir / "transaction.txt"), std::nullopt);
    ASSERT_TRUE(write_replacement_transaction(dir.path(), ReplacementState::prepared, "C:\\img\\a.dd").has_value());
    EXPECT_EQ(image_read_file(dir / "transaction.txt"),
              image_bytes("korvu-image-replacement-v1\nPREPARED\nC:\\img\\a.dd\n"));
    // The second write must replace the PREPARED record under the same name; text appended to it
    // would be refused as extra fields.
    ASSERT_TRUE(write_replacement_transaction(dir.path(), ReplacementState::committed, "C:\\img\\a.dd").has_value());
    auto record = parse_replacement_transaction(dir / "transaction.txt");
    ASSERT_TRUE(record && *record);
    EXPECT_EQ(**record, (TransactionRecord{ReplacementState::committed, "C:\\img\\a.dd"}));

    // 4097 bytes on disk.
    image_write_file(dir / "big.txt", std::string(4097, '\n'));
    // The size is judged before the content: these newlines would otherwise fail as an unsupported
    // version, because the first line is empty.
    expect_error(parse_replacement_transaction(dir / "big.txt"), "replacement transaction record is oversized or incomplete");
}

// A link planted at the record's name is replaced, never written through.
TEST(ReplacementTransaction, RecordFileLinkIsReplaced) {
    ImageTempDir dir;
    image_write_file(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", dir / "transaction.txt");
    EXPECT_FALSE(parse_replacement_transaction(dir / "transaction.txt").has_value());
    // The write must succeed although the name is taken by a link. The two checks after it belong
    // together: the target keeps its bytes, and the name no longer is a link.
    ASSERT_TRUE(write_replacement_transaction(dir.path(), ReplacementState::prepared, "x").has_value());
    EXPECT_EQ(image_read_file(dir / "victim"), image_bytes("keep"));
    EXPECT_FALSE(fs::is_symlink(dir / "transaction.txt"));
}

TEST(ReplacementTransaction, PathRules) {
    // The comparison works on the text of the paths, which need not exist. Both kinds of slash
    // count as equal and a trailing one is ignored.
    EXPECT_TRUE(replacement_paths_equal("C:\\img\\", "C:/img"));
    EXPECT_TRUE(replacement_paths_equal("/tmp/x/", "/tmp/x"));
    EXPECT_FALSE(replacement_paths_equal("/tmp/x", "/tmp/y"));
    // The doubled backslash at the start marks a network share, so it must not be collapsed into a
    // single one.
    EXPECT_FALSE(replacement_paths_equal("\\\\server\\share", "\\server\\share"));
    // For a share the prefix and UNC are replaced by two backslashes, while for a drive path the
    // prefix is simply dropped.
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\d").string(), "\\\\server\\share\\d");
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\img").string(), "C:\\img");
    // A volume path has no ordinary form without its prefix, so it must come back unchanged.
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\Volume{x}\\img").string(), "\\\\?\\Volume{x}\\img");
    EXPECT_EQ(strip_verbatim_prefix("/tmp/img").string(), "/tmp/img");
    // Names outside ASCII keep their characters.
    EXPECT_EQ(path_to_utf8(strip_verbatim_prefix(path_from_utf8("\\\\?\\C:\\café\\größe"))), "C:\\café\\größe");
    EXPECT_EQ(path_to_utf8(strip_verbatim_prefix(path_from_utf8("\\\\?\\UNC\\nas\\café"))), "\\\\nas\\café");
    EXPECT_TRUE(replacement_paths_equal(path_from_utf8("C:\\café\\"), path_from_utf8("C:/café")));
    // Accented letters are not folded: é and e name different directories.
    EXPECT_FALSE(replacement_paths_equal(path_from_utf8("C:\\café"), path_from_utf8("C:\\cafe")));
}

TEST(ReplacementTransaction, Serialize) {
    // The plan is filled by hand with paths and identities that match nothing on disk, as
    // serializing needs only the values.
    ReplacementPlan plan;
    plan.consent.parent = "C:\\img";
    plan.consent.image = "C:\\img\\d.dd";
    plan.consent.entries = {{"", "a:b:1:2"}, {".meta.ini", "c:d:3:4"}};
    plan.stage_dir = "C:\\img\\d.dd.stage";
    plan.stage_image = "C:\\img\\d.dd.stage\\d.dd";
    plan.stage_identity = "s";
    plan.backup_dir = "C:\\img\\d.dd.backup";
    plan.backup_identity = "b";
    // The whole text is compared, so the order of the keys and the absence of spaces are fixed
    // too. JSON doubles each backslash, and the raw literals show the text exactly as it is
    // produced.
    EXPECT_EQ(*plan.serialize(),
              R"({"consent":{"parent":"C:\\img","image":"C:\\img\\d.dd","entries":[{"suffix":"","identity":"a:b:1:2"},)"
              R"({"suffix":".meta.ini","identity":"c:d:3:4"}]},"stage_dir":"C:\\img\\d.dd.stage",)"
              R"("stage_image":"C:\\img\\d.dd.stage\\d.dd","stage_identity":"s","backup_dir":"C:\\img\\d.dd.backup",)"
              R"("backup_identity":"b"})");
    // A name that is no Unicode text: stray bytes on POSIX, an unpaired surrogate where names are UTF-16.
#if defined(_WIN32)
    plan.stage_dir = fs::path(L"C:\\img\\\xD800.stage");
#else
    // The byte 0xFF cannot occur in UTF-8. Serializing must fail on it, since a substituted
    // character would make the plan name another directory.
    plan.stage_dir = fs::path("C:\\img\\\xff.stage");
#endif
    expect_error(plan.serialize(), "path contains invalid UTF-8 characters");
}

TEST(ReplacementTransaction, InstallsStagedSetAndKeepsBackup) {
    Scene s(small_set("old"), small_set("new"));
    ASSERT_TRUE(check_replacement_recovery(s.plan).has_value());
    auto r = run_image_replacement(s.plan);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The result pairs the final image path with the backup directory that is kept.
    EXPECT_EQ(r->first, s.image);
    EXPECT_EQ(r->second, s.backup);
    EXPECT_TRUE(s.in_place(s.new_set));
    // Backup names are built from "old" plus the member's suffix, whatever the image itself is
    // called.
    EXPECT_EQ(s.at(s.backup / "old"), s.old_set[""]);
    EXPECT_EQ(s.at(s.backup / "old.meta.ini"), s.old_set[".meta.ini"]);
    EXPECT_EQ(s.at(s.backup / "old.seek"), s.old_set[".seek"]);
    // With the stage gone, the repeated run at the end has nothing left to install; it can succeed
    // only by recognising the finished replacement.
    EXPECT_FALSE(fs::exists(s.stage));
    EXPECT_EQ(image_read_file(s.backup / "transaction.txt"),
              image_bytes("korvu-image-replacement-v1\nCOMMITTED\n" + s.image.string() + "\n"));
    // The consented set is gone, so a new capture under this plan is refused; running the replacement
    // again reports it finished.
    expect_error(check_replacement_recovery(s.plan), "existing image set changed after overwrite consent");
    EXPECT_TRUE(run_image_replacement(s.plan).has_value());
}

// A change to a fresh scene, and the refusal it must cause.
struct SceneRow {
    const char* name;
    // Called once the Scene has recorded its identities in the plan. Editing files here makes the
    // plan outdated, and editing the plan makes it disagree with the disk.
    std::function<void(Scene&)> change;
    std::string error;
};

// Each row is refused by the check and by the run alike, and nothing in the directory changes.
void expect_plan_refusals(std::span<const SceneRow> rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s(small_set("old"), small_set("new"));
        row.change(s);
        // Taken after the row's own change, so that only what the refused calls do could show up
        // as a difference.
        const auto before = s.snapshot();
        expect_error(validate_replacement_plan(s.plan), row.error);
        // The run must repeat the validation itself and give the same error, because a caller may
        // not have validated first or the disk may have changed since.
        expect_error(run_image_replacement(s.plan), row.error);
        EXPECT_EQ(s.snapshot(), before);
    }
}

// The staged set is refused before any record is written, and nothing changes.
void expect_staging_refusals(std::span<const SceneRow> rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s(small_set("old"), small_set("new"));
        row.change(s);
        const auto before = s.snapshot();
        expect_error(run_image_replacement(s.plan), row.error);
        EXPECT_EQ(s.snapshot(), before);
        // A leftover PREPARED record would make the recovery check ask for manual recovery
        // although nothing had been moved.
        EXPECT_FALSE(fs::exists(s.backup / "transaction.txt"));
    }
}

// Names outside ASCII, UTF-16 where the system's names are: the plan validates against the directory as the
// file system reports it, and the sets move under their own names.
TEST(ReplacementTransaction, NamesOutsideAsciiInstallLikeAnyOther) {
    // Both the directory and the image name carry accents, so the stage, the backup and the
    // sidecars inherit them, while the members in the backup still get plain "old" names.
    Scene s(small_set("old"), small_set("new"), "Bilder café", "größe.img.zst");
    auto check = check_replacement_recovery(s.plan);
    ASSERT_TRUE(check.has_value()) << check.error().message();
    auto r = run_image_replacement(s.plan);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->first, s.image);
    EXPECT_EQ(r->second, s.backup);
    EXPECT_TRUE(s.in_place(s.new_set));
    EXPECT_EQ(s.at(s.backup / "old"), s.old_set[""]);
    EXPECT_EQ(s.at(s.backup / "old.meta.ini"), s.old_set[".meta.ini"]);
    EXPECT_FALSE(fs::exists(s.stage));
    // The record holds UTF-8, hence path_to_utf8 here: string() would give the system's narrow
    // encoding on Windows, which may differ.
    EXPECT_EQ(image_read_file(s.backup / "transaction.txt"),
              image_bytes("korvu-image-replacement-v1\nCOMMITTED\n" + path_to_utf8(s.image) + "\n"));
    const auto json = s.plan.serialize();
    ASSERT_TRUE(json.has_value()) << json.error().message();
    // The accented characters must appear as they are in the JSON; an escaped form would not be
    // found by this search.
    EXPECT_NE(json->find("Bilder café"), std::string::npos) << *json;
    EXPECT_NE(json->find("größe.img.zst.stage"), std::string::npos) << *json;
}

TEST(ReplacementTransaction, ValidationTable) {
    // Each row breaks one rule and leaves the rest of the plan valid, so the expected error can
    // come only from that rule. The first row grows the three consented entries to seven by
    // repeating the first, one more than the six members a set can have.
    const SceneRow rows[] = {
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
             using namespace std::chrono;
             // The bytes and the size stay the same and only the write time moves, which shows
             // that a member's identity covers its time as well.
             fs::last_write_time(plus(s.image, ".seek"),
                                 fs::file_time_type::clock::from_sys(sys_seconds(seconds(1600000000)) + nanoseconds(5)));
         },
         "existing image set changed after overwrite consent"},
        {"stage outside",
         [](Scene& s) {
             // The directory keeps its proper name but sits one level too high. The staged image
             // path moves along with it, so the location alone is at fault.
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
             // The new marker is as empty as the old one, so comparing contents would not notice
             // the exchange; the identity has to come from the file itself.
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
    };
    expect_plan_refusals(rows);
}

TEST(ReplacementTransaction, ValidationLinkTable) {
    const SceneRow rows[] = {
        {"member is a link",
         [](Scene& s) {
             // The link's target does not exist. The member must be examined without following
             // links, or it would look absent instead of being reported as a symlink.
             fs::remove(plus(s.image, ".seek"));
             fs::create_symlink(s.dir / "x", plus(s.image, ".seek"));
         },
         "existing image set contains symlink or non-file"},
        {"backup is a link",
         [](Scene& s) {
             // The link leads to the very same directory with its marker intact, so an identity
             // check that followed it would pass. Being a link is reason enough to refuse.
             fs::rename(s.backup, s.dir / "real");
             fs::create_directory_symlink(s.dir / "real", s.backup);
         },
         "owned path is not a directory"},
    };
    expect_plan_refusals(rows);
}

TEST(ReplacementTransaction, StagingCensusTable) {
    // An entry's kind is judged before its name: the directory row also has an unknown ending, yet
    // it is reported as an unsupported entry. The last two rows show that the image and its
    // metadata are both mandatory, whereas a seek index is not asked for.
    const SceneRow rows[] = {
        {"unknown ending", [](Scene& s) { image_write_file(s.stage / "disk.img.zst.bak", "x"); }, "unrecognized staged file"},
        {"foreign file", [](Scene& s) { image_write_file(s.stage / "notes.txt", "x"); }, "unrecognized staged file"},
        {"directory", [](Scene& s) { fs::create_directory(s.stage / "disk.img.zst.seek.d"); }, "unsupported staging entry"},
        {"no metadata", [](Scene& s) { fs::remove(s.stage / "disk.img.zst.meta.ini"); }, "staged image and .meta.ini are required"},
        {"no image", [](Scene& s) { fs::remove(s.stage / "disk.img.zst"); }, "staged image and .meta.ini are required"},
    };
    expect_staging_refusals(rows);
    // Six members is the most a set has.
    Scene full(small_set("old"), {{"", image_bytes("i")},
                                  {".meta.ini", image_bytes("m")},
                                  {".seek", image_bytes("s")},
                                  {".sfdisk", image_bytes("f")},
                                  {".sha256.txt", image_bytes("t")},
                                  {".sha256", image_bytes("h")}});
    // The old set has three members and the new one six, so three of the final names were not
    // occupied before.
    ASSERT_TRUE(run_image_replacement(full.plan).has_value());
    EXPECT_TRUE(full.in_place(full.new_set));
}

TEST(ReplacementTransaction, StagingLinkRefused) {
    // The name ends in a valid member suffix, so only the link itself can cause the refusal.
    const SceneRow rows[] = {
        {"link", [](Scene& s) { fs::create_symlink(s.dir, s.stage / "disk.img.zst.sfdisk"); }, "unsupported staging entry"},
    };
    expect_staging_refusals(rows);
}

TEST(ReplacementTransaction, RecordStatesOnEntry) {
    {
        Scene s(small_set("old"), small_set("new"));
        // Writing the record by hand imitates a run that stopped right after announcing itself,
        // before it moved any member.
        ASSERT_TRUE(write_replacement_transaction(s.backup, ReplacementState::prepared, s.image).has_value());
        expect_error(check_replacement_recovery(s.plan), "image replacement is PREPARED; manual recovery is required");
        // Nothing was moved yet, so the replacement runs again.
        ASSERT_TRUE(run_image_replacement(s.plan).has_value());
        EXPECT_TRUE(s.in_place(s.new_set));
    }
    {
        Scene s(small_set("old"), small_set("new"));
        ASSERT_TRUE(write_replacement_transaction(s.backup, ReplacementState::committed, s.dir / "other.img").has_value());
        // The check refuses a record that names another image, but the run below still completes,
        // because the consented set and the staged set are both intact.
        expect_error(check_replacement_recovery(s.plan), "replacement transaction record is invalid");
        ASSERT_TRUE(run_image_replacement(s.plan).has_value());
        EXPECT_TRUE(s.in_place(s.new_set));
    }
    {
        // COMMITTED, but the image is still the consented one.
        Scene s(small_set("old"), small_set("new"));
        ASSERT_TRUE(write_replacement_transaction(s.backup, ReplacementState::committed, s.image).has_value());
        // The record claims a finished replacement while the consented image is still there, so
        // the run must not report success on the record's word alone.
        expect_error(run_image_replacement(s.plan), "transaction record does not describe a replacement");
        fs::remove(plus(s.image, ".meta.ini"));
        expect_error(run_image_replacement(s.plan), "committed metadata is missing");
        fs::remove(s.image);
        // Both image and metadata are missing by now, and the image is reported first. Removing
        // the metadata before the image lets each message be seen in turn.
        expect_error(run_image_replacement(s.plan), "committed image is missing");
    }
    {
        Scene s(small_set("old"), small_set("new"));
        // This text has no closing newline, so it counts as incomplete. Neither call may go on,
        // since an unreadable record does not tell how far an earlier run came.
        image_write_file(s.backup / "transaction.txt", "garbage");
        expect_error(check_replacement_recovery(s.plan), "replacement transaction record is oversized or incomplete");
        expect_error(run_image_replacement(s.plan), "replacement transaction record is oversized or incomplete");
    }
}

// The staged members are installed sidecars first; a failure at the image rolls everything back, and
// the staged names are still there afterwards.
TEST(ReplacementTransaction, FailureAtTheLastInstallRollsBack) {
    // The two modes need different undoing. A hard link leaves the staged name in place, so only
    // the final name has to go; a rename has emptied the stage, so the file must travel back.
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
            // Added to the first fault, not set in its place: the link probe must still fail for
            // the run to reach its sixth rename.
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
        // The rollback leaves the record at PREPARED. With the old set back in place, that state
        // allows another run.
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
    // The recorded identity does not belong to the file just written, so it stands for a published
    // member that someone has since exchanged.
    progress.published.emplace_back(plus(s.image, ".x"), "0:0:0:0");
    // published_from runs parallel to published: the entry at the same position names the staged
    // file that the final one came from.
    progress.published_from.push_back(s.stage / "disk.img.zst.x");
    expect_error(rollback_image_replacement(progress, s.dir, InstallMode::hard_link),
                 "published path changed; refusing to remove unknown file; backup retained");
    EXPECT_TRUE(fs::exists(plus(s.image, ".x")));

    ReplacementProgress occupied;
    image_write_file(s.backup / "old", "old image");
    // A moved entry holds the original path and then the backup path. The old image still stands
    // at the original path here, so moving the backup back would overwrite it.
    occupied.moved.emplace_back(s.image, s.backup / "old");
    expect_error(rollback_image_replacement(occupied, s.dir, InstallMode::hard_link), "rollback path occupied; backup retained");
    EXPECT_TRUE(fs::exists(s.backup / "old"));
}

TEST(ReplacementTransaction, FailedRollbackNamesBothErrorsAndTheBackup) {
    Scene s(small_set("old"), small_set("new"));
    // The image's link fails, then moving the old image back fails.
    platform::set_file_fault({FileOp::hard_link, 4, false, 86, Error(ErrorKind::other, "link refused")});
    // The first three renames move the old members into the backup, so the fourth is the first one
    // that the rollback makes.
    platform::add_file_fault({FileOp::rename_no_replace, 4, false, 86, Error(ErrorKind::other, "rename refused")});
    auto r = run_image_replacement(s.plan);
    platform::clear_file_faults();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
    // The message must carry the cause, the rollback's own failure and the backup path, because
    // the user now has to restore the set by hand.
    EXPECT_EQ(r.error().message(), "replacement failed: link refused; rollback incomplete: rename refused; backups retained at " +
                                       s.backup.string());
    // The new set is still whole in the stage and the old image in the backup.
    EXPECT_TRUE(s.whole(s.old_set, s.backup, "old"));
    // Each member may be found at either its final name or its staged one, which suits a rollback
    // that stopped partway.
    EXPECT_TRUE(s.whole(s.new_set, s.stage, "disk.img.zst"));
}

}  // namespace
}  // namespace korvu::image
