#pragma once

#include <atomic>
#include <memory>

namespace korvu::engine {

// The one process-wide cancellation request; copies share the same flag.
class CancelFlag {
public:
    CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    bool is_set() const { return flag_->load(std::memory_order_acquire); }
    void set() const { flag_->store(true, std::memory_order_release); }
    void clear() const { flag_->store(false, std::memory_order_release); }
    // Reads and clears: the disk engine and the menu's verification consume the request.
    bool take() const { return flag_->exchange(false, std::memory_order_acq_rel); }
    // The shared boolean itself, for layers that watch a plain atomic flag (the SSH transport).
    const std::shared_ptr<std::atomic<bool>>& shared() const { return flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace korvu::engine
