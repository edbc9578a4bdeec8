#pragma once

// The transfer journal "resume.json": the durable progress record of one remote transfer and the only
// proof of how far it has come. A checkpoint only moves forward; every write replaces the whole file
// through a flushed temporary; a journal whose texts look as if they carry a credential is refused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_record.hpp"
#include "transfer/transfer_state.hpp"

namespace korvu::transfer {

enum class TransferKind { disk, image };
// Ordered: a later phase compares greater.
enum class TransferPhase { planned, copying, finalizing, publishing };

inline std::span<const std::string_view> json_enum_names(TransferKind) {
    static constexpr std::string_view names[] = {"disk", "image"};
    return names;
}
inline std::span<const std::string_view> json_enum_names(TransferPhase) {
    static constexpr std::string_view names[] = {"planned", "copying", "finalizing", "publishing"};
    return names;
}

inline constexpr std::size_t kMaxJournalBytes = 65536;
inline constexpr std::string_view kJournalFileName = "resume.json";
inline constexpr std::string_view kPartialIndexFileName = "image.seek.partial";
inline constexpr std::string_view kImageIdentityPrefix = "resumable-image-v1|";

struct TransferJournal {
    std::uint32_t version = 1;
    std::string id;
    TransferKind kind = TransferKind::disk;
    TransferPhase phase = TransferPhase::planned;
    std::string source_description;
    std::string destination_description;
    std::string source_identity;
    std::string destination_identity;
    std::string host_key_fingerprint;
    std::uint64_t total_source_bytes = 0;
    std::uint64_t committed_source_bytes = 0;
    std::uint64_t committed_output_bytes = 0;
    std::uint64_t active_elapsed_millis = 0;
    std::optional<std::string> last_batch_sha256;
    std::string settings_fingerprint;

    friend bool operator==(const TransferJournal&, const TransferJournal&) = default;

    static auto json_record() {
        using namespace json;
        using J = TransferJournal;
        return record<J>("TransferJournal", Unknown::refuse, field("version", &J::version), field("id", &J::id),
                         field("kind", &J::kind), field("phase", &J::phase),
                         field("source_description", &J::source_description),
                         field("destination_description", &J::destination_description),
                         field("source_identity", &J::source_identity),
                         field("destination_identity", &J::destination_identity),
                         field("host_key_fingerprint", &J::host_key_fingerprint),
                         field("total_source_bytes", &J::total_source_bytes),
                         field("committed_source_bytes", &J::committed_source_bytes),
                         field("committed_output_bytes", &J::committed_output_bytes),
                         field("active_elapsed_millis", &J::active_elapsed_millis),
                         field("last_batch_sha256", &J::last_batch_sha256),
                         field("settings_fingerprint", &J::settings_fingerprint));
    }
};

// The file form (compact JSON, members in declared order) and its strict reading; reading errors carry
// the reader's message (the journal operations replace it with their own).
Result<std::string> serialize_transfer_journal(const TransferJournal& journal);
Result<TransferJournal> parse_transfer_journal(std::string_view text);

// True when the text looks as if it carries a credential (a "password="-style marker in any letter case,
// or an address with a user name and a password before its first "/").
bool is_secret_like(std::string_view text);

Result<void> validate_transfer_journal(const TransferJournal& journal);
// The journal saved in root/id/resume.json; the system's not-found error when none is saved.
Result<TransferJournal> open_resume_journal(const fs::path& state_root, std::string_view id);
// Creates root/id when missing and replaces its resume.json with the journal, within the checkpoint rule.
Result<void> write_transfer_journal(const fs::path& state_root, const TransferJournal& journal);
// The flushed-temporary replacement of directory/resume.json; used by write_transfer_journal.
Result<void> replace_journal_atomically(const fs::path& directory, std::string_view bytes,
                                        RandomSource random = system_random);

// May `next` follow `saved`? Fixed members equal, counters, active time and phase not going back.
bool checkpoint_follows(const TransferJournal& saved, const TransferJournal& next);

}  // namespace korvu::transfer
