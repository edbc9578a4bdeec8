#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "engine/buffer.hpp"
#include "engine/ordered_stage.hpp"

namespace korvu::engine {

// A running SHA-256 of blocks read one after the other, computed on an in-order stage of its own so that
// reading the next block overlaps hashing this one. The blocks live in a ring; a buffer is handed out
// again only once its previous contents are hashed. Unthreaded, every block is hashed at once by post().
class DigestStage {
public:
    DigestStage(std::size_t block_size, std::size_t depth, bool threaded, const char* thread_name)
        : ring_(threaded ? depth : 1) {
        for (auto& b : ring_) b.reset(block_size);
        if (threaded) stage_.emplace(thread_name);
    }

    // The buffer to read the next block into.
    std::span<std::uint8_t> next_buffer() {
        if (stage_ && posted_ >= ring_.size()) stage_->wait_completed(posted_ - ring_.size() + 1);
        return ring_[posted_ % ring_.size()].span();
    }
    // Hashes the first `n` bytes of the buffer next_buffer() gave.
    void post(std::size_t n) {
        const std::span<const std::uint8_t> block(ring_[posted_ % ring_.size()].data(), n);
        ++posted_;
        if (!stage_) {
            digest_.update(block);
            return;
        }
        stage_->post([this, block]() -> Result<void> {
            digest_.update(block);
            return {};
        });
    }
    // The digest of every posted block, as lower-case hex text.
    std::string finish() {
        if (stage_) (void)stage_->drain();
        return digest_hex(digest_.finish());
    }

private:
    std::vector<ByteBuffer> ring_;
    Sha256 digest_;
    std::uint64_t posted_ = 0;
    std::optional<OrderedStage> stage_;  // last: stopped before the ring and the digest go away
};

}  // namespace korvu::engine
