#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/file.hpp"

namespace korvu::image {

namespace fs = std::filesystem;

// Replacing an image set that the user agreed to overwrite. The new set is captured into a staging
// directory beside the image, the old set moves into a backup directory, and "transaction.txt" in the
// backup directory records how far the replacement got, so that at any instant either set can be found
// whole. Every file is identified again (identity, size, last-write time) just before it is touched.

// The members of an image set in census order; the empty suffix is the image itself.
inline constexpr std::array<std::string_view, 6> image_set_suffixes = {"",     ".meta.ini",   ".seek",
                                                                       ".sfdisk", ".sha256.txt", ".sha256"};

inline constexpr std::string_view owned_marker_name = ".korvu-identity";
inline constexpr std::string_view transaction_file_name = "transaction.txt";
inline constexpr std::string_view transaction_magic = "korvu-image-replacement-v1";
inline constexpr std::size_t transaction_record_limit = 4096;

enum class ReplacementState { prepared, committed };
std::string_view replacement_state_text(ReplacementState state);  // "PREPARED", "COMMITTED"

struct ReplacementConsent {
    struct Entry {
        std::string suffix;    // one of image_set_suffixes
        std::string identity;  // file_entry_identity when the consent was given
        friend bool operator==(const Entry&, const Entry&) = default;
        std::string serialize() const;
    };
    fs::path parent;  // the image's directory as the file system reports it
    fs::path image;
    std::vector<Entry> entries;  // the members that existed, in suffix order

    // {"parent":…,"image":…,"entries":[…]}; invalid input "path contains invalid UTF-8 characters".
    Result<std::string> serialize() const;
};

struct ReplacementPlan {
    ReplacementConsent consent;
    fs::path stage_dir;    // "<name>.stage" beside the image
    fs::path stage_image;  // the new image inside stage_dir, named like the image
    std::string stage_identity;
    fs::path backup_dir;   // "<name>.backup" beside the image
    std::string backup_identity;

    Result<std::string> serialize() const;
};

struct TransactionRecord {
    ReplacementState state = ReplacementState::prepared;
    std::string image_path;  // display text
    friend bool operator==(const TransactionRecord&, const TransactionRecord&) = default;
};

// Identity text of an open entry: file identity ":" size ":" last-write nanoseconds since 1970.
//   invalid input: "entry is not regular file"
Result<std::string> file_entry_identity(const platform::File& file);
// The identity of the marker file inside an owned directory (never its contents).
Result<std::string> owned_directory_identity(const fs::path& directory);
// nullopt when nothing is there.
Result<std::optional<std::string>> existing_file_identity(const fs::path& path);

// Equal texts, or equal component by component ("\" and "/" alike, a trailing separator ignored).
bool replacement_paths_equal(const fs::path& a, const fs::path& b);
// \\?\UNC\server\share -> \\server\share, \\?\C:\x -> C:\x; other paths unchanged.
fs::path strip_verbatim_prefix(const fs::path& path);

Result<void> validate_replacement_plan(const ReplacementPlan& plan);
// Refuses to start a capture while the backup directory holds any transaction record.
Result<void> check_replacement_recovery(const ReplacementPlan& plan);
// Installs the staged set over the consented one; returns (image path, backup directory).
Result<std::pair<fs::path, fs::path>> run_image_replacement(const ReplacementPlan& plan);

Result<std::optional<TransactionRecord>> parse_replacement_transaction(const fs::path& path);
// The record's rules on its bytes (at most 4097 of them are ever read).
Result<TransactionRecord> parse_replacement_transaction_text(std::span<const std::uint8_t> content);
Result<void> write_replacement_transaction(const fs::path& directory, ReplacementState state,
                                           const fs::path& image_path);

// One staged member, in the order it is installed.
struct StagedFile {
    std::string suffix;
    fs::path path;
    std::string identity;
};

// How files are installed: hard links keep the staged names until the record says COMMITTED; volumes
// without hard links (FAT, exFAT) move them with renames that never replace.
enum class InstallMode { hard_link, rename };

struct ReplacementProgress {
    std::vector<std::pair<fs::path, std::string>> published;  // destination, identity
    std::vector<fs::path> published_from;                      // the staged path of each published file
    std::vector<std::pair<fs::path, fs::path>> moved;          // member, backup
};

Result<void> commit_image_replacement(const ReplacementPlan& plan, const std::vector<StagedFile>& staged,
                                      InstallMode mode, ReplacementProgress& progress);
Result<void> rollback_image_replacement(const ReplacementProgress& progress, const fs::path& parent, InstallMode mode);

}  // namespace korvu::image
