/*
 * Keeps the settings of saved transfers on disk, with a directory per transfer ID. Saving
 * validates the job and looks for an existing record before it writes through a temporary file;
 * loading validates again, so a record changed on disk into something invalid is refused. The scan
 * pairs a job.json with its journal by comparing the config digest with the journal's fingerprint,
 * and notes a bad entry as an error text beside the good ones. Discarding takes the transfer lock
 * before it removes the directory.
 */
#include "transfer/job_store.hpp"

#include <algorithm>
#include <array>

#include "core/hex.hpp"
#include "core/utf.hpp"
#include "transfer/file_text.hpp"
#include "transfer/job_rules.hpp"

namespace korvu::transfer {
namespace {

fs::path transfers_directory(const SshJobStore& store) { return store.base_directory / "work" / "transfers"; }

// job.json appears whole or not at all: the bytes go to a flushed temporary that is then moved to the
// name without ever replacing a saved record (created directly, a stop between the creation and the write
// would leave an empty job.json that no later run could read or replace). Any failure takes the temporary
// away again.
Result<void> write_job_file(const fs::path& path, std::string_view bytes, RandomSource random) {
    // Sixteen random bytes become 32 hex digits in the name, so two writers are not expected to
    // pick the same one; create_new below refuses a name that exists.
    std::array<std::uint8_t, 16> name_bytes{};
    if (!random(std::span<std::uint8_t>(name_bytes))) {
        return fail(ErrorKind::other, "could not generate job config temporary name");
    }
    std::string name = "job.";
    append_hex_lower(name_bytes, name);
    name += ".tmp";
    // Placed beside the target, so the final move stays within one directory.
    const fs::path temporary = path.parent_path() / name;
    platform::File file = TRY(platform::File::create_new(temporary));
    // The order matters: write, flush, close, then rename. Renaming earlier could expose a
    // job.json whose contents are not yet on disk.
    auto written = [&]() -> Result<void> {
        TRY_V(file.write_all(text_bytes(bytes)));
        TRY_V(file.flush());
        file.close();
        return platform::rename_no_replace(temporary, path);
    }();
    // A failed write or flush leaves the handle open, so it is closed before the removal. The
    // first error is returned, whatever the removal does.
    if (!written) {
        file.close();
        (void)platform::remove_file(temporary);
        return fail(written.error());
    }
    return {};
}

std::optional<std::uint64_t> journal_update_seconds(const fs::path& journal) {
    auto status = platform::status_no_follow(journal);
    // A time before 1970 is negative and would wrap in the unsigned cast, so it counts as unknown.
    // The division truncates: 1,999,999,999 ns gives 1 second.
    if (!status || status->kind != platform::FileKind::regular || status->last_write_unix_ns < 0) return std::nullopt;
    return static_cast<std::uint64_t>(status->last_write_unix_ns / 1'000'000'000);
}

}  // namespace

Result<SshJobStore> SshJobStore::open(const fs::path& base_directory) {
    SshJobStore store;
    store.base_directory = base_directory;
    store.state_root = TRY(transfer_state_root(base_directory));
    return store;
}

fs::path ssh_job_config_path(const fs::path& base_directory, std::string_view id) {
    return base_directory / "work" / "transfers" / std::string(id) / std::string(kJobFileName);
}

Result<SshJobConfig> load_ssh_job_config(const SshJobStore& store, std::string_view id) {
    // Checked first because the ID becomes a directory name in the path built next.
    TRY_V(validate_transfer_id(id));
    const fs::path path = ssh_job_config_path(store.base_directory, id);
    TRY_V(check_job_path_components(path));
    const platform::FileStatus status = TRY(platform::status_no_follow(path));
    if (status.kind != platform::FileKind::regular || status.size > kMaxJobConfigBytes) {
        return fail(ErrorKind::invalid_input, "SSH job config must be a bounded regular file");
    }
    platform::File file = TRY(platform::File::open_existing_regular(path));
    // The file may have grown since its status was read, so the limit is applied again to the
    // text. Asking for one byte more tells a file of exactly the limit from a longer one.
    const std::string text = TRY(read_text_at_most(file, kMaxJobConfigBytes + 1));
    if (text.size() > kMaxJobConfigBytes) return fail(ErrorKind::invalid_input, "SSH job config exceeds size limit");
    auto config = SshJobConfig::deserialize(text);
    if (!config) return fail(ErrorKind::invalid_input, "SSH job config is malformed");
    TRY_V(validate_ssh_job_config(*config));
    // Catches a transfer directory that was copied or renamed to another ID.
    if (config->id != id) return fail(ErrorKind::invalid_input, "SSH job config identifier does not match its directory");
    return std::move(*config);
}

Result<void> save_ssh_job_config(const SshJobStore& store, const SshJobConfig& config) {
    TRY_V(validate_ssh_job_config(config));
    const fs::path path = ssh_job_config_path(store.base_directory, config.id);
    TRY_V(check_job_path_components(path));
    auto saved = load_ssh_job_config(store, config.id);
    if (saved) {
        if (*saved == config) return {};
        return fail(ErrorKind::invalid_input, "saved SSH job config is immutable");
    }
    // Only not_found leads on to writing. A saved record that is malformed or unreadable is
    // reported and not replaced.
    if (saved.error().kind() != ErrorKind::not_found) return fail(saved.error());
    if (path.parent_path().empty()) return fail(ErrorKind::invalid_input, "SSH job config path has no parent");
    auto text = config.serialize();
    // The kind becomes other, and the serializer's own kind is kept as the cause.
    if (!text) return fail(Error(ErrorKind::other, text.error().message()).with_cause_kind(text.error().kind()));
    // The same limit as in loading, so a record too large to be read back is not written.
    if (text->size() > kMaxJobConfigBytes) return fail(ErrorKind::invalid_input, "SSH job config exceeds size limit");
    return write_job_file(path, *text, system_random);
}

Result<void> discard_ssh_job_state(const SshJobStore& store, std::string_view id) {
    TRY_V(validate_transfer_id(id));
    const fs::path dir = transfers_directory(store) / std::string(id);
    TRY_V(check_job_path_components(dir));
    // Looked up without following links, so a link in place of the directory is refused and its
    // target is left alone.
    const platform::FileKind kind = TRY(platform::lookup_no_follow(dir));
    if (kind != platform::FileKind::directory) {
        return fail(ErrorKind::invalid_input, "transfer state must be a real directory");
    }
    // The lock object lives until the removal below has returned.
    TransferLock lock = TRY(lock_transfer(transfers_directory(store), id));
    return remove_directory_tree(dir);
}

Result<std::vector<PendingSshJob>> scan_pending_ssh_jobs(const SshJobStore& store) {
    const fs::path root = transfers_directory(store);
    TRY_V(check_job_path_components(root));
    const std::vector<platform::DirEntry> entries = TRY(platform::list_directory(root));
    std::vector<PendingSshJob> jobs;
    for (const platform::DirEntry& entry : entries) {
        // Tested before an entry is added: 10000 entries are listed, while a directory with 10001
        // fails as a whole.
        if (jobs.size() >= kMaxPendingEntries) return fail(ErrorKind::invalid_input, "too many pending SSH jobs");
        PendingSshJob job;
        job.id = sanitize_utf8(entry.name);
        job.updated_unix_seconds = journal_update_seconds(root / path_from_utf8(entry.name) / std::string(kJournalFileName));
        // The first failed check sets the error and ends the chain, so a link or a badly named
        // entry gets neither its journal nor its config loaded.
        if (entry.kind != platform::FileKind::directory || entry.is_link) {
            job.error = "transfer entry is not a safe directory";
        } else if (!is_transfer_id(job.id)) {
            job.error = "transfer directory name is invalid";
        } else if (auto journal = open_resume_journal(root, job.id); !journal) {
            job.error = journal.error().message();
        } else {
            // Kept even when the config turns out bad, so an entry can carry both a journal and an
            // error.
            job.journal = std::move(*journal);
            auto config = load_ssh_job_config(store, job.id);
            if (!config) {
                job.error = config.error().message();
            } else {
                // A digest that cannot be computed ends the whole scan, unlike the defects above,
                // which stay with their entry.
                const std::string digest = TRY(ssh_job_config_digest(*config));
                if (config->id == job.id && digest == job.journal->settings_fingerprint) {
                    job.config = std::move(*config);
                } else {
                    job.error = "job config does not match its checkpoint";
                }
            }
        }
        jobs.push_back(std::move(job));
    }
    // The order in which the directory was listed is not relied on.
    std::stable_sort(jobs.begin(), jobs.end(), [](const PendingSshJob& a, const PendingSshJob& b) { return a.id < b.id; });
    return jobs;
}

}  // namespace korvu::transfer
