#pragma once

// The transfer-state tree "work/transfers" beside the executable: transfer identifiers, one directory per
// transfer, and the link-safety rules every path in the tree obeys (no component is a symbolic link or
// junction; created levels must be real directories).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/file.hpp"

namespace korvu::transfer {

namespace fs = std::filesystem;

// Where random bytes come from; the system random source unless a caller passes another.
using RandomSource = Result<void> (*)(std::span<std::uint8_t>);
Result<void> system_random(std::span<std::uint8_t> out);

// Exactly 32 bytes, each 0-9, a-f or A-F.
bool is_transfer_id(std::string_view text);
// InvalidInput "invalid transfer identifier".
Result<void> validate_transfer_id(std::string_view text);
// 32 lower-case hexadecimal digits of 16 random bytes.
Result<std::string> generate_transfer_id(RandomSource random = system_random);

// base/work/transfers, each missing level created; the base must be absolute and link-free.
Result<fs::path> transfer_state_root(const fs::path& base_directory);
// One level; true when this call created it. An existing entry must be a real directory.
Result<bool> create_real_directory(const fs::path& path);
// The whole path must exist and no component may be a link.
Result<void> reject_symlinked_transfer_path(const fs::path& path);
// Every component a real directory, but the last, which may also be a file or missing.
Result<void> check_job_path_components(const fs::path& path);

Result<fs::path> ensure_transfer_directory(const fs::path& state_root, std::string_view id);
// root/id/name for a fixed name of 1 to 128 bytes of [0-9A-Za-z._-]; creates nothing, root/id must exist.
Result<fs::path> transfer_local_file_path(const fs::path& state_root, std::string_view id, std::string_view name);

// Removes a finished transfer's directory; its journal must still open.
Result<void> remove_completed_transfer_state(const fs::path& state_root, std::string_view id);

// Removes a directory and everything in it; links are removed themselves, never followed.
Result<void> remove_directory_tree(const fs::path& directory);

// The claim of one run (or discard) on one transfer: an exclusive lock on the transfer's directory, held
// while the object lives. It adds no entry to the tree.
class TransferLock {
public:
    TransferLock() = default;
    const fs::path& directory() const { return directory_; }
    bool held() const { return handle_.is_open(); }
    void release() { handle_.close(); }

private:
    friend Result<TransferLock> lock_transfer(const fs::path&, std::string_view);
    fs::path directory_;
    platform::File handle_;
};

inline constexpr std::string_view kTransferInUseMessage = "transfer is in use by another run";

// ResourceBusy "transfer is in use by another run" while another holder has it; the directory must exist
// and be a real directory (a discard racing the lock leaves the caller with the not-found error).
Result<TransferLock> lock_transfer(const fs::path& state_root, std::string_view id);

}  // namespace korvu::transfer
