/*
 * Swaps an agreed image set for a staged one so that a failure can be undone. The main path
 * validates the plan against the disk, lists the staged files, probes for hard links, writes a
 * PREPARED record, then moves the old members to the backup directory and installs the new ones.
 * Writing COMMITTED is the last step; an error before that sends the collected progress to the
 * rollback, which undoes it in reverse. The order matters: the record comes before the first move,
 * and the directory is flushed between phases. The record in the backup directory is the state
 * shared between runs.
 */
#include "image/replacement.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/utf.hpp"
#include "image/resumable_files.hpp"
#include "platform/file_status.hpp"

namespace korvu::image {

namespace {

// Refusals made by this code's own checks carry invalid_input; errors from the platform calls
// mostly pass through with their own kind.
Unexpected bad(std::string message) { return fail(ErrorKind::invalid_input, std::move(message)); }

// Appends to the last component without a separator: "d/disk.img" with ".seek" gives
// "d/disk.img.seek", where operator/= would name a child of the image. The empty suffix returns
// the image path itself.
fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

// A bare "disk.img" has an empty parent, which could not be resolved as a directory, so "." stands
// in for it.
fs::path parent_or_dot(const fs::path& p) {
    auto parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::string display_text(const fs::path& p) { return sanitize_utf8(path_to_utf8(p)); }

bool is_link_or_directory(platform::FileKind kind) {
    return kind == platform::FileKind::directory || kind == platform::FileKind::link;
}

// nullopt when nothing is there; other look-up errors are returned.
Result<std::optional<platform::FileKind>> lookup(const fs::path& p) {
    // Only not_found becomes an empty optional. An error such as denied access must stay an error,
    // or callers would take an unreadable name for a free one.
    auto kind = platform::lookup_no_follow(p);
    if (kind) return std::optional<platform::FileKind>(*kind);
    if (kind.error().kind() == ErrorKind::not_found) return std::optional<platform::FileKind>{};
    return Unexpected(std::move(kind).error());
}

// Converts strictly, so a path that is not valid Unicode fails instead of being written in altered
// form. On failure the output string keeps its partial JSON; the serializers return the error and
// drop it.
Result<void> append_json_path(const fs::path& p, std::string& out) {
    const auto text = path_to_utf8_strict(p);
    if (!text) return bad("path contains invalid UTF-8 characters");
    json::append_string(*text, out);
    return {};
}

// Components of a path as Windows compares them; the leading separators are kept as one component so
// that "\\server" and "\server" stay different.
std::vector<std::string_view> path_components(std::string_view text) {
    // The views point into the argument, so its text must outlive the result. For "\\srv/share//"
    // the result is "\\", "srv", "share": the repeated and trailing separators yield no
    // components.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
    if (i > 0) out.push_back(i >= 2 ? "\\\\" : "\\");
    while (i < text.size()) {
        const std::size_t end = text.find_first_of("/\\", i);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > i) out.push_back(text.substr(i, stop - i));
        i = stop == text.size() ? stop : stop + 1;
    }
    return out;
}

// Returns a pointer into the consent's own vector, valid only while that vector is alive and
// unchanged; null means the member did not exist when consent was given.
const ReplacementConsent::Entry* consent_entry(const ReplacementConsent& consent, std::string_view suffix) {
    for (const auto& e : consent.entries)
        if (e.suffix == suffix) return &e;
    return nullptr;
}

bool known_suffix(std::string_view suffix) {
    return std::find(image_set_suffixes.begin(), image_set_suffixes.end(), suffix) != image_set_suffixes.end();
}

// Sidecars in publication order, the image last: the image never stands under its final name without them.
int install_rank(std::string_view suffix) {
    // The rank is the position in this array: ".sfdisk" is 0 and the image is 5. An unlisted
    // suffix would rank 6, after the image, so a new member of image_set_suffixes has to be added
    // here too.
    constexpr std::array<std::string_view, 6> order = {".sfdisk", ".meta.ini", ".seek", ".sha256.txt", ".sha256", ""};
    return static_cast<int>(std::find(order.begin(), order.end(), suffix) - order.begin());
}

// A link of the staging marker, made and removed again to learn whether the volume has hard links.
constexpr std::string_view link_probe_name = ".korvu-link-probe";

// Tries a real link on the staging volume instead of asking for its type. The marker serves as the
// source because validation has already shown that it exists. Errors other than the two refusals
// end the run before anything has been moved.
Result<InstallMode> probe_install_mode(const fs::path& stage_dir) {
    const fs::path probe = stage_dir / std::string(link_probe_name);
    if (TRY(lookup(probe))) TRY_V(platform::remove_file(probe));  // left by an earlier run that stopped here
    auto linked = platform::hard_link(stage_dir / std::string(owned_marker_name), probe);
    if (!linked) {
        const ErrorKind kind = linked.error().kind();
        // FAT and exFAT refuse links (ERROR_INVALID_FUNCTION; EPERM on Linux): renames are safe there too.
        if (kind == ErrorKind::unsupported || kind == ErrorKind::permission_denied) return InstallMode::rename;
        return Unexpected(std::move(linked).error());
    }
    // The probe has to go again, since a leftover would make the next hard_link to that name fail.
    TRY_V(platform::remove_file(probe));
    return InstallMode::hard_link;
}

// The staged members, the marker and the probe skipped, in installation order.
Result<std::vector<StagedFile>> census_staging(const ReplacementPlan& plan) {
    const std::string image_name = path_to_utf8(plan.stage_image.filename());
    std::vector<StagedFile> staged;
    for (const auto& entry : TRY(platform::list_directory(plan.stage_dir))) {
        // The marker and a probe left by an interrupted run are not members of the set, so they
        // must not trip the unrecognized-file check below.
        if (entry.name == owned_marker_name || entry.name == link_probe_name) continue;
        if (entry.is_link || entry.kind == platform::FileKind::directory) return bad("unsupported staging entry");
        const std::string name = sanitize_utf8(entry.name);
        // A name matches only if it is the image name plus one known suffix and nothing between.
        // With "disk.img", the name "disk.img.seek" has 8 + 5 = 13 characters and matches;
        // "disk.img.x.seek" has 15 and is refused by the length test.
        std::optional<std::string_view> suffix;
        for (std::string_view s : image_set_suffixes)
            if (name.size() == image_name.size() + s.size() && name.starts_with(image_name) && name.ends_with(s))
                suffix = s;
        if (!suffix) return bad("unrecognized staged file");
        if (staged.size() == image_set_suffixes.size()) return bad("too many staged files");
        const fs::path path = plan.stage_dir / path_from_utf8(entry.name);
        auto file = TRY(platform::File::open_existing_regular(path));
        staged.push_back({std::string(*suffix), path, TRY(file_entry_identity(file))});
    }
    std::stable_sort(staged.begin(), staged.end(),
                     [](const StagedFile& a, const StagedFile& b) { return install_rank(a.suffix) < install_rank(b.suffix); });
    // Both members are mandatory because a repeated run recognizes a finished replacement by
    // finding an image and a .meta.ini that differ from the consented ones.
    auto has = [&](std::string_view s) {
        return std::any_of(staged.begin(), staged.end(), [&](const StagedFile& f) { return f.suffix == s; });
    };
    if (!has("") || !has(".meta.ini")) return bad("staged image and .meta.ini are required");
    return staged;
}

// Best-effort cleanup, children before their directory. Links are removed as entries and never
// descended into, so nothing outside the tree is reached. If a child cannot be removed, the
// directory stays behind and no error is reported.
void remove_tree_ignoring_errors(const fs::path& dir) {
    if (auto entries = platform::list_directory(dir)) {
        for (const auto& e : *entries) {
            const fs::path p = dir / path_from_utf8(e.name);
            if (e.kind == platform::FileKind::directory && !e.is_link) remove_tree_ignoring_errors(p);
            else (void)platform::remove_file(p);
        }
    }
    (void)platform::remove_directory(dir);
}

}  // namespace

// These words are written to the record and compared literally by
// parse_replacement_transaction_text, so both places have to change together.
std::string_view replacement_state_text(ReplacementState state) {
    return state == ReplacementState::committed ? "COMMITTED" : "PREPARED";
}

std::string ReplacementConsent::Entry::serialize() const {
    std::string out = "{\"suffix\":";
    json::append_string(suffix, out);
    out += ",\"identity\":";
    json::append_string(identity, out);
    out += '}';
    return out;
}

// Entries keep their vector order, which validation later compares as well, so the order is part
// of the meaning.
Result<std::string> ReplacementConsent::serialize() const {
    std::string out = "{\"parent\":";
    TRY_V(append_json_path(parent, out));
    out += ",\"image\":";
    TRY_V(append_json_path(image, out));
    out += ",\"entries\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        out += entries[i].serialize();
    }
    out += "]}";
    return out;
}

