#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "platform/file.hpp"

namespace korvu::image {

namespace fs = std::filesystem;

// Refuses paths that could reach a Windows device, an NT namespace object, an alternate data stream or a
// reserved device name (invalid-input errors). "/" counts as "\" in the device prefixes too.
Result<void> validate_windows_path(const fs::path& path);

// An existing regular file reached without links, opened read-only. Devices, pipes, directories and links
// are refused (invalid input); lookup errors such as not found pass unchanged.
Result<platform::File> open_regular_input(const fs::path& path);

// The path names a file and nothing exists there yet ("output already exists; refusing to overwrite: <path>").
Result<void> validate_new_output_path(const fs::path& path);

struct IncompleteOutput {
    fs::path path;  // ".<name>.<pid>.<counter>.incomplete" beside the target
    platform::File file;
};

// Creates a fresh temporary beside `final_path` exclusively; at most 32 name attempts.
Result<IncompleteOutput> create_unique_incomplete_output(const fs::path& final_path);

// The temporary name an attempt with `counter` would use (exposed for tests and leftover scans).
Result<fs::path> incomplete_output_name(const fs::path& final_path, unsigned long pid, std::uint64_t counter);

// Flushes `file` to disk, closes it (in every case) and returns the digest as 64 lower-case hex digits.
Result<std::string> finish_hashed_output(platform::File& file, Sha256& digest);

// Renames with write-through, never replacing an existing `final_path`.
Result<void> publish_by_rename(const fs::path& temporary, const fs::path& final_path);

}  // namespace korvu::image
