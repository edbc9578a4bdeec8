#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/sha256.hpp"
#include "engine/cancel.hpp"
#include "transfer/job_events.hpp"
#include "transfer/job_source.hpp"

namespace korvu::test_support {

// The remote disk in memory: short reads, interruptions, a failing read and offered stream frames on request.
class MemorySequentialSource final : public transfer::SequentialSource {
public:
    explicit MemorySequentialSource(std::vector<std::uint8_t> bytes, std::uint32_t sector_size = 512)
        : bytes(std::move(bytes)), sector_size(sector_size) {}

    std::uint64_t position() const override { return position_; }
    Result<void> set_position(std::uint64_t offset) override {
        if (offset > bytes.size()) return fail(ErrorKind::invalid_input, "position beyond the disk");
        position_ = offset;
        return {};
    }
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        ++reads;
        if (fail_at_read && *fail_at_read == reads) return fail(fail_error);
        if (interrupted_left > 0) {
            --interrupted_left;
            return fail(ErrorKind::interrupted, "read interrupted");
        }
        const std::uint64_t left = position_ < bytes.size() ? bytes.size() - position_ : 0;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), left, max_read}));
        if (n) std::memcpy(buffer.data(), bytes.data() + position_, n);
        position_ += n;
        bytes_read += n;
        received += n;
        if (on_read) on_read(*this);
        return n;
    }
    // With `whole_block` set, a read of exactly one such block at a multiple of it hands over a block of
    // its own, as the remote stream does.
    Result<std::optional<transfer::SharedChunk>> read_whole_block(std::size_t length) override {
        if (!whole_block || length != *whole_block || position_ % *whole_block != 0 || position_ >= bytes.size() ||
            length > bytes.size() - position_) {
            return std::optional<transfer::SharedChunk>{};
        }
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(position_);
        transfer::SharedChunk block = std::make_shared<const std::vector<std::uint8_t>>(from, from + static_cast<std::ptrdiff_t>(length));
        if (verify_blocks) verified.note(block, sha256(*block));
        position_ += length;
        bytes_read += length;
        received += length;
        ++whole_blocks_handed;
        if (on_read) on_read(*this);
        return std::optional<transfer::SharedChunk>(std::move(block));
    }
    std::uint64_t size_bytes() const override { return bytes.size(); }
    std::uint32_t logical_sector_size() const override { return sector_size; }
    std::uint64_t received_bytes() const override { return received; }
    std::optional<transfer::EncodedFrameCandidate> take_completed_frame() override {
        if (offer) offered = offer(*this);
        return std::exchange(offered, std::nullopt);
    }
    std::optional<Sha256Digest> verified_digest(const transfer::SharedChunk& chunk) const override {
        auto digest = verified.of(chunk);
        if (digest) ++digests_given;
        return digest;
    }

    std::vector<std::uint8_t> bytes;
    std::uint32_t sector_size;
    std::uint64_t max_read = ~std::uint64_t{0};
    std::optional<std::uint64_t> fail_at_read;  // 1-based count of reads
    Error fail_error{ErrorKind::connection_reset, "SSH session is disconnected"};
    int interrupted_left = 0;
    std::optional<std::size_t> whole_block;
    std::uint64_t whole_blocks_handed = 0;
    // Each whole block handed over comes with its digest, as the transport checked it.
    bool verify_blocks = false;
    transfer::VerifiedBlockDigest verified;
    mutable std::uint64_t digests_given = 0;
    std::uint64_t reads = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t received = 0;
    std::optional<transfer::EncodedFrameCandidate> offered;
    // Makes the frame the stream "completed" with each read.
    std::function<std::optional<transfer::EncodedFrameCandidate>(MemorySequentialSource&)> offer;
    std::function<void(MemorySequentialSource&)> on_read;

private:
    std::uint64_t position_ = 0;
};

// An image job stopped at some read may stop before it committed any frame (it reads ahead of its writer).
// For a job that must stop with committed frames: the read that takes the disk's last bytes waits for the
// writer's first committed progress, then stops the job. The disk must hold a few frames more than the
// writer keeps in flight, which it fills before it writes.
inline std::function<void(MemorySequentialSource&)> stop_after_first_commit(transfer::JobEventReceiver& events,
                                                                          const engine::CancelFlag& stop) {
    // Events of earlier runs on the same channel would pass for this run's first commit.
    while (events.try_recv()) {
    }
    return [&events, stop](MemorySequentialSource& s) {
        if (s.position() != s.bytes.size() || s.bytes_read < s.bytes.size() || stop.is_set()) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            auto e = events.recv_for(std::chrono::milliseconds(50));
            if (!e && events.disconnected()) break;
            if (auto* p = e ? std::get_if<transfer::Progress>(&*e) : nullptr; p && p->progress.committed_source_bytes > 0) {
                break;
            }
        }
        stop.set();
    };
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

}  // namespace korvu::test_support
