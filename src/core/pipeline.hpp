#pragma once

// The building blocks every pipeline of the program is made of:
//
// - ScopeExit: runs a cleanup when a scope is left early (say, stop a helper thread before returning
//   an error), unless dismissed on the path that cleans up by itself.
// - BoundedQueue: items handed in order from one thread to another, at most `capacity` waiting; either
//   end closing wakes the other, so neither waits for a partner that is gone. With several senders the
//   sending end closes once every one of them has closed it.
// - OrderedStage: one named thread running posted tasks strictly in posting order; the first failure
//   skips the rest and is the stage's result. For work that follows source order: a running digest,
//   appending writes, reads ahead.
// - WorkerPool: named worker threads running a job per item on any worker, out of order; each worker
//   keeps its own state (a codec context). The caller waits for the item it needs next.
// - StageRing: `depth` slots reused item after item (item n uses slot n % depth), the stages whose tasks
//   use them and optionally a pool. acquire(n) hands slot n % depth out again only once every stage has
//   finished its task of item n - depth and the pool its job on it.
//
// Shutdown order belongs to the kit: destroying a StageRing stops its pool and then its stages (a task or
// job already running finishes, the queued ones are dropped) before its slots go away, so tasks may refer
// to slots freely. Whatever else they use must outlive the ring, as must everything a stage or pool used
// without a ring refers to.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace korvu {

template <typename F>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(F cleanup) : cleanup_(std::move(cleanup)) {}
    ~ScopeExit() {
        if (armed_) cleanup_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    // The scope cleans up by itself from here on.
    void dismiss() { armed_ = false; }

private:
    F cleanup_;
    bool armed_ = true;
};

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity, std::size_t senders = 1)
        : capacity_(std::max<std::size_t>(capacity, 1)), senders_(senders) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits while full; false (the item dropped) once the receiving end is closed.
    bool push(T item) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
        if (receiver_gone_) return false;
        items_.push_back(std::move(item));
        not_empty_.notify_one();
        return true;
    }
    // As push without waiting: false when full or closed, and the item then stays with the caller.
    bool try_push(T&& item) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        not_empty_.notify_one();
        return true;
    }
    // Waits for an item; none once the sending end is closed and everything was taken.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
        return take();
    }
    // As pop, giving up at `deadline` with `*timed_out` set.
    template <typename Clock, typename Duration>
    std::optional<T> pop_until(const std::chrono::time_point<Clock, Duration>& deadline, bool* timed_out) {
        std::unique_lock lock(mutex_);
        *timed_out = !not_empty_.wait_until(lock, deadline, [&] { return !items_.empty() || senders_ == 0; });
        if (*timed_out) return std::nullopt;
        return take();
    }
    // An item if one is queued, without waiting.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return take();
    }
    // One sender is done; after the last one no item follows the ones queued. Further calls change nothing.
    void close_sender() {
        std::lock_guard lock(mutex_);
        if (senders_ > 0) --senders_;
        not_empty_.notify_all();
    }
    // Nobody takes items any more: the queued ones are dropped and a waiting push gives up.
    void close_receiver() {
        std::deque<T> dropped;
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        dropped.swap(items_);
        not_full_.notify_all();
    }

private:
    std::optional<T> take() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        not_full_.notify_one();
        return item;
    }

    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    std::size_t capacity_;
    std::size_t senders_;
    bool receiver_gone_ = false;
};

class OrderedStage {
public:
    explicit OrderedStage(std::string name);
    ~OrderedStage();  // lets the running task finish, drops the tasks not yet started
    OrderedStage(const OrderedStage&) = delete;
    OrderedStage& operator=(const OrderedStage&) = delete;

    // Starts no task after the running one; the destructor still joins.
    void request_stop();

    void post(std::function<Result<void>()> task);
    // Waits until `count` tasks (in posting order) have finished or been skipped.
    void wait_completed(std::uint64_t count);
    // The tasks finished or skipped so far, without waiting.
    std::uint64_t completed();
    // Waits for every posted task; returns the first failure.
    Result<void> drain();
    // The first failure so far, without waiting.
    std::optional<Error> failure();
    std::uint64_t posted();

private:
    void run(std::stop_token stop);

