#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <thread>

#include "core/error.hpp"
#include "platform/win_host.hpp"

namespace korvu::console {

constexpr std::uint32_t kExecutionStateContinuous = 0x80000000u;
constexpr std::uint32_t kExecutionStateKeepAwake = 0x80000003u;  // continuous | system | display required

// The host's per-thread execution-state call: returns the previous state, 0 on failure (then `last_error`).
class ExecutionStateApi {
public:
    virtual ~ExecutionStateApi() = default;
    virtual std::uint32_t set_thread_execution_state(std::uint32_t flags) = 0;
    virtual Error last_error() = 0;
};

// The call every inhibitor uses; nullptr puts back the default, which succeeds without effect (Linux without a
// simulated host).
void set_execution_state_api(ExecutionStateApi* api);

// The execution-state call of a Windows host, with the host's last error as the failure.
class HostExecutionState final : public ExecutionStateApi {
public:
    explicit HostExecutionState(platform::WinHost& host) : host_(host) {}
    std::uint32_t set_thread_execution_state(std::uint32_t flags) override;
    Error last_error() override;

private:
    platform::WinHost& host_;
};

// Keeps the machine awake while it lives: a "korvu-sleep-inhibitor" worker holds the request and gives it back
// when the guard is released.
class SleepInhibitor {
public:
    SleepInhibitor(SleepInhibitor&&) noexcept = default;
    SleepInhibitor& operator=(SleepInhibitor&&) = delete;
    ~SleepInhibitor();

private:
    friend Result<SleepInhibitor> acquire_sleep_inhibitor();
    SleepInhibitor(std::promise<void> release, std::jthread worker)
        : release_(std::move(release)), worker_(std::move(worker)) {}
    std::optional<std::promise<void>> release_;
    std::jthread worker_;
};

// Blocks until the worker has made its request.
Result<SleepInhibitor> acquire_sleep_inhibitor();

}  // namespace korvu::console
