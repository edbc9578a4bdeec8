/*
 * Exercises a scope guard, a bounded queue, an ordered task stage, a worker pool and a slot ring
 * with real threads. Items travel from pushing threads through the queue to a popping one, or as
 * posted tasks through a stage, and the ring ties stages and pools together by reusing a slot once
 * its users have finished. Progress is mostly forced by closes, waits, promises and atomics; some
 * tests also sleep so that a task is still running at a chosen moment. Plain results written on a
 * worker thread are read after a wait, a drain, a join or the owner's destruction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/pipeline.hpp"
#include "core/thread_name.hpp"

namespace korvu {
namespace {

using namespace std::chrono_literals;

TEST(ScopeExit, RunsOnLeavingUnlessDismissed) {
    int runs = 0;
    {
        ScopeExit guard([&] { ++runs; });
    }
    EXPECT_EQ(runs, 1);
    {
        ScopeExit guard([&] { ++runs; });
        guard.dismiss();
    }
    // Still 1 from the first block: the dismissed guard added nothing.
    EXPECT_EQ(runs, 1);
}

TEST(BoundedQueue, HandsItemsOverInOrderAcrossThreadsUntilTheSenderCloses) {
    BoundedQueue<int> q(2);
    // The queue holds 2 items and 50 are sent, so the producer has to wait for the receiver
    // whenever it gets ahead.
    std::jthread producer([&] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(q.push(i));
        // Without this the pop loop below would wait forever after item 49, since an empty open
        // queue means more may come.
        q.close_sender();
    });
    std::vector<int> got;
    while (auto item = q.pop()) got.push_back(*item);
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
    EXPECT_FALSE(q.pop());  // stays closed
}

TEST(BoundedQueue, AFullQueueHoldsItsSenderUntilTheReceiverGoesAndThenDropsWhatWaited) {
    for (std::size_t capacity : {0u, 1u, 3u}) {  // no room at all still means one
        SCOPED_TRACE(capacity);
        const std::size_t room = std::max<std::size_t>(capacity, 1);
        // Shared pointers make dropped items visible: every copy the queue still holds counts in
        // use_count().
        BoundedQueue<std::shared_ptr<int>> q(capacity);
        auto held = std::make_shared<int>(7);
        for (std::size_t i = 0; i < room; ++i) ASSERT_TRUE(q.push(held));
        // One more cannot go in: it waits, and the closed receiving end refuses it.
        std::jthread blocked([&] { EXPECT_FALSE(q.push(held)); });
        // The blocked thread may not have reached its push yet. The outcome is the same either
        // way: a waiting push is woken and refused, a later one is refused at once.
        q.close_receiver();
        // Joined before counting, because a push still in progress could own a copy of the
        // pointer.
        blocked.join();
        EXPECT_EQ(held.use_count(), 1);  // the queued items were dropped with the receiver
        EXPECT_FALSE(q.push(held));
    }
}

TEST(BoundedQueue, PopWaitsForAnItemOrTheSendersEndOrTheDeadline) {
    BoundedQueue<int> q(4);
    bool timed_out = false;
    // A deadline of now makes the call return at once on an empty open queue, and the flag tells
    // this apart from a closed one.
    EXPECT_FALSE(q.pop_until(std::chrono::steady_clock::now(), &timed_out));
    EXPECT_TRUE(timed_out);
    ASSERT_TRUE(q.push(5));
    // The flag is still true from the call above, so reading false afterwards proves that
    // pop_until resets it.
    auto item = q.pop_until(std::chrono::steady_clock::now() + 1h, &timed_out);
    EXPECT_FALSE(timed_out);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 5);
    // A receiver already waiting is woken by the sender closing, with nothing.
    std::jthread waiting([&] {
        // Starts as true so that the check below fails unless pop_until writes the flag.
        bool waited_out = true;
        EXPECT_FALSE(q.pop_until(std::chrono::steady_clock::now() + 1h, &waited_out));
        EXPECT_FALSE(waited_out);
    });
    q.close_sender();
}

TEST(BoundedQueue, SeveralSendersCloseTheSendingEndOnlyOnceTheLastOneIsDone) {
    // The second argument is the number of senders, so two close_sender() calls are needed to end
    // the queue.
    BoundedQueue<int> q(3, 2);
    std::vector<std::jthread> senders;
    for (int s = 0; s < 2; ++s) {
        senders.emplace_back([&q, s] {
            // The value carries its sender: item 7 of sender 1 is 107, and 107 / 100 gives 1 while
            // 107 % 100 gives 7. This holds while a sender has fewer than 100 items.
            for (int i = 0; i < 40; ++i) EXPECT_TRUE(q.push(s * 100 + i));
            q.close_sender();
        });
    }
    std::vector<int> got[2];
    while (auto item = q.pop()) got[*item / 100].push_back(*item % 100);
    for (const auto& one : got) {  // every item, each sender's in its own order
        ASSERT_EQ(one.size(), 40u);
        for (int i = 0; i < 40; ++i) EXPECT_EQ(one[i], i);
    }

    BoundedQueue<int> open(2, 2);
    open.close_sender();
    bool timed_out = false;
    EXPECT_FALSE(open.pop_until(std::chrono::steady_clock::now(), &timed_out));
    EXPECT_TRUE(timed_out);  // one sender is still there
    ASSERT_TRUE(open.push(9));
    std::jthread waiting([&] {
        EXPECT_EQ(open.pop(), 9);
        EXPECT_FALSE(open.pop());  // woken by the last sender's close, with nothing
    });
    open.close_sender();
    // Joined first, so that the waiting thread has taken item 9 and seen the end before this
    // thread pops from the same queue.
    waiting.join();
    open.close_sender();  // once more changes nothing
    // The deadline has passed here too, but a closed queue is reported as closed and not as a
    // timeout.
    EXPECT_FALSE(open.pop_until(std::chrono::steady_clock::now(), &timed_out));
    EXPECT_FALSE(timed_out);
}

TEST(BoundedQueue, TryPushAndTryPopNeverWaitAndARefusedItemStaysWithTheCaller) {
    BoundedQueue<std::unique_ptr<int>> q(1);
    EXPECT_FALSE(q.try_pop());
    auto first = std::make_unique<int>(1);
    auto second = std::make_unique<int>(2);
    // std::move is just a cast; the pointer leaves the caller when try_push accepts it. That is
    // why first is null afterwards and second, refused below, still owns its 2.
    ASSERT_TRUE(q.try_push(std::move(first)));
    EXPECT_FALSE(first);
    EXPECT_FALSE(q.try_push(std::move(second)));  // full
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2);
    auto taken = q.try_pop();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(**taken, 1);
    EXPECT_FALSE(q.try_pop());
    // The queue was emptied above, so the refusal that follows comes from the closed end and not
    // from a lack of room.
    q.close_receiver();
    EXPECT_FALSE(q.try_push(std::move(second)));  // closed
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2);
}

TEST(OrderedStage, RunsInOrderAndTheFirstFailureSkipsTheRest) {
    std::vector<int> ran;
    OrderedStage stage("korvu-test-stage");
    for (int i = 0; i < 6; ++i) {
        stage.post([&ran, i]() -> Result<void> {
            ran.push_back(i);
            if (i == 3) return fail(ErrorKind::other, "task 3 failed");
            if (i == 4) return fail(ErrorKind::other, "task 4 failed");
            return {};
        });
    }
    // Six is reached although tasks 4 and 5 do not run; if skipped tasks were not counted, this
    // would wait forever.
    stage.wait_completed(6);  // skipped tasks count as completed
    auto drained = stage.drain();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message(), "task 3 failed");
    EXPECT_EQ(stage.failure()->message(), "task 3 failed");
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(stage.posted(), 6u);
    EXPECT_EQ(stage.completed(), 6u);
}

TEST(OrderedStage, CompletedCountsWithoutWaiting) {
    std::promise<void> release;
    // A shared future can be copied into the task, while a plain std::future can only be moved.
    auto released = release.get_future().share();
    OrderedStage stage("korvu-test-stage");
    stage.post([released]() -> Result<void> {
        released.wait();
        return {};
    });
    stage.post([]() -> Result<void> { return {}; });
    // Zero is certain here: the first task waits for the promise, and the second cannot overtake
    // it.
    EXPECT_EQ(stage.completed(), 0u);
    release.set_value();
    stage.wait_completed(2);
    EXPECT_EQ(stage.completed(), 2u);
}

TEST(OrderedStage, OutOfMemoryInATaskIsItsFailure) {
    OrderedStage stage("korvu-test-stage");
    // The stage has to catch this on its own thread, because an exception that leaves a thread
    // function ends the process.
    stage.post([]() -> Result<void> { throw std::bad_alloc(); });
    auto drained = stage.drain();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message(), "out of memory");
}

TEST(OrderedStage, RunsOnANamedThreadAndDropsQueuedTasksWhenDestroyed) {
    std::string name;
    std::atomic<bool> first_done{false}, second_ran{false};
    {
        OrderedStage stage("korvu-test-stage");
        std::atomic<bool> started{false};
        // Long enough for the destructor to be reached while it runs, however loaded the machine.
        stage.post([&]() -> Result<void> {
            name = current_thread_name();
            started = true;
            std::this_thread::sleep_for(300ms);
            first_done = true;
            return {};
        });
        // Queued behind the sleeping task, so it is still waiting when the stage is destroyed and
        // must be dropped.
        stage.post([&]() -> Result<void> {
            second_ran = true;
            return {};
        });
        while (!started) std::this_thread::yield();
    }
    EXPECT_EQ(name, "korvu-test-stage");
    EXPECT_TRUE(first_done);  // the running task finished before the stage went away
    EXPECT_FALSE(second_ran);
}

TEST(WorkerPool, EachWorkerMakesItsJobOnceOnItsOwnThread) {
    constexpr std::size_t kSlots = 4;
    constexpr std::uint64_t kItems = 40;
    std::mutex mutex;
    std::set<std::string> makers;
    std::vector<std::uint64_t> results(kSlots, 0);
    std::vector<std::uint64_t> seen;
    {
        WorkerPool pool("korvu-test", 3, kSlots, [&]() -> WorkerPool::Job {
            {
                std::lock_guard lock(mutex);
                // The insert fails if the factory runs twice on one thread, or if two workers
                // share a name.
                EXPECT_TRUE(makers.insert(current_thread_name()).second);
            }
            return [&, calls = std::make_shared<int>(0)](std::uint64_t item) {
                ++*calls;
                // No lock is needed: items in flight together use different elements. Item 5
                // writes 25 to element 1, and item 9 may write there after item 5 is done and
                // read.
                results[item % kSlots] = item * item;
            };
        });
        for (std::uint64_t item = 0; item < kItems; ++item) {
            // The item four places back used the same slot, so its result is collected before it
            // is overwritten. Item 4 first waits for item 0 and reads element 0.
            if (item >= kSlots) {
                pool.wait(item - kSlots);
                seen.push_back(results[(item - kSlots) % kSlots]);
            }
            pool.wait_slot_free(item);
            pool.submit(item);
        }
        // The loop above collected items 0 to 35; the last four, 36 to 39, have no successor to
        // collect them.
        for (std::uint64_t item = kItems - kSlots; item < kItems; ++item) {
            pool.wait(item);
            seen.push_back(results[item % kSlots]);
        }
    }
    ASSERT_EQ(seen.size(), kItems);
    for (std::uint64_t item = 0; item < kItems; ++item) EXPECT_EQ(seen[item], item * item);
    EXPECT_LE(makers.size(), 3u);
    for (const auto& maker : makers) EXPECT_TRUE(maker.starts_with("korvu-test-")) << maker;
}

TEST(StageRing, HandsASlotOutAgainOnlyWhenEveryStageIsDoneWithIt) {
    struct Slot {
        int value = -1;
    };
    StageRing<Slot> ring(2);
    OrderedStage& slow = ring.add_stage("korvu-test-slow");
    OrderedStage& fast = ring.add_stage("korvu-test-fast");
    std::vector<int> consumed;
    std::atomic<int> slow_done{0};
    for (int item = 0; item < 8; ++item) {
        Slot& slot = ring.acquire(static_cast<std::uint64_t>(item));
        // Each earlier user of this slot has finished with it.
        EXPECT_GE(slow_done.load(), item - 1) << item;
        slot.value = item;
        slow.post([&slot, &slow_done, item]() -> Result<void> {
            // The delay keeps this stage behind the fast one, so a ring that waited for one stage
            // alone would overwrite the value checked next.
            std::this_thread::sleep_for(5ms);
            EXPECT_EQ(slot.value, item);
            ++slow_done;
            return {};
        });
        fast.post([&slot, &consumed, item]() -> Result<void> {
            EXPECT_EQ(slot.value, item);
            consumed.push_back(slot.value);
            return {};
        });
    }
    EXPECT_TRUE(ring.drain());
    EXPECT_EQ(consumed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(StageRing, DrainAndFailureGiveTheFirstStagesFailure) {
    StageRing<int> ring(2);
    OrderedStage& first = ring.add_stage("korvu-test-a");
    OrderedStage& second = ring.add_stage("korvu-test-b");
    second.post([]() -> Result<void> { return fail(ErrorKind::other, "second"); });
    (void)second.drain();
    // Drained first, so the failure is recorded by now. The first stage has none yet, so the ring
    // reports the second's.
    EXPECT_EQ(ring.failure()->message(), "second");
    first.post([]() -> Result<void> { return fail(ErrorKind::other, "first"); });
    // The stage added first wins, although the other one failed earlier in time.
    auto drained = ring.drain();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message(), "first");
}

TEST(StageRing, StopsItsPoolAndStagesBeforeItsSlotsGoAway) {
    // A slot checks, as it is destroyed, that nothing is still running on it.
    struct Slot {
        std::atomic<int> users{0};
        // Fails if the ring frees its slots while the job or the task is still between its
        // increment and decrement.
        ~Slot() { EXPECT_EQ(users.load(), 0); }
    };
    std::atomic<bool> queued_ran{false};
    std::atomic<int> started{0};
    {
        StageRing<Slot> ring(2);
        OrderedStage& stage = ring.add_stage("korvu-test-stage");
        WorkerPool& pool = ring.add_pool("korvu-test", 1, [&ring, &started]() -> WorkerPool::Job {
            return [&ring, &started](std::uint64_t item) {
                ++ring[item].users;
                ++started;
                std::this_thread::sleep_for(300ms);
                --ring[item].users;
            };
        });
        // Both run when the ring goes away: the task waits for the job to start, then long enough for the
        // destructor to be reached however loaded the machine.
        stage.post([&ring, &started]() -> Result<void> {
            ++ring[0].users;
            ++started;
            while (started < 2) std::this_thread::yield();
            std::this_thread::sleep_for(300ms);
            --ring[0].users;
            return {};
        });
        stage.post([&queued_ran]() -> Result<void> {
            queued_ran = true;
            return {};
        });
        // The job works on slot 1 and the task on slot 0, so both slots are in use when the ring
        // is destroyed.
        pool.submit(1);
        while (started < 2) std::this_thread::yield();
    }
    EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace korvu
