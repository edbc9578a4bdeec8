#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace korvu {

// Time as the program sees it; deadline logic takes a Clock so tests can drive it without sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::nanoseconds monotonic() const = 0;
    // UTC wall time in nanoseconds since 1970.
    virtual std::int64_t utc_nanos() const = 0;
    // Waits up to `d` (a virtual clock only advances).
    virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::nanoseconds monotonic() const override;
    std::int64_t utc_nanos() const override;
    void sleep_for(std::chrono::nanoseconds d) const override;
};

const Clock& system_clock();

#if KORVU_TEST_HOOKS
// Virtual time for deadline tests; test builds only, so the shipped programs always run on real time.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::nanoseconds start = {}, std::int64_t utc = 1'700'000'000'000'000'000)
        : now_(start.count()), utc_(utc) {}
    std::chrono::nanoseconds monotonic() const override { return std::chrono::nanoseconds(now_.load()); }
    std::int64_t utc_nanos() const override { return utc_.load() + now_.load(); }
    void sleep_for(std::chrono::nanoseconds d) const override { now_ += d.count(); }
    void advance(std::chrono::nanoseconds d) { now_ += d.count(); }

private:
    mutable std::atomic<std::int64_t> now_;
    std::atomic<std::int64_t> utc_;
};
#endif

}  // namespace korvu
