#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "platform/process.hpp"

namespace korvu::engine {

// Every pipeline sizes its rings from a share of one budget in bytes, never from the worker count times the
// block size, so that a command's memory stays bounded at any core count and any block size.
inline constexpr std::size_t kPipelineBudget = 96 * 1048576;
// A capture's encoders are the slowest stage of all (deflate above all), so its ring may hold one chunk and
// frame per core up to 15 of them; the codec contexts of the encoders come on top.
inline constexpr std::size_t kCaptureBudget = 128 * 1048576;

// The slots of `slot_bytes` that fit `budget`, within [least, most].
constexpr std::size_t slots_within(std::size_t budget, std::size_t slot_bytes, std::size_t least, std::size_t most) {
    const std::size_t fit = slot_bytes ? budget / slot_bytes : most;
    return fit < least ? least : fit > most ? most : fit;
}

// The bytes held by every live ByteBuffer of the process, and the most held at once since the last reset.
struct BufferBytes {
    static std::size_t live() { return live_.load(std::memory_order_relaxed); }
    static std::size_t peak() { return peak_.load(std::memory_order_relaxed); }
    static void reset_peak() { peak_.store(live(), std::memory_order_relaxed); }
    static void add(std::size_t n) {
        const std::size_t now = live_.fetch_add(n, std::memory_order_relaxed) + n;
        std::size_t seen = peak_.load(std::memory_order_relaxed);
        while (now > seen && !peak_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
        }
    }
    static void remove(std::size_t n) { live_.fetch_sub(n, std::memory_order_relaxed); }

private:
    static inline std::atomic<std::size_t> live_{0};
    static inline std::atomic<std::size_t> peak_{0};
};

// A block buffer on a 2 MiB boundary. Large buffers straight from malloc land in fresh unaligned mappings,
// which made page-cache reads into them several times slower here than into aligned ones. The contents
// start undefined: every user fills what it hands on, and zero-filling a ring up front kept the first
// reads (and the digest waiting for them) idle for a visible share of a short command.
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t size) { reset(size); }
    ~ByteBuffer() { release(); }
    ByteBuffer(ByteBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
        return *this;
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Makes room for `size` bytes (contents are not kept when it has to grow) and sets the size.
    void reset(std::size_t size) {
        if (size > capacity_) {
            constexpr std::size_t kAlign = 2 * 1024 * 1024;
            constexpr std::size_t kGranule = 64 * 1024;
            std::size_t cap = (size + kGranule - 1) / kGranule * kGranule;
            void* p = platform::aligned_allocate(kAlign, cap);
            if (!p) throw std::bad_alloc();
            // Huge pages: a block buffer then costs a few page faults to fill and to free instead of
            // thousands, which is a visible share of a short restore's or capture's time.
            if (cap >= kAlign) platform::advise_huge_pages(p, cap);
            release();
            data_ = static_cast<std::uint8_t*>(p);
            capacity_ = cap;
            BufferBytes::add(cap);
        }
        size_ = size;
    }
    // Gives the memory back; the buffer is empty.
    void release() {
        if (data_) BufferBytes::remove(capacity_);
        platform::aligned_free(data_);
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }
    std::size_t capacity() const { return capacity_; }
    // Shrinks or grows the size within the capacity.
    void set_size(std::size_t size) { size_ = size <= capacity_ ? size : capacity_; }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() { return {data_, size_}; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    operator std::span<std::uint8_t>() { return span(); }
    operator std::span<const std::uint8_t>() const { return span(); }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace korvu::engine
