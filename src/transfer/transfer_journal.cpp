/*
 * Saves and reloads the progress of one transfer so that a later run can continue it. A write
 * validates and serializes the journal, makes or finds the transfer's directory, and compares the
 * new state with the saved one before a temporary file takes the journal's place. Loading applies
 * the same validation, so a journal that breaks the rules is refused in both directions. The state
 * root must exist before a write, because its path check looks up each component.
 */
#include "transfer/transfer_journal.hpp"

#include <array>
#include <vector>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "transfer/file_text.hpp"

namespace korvu::transfer {
namespace {

constexpr std::string_view kInvalidState = "transfer journal contains invalid, oversized, or secret-like state";
constexpr std::size_t kMaxTextBytes = 4096;
constexpr std::size_t kMaxFingerprintBytes = 256;

// 64 hexadecimal digits spell 32 bytes, the length of a SHA-256 digest.
bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (hex_digit_value(c) < 0) return false;
    return true;
}

// Only the partial index may be there before the first journal. Any other entry, a second entry,
// or a link or directory under that name blocks the first write.
bool may_precede_first_image_journal(const std::vector<platform::DirEntry>& entries) {
    if (entries.empty()) return true;
    return entries.size() == 1 && entries[0].name == kPartialIndexFileName &&
           entries[0].kind == platform::FileKind::regular && !entries[0].is_link;
}

// Both counters must be zero. A journal that already counts bytes as committed must not stand in
// for one that has gone missing, since nothing on disk would back its claim.
bool is_fresh_image_journal(const TransferJournal& j) {
    return j.kind == TransferKind::image && j.phase == TransferPhase::copying && j.committed_source_bytes == 0 &&
           j.committed_output_bytes == 0 && j.destination_identity.starts_with(kImageIdentityPrefix);
}

}  // namespace

Result<std::string> serialize_transfer_journal(const TransferJournal& journal) {
    return json::record_text(journal, 512);
}

Result<TransferJournal> parse_transfer_journal(std::string_view text) {
    return json::read_record<TransferJournal>(text, {.error_kind = ErrorKind::invalid_data});
}

bool is_secret_like(std::string_view text) {
    const std::string lower = ascii_lower(text);
    static constexpr std::array<std::string_view, 6> markers = {"password=", "passwd=",      "token=",
                                                                "secret=",   "private_key=", "passphrase="};
    for (std::string_view marker : markers)
        if (lower.find(marker) != std::string::npos) return true;
    const auto scheme = lower.find("://");
    if (scheme == std::string::npos) return false;
    std::string_view rest = std::string_view(lower).substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    const auto at = rest.find('@');
    return at != std::string_view::npos && rest.substr(0, at).find(':') != std::string_view::npos;
}

Result<void> validate_transfer_journal(const TransferJournal& j) {
    // Equal source counters are valid: 100 of 100 bytes committed passes, 101 of 100 does not. A
    // missing batch digest is accepted, but one that is present must be well formed.
    const bool bounded = j.version == 1 && is_transfer_id(j.id) && j.committed_source_bytes <= j.total_source_bytes &&
                         j.source_description.size() <= kMaxTextBytes &&
                         j.destination_description.size() <= kMaxTextBytes &&
                         j.source_identity.size() <= kMaxTextBytes && j.destination_identity.size() <= kMaxTextBytes &&
                         j.host_key_fingerprint.size() <= kMaxFingerprintBytes &&
                         j.settings_fingerprint.size() <= kMaxFingerprintBytes &&
                         (!j.last_batch_sha256 || is_hex_digest(*j.last_batch_sha256));
    if (!bounded) return fail(ErrorKind::invalid_data, std::string(kInvalidState));
    // Runs after the length check, so each scan covers at most 4096 bytes. The fixed message keeps
    // the suspicious text itself out of the error.
    for (const std::string* text : {&j.source_description, &j.destination_description, &j.source_identity,
                                    &j.destination_identity, &j.host_key_fingerprint}) {
        if (is_secret_like(*text)) return fail(ErrorKind::invalid_data, std::string(kInvalidState));
    }
    if (j.source_description.empty() || j.destination_description.empty() || j.source_identity.empty() ||
        j.destination_identity.empty()) {
        return fail(ErrorKind::invalid_data, "transfer journal is missing endpoint identity");
    }
    return {};
}

Result<TransferJournal> open_resume_journal(const fs::path& state_root, std::string_view id) {
    if (!is_transfer_id(id)) return fail(ErrorKind::invalid_data, "invalid transfer identifier");
    const fs::path dir = state_root / std::string(id);
    TRY_V(reject_symlinked_transfer_path(dir));
    const fs::path path = dir / std::string(kJournalFileName);
    // The status does not follow links, so a link named resume.json is judged as a link and
    // refused. The size limit applies before the file is opened.
    const platform::FileStatus status = TRY(platform::status_no_follow(path));
    if (status.kind != platform::FileKind::regular || status.size > kMaxJournalBytes) {
        return fail(ErrorKind::invalid_data, "resume journal must be a bounded regular file");
    }
    platform::File file = TRY(platform::File::open_existing_regular(path));
    // A size that differs from the earlier status shows that the file was changed or swapped
    // between the two calls.
    if (TRY(file.size()) != status.size) return fail(ErrorKind::invalid_data, "resume journal changed while opening");
    // Asking for one byte above the limit makes late growth visible: 65537 bytes mean the file is
    // too long, while 65536 are still accepted.
    const std::string text = TRY(read_text_at_most(file, kMaxJournalBytes + 1));
    if (text.size() > kMaxJournalBytes) return fail(ErrorKind::invalid_data, "resume journal exceeds size limit");
    auto journal = parse_transfer_journal(text);
    if (!journal) return fail(ErrorKind::invalid_data, "resume journal is malformed");
    TRY_V(validate_transfer_journal(*journal));
    // Stops a journal copied from another transfer's directory from being resumed here. The
    // comparison is exact, so an id in different letter case does not match either.
    if (journal->id != id) return fail(ErrorKind::invalid_data, "resume journal identifier does not match its directory");
    return std::move(*journal);
}

