#include <gtest/gtest.h>

#include "engine/buffer.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/engine_errors.hpp"
#include "engine/image_creation.hpp"
#include "engine/restore.hpp"
#include "support/engine_fixtures.hpp"
#include "support/worker_count.hpp"

namespace korvu::engine {
namespace {

using image::ImageFormat;
using namespace test_support;

// The block buffers a command holds at once stay within the pipelines' budget (with room for the read-ahead
// of a digest stage and the zstd decoder's input window), whatever the worker count and the block size:
// never workers x block size. With the codec contexts and the program itself this keeps a command's peak
// well under 200 MiB. 80 MiB is 20 chunks, more than the most workers the engine uses.
constexpr std::size_t kLimit = 128 * kMiB;

TEST(MemoryBound, EveryPipelineStaysWithinItsBudgetAtTheMostWorkersAndTheLargestBlock) {
    TempDir dir;
    const auto source = dir / "src";
    auto bytes = mixed_bytes(8 * kMiB, 5);
    bytes.resize(80 * kMiB);  // the rest zeros: quick to encode, the frame buffers are sized all the same
    write_bytes(source, bytes);

    struct Case {
        ImageFormat format;
        const char* name;
    };
    const Case cases[] = {{ImageFormat::zstandard, "a.zst"}, {ImageFormat::gzip, "a.gz"},
                          {ImageFormat::lz4, "a.lz4"}, {ImageFormat::raw, "a.dd"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedWorkerCount count(16);
        CancelFlag cancel;
        EngineProgressSink quiet;
        const std::uint64_t block = 16 * kMiB;

        const std::size_t before_create = BufferBytes::live();
        BufferBytes::reset_peak();
        ASSERT_TRUE(create_image(source, dir / c.name, c.format, block, cancel, quiet));
        EXPECT_LE(BufferBytes::peak() - before_create, kLimit) << "create-image";

        const std::size_t before_restore = BufferBytes::live();
        BufferBytes::reset_peak();
        auto restored = restore_image(dir / c.name, dir / "out", block, image::VerificationMode::require, cancel, quiet);
        ASSERT_TRUE(restored) << restored.error().message();
        EXPECT_LE(BufferBytes::peak() - before_restore, kLimit) << "restore-image";
        EXPECT_EQ(read_bytes(dir / "out"), bytes);
        fs::remove(dir / "out");
    }
}

}  // namespace
}  // namespace korvu::engine
