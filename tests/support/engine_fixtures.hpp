#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include "support/temp_dir.hpp"

namespace korvu::engine_test {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

std::vector<std::uint8_t> read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes);
// Deterministic data that compresses partly: runs of text, zeros and pseudo-random bytes.
std::vector<std::uint8_t> mixed_bytes(std::size_t size, std::uint32_t seed = 1);
// Runs a shell command; returns its exit status.
int run_shell(const std::string& command);
bool have_tool(const std::string& name);
std::string quoted(const fs::path& path);

}  // namespace korvu::engine_test
