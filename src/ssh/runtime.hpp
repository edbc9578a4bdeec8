#pragma once

// The per-connection runtime: two worker threads and one strand that owns every call into the SSH
// client (the client is used by one thread at a time). Synchronous callers hand it a step and block
// until the step is done; a step waits in slices of at most 20 ms so that cancellation and step limits
// stay prompt.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace korvu::ssh {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kSlice{20};
inline constexpr std::chrono::seconds kStepLimit{5};
inline constexpr std::chrono::seconds kCloseLimit{2};

inline bool is_set(const CancelFlag& flag) { return flag && flag->load(); }

// Races the cancel flag against `done`, the flag looked at first: true as soon as the flag reads set, false
// once `done(slice)` (which waits at most one 20 ms slice) reports the other side finished. Without a flag
// only `done` can end the wait.
template <class Done>
bool wait_for_cancel_flag(const CancelFlag& flag, Done&& done) {
    if (!flag) {
        while (!done(Clock::duration(kSlice))) {
        }
        return false;
    }
    for (;;) {
        if (flag->load()) return true;
        if (done(Clock::duration(kSlice))) return false;
    }
}

// What a slice loop looks at between slices: a deadline and cancel flags, each with its own error.
struct StepWatch {
    std::optional<Clock::time_point> deadline;
    CancelFlag cancel;
    std::string cancel_message = "SSH operation cancelled";
    CancelFlag stop;
    std::string stop_message;
    // Seconds during which the deadline stands still (a console question was open).
    Clock::duration paused{};

    static StepWatch limit(Clock::duration d, CancelFlag cancel = {}) {
        StepWatch w;
        w.deadline = Clock::now() + d;
        w.cancel = std::move(cancel);
        return w;
    }
    // The first reason to stop now, if any; cancellation is looked at before the deadline.
    std::optional<Error> check() const;
};

// Runs `release` on a thread of its own that nobody joins: for a last release that happens on a runtime
// thread, which cannot wait for its own runtime.
void release_on_own_thread(std::function<void()> release);

#if KORVU_TEST_HOOKS
// Test builds: waits until every release handed to release_on_own_thread has finished, so that a test
// does not end (and its leak check run) while one is still tearing a session down.
void wait_for_detached_releases();
#endif

class SessionRuntime {
public:
    static std::shared_ptr<SessionRuntime> create();
    ~SessionRuntime();
    SessionRuntime(const SessionRuntime&) = delete;
    SessionRuntime& operator=(const SessionRuntime&) = delete;

    // Runs `step` on the strand and blocks until it returns. With a watch flag, the caller stops waiting
    // as soon as the flag is set (looked at every 20 ms) and returns interrupted `message`; the step then
    // finishes on its own and its result is dropped.
    template <class T>
    Result<T> run(std::function<Result<T>()> step, const CancelFlag& watch = {}, std::string message = {}) {
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto future = promise->get_future();
        post([promise, step = std::move(step)]() mutable { promise->set_value(step()); });
        if (!watch) return future.get();
        const bool cancelled = wait_for_cancel_flag(
            watch, [&](Clock::duration slice) { return future.wait_for(slice) == std::future_status::ready; });
        if (cancelled) return fail(ErrorKind::interrupted, std::move(message));
        return future.get();
    }

    void post(std::function<void()> work);
    // Runs `work` on the strand after `delay` (a timer of the runtime).
    void post_after(Clock::duration delay, std::function<void()> work);
    // True on a thread while it runs work of this runtime.
    bool on_runtime_thread() const;

private:
    SessionRuntime();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvu::ssh
