#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "platform/process.hpp"

namespace korvu::engine {

// A zero-filled block buffer on a 2 MiB boundary. Large buffers straight from malloc land in fresh
// unaligned mappings, which made page-cache reads into them several times slower here than into
// aligned ones.
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::size_t size) { reset(size); }
    ~ByteBuffer() { platform::aligned_free(data_); }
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
            std::memset(p, 0, cap);
            platform::aligned_free(data_);
            data_ = static_cast<std::uint8_t*>(p);
            capacity_ = cap;
        }
        size_ = size;
    }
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
