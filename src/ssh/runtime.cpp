#include "ssh/runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

namespace korvu::ssh {

std::optional<Error> StepWatch::check() const {
    if (is_set(cancel)) return Error(ErrorKind::interrupted, cancel_message);
    if (is_set(stop)) return Error(ErrorKind::interrupted, stop_message);
    if (deadline && Clock::now() > *deadline + paused) return Error(ErrorKind::timed_out, "SSH operation timed out");
    return std::nullopt;
}

namespace {
thread_local const SessionRuntime* current_runtime = nullptr;

#if KORVU_TEST_HOOKS
std::mutex detached_mutex;
std::condition_variable detached_done;
int detached_running = 0;
#endif
}  // namespace

void release_on_own_thread(std::function<void()> release) {
#if KORVU_TEST_HOOKS
    {
        std::lock_guard lock(detached_mutex);
        ++detached_running;
    }
    std::thread([release = std::move(release)]() mutable {
        release();
        release = nullptr;
        std::lock_guard lock(detached_mutex);
        --detached_running;
        detached_done.notify_all();
    }).detach();
#else
    std::thread(std::move(release)).detach();
#endif
}

#if KORVU_TEST_HOOKS
void wait_for_detached_releases() {
    std::unique_lock lock(detached_mutex);
    detached_done.wait(lock, [] { return detached_running == 0; });
}
#endif

struct SessionRuntime::Impl {
    std::unique_ptr<asio::thread_pool> pool = std::make_unique<asio::thread_pool>(2);
    std::optional<asio::strand<asio::thread_pool::executor_type>> strand{asio::make_strand(pool->get_executor())};
};

SessionRuntime::SessionRuntime() : impl_(std::make_unique<Impl>()) {}

std::shared_ptr<SessionRuntime> SessionRuntime::create() {
    return std::shared_ptr<SessionRuntime>(new SessionRuntime());
}

SessionRuntime::~SessionRuntime() {
    // The strand is a client of the pool's services: it goes first.
    impl_->strand.reset();
    auto pool = std::move(impl_->pool);
    if (on_runtime_thread()) {
        // A worker cannot join itself: the last holder let go inside a step, so another thread waits.
        pool->stop();
        release_on_own_thread([p = std::shared_ptr<asio::thread_pool>(std::move(pool))]() mutable {
            p->join();
            p.reset();
        });
        return;
    }
    pool->stop();
    pool->join();
}

bool SessionRuntime::on_runtime_thread() const { return current_runtime == this; }

void SessionRuntime::post(std::function<void()> work) {
    asio::post(*impl_->strand, [this, work = std::move(work)]() mutable {
        const SessionRuntime* before = current_runtime;
        current_runtime = this;
        auto run = std::move(work);
        run();
        // Dropping the work may release the last holder of this runtime, still marked as its thread so that
        // the release does not try to join itself; touch nothing of it afterwards.
        run = nullptr;
        current_runtime = before;
    });
}

void SessionRuntime::post_after(Clock::duration delay, std::function<void()> work) {
    auto timer = std::make_shared<asio::steady_timer>(*impl_->strand, delay);
    timer->async_wait([this, timer, work = std::move(work)](const std::error_code& ec) mutable {
        if (ec) return;
        const SessionRuntime* before = current_runtime;
        current_runtime = this;
        auto run = std::move(work);
        run();
        run = nullptr;
        current_runtime = before;
    });
}

}  // namespace korvu::ssh
