#pragma once

// The carried helper as a local file: written once per build to "work/helpers/<sha256>/korvu-ssh-helper"
// beside the executable through a temporary name, and compared byte for byte on every use.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/error.hpp"

namespace korvu::ssh {

// A user-named helper is returned as given; an empty one gives the verified cached file.
Result<std::filesystem::path> resolve_helper_path(const std::string& given, const std::filesystem::path& executable,
                                                  std::span<const std::uint8_t> carried);
// `executable` is the running program's own path.
Result<std::filesystem::path> bundled_helper_path(const std::filesystem::path& executable,
                                                  std::span<const std::uint8_t> carried);
// The same for the helper that this build carries.
Result<std::filesystem::path> carried_helper_path(const std::filesystem::path& executable);
Result<std::filesystem::path> write_cached_helper(const std::filesystem::path& temp,
                                                  const std::filesystem::path& cached,
                                                  std::span<const std::uint8_t> carried);
Result<void> verify_cached_helper(const std::filesystem::path& cached, std::span<const std::uint8_t> carried);

}  // namespace korvu::ssh
