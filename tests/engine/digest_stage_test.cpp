#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/sha256.hpp"
#include "engine/digest_stage.hpp"

namespace korvu::engine {
namespace {

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    return v;
}

std::vector<Sha256Digest> region_digests(std::span<const std::uint8_t> bytes, std::size_t region) {
    std::vector<Sha256Digest> out;
    for (std::size_t at = 0; at < bytes.size(); at += region)
        out.push_back(sha256(bytes.subspan(at, std::min(region, bytes.size() - at))));
    return out;
}

// The region digests, on one stage or on several lanes, are those of the stream whatever the block sizes,
// and a ring buffer is handed out again only once the lanes too are done with it: with two buffers each one
// is rewritten right away, so a lane still hashing its last bytes would find other ones.
TEST(DigestStage, RegionsOfRingAndLentBlocksOnOneStageOrSeveralLanes) {
    constexpr std::size_t region = 4096;
    struct Case {
        const char* name;
        unsigned lanes;
        std::vector<std::size_t> blocks;  // sizes in turn, repeated
        std::size_t total;
        bool lend_every_third;
    } cases[] = {
        {"one stage, blocks across region edges", 1, {3000, 5000}, 200000, false},
        {"lanes, blocks across region edges", 4, {3000, 5000}, 200000, false},
        {"lanes, blocks smaller than a region", 3, {100, 1, 999}, 60000, false},
        {"lanes, the stream ends on a region edge", 4, {region}, 64 * region, false},
        {"lanes, ring blocks and lent blocks", 4, {2500, 8192}, 300000, true},
        {"lanes, nothing posted", 4, {region}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto all = noise(c.total, 7);
        std::vector<Sha256Digest> regions;
        DigestStage digest(8192, 2, DigestThreading::own_thread, "test-sha");
        digest.keep_regions(region, &regions, c.lanes);
        std::uint64_t posted = 0;
        for (std::size_t at = 0, k = 0; at < all.size(); ++k) {
            const std::size_t n = std::min(c.blocks[k % c.blocks.size()], all.size() - at);
            const std::span<const std::uint8_t> block(all.data() + at, n);
            if (c.lend_every_third && k % 3 == 2) {
                digest.post_lent(block);
            } else {
                auto buffer = digest.next_buffer();
                EXPECT_TRUE(posted < 2 || digest.hashed(posted - 1)) << "block " << k;
                std::memcpy(buffer.data(), block.data(), n);
                digest.post(n);
            }
            ++posted;
            at += n;
        }
        EXPECT_EQ(digest.finish(), sha256_hex(all));
        EXPECT_EQ(regions, region_digests(all, region));
    }
}

}  // namespace
}  // namespace korvu::engine