    std::string name_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<Result<void>()>> tasks_;
    std::uint64_t posted_ = 0;
    std::uint64_t completed_ = 0;
    std::optional<Error> error_;
    std::jthread thread_;
};

// Items are numbered by the caller in the order it submits them; at most `slots` of them are in flight
// (submitted and not yet waited for), item n using slot n % slots. A worker's job must not throw: it
// reports failures through the slot it fills.
class WorkerPool {
public:
    // The job a worker runs on an item, made on the worker's own thread when its first item arrives; it
    // owns what that worker keeps from one item to the next.
    using Job = std::function<void(std::uint64_t item)>;
    using MakeJob = std::function<Job()>;

    // Threads are named `name`-0, `name`-1, ...
    WorkerPool(std::string name, unsigned workers, std::size_t slots, MakeJob make_job);
    ~WorkerPool();  // lets running jobs finish, drops queued ones, joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts no job after the running ones; the destructor still joins.
    void request_stop();

    void submit(std::uint64_t item);
    // Waits for the job on `item`, which must have been submitted.
    void wait(std::uint64_t item);
    // Waits for whatever job is still running on slot `item % slots` (none: returns at once).
    void wait_slot_free(std::uint64_t item);

private:
    void run(std::stop_token stop);

    std::string name_;
    MakeJob make_job_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::condition_variable done_cv_;
    std::deque<std::uint64_t> queue_;
    std::vector<std::optional<std::uint64_t>> pending_;  // per slot: the item submitted and not yet done
    std::vector<std::jthread> threads_;
};

template <typename Slot>
class StageRing {
public:
    explicit StageRing(std::size_t depth) : slots_(depth) {}
    ~StageRing() { stop(); }
    StageRing(const StageRing&) = delete;
    StageRing& operator=(const StageRing&) = delete;

    std::size_t depth() const { return slots_.size(); }
    std::vector<Slot>& slots() { return slots_; }
    // The slot of item `item`, without waiting.
    Slot& operator[](std::uint64_t item) { return slots_[item % slots_.size()]; }

    // A stage of the ring, added before the first acquire(). For acquire() every stage takes exactly one
    // task per item, in item order, from the first item on.
    OrderedStage& add_stage(std::string name) {
        stages_.push_back(std::make_unique<OrderedStage>(std::move(name)));
        return *stages_.back();
    }
    // The ring's pool; its jobs reach their slot as ring[item].
    WorkerPool& add_pool(std::string name, unsigned workers, WorkerPool::MakeJob make_job) {
        pool_.emplace(std::move(name), workers, slots_.size(), std::move(make_job));
        return *pool_;
    }
    WorkerPool& pool() { return *pool_; }

    // Stops the pool and then the stages now (running work finishes, queued work is dropped); the slots
    // stay. For an owner whose stages or pool use its own members declared after the ring.
    void stop() {
        if (pool_) pool_->request_stop();
        for (auto& stage : stages_) stage->request_stop();
        pool_.reset();
        while (!stages_.empty()) stages_.pop_back();
    }

    // The slot for item `item`, once every stage and the pool are done with item `item - depth`.
    Slot& acquire(std::uint64_t item) {
        if (item >= slots_.size()) {
            const std::uint64_t done = item - slots_.size() + 1;
            for (auto& stage : stages_) stage->wait_completed(done);
        }
        if (pool_) pool_->wait_slot_free(item);
        return (*this)[item];
    }

    // The first failure of any stage so far, in the order the stages were added.
    std::optional<Error> failure() {
        for (auto& stage : stages_) {
            if (auto failed = stage->failure()) return failed;
        }
        return std::nullopt;
    }
    // Waits for every stage; the first failure in the order the stages were added.
    Result<void> drain() {
        std::optional<Error> first;
        for (auto& stage : stages_) {
            auto r = stage->drain();
            if (!r && !first) first = std::move(r).error();
        }
        if (first) return fail(std::move(*first));
        return {};
    }

private:
    std::vector<Slot> slots_;
    std::optional<WorkerPool> pool_;
    std::vector<std::unique_ptr<OrderedStage>> stages_;
};

}  // namespace korvu
