/*
 * Checks how the engine's helpers validate a block size given in MiB, tell kinds of interruption
 * apart and print bytes as lower-case hex. Each test calls plain functions and compares values, so
 * there is no shared state and no order between them.
 */
#include "engine/engine_errors.hpp"

#include <gtest/gtest.h>

namespace korvu::engine {
namespace {

TEST(BlockSize, AcceptsOnlyPowersUpToSixteen) {
    for (std::uint32_t ok : {1u, 2u, 4u, 8u, 16u}) EXPECT_EQ(validate_block_size_mib(ok).value(), ok * kMiB);
    // 3 and 5 lie in range but are not powers of two, and 32 is the first power above the limit.
    for (std::uint32_t bad : {0u, 3u, 5u, 32u, 4294967295u}) {
        auto r = validate_block_size_mib(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(r.error().message(), "block size must be 1, 2, 4, 8, or 16 MiB");
    }
}

TEST(EngineErrors, CancellationIsToldApartByMarker) {
    // Same text as operation_cancelled(), yet retryable: the message alone must not decide.
    EXPECT_TRUE(is_retryable_interruption(Error(ErrorKind::interrupted, "image operation cancelled")));
    EXPECT_FALSE(is_retryable_interruption(operation_cancelled()));
    EXPECT_FALSE(is_retryable_interruption(verification_cancelled()));
    EXPECT_FALSE(is_retryable_interruption(Error(ErrorKind::other, "x")));
    EXPECT_TRUE(is_verification_cancelled(verification_cancelled()));
    EXPECT_FALSE(is_verification_cancelled(operation_cancelled()));
    EXPECT_EQ(operation_cancelled().message(), "image operation cancelled");
    EXPECT_EQ(verification_cancelled().message(), "SHA-256 verification cancelled");
}

TEST(EngineErrors, HexIsLowerCaseInByteOrder) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(encode_hex_lower(bytes), "000fa0ff");
    EXPECT_EQ(sha256_text({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace korvu::engine
