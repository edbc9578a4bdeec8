#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/pipeline.hpp"
#include "core/sha256.hpp"
#include "engine/buffer.hpp"

namespace korvu::engine {

// Where a DigestStage hashes: on an in-order stage thread of its own, or at once inside post().
enum class DigestThreading { own_thread, in_post };

// A thread of its own pays only when more than one worker may run.
constexpr DigestThreading digest_threading_for(unsigned workers) {
    return workers > 1 ? DigestThreading::own_thread : DigestThreading::in_post;
}

// A running SHA-256 of blocks read one after the other, computed on an in-order stage of its own so that
// reading the next block overlaps hashing this one. The blocks live in a ring; a buffer is handed out
// again only once its previous contents are hashed. Hashed in post(), every block is hashed at once.
// It can also keep the digest of every fixed-size region of the stream, on a second stage beside the first.
class DigestStage {
public:
    DigestStage(std::size_t block_size, std::size_t depth, DigestThreading threading, const char* thread_name)
        : threaded_(threading == DigestThreading::own_thread), ring_(threaded_ ? depth : 1) {
        for (auto& b : ring_.slots()) b.reset(block_size);
        if (threaded_) stage_ = &ring_.add_stage(thread_name);
    }

    // Also collect into `regions` the digest of every `region_size` bytes (the last region may be shorter).
    // Called before the first post().
    void keep_regions(std::uint64_t region_size, std::vector<Sha256Digest>* regions) {
        region_size_ = region_size;
        regions_ = regions;
        if (threaded_) region_stage_ = &ring_.add_stage("korvu-region-sha");
    }

    // Another stage of the ring, added before the first post(): it must take exactly one task per block
    // posted, in order, and a block's buffer is handed out again only once that task has run.
    OrderedStage& add_stage(const char* thread_name) { return ring_.add_stage(thread_name); }

    // The buffer to read the next block into.
    std::span<std::uint8_t> next_buffer() { return ring_.acquire(posted_).span(); }
    // Hashes the first `n` bytes of the buffer next_buffer() gave.
    void post(std::size_t n) {
        const std::span<const std::uint8_t> block(ring_[posted_].data(), n);
        ++posted_;
        if (!stage_) {
            digest_.update(block);
            if (regions_) add_to_regions(block);
            return;
        }
        stage_->post([this, block]() -> Result<void> {
            digest_.update(block);
            return {};
        });
        if (region_stage_) {
            region_stage_->post([this, block]() -> Result<void> {
                add_to_regions(block);
                return {};
            });
        }
    }
    // The digest of every posted block, as lower-case hex text.
    std::string finish() {
        (void)ring_.drain();
        if (regions_ && region_fill_ > 0) {
            regions_->push_back(region_digest_.finish());
            region_fill_ = 0;
        }
        return digest_hex(digest_.finish());
    }

private:
    void add_to_regions(std::span<const std::uint8_t> block) {
        while (!block.empty()) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), region_size_ - region_fill_));
            region_digest_.update(block.first(take));
            block = block.subspan(take);
            region_fill_ += take;
            if (region_fill_ == region_size_) {
                regions_->push_back(region_digest_.finish());
                region_fill_ = 0;
            }
        }
    }

    bool threaded_;
    Sha256 digest_;
    std::uint64_t posted_ = 0;
    std::uint64_t region_size_ = 0;
    std::uint64_t region_fill_ = 0;
    std::vector<Sha256Digest>* regions_ = nullptr;
    Sha256 region_digest_;
    StageRing<ByteBuffer> ring_;
    OrderedStage* stage_ = nullptr;
    OrderedStage* region_stage_ = nullptr;
};

}  // namespace korvu::engine
