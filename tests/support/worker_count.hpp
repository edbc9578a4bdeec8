#pragma once

#include "engine/chunked_capture.hpp"

namespace korvu::test_support {

// Sets the engine's worker count for a scope and restores the default however the scope is left, so that
// an assertion returning early cannot leave the next case or test with another count.
class ScopedWorkerCount {
public:
    explicit ScopedWorkerCount(unsigned workers) { engine::set_engine_worker_count(workers); }
    ~ScopedWorkerCount() { engine::set_engine_worker_count(0); }
    ScopedWorkerCount(const ScopedWorkerCount&) = delete;
    ScopedWorkerCount& operator=(const ScopedWorkerCount&) = delete;
};

}  // namespace korvu::test_support
