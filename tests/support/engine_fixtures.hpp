#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/progress.hpp"
#include "support/temp_dir.hpp"
#include "support/tools.hpp"

namespace korvu::test_support {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes);
// Deterministic data that compresses partly: runs of text, zeros and pseudo-random bytes.
std::vector<std::uint8_t> mixed_bytes(std::size_t size, std::uint32_t seed = 1);
// Deterministic pseudo-random bytes that do not compress.
std::vector<std::uint8_t> noise_bytes(std::size_t size, std::uint64_t seed);
// Runs a shell command; returns its exit status.
int run_shell(const std::string& command);
std::string quoted(const fs::path& path);

// A sink that records every event and runs `hook` on it, so a test can act at a chosen point of an operation.
struct HookSink {
    std::vector<engine::ProgressEvent> events;
    std::function<void(const engine::ProgressEvent&)> hook;
    engine::EngineProgressSink sink{[this](const engine::ProgressEvent& e) -> Result<void> {
        events.push_back(e);
        if (hook) hook(e);
        return {};
    }};
};

}  // namespace korvu::test_support
