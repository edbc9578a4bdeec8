/*
 * Runs queued tasks one at a time on a worker thread and lets callers wait on a count instead of
 * on a single task. post() queues under the mutex and wakes run(), which takes a task out,
 * executes it unlocked, then raises completed_ under the mutex; wait_completed() and drain() sleep
 * until that count is high enough. The first error stays in error_ for the life of the stage.
 */
#include "engine/ordered_stage.hpp"

#include "platform/thread_name.hpp"

namespace korvu::engine {

OrderedStage::OrderedStage(std::string name) : name_(std::move(name)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

OrderedStage::~OrderedStage() {
    thread_.request_stop();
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
    done_cv_.wait(lock, [&] { return completed_ >= count; });
}

Result<void> OrderedStage::drain() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return completed_ >= posted_; });
    if (error_) return fail(*error_);
    return {};
}

std::optional<Error> OrderedStage::failure() {
    std::lock_guard lock(mutex_);
    return error_;
}

void OrderedStage::run(std::stop_token stop) {
    platform::set_current_thread_name(name_);
    while (true) {
        std::function<Result<void>()> task;
        bool skip = false;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, stop, [&] { return !tasks_.empty(); });
            // A stop also ends the wait while tasks are still queued; testing it before the pop is
            // what drops them.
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
                failure = Error(ErrorKind::other, "out of memory");
            }
        }
        {
            std::lock_guard lock(mutex_);
            if (failure && !error_) error_ = std::move(failure);
            // Failed and skipped tasks count too, otherwise a waiter would block forever after the
            // first failure.
            ++completed_;
        }
        done_cv_.notify_all();
    }
}

}  // namespace korvu::engine
