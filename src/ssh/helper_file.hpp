#pragma once

// Checks of the helper file before it is uploaded, and the cipher attempt lists.

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "ssh/endpoint_config.hpp"

namespace korvu::ssh {

inline constexpr std::uint64_t kHelperMaxBytes = 33'554'432;

// "x86_64", "aarch64" or "armv7l" from the ELF header.
Result<std::string> check_helper_elf(const std::filesystem::path& path);
// Lowercase hexadecimal SHA-256 of the helper file.
Result<std::string> read_helper_identity_file(const std::filesystem::path& path);
// Size and kind rule of the open: a regular file (not a link) of 1..32 MiB.
Result<void> check_helper_file(const std::filesystem::path& path);

bool local_aes_support();
std::vector<SshCipherChoice> cipher_attempts(SshCipherChoice choice, bool aes);
// The OpenSSH algorithm name offered for one single choice; `automatic` is a programming error.
std::string_view cipher_name(SshCipherChoice choice);
// "AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305".
std::string_view cipher_label(SshCipherChoice choice);

}  // namespace korvu::ssh