// Nests the consent as an object and writes the paths strictly; the first path that cannot be
// represented ends the whole serialization.
Result<std::string> ReplacementPlan::serialize() const {
    std::string out = "{\"consent\":" + TRY(consent.serialize()) + ",\"stage_dir\":";
    TRY_V(append_json_path(stage_dir, out));
    out += ",\"stage_image\":";
    TRY_V(append_json_path(stage_image, out));
    out += ",\"stage_identity\":";
    json::append_string(stage_identity, out);
    out += ",\"backup_dir\":";
    TRY_V(append_json_path(backup_dir, out));
    out += ",\"backup_identity\":";
    json::append_string(backup_identity, out);
    out += '}';
    return out;
}

// Takes an open handle, so all three parts describe the same file even if its name is reused
// meanwhile. Times before 1970 are clamped to 0: identity X, size 512 and time -5 give "X:512:0".
Result<std::string> file_entry_identity(const platform::File& file) {
    const auto status = TRY(platform::status_of(file));
    if (is_link_or_directory(status.kind)) return bad("entry is not regular file");
    const std::string identity = TRY(file_identity_of_handle(file));
    return fmt::format("{}:{}:{}", identity, status.size, std::max<std::int64_t>(status.last_write_unix_ns, 0));
}

// The directory is recognized by its marker file, so a directory recreated under the same name has
// a different identity even if it looks alike. The look-up does not follow links, so a link to a
// directory is refused as well.
Result<std::string> owned_directory_identity(const fs::path& directory) {
    if (TRY(platform::lookup_no_follow(directory)) != platform::FileKind::directory)
        return bad("owned path is not a directory");
    auto marker = TRY(platform::File::open_existing_regular(directory / std::string(owned_marker_name)));
    return file_entry_identity(marker);
}

