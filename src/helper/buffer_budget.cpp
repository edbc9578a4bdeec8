#include "helper/buffer_budget.hpp"

#include <utility>

namespace korvu::helper {

// A std::mutex is never left poisoned (no thread can die holding it here: the arithmetic under it
// cannot throw), so the poisoned-lock failures of the budget cannot arise.

std::shared_ptr<RemoteBufferBudget> RemoteBufferBudget::create(std::uint64_t capacity) {
    return std::shared_ptr<RemoteBufferBudget>(new RemoteBufferBudget(capacity));
}

Result<BufferReservation> RemoteBufferBudget::reserve(std::uint64_t n) {
    if (n > capacity_) return fail(ErrorKind::other, "chunk exceeds remote buffer budget");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_) return fail(ErrorKind::interrupted, "remote buffer closed");
        if (capacity_ - used_ >= n) {
            used_ += n;
            return BufferReservation(shared_from_this(), n);
        }
        room_.wait(lock);
    }
}

void RemoteBufferBudget::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    room_.notify_all();
}

std::uint64_t RemoteBufferBudget::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

void RemoteBufferBudget::give_back(std::uint64_t n) {
    {
        std::lock_guard lock(mutex_);
        used_ -= n;
    }
    room_.notify_all();
}

BufferReservation::BufferReservation(BufferReservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

BufferReservation& BufferReservation::operator=(BufferReservation&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

Result<void> BufferReservation::shrink_to(std::uint64_t m) {
    if (m > bytes_) return fail(ErrorKind::other, "encoded chunk exceeds reserved buffer space");
    const std::uint64_t freed = bytes_ - m;
    bytes_ = m;
    if (budget_) budget_->give_back(freed);
    return {};
}

BufferReservation BufferReservation::split(std::uint64_t n) {
    if (n > bytes_) n = bytes_;
    bytes_ -= n;
    return BufferReservation(budget_, n);
}

void BufferReservation::merge(BufferReservation&& other) {
    if (!budget_) budget_ = other.budget_;
    bytes_ += std::exchange(other.bytes_, 0);
    other.budget_.reset();
}

void BufferReservation::release() {
    if (budget_ && bytes_ != 0) budget_->give_back(bytes_);
    bytes_ = 0;
    budget_.reset();
}

}  // namespace korvu::helper
