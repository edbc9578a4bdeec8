#pragma once

// The memory a stream pipeline may hold on the remote machine. A chunk takes its reservations before its
// bytes are read and gives them back once its frames are written, so a slow client holds the reader back.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/error.hpp"

namespace korvu::helper {

class RemoteBufferBudget;

// Bytes held on one budget; exactly one owner, released when dropped.
class BufferReservation {
public:
    BufferReservation() = default;
    ~BufferReservation() { release(); }
    BufferReservation(BufferReservation&& other) noexcept;
    BufferReservation& operator=(BufferReservation&& other) noexcept;
    BufferReservation(const BufferReservation&) = delete;
    BufferReservation& operator=(const BufferReservation&) = delete;

    std::uint64_t bytes() const { return bytes_; }
    // Lowers the held bytes to `m`; more than held is other "encoded chunk exceeds reserved buffer space".
    Result<void> shrink_to(std::uint64_t m);
    // Moves `n` of the held bytes into a new reservation on the same budget (used is unchanged).
    BufferReservation split(std::uint64_t n);
    // Takes over the bytes of another reservation on the same budget.
    void merge(BufferReservation&& other);
    void release();

private:
    friend class RemoteBufferBudget;
    BufferReservation(std::shared_ptr<RemoteBufferBudget> budget, std::uint64_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    std::shared_ptr<RemoteBufferBudget> budget_;
    std::uint64_t bytes_ = 0;
};

class RemoteBufferBudget : public std::enable_shared_from_this<RemoteBufferBudget> {
public:
    static std::shared_ptr<RemoteBufferBudget> create(std::uint64_t capacity);

    // Blocks until `n` bytes fit; more than the capacity fails at once ("chunk exceeds remote buffer
    // budget"), a closed budget fails with interrupted "remote buffer closed".
    Result<BufferReservation> reserve(std::uint64_t n);
    void close();

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t used() const;
    bool closed() const { return closed_.load(); }
    // Raised by close(); a reader waiting for a follow-up request watches it.
    const std::atomic<bool>& closed_flag() const { return closed_; }

private:
    friend class BufferReservation;
    explicit RemoteBufferBudget(std::uint64_t capacity) : capacity_(capacity) {}
    void give_back(std::uint64_t n);

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::uint64_t used_ = 0;
    std::atomic<bool> closed_{false};  // written under the mutex
};

}  // namespace korvu::helper
