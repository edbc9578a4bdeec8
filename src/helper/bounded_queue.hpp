#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace korvu::helper {

// A bounded queue between pipeline threads. A full queue blocks its senders; once the receiver has gone
// a send fails (the value is dropped by the caller), and once every sender has gone and the queue is
// empty a receive returns nothing.
template <class T>
class BoundedQueue {
public:
    BoundedQueue(std::size_t capacity, std::size_t senders) : capacity_(capacity ? capacity : 1), senders_(senders) {}

    bool send(T& value) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
        if (receiver_gone_) return false;
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    bool try_send(T& value) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
        return pop_locked();
    }

    std::optional<T> try_receive() {
        std::lock_guard lock(mutex_);
        return pop_locked();
    }

    // One sender has finished.
    void sender_done() {
        std::lock_guard lock(mutex_);
        if (senders_ > 0) --senders_;
        not_empty_.notify_all();
    }

    // The receiver has finished; what is queued is dropped with the queue.
    void receiver_done() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            dropped.swap(items_);
        }
        not_full_.notify_all();
    }

private:
    std::optional<T> pop_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        not_full_.notify_one();
        return out;
    }

    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    const std::size_t capacity_;
    std::size_t senders_;
    bool receiver_gone_ = false;
};

}  // namespace korvu::helper
