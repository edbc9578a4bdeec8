#include "console/sleep_inhibitor.hpp"

#include <atomic>

#include "core/thread_name.hpp"

namespace korvu::console {
namespace {

class NoEffectExecutionState final : public ExecutionStateApi {
public:
    std::uint32_t set_thread_execution_state(std::uint32_t) override { return kExecutionStateContinuous; }
    Error last_error() override { return Error(ErrorKind::other, "execution state unavailable"); }
};

std::atomic<ExecutionStateApi*> g_api{nullptr};

ExecutionStateApi& api() {
    static NoEffectExecutionState fallback;
    ExecutionStateApi* p = g_api.load();
    return p ? *p : fallback;
}

void sleep_inhibitor_worker(std::promise<Result<void>> result, std::future<void> release) {
    set_current_thread_name("korvu-sleep-inhibitor");
    ExecutionStateApi& host = api();
    if (host.set_thread_execution_state(kExecutionStateKeepAwake) == 0) {
        result.set_value(Unexpected(host.last_error()));
        return;
    }
    result.set_value({});
    // Ends when the guard's promise is fulfilled or dropped.
    release.wait();
    host.set_thread_execution_state(kExecutionStateContinuous);
}

}  // namespace

void set_execution_state_api(ExecutionStateApi* p) { g_api.store(p); }

std::uint32_t HostExecutionState::set_thread_execution_state(std::uint32_t flags) {
    return host_.set_thread_execution_state(flags);
}

Error HostExecutionState::last_error() { return platform::win32_error(host_, host_.get_last_error()); }

SleepInhibitor::~SleepInhibitor() {
    release_.reset();
    if (worker_.joinable()) worker_.join();
}

Result<SleepInhibitor> acquire_sleep_inhibitor() {
    std::promise<Result<void>> result;
    std::future<Result<void>> reported = result.get_future();
    std::promise<void> release;
    std::future<void> released = release.get_future();
    std::jthread worker;
    try {
        worker = std::jthread([r = std::move(result), f = std::move(released)]() mutable {
            try {
                sleep_inhibitor_worker(std::move(r), std::move(f));
            } catch (...) {
                // The dropped promise tells the acquirer the worker ended without a report.
            }
        });
    } catch (const std::system_error& e) {
        return fail_os(e.code().value());
    }
    try {
        Result<void> outcome = reported.get();
        if (!outcome) {
            worker.join();
            return Unexpected(outcome.error());
        }
    } catch (const std::future_error&) {
        worker.join();
        return fail(ErrorKind::other, "sleep inhibitor worker exited during acquisition");
    }
    return SleepInhibitor(std::move(release), std::move(worker));
}

}  // namespace korvu::console
