#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "engine/streams.hpp"
#include "platform/file.hpp"
#include "support/temp_dir.hpp"

namespace korvu::engine {
namespace {

constexpr std::uint64_t MiB = 1048576;

// A sync is asked for at every 16 MiB the write-behind has waited for, and it waits 32 MiB behind the
// writes, in 8 MiB steps: so the n-th sync comes once 16 * n + 32 MiB are written, however they arrive.
TEST(WriteBehind, AsksForASyncAtEvery16MiBWrittenBack) {
    struct Case {
        std::initializer_list<std::uint64_t> writes;  // bytes per write
        std::uint64_t syncs;
    };
    const Case cases[] = {
        {{}, 0},
        {{47 * MiB}, 0},
        {{48 * MiB}, 1},
        {{32 * MiB, 16 * MiB - 1}, 0},
        {{32 * MiB, 16 * MiB - 1, 1}, 1},
        {{63 * MiB}, 1},
        {{64 * MiB}, 2},
        {{4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB,
          4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB},
         2},
        {{1000 * MiB}, 60},
    };
    test_support::TempDir temp("korvu-write-behind");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        auto file = platform::File::create_new(temp.path() / std::to_string(n++)).value();
        WriteBehind behind(file);
        for (std::uint64_t w : c.writes) behind.wrote(w);
        EXPECT_EQ(behind.sync_requests(), c.syncs);
    }
}

}  // namespace
}  // namespace korvu::engine
