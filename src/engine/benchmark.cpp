/*
 * Measures plain read speed by reading a file to its end several times and dividing the bytes by
 * monotonic time.
 */
#include "engine/benchmark.hpp"

#include "core/checked.hpp"
#include "engine/buffer.hpp"
#include "image/path_rules.hpp"

namespace korvu::engine {

Result<double> benchmark_throughput(std::uint64_t bytes, ProgressDuration elapsed) {
    // 128 bits, because seconds times a billion can overflow 64. A million bytes in 500000000 ns
    // give 2000000 bytes per second.
    unsigned __int128 nanos = static_cast<unsigned __int128>(elapsed.seconds) * 1'000'000'000u + elapsed.nanos;
    if (nanos == 0) return fail(ErrorKind::invalid_input, "benchmark elapsed time must be nonzero");
    return static_cast<double>(bytes) * 1e9 / static_cast<double>(nanos);
}

Result<BenchmarkReport> run_benchmark_file(const fs::path& input, std::uint64_t block_size, std::uint32_t passes,
                                           const Clock& clock) {
    if (passes == 0) return fail(ErrorKind::invalid_input, "passes must be at least one");
    std::uint64_t file_size = 0;
    {
        // Opened and closed before the clock starts, so the size lookup is not timed.
        auto file = TRY(image::open_regular_input(input));
        file_size = TRY(file.size());
    }
    ByteBuffer buffer(block_size);
    const auto start = clock.monotonic();
    std::uint64_t total = 0;
    for (std::uint32_t pass = 0; pass < passes; ++pass) {
        // Reopening makes each pass start at byte 0; the cost of opening is part of the measured
        // time.
        auto file = TRY(image::open_regular_input(input));
        while (true) {
            auto n = TRY(file.read(buffer));
            if (n == 0) break;
            if (!add_to(total, n))
                return fail(ErrorKind::other, "benchmark byte count overflow");
        }
    }
    const auto spent = clock.monotonic() - start;
    // A negative difference counts as zero, which benchmark_throughput then reports as an error.
    const std::uint64_t ns = spent.count() < 0 ? 0 : static_cast<std::uint64_t>(spent.count());
    ProgressDuration elapsed{ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)};
    BenchmarkReport report{input, elapsed, std::string(kBenchmarkNote), file_size, block_size, total, 0, passes};
    report.throughput = TRY(benchmark_throughput(total, elapsed));
    return report;
}

}  // namespace korvu::engine
