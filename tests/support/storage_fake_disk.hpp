#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "storage/raw_disk.hpp"

namespace korvu::test_support {

// What a fake disk device did and what it is told to do next; shared with the test after the device
// moved into a RawDisk.
struct FakeDiskState {
    std::vector<std::uint8_t> bytes;
    std::uint64_t position = 0;
    int revalidations = 0;
    int reads = 0;
    int writes = 0;
    int flushes = 0;
    bool closed = false;
    std::deque<Error> revalidate_failures;
    std::deque<Error> read_failures;
    std::optional<Error> flush_failure;
    std::optional<std::size_t> short_read;  // every read returns at most this many bytes
    std::deque<Error> write_failures;
    // Called with the bytes of every write before it lands (on the writing thread).
    std::function<void(std::span<const std::uint8_t>)> before_write;
};

class FakeDiskDevice final : public storage::DiskDevice {
public:
    explicit FakeDiskDevice(std::shared_ptr<FakeDiskState> state) : state_(std::move(state)) {}
    ~FakeDiskDevice() override { state_->closed = true; }

    Result<void> revalidate() override {
        ++state_->revalidations;
        if (!state_->revalidate_failures.empty()) {
            Error e = state_->revalidate_failures.front();
            state_->revalidate_failures.pop_front();
            return Unexpected(std::move(e));
        }
        return {};
    }
    Result<std::uint64_t> position() override { return state_->position; }
    Result<void> set_position(std::uint64_t offset) override {
        state_->position = offset;
        return {};
    }
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        ++state_->reads;
        if (!state_->read_failures.empty()) {
            Error e = state_->read_failures.front();
            state_->read_failures.pop_front();
            return Unexpected(std::move(e));
        }
        std::uint64_t size = state_->bytes.size();
        std::size_t n = state_->position >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - state_->position));
        if (state_->short_read) n = std::min(n, *state_->short_read);
        if (n) std::memcpy(buffer.data(), state_->bytes.data() + state_->position, n);
        state_->position += n;
        return n;
    }
    Result<std::size_t> write(std::span<const std::uint8_t> data) override {
        ++state_->writes;
        if (state_->before_write) state_->before_write(data);
        if (!state_->write_failures.empty()) {
            Error e = state_->write_failures.front();
            state_->write_failures.pop_front();
            return Unexpected(std::move(e));
        }
        std::size_t n = std::min<std::size_t>(data.size(), state_->bytes.size() - state_->position);
        if (n) std::memcpy(state_->bytes.data() + state_->position, data.data(), n);
        state_->position += n;
        return n;
    }
    Result<void> flush() override {
        ++state_->flushes;
        if (state_->flush_failure) return Unexpected(*state_->flush_failure);
        return {};
    }

private:
    std::shared_ptr<FakeDiskState> state_;
};

// A RawDisk over a fake device of `capacity` bytes filled with a counting pattern.
inline storage::RawDisk make_fake_raw_disk(std::shared_ptr<FakeDiskState> state, std::uint64_t capacity,
                                  std::uint32_t sector, bool writable, bool destination = false) {
    state->bytes.resize(capacity);
    for (std::size_t i = 0; i < state->bytes.size(); ++i) state->bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    storage::RawDiskParts parts;
    parts.path = "\\\\.\\PhysicalDrive3";
    parts.held_identity = storage::format_held_identity(parts.path, "SER-1");
    parts.device = std::make_unique<FakeDiskDevice>(state);
    parts.capacity_bytes = capacity;
    parts.logical_sector_size = sector;
    parts.writable = writable;
    parts.destination = destination;
    return storage::RawDisk(std::move(parts));
}

}  // namespace korvu::test_support
