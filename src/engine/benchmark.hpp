#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "engine/progress.hpp"

namespace korvu::engine {

namespace fs = std::filesystem;

inline constexpr std::string_view kBenchmarkNote =
    "Read-only regular-file benchmark; includes OS page-cache and filesystem effects; does not estimate full "
    "device clone speed.";

struct BenchmarkReport {
    fs::path path;
    ProgressDuration elapsed;
    std::string note;
    std::uint64_t file_size = 0;
    std::uint64_t block_size = 0;
    std::uint64_t bytes_read = 0;
    double throughput = 0;  // bytes per second
    std::uint32_t passes = 0;
};

// Reads the whole file `passes` times with `block_size` reads; nothing is decoded, hashed or written.
Result<BenchmarkReport> run_benchmark_file(const fs::path& input, std::uint64_t block_size, std::uint32_t passes,
                                           const Clock& clock = system_clock());

Result<double> benchmark_throughput(std::uint64_t bytes, ProgressDuration elapsed);

}  // namespace korvu::engine