// The look-up comes first so that a link or directory under a member's name is an error and not an
// absent member. Absence is a normal answer, since sidecars are optional in the old set.
Result<std::optional<std::string>> existing_file_identity(const fs::path& path) {
    const auto kind = TRY(lookup(path));
    if (!kind) return std::optional<std::string>{};
    if (*kind != platform::FileKind::regular) return bad("existing image set contains symlink or non-file");
    auto file = TRY(platform::File::open_existing_regular(path));
    return std::optional<std::string>(TRY(file_entry_identity(file)));
}

// The comparison is textual and case-sensitive and does not touch the disk; "." and ".." are
// compared as ordinary components, not resolved.
bool replacement_paths_equal(const fs::path& a, const fs::path& b) {
    const std::string ta = path_to_utf8(a), tb = path_to_utf8(b);
    return ta == tb || path_components(ta) == path_components(tb);
}

// On the native form: a narrow round trip would re-encode every name outside ASCII on Windows.
fs::path strip_verbatim_prefix(const fs::path& path) {
    using Native = fs::path::string_type;
    auto native = [](std::string_view ascii) { return Native(ascii.begin(), ascii.end()); };
    const Native& text = path.native();
    const Native unc = native("\\\\?\\UNC\\"), verbatim = native("\\\\?\\");
    // The eight-character prefix is replaced by two backslashes, so \\?\UNC\srv\share becomes
    // \\srv\share and stays a network path.
    if (text.starts_with(unc)) return fs::path(native("\\\\") + text.substr(unc.size()));
    // Only a drive letter followed by a colon may lose the prefix: in \\?\C:\x the letter is at
    // index 4 and the colon at 5. Other verbatim forms, such as volume names, have no plain
    // spelling and are returned as they are.
    if (text.starts_with(verbatim) && text.size() >= verbatim.size() + 2 && text[verbatim.size() + 1] == ':') {
        const auto drive = text[verbatim.size()];
        if ((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) return fs::path(text.substr(verbatim.size()));
    }
    return path;
}

// Treats the plan as unverified input and checks it against the disk again. It changes nothing, so
// a refusal leaves both sets as they were.
Result<void> validate_replacement_plan(const ReplacementPlan& plan) {
    const ReplacementConsent& consent = plan.consent;
    if (consent.entries.size() > image_set_suffixes.size() ||
        !std::all_of(consent.entries.begin(), consent.entries.end(), [](const auto& e) { return known_suffix(e.suffix); }))
        return bad("serialized consent contains unsupported entries");

    // Resolves the directory that the image path really leads to. If a link in that path now
    // points elsewhere, the result no longer equals the consented parent and the plan is refused
    // below.
    const fs::path final_parent = TRY(platform::final_directory_path(parent_or_dot(consent.image)));
    if (TRY(platform::lookup_no_follow(final_parent)) != platform::FileKind::directory)
        return bad("image parent must be a real directory");
    if (!replacement_paths_equal(strip_verbatim_prefix(final_parent), consent.parent) ||
        consent.image.parent_path().empty() || !replacement_paths_equal(consent.image.parent_path(), consent.parent))
        return bad("consent paths are inconsistent");

    // Takes the census afresh in image_set_suffixes order and compares it whole. If consent
    // covered the image and .seek, a .sha256 that has appeared since makes three entries against
    // two and stops the run; a changed size or time does the same. Duplicated or reordered consent
    // entries fail here too.
    std::vector<ReplacementConsent::Entry> census;
    for (std::string_view suffix : image_set_suffixes)
        if (auto identity = TRY(existing_file_identity(with_suffix(consent.image, suffix))))
            census.push_back({std::string(suffix), std::move(*identity)});
    if (census != consent.entries) return bad("existing image set changed after overwrite consent");

    if (consent.image.filename().empty()) return bad("image path has no filename");
    const std::string stage_name = path_to_utf8_strict(plan.stage_dir.filename()).value_or("");
    if (stage_name.empty()) return bad("invalid staging directory name");

    // The backup name is derived, not accepted: "disk.stage" loses its 6 last characters and
    // becomes "disk.backup". A stage name without that ending leaves this empty, which the check
    // below rejects.
    const std::string backup_name =
        stage_name.ends_with(".stage") ? stage_name.substr(0, stage_name.size() - 6) + ".backup" : std::string();
    // Both directories must lie directly beside the image, and the staged image directly inside
    // the stage under the same filename, because the staging census and the installation build all
    // other names from these.
    if (!replacement_paths_equal(plan.stage_dir.parent_path(), consent.parent) ||
        !replacement_paths_equal(plan.backup_dir.parent_path(), consent.parent) ||
        !replacement_paths_equal(plan.stage_image.parent_path(), plan.stage_dir) ||
        plan.stage_image.filename() != consent.image.filename() || backup_name.empty() ||
        path_to_utf8(plan.backup_dir.filename()) != backup_name)
        return bad("serialized plan paths escape their owned directories");

    if (TRY(owned_directory_identity(plan.stage_dir)) != plan.stage_identity) return bad("staging directory identity changed");
    if (TRY(owned_directory_identity(plan.backup_dir)) != plan.backup_identity) return bad("backup directory identity changed");
    return {};
}

// Any record of this plan ends in an error; the branches only choose the message. A record that
// names another image is reported as invalid.
Result<void> check_replacement_recovery(const ReplacementPlan& plan) {
    TRY_V(validate_replacement_plan(plan));
    const auto record = TRY(parse_replacement_transaction(plan.backup_dir / std::string(transaction_file_name)));
    if (!record) return {};
    const bool ours = replacement_paths_equal(path_from_utf8(record->image_path), plan.consent.image);
    if (ours && record->state == ReplacementState::committed)
        return bad("image replacement is COMMITTED; manual recovery is required");
    if (ours && record->state == ReplacementState::prepared)
        return bad("image replacement is PREPARED; manual recovery is required");
    return bad("replacement transaction record is invalid");
}

Result<std::pair<fs::path, fs::path>> run_image_replacement(const ReplacementPlan& plan) {
    const ReplacementConsent& consent = plan.consent;
    // The record is read before validation because a committed run has already moved the consented
    // files away and removed the staging directory, so validation would fail on a replacement that
    // had succeeded.
    const auto record = TRY(parse_replacement_transaction(plan.backup_dir / std::string(transaction_file_name)));
    if (record && record->state == ReplacementState::committed &&
        replacement_paths_equal(path_from_utf8(record->image_path), consent.image)) {
        // The rerun after COMMITTED moves nothing. It confirms that the backup is still the same
        // directory and that a new image and metadata are in place, then returns the same pair as
        // the first run.
        if (TRY(owned_directory_identity(plan.backup_dir)) != plan.backup_identity) return bad("committed backup identity changed");
        const auto image_id = TRY(existing_file_identity(consent.image));
        if (!image_id) return bad("committed image is missing");
        const auto meta_id = TRY(existing_file_identity(with_suffix(consent.image, ".meta.ini")));
        if (!meta_id) return bad("committed metadata is missing");
        // A member without a consent entry yields an empty text, which no real identity equals, so
        // a newly added .meta.ini counts as replaced.
        auto consented = [&](std::string_view suffix) {
            const auto* e = consent_entry(consent, suffix);
            return e ? e->identity : std::string();
        };
        if (*image_id != consented("") && *meta_id != consented(".meta.ini"))
            return std::pair{consent.image, plan.backup_dir};
        return bad("transaction record does not describe a replacement");
    }

    // A missing record or a PREPARED one comes through here and has to pass the full validation.
    // These three steps precede the first write of the record, so their failures need no rollback.
    TRY_V(validate_replacement_plan(plan));
    const auto staged = TRY(census_staging(plan));
    const InstallMode mode = TRY(probe_install_mode(plan.stage_dir));

    // Must be on disk before the first member moves. If the process stops halfway, this record is
    // what tells a later run that the image's directory may hold an incomplete set.
    TRY_V(write_replacement_transaction(plan.backup_dir, ReplacementState::prepared, consent.image));
    // Filled in by reference because a failed commit returns only its error; the rollback learns
    // from this what was really done.
    ReplacementProgress progress;
    auto committed = commit_image_replacement(plan, staged, mode, progress);
    if (committed) {
        // The new set is committed by now, so a failed cleanup must not turn success into an
        // error. The backup directory is kept and handed to the caller.
        remove_tree_ignoring_errors(plan.stage_dir);
        return std::pair{consent.image, plan.backup_dir};
    }
    // After a clean rollback the caller sees the commit's own error. If the rollback fails too,
    // both messages and the backup location are reported, since the old files may still be there.
    auto rolled_back = rollback_image_replacement(progress, consent.parent, mode);
    if (rolled_back) return Unexpected(std::move(committed).error());
    return failf(ErrorKind::other, "replacement failed: {}; rollback incomplete: {}; backups retained at {}",
                 committed.error().message(), rolled_back.error().message(), display_text(plan.backup_dir));
}

Result<void> commit_image_replacement(const ReplacementPlan& plan, const std::vector<StagedFile>& staged,
                                      InstallMode mode, ReplacementProgress& progress) {
    const ReplacementConsent& consent = plan.consent;
    // Identifies each old member again just before moving it, which narrows the time in which a
    // change could go unnoticed after validation.
    for (const auto& entry : consent.entries) {
        const fs::path member = with_suffix(consent.image, entry.suffix);
        const auto identity = TRY(existing_file_identity(member));
        if (!identity || *identity != entry.identity) return bad("existing image set changed during replacement");
        // The image becomes "old" and its sidecar ".seek" becomes "old.seek", so backup names do
        // not depend on the image name.
        const fs::path backup = plan.backup_dir / ("old" + entry.suffix);
        TRY_V(platform::rename_no_replace(member, backup));
        // Recorded only after the rename has succeeded, so the rollback never tries to move back a
        // file that was not moved.
        progress.moved.emplace_back(member, backup);
    }
    TRY_V(platform::flush_directory(consent.parent));

    for (const auto& file : staged) {
        const fs::path destination = with_suffix(consent.image, file.suffix);
        if (TRY(lookup(destination))) return bad("unexpected destination entry appeared during replacement");
        const auto identity = TRY(existing_file_identity(file.path));
        if (!identity) return bad("staged file disappeared");
        // A link leaves the staged name in place, so a failure before COMMITTED never loses the new set.
        if (mode == InstallMode::hard_link) TRY_V(platform::hard_link(file.path, destination));
        else TRY_V(platform::rename_no_replace(file.path, destination));
        // A link or a rename leads to the same file with the same size and write time, so the
        // identity read from the staged name also fits the destination. The rollback relies on
        // this to recognize its own files.
        progress.published.emplace_back(destination, *identity);
        progress.published_from.push_back(file.path);
    }
    // The new names are flushed before COMMITTED is written; otherwise a power loss could leave a
    // record that promises files the directory does not show.
    TRY_V(platform::flush_directory(consent.parent));
    return write_replacement_transaction(plan.backup_dir, ReplacementState::committed, consent.image);
}

Result<void> rollback_image_replacement(const ReplacementProgress& progress, const fs::path& parent, InstallMode mode) {
    // Counts down without going below zero: with two files i takes 1, then 0, and with none the
    // body never runs. The image was published last, so it is withdrawn first.
    for (std::size_t i = progress.published.size(); i-- > 0;) {
        const auto& [destination, identity] = progress.published[i];
        const auto now = TRY(existing_file_identity(destination));
        if (now && *now != identity) return bad("published path changed; refusing to remove unknown file; backup retained");
        // A destination that is already gone needs no undoing, so the loop goes on to the
        // remaining files.
        if (!now) continue;
        if (mode == InstallMode::hard_link) {
            // Removing the destination drops one of two names; the file itself stays reachable in
            // staging. After a rename it is the only name, so the other branch moves it back.
            auto removed = platform::remove_file(destination);
            if (!removed && removed.error().kind() != ErrorKind::not_found) return removed;
        } else {
            TRY_V(platform::rename_no_replace(destination, progress.published_from[i]));
        }
    }
    // Runs after the new files are withdrawn, because the old members need those same names back.
    // An occupied name stops the rollback with the remaining backups untouched.
    for (std::size_t i = progress.moved.size(); i-- > 0;) {
        const auto& [member, backup] = progress.moved[i];
        if (TRY(lookup(member))) return bad("rollback path occupied; backup retained");
        TRY_V(platform::rename_no_replace(backup, member));
    }
    return platform::flush_directory(parent);
}

Result<TransactionRecord> parse_replacement_transaction_text(std::span<const std::uint8_t> content) {
    // The final newline proves that the last line was written in full. It also means that find
    // below always meets a newline, so end is never npos.
    if (content.empty() || content.size() > transaction_record_limit || content.back() != '\n')
        return bad("replacement transaction record is oversized or incomplete");
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    if (!is_valid_utf8(text)) return bad("invalid transaction encoding");
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    // Non-empty content that ends in a newline gives at least one line, so index 0 exists. The
    // version is checked before the line count, so an unknown format is reported as such.
    if (lines[0] != transaction_magic) return bad("unsupported replacement transaction version");
    if (lines.size() < 3) return bad("incomplete transaction record");
    TransactionRecord record;
    if (lines[1] == "PREPARED") record.state = ReplacementState::prepared;
    else if (lines[1] == "COMMITTED") record.state = ReplacementState::committed;
    else return bad("invalid transaction state");
    if (lines.size() > 3) return bad("replacement transaction record has extra fields");
    record.image_path = std::string(lines[2]);
    return record;
}

Result<std::optional<TransactionRecord>> parse_replacement_transaction(const fs::path& path) {
    auto file = platform::File::open_existing_regular(path);
    if (!file) {
        if (file.error().kind() == ErrorKind::not_found) return std::optional<TransactionRecord>{};
        return Unexpected(std::move(file).error());
    }
    // One byte over the limit is enough to tell: a 5000-byte file fills all 4097 bytes and is then
    // refused for its size, without being read to the end.
    std::vector<std::uint8_t> content(transaction_record_limit + 1);
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop continues until the buffer is full
    // or a read returns 0 at the end of the file.
    while (got < content.size()) {
        const std::size_t n = TRY(file->read_at(got, std::span(content).subspan(got)));
        if (n == 0) break;
        got += n;
    }
    content.resize(got);
    return std::optional<TransactionRecord>(TRY(parse_replacement_transaction_text(content)));
}

Result<void> write_replacement_transaction(const fs::path& directory, ReplacementState state,
                                           const fs::path& image_path) {
    const std::string text = fmt::format("{}\n{}\n{}\n", transaction_magic, replacement_state_text(state),
                                         display_text(image_path));
    // A temporary renamed over the record: the record is never half written, and a link planted at its
    // name is replaced, never followed.
    const fs::path temporary = directory / (std::string(transaction_file_name) + ".tmp");
    // A temporary left by an interrupted write would block create_new; its absence is the normal
    // case and no error.
    if (auto removed = platform::remove_file(temporary); !removed && removed.error().kind() != ErrorKind::not_found)
        return removed;
    {
        // The contents are flushed before the rename, so the final name cannot come to stand for
        // data that never reached the disk. The scope ends the handle's life before the file is
        // renamed.
        auto file = TRY(platform::File::create_new(temporary));
        TRY_V(file.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
        TRY_V(file.flush());
    }
    TRY_V(platform::rename_replace(temporary, directory / std::string(transaction_file_name)));
    // Makes the rename itself durable; callers go on to move files on the strength of this record.
    return platform::flush_directory(directory);
}

}  // namespace korvu::image