// The last batch digest is left out because it may differ at every checkpoint. Equal counters
// pass, so saving the same state twice is allowed: after 100 committed bytes, 100 or 150 may
// follow, but 90 may not.
bool checkpoint_follows(const TransferJournal& saved, const TransferJournal& next) {
    return saved.kind == next.kind && saved.total_source_bytes == next.total_source_bytes &&
           saved.source_description == next.source_description &&
           saved.destination_description == next.destination_description &&
           saved.source_identity == next.source_identity && saved.destination_identity == next.destination_identity &&
           saved.host_key_fingerprint == next.host_key_fingerprint &&
           saved.settings_fingerprint == next.settings_fingerprint &&
           next.committed_source_bytes >= saved.committed_source_bytes &&
           next.committed_output_bytes >= saved.committed_output_bytes &&
           next.active_elapsed_millis >= saved.active_elapsed_millis && next.phase >= saved.phase;
}

Result<void> write_transfer_journal(const fs::path& state_root, const TransferJournal& journal) {
    // Must come first: it proves the id is 32 hexadecimal digits before the id becomes a directory
    // name, and a refused journal leaves no new directory behind.
    TRY_V(validate_transfer_journal(journal));
    const std::string bytes = TRY(serialize_transfer_journal(journal));
    if (bytes.size() > kMaxJournalBytes) return fail(ErrorKind::invalid_data, "transfer journal exceeds size limit");
    TRY_V(reject_symlinked_transfer_path(state_root));
    const fs::path dir = state_root / journal.id;
    // True means this call made the directory, so there is no saved journal to compare with.
    if (TRY(create_real_directory(dir))) return replace_journal_atomically(dir, bytes);
    auto saved = open_resume_journal(state_root, journal.id);
    if (saved) {
        if (!checkpoint_follows(*saved, journal)) {
            return fail(ErrorKind::invalid_data, "transfer checkpoint changed identity/settings or moved backwards");
        }
        return replace_journal_atomically(dir, bytes);
    }
    // Only a missing journal may be passed over, and only for a fresh image transfer. A malformed
    // or unreadable one returns its own error, because overwriting it would destroy the saved
    // record.
    if (saved.error().kind() != ErrorKind::not_found || !is_fresh_image_journal(journal)) return fail(saved.error());
    const auto entries = TRY(platform::list_directory(dir));
    if (!may_precede_first_image_journal(entries)) return fail(saved.error());
    return replace_journal_atomically(dir, bytes);
}

Result<void> replace_journal_atomically(const fs::path& directory, std::string_view bytes, RandomSource random) {
    // 16 random bytes give 32 digits, so a temporary left by an interrupted write is not expected
    // to clash with the new name.
    std::array<std::uint8_t, 16> name_bytes{};
    if (!random(std::span<std::uint8_t>(name_bytes))) return fail(ErrorKind::other, "could not generate checkpoint temporary name");
    std::string name = "resume.";
    append_hex_lower(name_bytes, name);
    name += ".tmp";
    const fs::path temporary = directory / name;
    const fs::path target = directory / std::string(kJournalFileName);

    platform::File file = TRY(platform::File::create_new(temporary));
    // Closes the file before removing it. The result of the removal is dropped so that the caller
    // sees the error that caused the failure.
    auto abandon = [&](Error error) -> Unexpected {
        file.close();
        (void)platform::remove_file(temporary);
        return fail(std::move(error));
    };
    if (auto w = file.write_all(text_bytes(bytes)); !w) return abandon(w.error());
    // The flush must precede the rename. Otherwise a power loss could leave the journal's name on
    // contents that never reached the disk.
    if (auto f = file.flush(); !f) return abandon(f.error());
    file.close();

    // Replacing needs a journal to replace (as the system's replace call does); the first write of a
    // transfer takes the no-replace move instead.
    auto replaced = [&]() -> Result<void> {
        TRY_V(platform::lookup_no_follow(target));
        return platform::rename_replace(temporary, target);
    }();
    if (replaced) return {};
    // Tried after any failure above, not just a missing target. If a journal does exist, the
    // no-replace move fails and leaves it as it was, and the caller gets both messages.
    auto moved = platform::rename_no_replace(temporary, target);
    if (moved) return {};
    (void)platform::remove_file(temporary);
    return failf(moved.error().kind(), "atomic journal replacement failed ({}) and first-write move failed: {}",
                 replaced.error().message(), moved.error().message());
}

}  // namespace korvu::transfer
