#include "core/clock.hpp"

#include <thread>

namespace korvu {

std::chrono::nanoseconds SystemClock::monotonic() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

std::int64_t SystemClock::utc_nanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void SystemClock::sleep_for(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace korvu
