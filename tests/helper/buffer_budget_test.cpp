/*
 * Exercises a byte budget shared between threads: reserve hands out a reservation or blocks until
 * enough bytes are free, and bytes come back through release, shrinking or destruction. The
 * blocking cases run reserve on a second thread, use a short wait_for to show that it is still
 * pending, then free bytes or close the budget from the test thread and collect the result. A lost
 * wake-up would therefore show as a test that hangs in get, not as a failed expectation.
 */
#include "helper/buffer_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace korvu::helper {
namespace {

using namespace std::chrono_literals;

TEST(RemoteBufferBudgetTest, WholeCapacityOnAnEmptyBudgetWaitsWhileAnythingIsHeld) {
    auto budget = RemoteBufferBudget::create(1000);
    {
        auto all = budget->reserve(1000);
        ASSERT_TRUE(all);
        EXPECT_EQ(budget->used(), 1000u);
    }
    // The reservation ended with the block above, so its destructor has to have returned the 1000
    // bytes.
    EXPECT_EQ(budget->used(), 0u);
    auto one = budget->reserve(1);
    ASSERT_TRUE(one);
    auto waiter = std::async(std::launch::async, [&] { return budget->reserve(1000); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    one->release();
    auto got = waiter.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes(), 1000u);
}

TEST(RemoteBufferBudgetTest, MoreThanTheCapacityFailsAtOnce) {
    auto budget = RemoteBufferBudget::create(64);
    auto held = budget->reserve(64);
    // The budget is already full, so a reserve that looked for room before it looked at the size
    // would block here instead of failing.
    auto r = budget->reserve(65);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
    EXPECT_EQ(r.error().message(), "chunk exceeds remote buffer budget");
}

TEST(RemoteBufferBudgetTest, CloseEndsAWaitAndRefusesLaterReservesEvenWithRoom) {
    auto budget = RemoteBufferBudget::create(100);
    auto held = budget->reserve(80);
    ASSERT_TRUE(held);
    auto waiter = std::async(std::launch::async, [&] { return budget->reserve(50); });
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
    budget->close();
    auto woken = waiter.get();
    ASSERT_FALSE(woken);
    EXPECT_EQ(woken.error().kind(), ErrorKind::interrupted);
    EXPECT_EQ(woken.error().message(), "remote buffer closed");
    // Of 100 bytes 80 are held, so one byte would fit; the refusal comes from the close alone.
    auto later = budget->reserve(1);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "remote buffer closed");
    EXPECT_TRUE(budget->closed_flag().load());
}

TEST(RemoteBufferBudgetTest, ShrinkSplitAndMergeKeepUsedEqualToTheLiveReservations) {
    auto budget = RemoteBufferBudget::create(1000);
    auto r = *budget->reserve(600);
    EXPECT_TRUE(r.shrink_to(600));
    auto too_much = r.shrink_to(601);
    ASSERT_FALSE(too_much);
    EXPECT_EQ(too_much.error().message(), "encoded chunk exceeds reserved buffer space");
    EXPECT_EQ(r.bytes(), 600u);
    BufferReservation part = r.split(200);
    EXPECT_EQ(part.bytes(), 200u);
    EXPECT_EQ(r.bytes(), 400u);
    EXPECT_EQ(budget->used(), 600u);
    auto extra = *budget->reserve(100);
    part.merge(std::move(extra));
    EXPECT_EQ(part.bytes(), 300u);
    EXPECT_EQ(budget->used(), 700u);
    ASSERT_TRUE(r.shrink_to(50));
    // r went from 400 to 50 bytes and gave back 350 of the 700 in use; what is left is 50 in r and
    // 300 in part.
    EXPECT_EQ(budget->used(), 350u);
    BufferReservation moved = std::move(part);
    moved.release();
    // Assigning over a live reservation must return its bytes, here the last 50.
    r = BufferReservation();
    EXPECT_EQ(budget->used(), 0u);
}

TEST(RemoteBufferBudgetTest, ShrinkingWakesAWaiter) {
    auto budget = RemoteBufferBudget::create(100);
    auto big = *budget->reserve(90);
    auto waiter = std::async(std::launch::async, [&] { return budget->reserve(50); });
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
    // 90 + 50 did not fit into 100, but 40 + 50 does.
    ASSERT_TRUE(big.shrink_to(40));
    EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace korvu::helper
