/*
 * Builds, checks, locks and removes the directories that hold transfer state. Paths are examined
 * one component at a time from the root down, without following links, so a link in the middle is
 * found as well as one at the end. Functions that take an identifier check its form before joining
 * it to the root. Failures are returned as they occur, and nothing already created is rolled back.
 */
#include "transfer/transfer_state.hpp"

#include <array>
#include <vector>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/utf.hpp"
#include "transfer/transfer_journal.hpp"

namespace korvu::transfer {
namespace {

// Whether the drive or share prefix is a step of its own.
enum class RootName { skipped, own_step };

// The path built one component at a time.
std::vector<fs::path> path_steps(const fs::path& path, RootName root_name) {
    std::vector<fs::path> steps;
    fs::path built;
    for (const fs::path& part : path) {
        if (part.empty()) continue;  // a trailing separator
        built /= part;
        // The skipped prefix still stays in the built path. On Windows "C:\a" gives "C:\" and
        // "C:\a", and with own_step also "C:" before them. On POSIX the root name is empty, so
        // "/a/b" gives "/", "/a" and "/a/b" in both modes.
        if (root_name == RootName::skipped && part == path.root_name()) continue;
        steps.push_back(built);
    }
    return steps;
}

// A link has a kind of its own in a no-follow lookup, so a link to a directory does not count as
// one.
bool is_real_directory(platform::FileKind kind) { return kind == platform::FileKind::directory; }

bool is_local_name_byte(char c) {
    return is_ascii_digit(c) || is_ascii_letter(c) || c == '.' || c == '_' || c == '-';
}

// A bare relative name such as "state" has an empty parent path, which cannot be opened for
// flushing; "." names the same place.
fs::path parent_or_dot(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

Result<void> system_random(std::span<std::uint8_t> out) { return random_bytes(out); }

bool is_transfer_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (hex_digit_value(c) < 0) return false;
    return true;
}

Result<void> validate_transfer_id(std::string_view text) {
    if (!is_transfer_id(text)) return fail(ErrorKind::invalid_input, "invalid transfer identifier");
    return {};
}

Result<std::string> generate_transfer_id(RandomSource random) {
    std::array<std::uint8_t, 16> bytes{};
    if (!random(std::span<std::uint8_t>(bytes))) return fail(ErrorKind::other, "could not generate transfer identifier");
    std::string id;
    // Two digits per byte turn the 16 bytes into the 32 characters that is_transfer_id requires.
    append_hex_lower(bytes, id);
    return id;
}

Result<bool> create_real_directory(const fs::path& path) {
    auto made = platform::make_directory(path);
    if (made) {
        // The new name must survive a power loss before anything inside it is relied on.
        TRY_V(platform::flush_directory(parent_or_dot(path)));
        return true;
    }
    if (made.error().kind() != ErrorKind::already_exists) return fail(made.error());
    // Something already has the name, perhaps made by another run a moment ago. A real directory
    // is accepted with false; a file or link is refused.
    auto kind = TRY(platform::lookup_no_follow(path));
    if (!is_real_directory(kind)) return fail(ErrorKind::invalid_data, "transfer path is not a real directory");
    return false;
}

Result<void> reject_symlinked_transfer_path(const fs::path& path) {
    for (const fs::path& step : path_steps(path, RootName::skipped)) {
        // A missing component ends the check with the lookup's error, so callers can rely on the
        // whole path existing. Ordinary files pass here, since only links are refused.
        auto kind = TRY(platform::lookup_no_follow(step));
        if (kind == platform::FileKind::link) {
            return fail(ErrorKind::invalid_data, "transfer state path contains a symlink");
        }
    }
    return {};
}

Result<void> check_job_path_components(const fs::path& path) {
    const auto steps = path_steps(path, RootName::own_step);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const bool last = i + 1 == steps.size();
        auto kind = platform::lookup_no_follow(steps[i]);
        if (!kind) {
            // Only the final name may be missing, as with an output file still to be made. A
            // missing parent is an error.
            if (kind.error().kind() == ErrorKind::not_found && last) return {};
            return fail(kind.error());
        }
        if (*kind == platform::FileKind::link) {
            return fail(ErrorKind::permission_denied, "SSH job path contains a symlink");
        }
        if (is_real_directory(*kind)) continue;
        // Reached for anything that is neither a link nor a directory. As the last component it is
        // accepted; earlier, nothing could lie beneath it.
        if (!last) return fail(ErrorKind::invalid_input, "SSH job path contains a non-directory component");
    }
    return {};
}

Result<fs::path> transfer_state_root(const fs::path& base_directory) {
    if (!base_directory.is_absolute()) {
        return fail(ErrorKind::invalid_data, "transfer state root must be an absolute executable-parent path");
    }
    TRY_V(reject_symlinked_transfer_path(base_directory));
    const fs::path root = base_directory / "work" / "transfers";
    // Parents come before children, so each missing level is created inside one that exists. For
    // "/srv/app" the last two steps are "/srv/app/work" and "/srv/app/work/transfers".
    for (const fs::path& step : path_steps(root, RootName::skipped)) {
        auto kind = platform::lookup_no_follow(step);
        // Any lookup failure leads to an attempt to create the level. If the cause was something
        // other than a missing name, the error from that attempt is what the caller sees.
        if (!kind) {
            TRY_V(create_real_directory(step));
            continue;
        }
        if (!is_real_directory(*kind)) {
            return fail(ErrorKind::invalid_data, "transfer state path traverses a symlink or non-directory");
        }
    }
    return root;
}

Result<fs::path> ensure_transfer_directory(const fs::path& state_root, std::string_view id) {
    if (!is_transfer_id(id)) return fail(ErrorKind::invalid_data, "invalid transfer identifier");
    TRY_V(reject_symlinked_transfer_path(state_root));
    fs::path dir = state_root / std::string(id);
    // The returned flag is ignored, so a directory left from an earlier run is as good as a new
    // one.
    TRY_V(create_real_directory(dir));
    return dir;
}

Result<fs::path> transfer_local_file_path(const fs::path& state_root, std::string_view id, std::string_view name) {
    // 128 bytes pass and 129 do not. A malformed id is reported with the filename message too.
    bool good = !name.empty() && name.size() <= 128 && is_transfer_id(id);
    for (char c : name) good = good && is_local_name_byte(c);
    if (!good) return fail(ErrorKind::invalid_data, "invalid transfer-local filename");
    fs::path dir = state_root / std::string(id);
    TRY_V(reject_symlinked_transfer_path(dir));
    return dir / std::string(name);
}

Result<void> remove_directory_tree(const fs::path& directory) {
    auto entries = TRY(platform::list_directory(directory));
    for (const platform::DirEntry& entry : entries) {
        fs::path child = directory / path_from_utf8(entry.name);
        // Recursion is limited to real directories. Descending through a link would delete files
        // outside the tree.
        if (entry.kind == platform::FileKind::directory && !entry.is_link) {
            TRY_V(remove_directory_tree(child));
        } else {
            TRY_V(platform::remove_file(child));
        }
    }
    // The directory goes last because it must be empty by then. The first failure stops the
    // removal and leaves the remaining entries in place.
    return platform::remove_directory(directory);
}

Result<void> remove_completed_transfer_state(const fs::path& state_root, std::string_view id) {
    if (!is_transfer_id(id)) return fail(ErrorKind::invalid_data, "invalid transfer identifier");
    const fs::path dir = state_root / std::string(id);
    TRY_V(reject_symlinked_transfer_path(state_root));
    TRY_V(reject_symlinked_transfer_path(dir));
    // Used as a guard, with the journal itself discarded: if it is missing, malformed or belongs
    // to another id, nothing is deleted.
    TRY_V(open_resume_journal(state_root, id));
    return remove_directory_tree(dir);
}

Result<TransferLock> lock_transfer(const fs::path& state_root, std::string_view id) {
    if (!is_transfer_id(id)) return fail(ErrorKind::invalid_data, "invalid transfer identifier");
    const fs::path dir = state_root / std::string(id);
    TRY_V(reject_symlinked_transfer_path(dir));
    TransferLock lock;
    lock.directory_ = dir;
    lock.handle_ = TRY(platform::File::open_directory(dir));
    // Does not wait: a lock held elsewhere is reported at once as busy.
    if (!TRY(lock.handle_.try_lock_exclusive())) return fail(ErrorKind::resource_busy, std::string(kTransferInUseMessage));
    // The directory may have been removed (and made again) between the open and the lock: the lock only
    // counts for the directory that the path names now.
    auto again = TRY(platform::File::open_directory(dir));
    // Comparing identities tells a remade directory from the one that was locked, although both
    // have the same path. If the directory was removed and not remade, the second open has already
    // returned its error.
    if (TRY(again.identity()) != TRY(lock.handle_.identity())) {
        return failf(ErrorKind::not_found, "transfer directory {} was replaced while it was being locked",
                     path_to_utf8(dir));
    }
    return lock;
}

}  // namespace korvu::transfer
