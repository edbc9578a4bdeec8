/*
 * Runs work on background threads behind a mutex, with one condition variable waking workers and
 * another waking waiters. The first class feeds one thread from a queue, counting tasks posted and
 * completed and keeping the first error. The second shares a queue among several threads and
 * records each submitted item in a slot until its job returns. Work itself runs outside the lock.
 */
#include "core/pipeline.hpp"

#include <fmt/format.h>

#include "core/thread_name.hpp"

namespace korvu {

OrderedStage::OrderedStage(std::string name) : name_(std::move(name)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

OrderedStage::~OrderedStage() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

void OrderedStage::request_stop() {
    {
        // Under the lock, so that the thread cannot miss the wake-up between its check and its wait.
        std::lock_guard lock(mutex_);
        thread_.request_stop();
    }
    cv_.notify_all();
}

void OrderedStage::post(std::function<Result<void>()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        ++posted_;
    }
    cv_.notify_one();
}

void OrderedStage::wait_completed(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    // Skipped tasks count too, so an earlier failure still releases waiters. Tasks dropped by a
    // stop are not counted.
    done_cv_.wait(lock, [&] { return completed_ >= count; });
}

Result<void> OrderedStage::drain() {
    std::unique_lock lock(mutex_);
    // posted_ is read again at each wake-up, so tasks posted during the wait are waited for as
    // well.
    done_cv_.wait(lock, [&] { return completed_ >= posted_; });
    if (error_) return fail(*error_);
    return {};
}

std::optional<Error> OrderedStage::failure() {
    std::lock_guard lock(mutex_);
    return error_;
}

std::uint64_t OrderedStage::completed() {
    std::lock_guard lock(mutex_);
    return completed_;
}

std::uint64_t OrderedStage::posted() {
    std::lock_guard lock(mutex_);
    return posted_;
}

void OrderedStage::run(std::stop_token stop) {
    set_current_thread_name(name_);
    while (true) {
        std::function<Result<void>()> task;
        bool skip = false;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, stop, [&] { return !tasks_.empty(); });
            // Checked before taking a task, so a stop leaves whatever is still queued unrun.
            if (stop.stop_requested()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
            skip = error_.has_value();
        }
        std::optional<Error> failure;
        if (!skip) {
            try {
                auto r = task();
                if (!r) failure = std::move(r).error();
            } catch (const std::bad_alloc&) {
                // Only this exception becomes a stage failure; any other type would escape the
                // thread function and terminate the program.
                failure = Error(ErrorKind::other, "out of memory");
            }
        }
        {
            std::lock_guard lock(mutex_);
            if (failure && !error_) error_ = std::move(failure);
            // Counted under the same lock that stores the error, so whoever sees the count also
            // sees the failure.
            ++completed_;
        }
        done_cv_.notify_all();
    }
}

WorkerPool::WorkerPool(std::string name, unsigned workers, std::size_t slots, MakeJob make_job)
    : name_(std::move(name)), make_job_(std::move(make_job)), pending_(slots) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this, i](std::stop_token stop) {
            set_current_thread_name(fmt::format("{}-{}", name_, i));
            run(stop);
        });
    }
}

WorkerPool::~WorkerPool() {
    request_stop();
    // Destroying each jthread joins it, while the queue and slots its worker uses still exist.
    threads_.clear();
}

void WorkerPool::request_stop() {
    {
        std::lock_guard lock(mutex_);
        for (auto& t : threads_) t.request_stop();
    }
    cv_.notify_all();
}

void WorkerPool::submit(std::uint64_t item) {
    {
        std::lock_guard lock(mutex_);
        // The slot must be free by now: with 4 slots, item 6 overwrites the entry of item 2 in
        // slot 2.
        pending_[item % pending_.size()] = item;
        queue_.push_back(item);
    }
    cv_.notify_one();
}

void WorkerPool::wait(std::uint64_t item) {
    std::unique_lock lock(mutex_);
    // An empty slot or a later item also ends the wait: with 4 slots, wait(2) returns once slot 2
    // is empty or holds 6.
    done_cv_.wait(lock, [&] { return pending_[item % pending_.size()] != item; });
}

void WorkerPool::wait_slot_free(std::uint64_t item) {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return !pending_[item % pending_.size()]; });
}

void WorkerPool::run(std::stop_token stop) {
    Job job;
    while (true) {
        std::uint64_t item = 0;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, stop, [&] { return !queue_.empty(); });
            if (stop.stop_requested()) return;
            item = queue_.front();
            queue_.pop_front();
        }
        // Made outside the lock, so a slow setup does not hold up the other workers.
        if (!job) job = make_job_();
        job(item);
        {
            std::lock_guard lock(mutex_);
            pending_[item % pending_.size()].reset();
        }
        // Wakes all waiters, since each may be waiting for a different item.
        done_cv_.notify_all();
    }
}

}  // namespace korvu
