/*
 * Checks integer arithmetic that reports overflow as an empty optional, clamps it, or refuses to
 * update a running total. The tables sit on the edges of the 64-bit ranges, and further cases mix
 * operand widths, where the first operand's type sets the range of the result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "core/checked.hpp"

namespace korvu {
namespace {

constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

struct UnsignedCase {
    std::uint64_t a;
    std::uint64_t b;
    // An empty optional means the true result does not fit. The saturating forms are derived from
    // it, with the type's maximum in its place.
    std::optional<std::uint64_t> sum, difference, product;
};

TEST(Checked, UnsignedBoundaries) {
    // The last two rows straddle the product limit: 2^32 * 2^32 is 2^64 and overflows by one,
    // while (2^32 - 1) * (2^32 + 1) is 2^64 - 1 and just fits.
    const UnsignedCase cases[] = {
        {0, 0, 0, 0, 0},
        {kU64, 0, kU64, kU64, 0},
        {kU64 - 1, 1, kU64, kU64 - 2, kU64 - 1},
        {kU64, 1, std::nullopt, kU64 - 1, kU64},
        {1, 2, 3, std::nullopt, 2},
        {kU64 / 2 + 1, kU64 / 2 + 1, std::nullopt, 0, std::nullopt},
        {std::uint64_t{1} << 32, std::uint64_t{1} << 32, std::uint64_t{1} << 33, 0, std::nullopt},
        {(std::uint64_t{1} << 32) - 1, (std::uint64_t{1} << 32) + 1, std::uint64_t{1} << 33, std::nullopt, kU64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " and " << c.b);
        EXPECT_EQ(checked_add(c.a, c.b), c.sum);
        EXPECT_EQ(checked_sub(c.a, c.b), c.difference);
        EXPECT_EQ(checked_mul(c.a, c.b), c.product);
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum.value_or(kU64));
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product.value_or(kU64));
    }
}

TEST(Checked, SignedBoundaries) {
    struct Case {
        std::int64_t a, b;
        std::optional<std::int64_t> sum, difference;
    };
    // The signed range is lopsided, so negating the minimum does not fit: 0 - min overflows, yet
    // -1 - min is exactly the maximum.
    const Case cases[] = {
        {kI64Max, 0, kI64Max, kI64Max},
        {kI64Max, 1, std::nullopt, kI64Max - 1},
        {kI64Min, -1, std::nullopt, kI64Min + 1},
        {kI64Min, 1, kI64Min + 1, std::nullopt},
        {0, kI64Min, kI64Min, std::nullopt},
        {-1, kI64Min, std::nullopt, kI64Max},
        {kI64Max, kI64Min, -1, std::nullopt},
        {-5, 3, -2, -8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " and " << c.b);
        EXPECT_EQ(checked_add(c.a, c.b), c.sum);
        EXPECT_EQ(checked_sub(c.a, c.b), c.difference);
    }
}

TEST(Checked, ResultTakesTheFirstOperandsWidth) {
    EXPECT_EQ(checked_add(std::uint32_t{0xffff'fffe}, std::uint64_t{1}), std::uint32_t{0xffff'ffff});
    EXPECT_EQ(checked_add(std::uint32_t{0xffff'ffff}, std::uint64_t{1}), std::nullopt);
    // The wide operand must not be cut to 32 bits first; that would turn 2^32 into 0 and give a
    // false success.
    EXPECT_EQ(checked_add(std::uint32_t{0}, std::uint64_t{1} << 32), std::nullopt);
    EXPECT_EQ(checked_sub(std::uint32_t{5}, std::uint64_t{5}), std::uint32_t{0});
    EXPECT_EQ(checked_mul(std::uint16_t{256}, std::uint64_t{255}), std::uint16_t{65280});
    EXPECT_EQ(checked_mul(std::uint16_t{256}, std::uint64_t{256}), std::nullopt);
    // A wide operand out of the result's range can still give a result in range.
    EXPECT_EQ(checked_add(std::int8_t{-100}, std::int64_t{200}), std::int8_t{100});
    // 100 + 28 is 128, one above the int8_t maximum; below, -100 - 29 is -129, one under the
    // minimum.
    EXPECT_EQ(checked_add(std::int8_t{100}, std::int64_t{28}), std::nullopt);
    EXPECT_EQ(checked_sub(std::int8_t{-100}, std::int64_t{29}), std::nullopt);
    EXPECT_EQ(saturating_add(std::uint8_t{200}, 100u), std::uint8_t{255});
    // Also proves the function usable in constant expressions.
    static_assert(checked_add(std::uint64_t{1}, std::size_t{2}) == std::uint64_t{3});
}

TEST(Checked, AddToLeavesTheTotalOnOverflow) {
    std::uint64_t total = kU64 - 3;
    EXPECT_TRUE(add_to(total, std::size_t{2}));
    EXPECT_EQ(total, kU64 - 1);
    // From max - 1, adding 2 would wrap, so the total must stay as it was; adding 1 then reaches
    // the maximum exactly.
    EXPECT_FALSE(add_to(total, std::size_t{2}));
    EXPECT_EQ(total, kU64 - 1);
    EXPECT_TRUE(add_to(total, std::size_t{1}));
    EXPECT_EQ(total, kU64);
}

}  // namespace
}  // namespace korvu
