#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"

namespace korvu::engine {

// One thread that runs posted tasks strictly in the order they were posted: a pipeline stage for work
// that depends on source order (a running digest, appending writes). After the first failure the
// remaining tasks are skipped; that failure is the stage's result.
class OrderedStage {
public:
    explicit OrderedStage(std::string name);
    ~OrderedStage();  // drops tasks not yet started
    OrderedStage(const OrderedStage&) = delete;
    OrderedStage& operator=(const OrderedStage&) = delete;

    void post(std::function<Result<void>()> task);
    // Waits until `count` tasks (in posting order) have finished or been skipped.
    void wait_completed(std::uint64_t count);
    // Waits for every posted task; returns the first failure.
    Result<void> drain();
    // The first failure so far, without waiting.
    std::optional<Error> failure();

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
    std::jthread thread_;  // last: joined before the members above go away
};

}  // namespace korvu::engine
