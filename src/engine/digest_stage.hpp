#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// The digest of every `region_size` bytes of a stream (the last region may be shorter), hashed on several
// lanes side by side: region r goes to lane r % lanes, piece by piece in order, so each region's bytes still
// pass through one digest in order while the lanes together outrun a single stream. The stream comes in
// blocks; a block's bytes must stay put until hashed() says so. post(), hashed() and finish() belong to
// one thread.
class RegionLanes {
public:
    RegionLanes(std::uint64_t region_size, unsigned lanes, const char* thread_name) : region_(region_size) {
        for (unsigned k = 0; k < std::max(lanes, 1u); ++k)
            lanes_.push_back(std::make_unique<Lane>(fmt::format("{}-{}", thread_name, k)));
    }
    RegionLanes(const RegionLanes&) = delete;
    RegionLanes& operator=(const RegionLanes&) = delete;

    // Hashes the next block of the stream.
    void post(std::span<const std::uint8_t> block) {
        while (!block.empty()) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), region_ - offset_ % region_));
            if (offset_ % region_ == 0) digests_.emplace_back();
            offset_ += n;
            post_piece(block.first(n), offset_ % region_ == 0);
            block = block.subspan(n);
        }
        std::vector<std::uint64_t> mark;
        for (auto& lane : lanes_) mark.push_back(lane->stage.posted());
        marks_.push_back(std::move(mark));
    }
    // Whether the first `count` blocks posted are hashed.
    bool hashed(std::uint64_t count) { return reached(count, false); }
    void wait_hashed(std::uint64_t count) { (void)reached(count, true); }
    // The bytes posted so far.
    std::uint64_t size() const { return offset_; }
    // The digest of every region, in order. Call once, after the last post().
    std::vector<Sha256Digest> finish() {
        if (offset_ % region_ != 0) post_piece({}, true);
        for (auto& lane : lanes_) (void)lane->stage.drain();
        return {digests_.begin(), digests_.end()};
    }

private:
    struct Lane {
        explicit Lane(std::string name) : stage(std::move(name)) {}
        Sha256 digest;
        OrderedStage stage;
    };

    void post_piece(std::span<const std::uint8_t> piece, bool ends_region) {
        Lane& lane = *lanes_[(digests_.size() - 1) % lanes_.size()];
        Sha256Digest* out = ends_region ? &digests_.back() : nullptr;
        lane.stage.post([&lane, piece, out]() -> Result<void> {
            lane.digest.update(piece);
            if (out) *out = lane.digest.finish();
            return {};
        });
    }

    // Blocks before `base_` are known to be hashed; the marks of the later ones are the lanes' task counts
    // once each was posted.
    bool reached(std::uint64_t count, bool wait) {
        if (count <= base_) return true;
        const std::vector<std::uint64_t>& mark = marks_[count - 1 - base_];
        for (std::size_t k = 0; k < lanes_.size(); ++k) {
            if (wait) lanes_[k]->stage.wait_completed(mark[k]);
            else if (lanes_[k]->stage.completed() < mark[k]) return false;
        }
        while (base_ < count) {
            marks_.pop_front();
            ++base_;
        }
        return true;
    }

    const std::uint64_t region_;
    std::uint64_t offset_ = 0;
    std::uint64_t base_ = 0;
    // Growing at the back leaves the digests in place for the lanes that fill them in.
    std::deque<Sha256Digest> digests_;
    std::deque<std::vector<std::uint64_t>> marks_;
    std::vector<std::unique_ptr<Lane>> lanes_;
};

// Lanes enough to outrun the decoding or the device beside them; the decoders need the other cores.
constexpr unsigned region_lanes_for(unsigned workers) { return std::clamp(workers, 1u, 4u); }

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
    // Called before the first post(). Threaded, the regions are hashed on `lanes` lanes of their own beside
    // the one stream, so that they never hold it back.
    void keep_regions(std::uint64_t region_size, std::vector<Sha256Digest>* regions, unsigned lanes = 1) {
        region_size_ = region_size;
        regions_ = regions;
        if (threaded_ && lanes > 1) region_lanes_.emplace(region_size, lanes, "korvu-region");
        else if (threaded_) region_stage_ = &ring_.add_stage("korvu-region-sha");
    }

    // Another stage of the ring, added before the first post(): it must take exactly one task per block
    // posted, in order, and a block's buffer is handed out again only once that task has run.
    OrderedStage& add_stage(const char* thread_name) { return ring_.add_stage(thread_name); }

    // The buffer to read the next block into. Its last contents must be hashed by the region lanes too, which
    // are no stages of the ring.
    std::span<std::uint8_t> next_buffer() {
        auto& buffer = ring_.acquire(posted_);
        if (region_lanes_ && posted_ >= ring_.depth()) region_lanes_->wait_hashed(posted_ - ring_.depth() + 1);
        return buffer.span();
    }
    // Hashes the first `n` bytes of the buffer next_buffer() gave.
    void post(std::size_t n) { post_block(std::span<const std::uint8_t>(ring_[posted_].data(), n)); }
    // Hashes, as the next block, bytes that lie elsewhere; they must stay until wait_hashed() has seen them.
    void post_lent(std::span<const std::uint8_t> block) { post_block(block); }
    // Whether the first `count` blocks posted are hashed.
    bool hashed(std::uint64_t count) {
        return (!stage_ || stage_->completed() >= count) && (!region_stage_ || region_stage_->completed() >= count) &&
               (!region_lanes_ || region_lanes_->hashed(count));
    }
    // Until the first `count` blocks posted are hashed.
    void wait_hashed(std::uint64_t count) {
        if (stage_) stage_->wait_completed(count);
        if (region_stage_) region_stage_->wait_completed(count);
        if (region_lanes_) region_lanes_->wait_hashed(count);
    }
    // The digest of every posted block, as lower-case hex text.
    std::string finish() {
        (void)ring_.drain();
        if (region_lanes_) {
            for (const auto& d : region_lanes_->finish()) regions_->push_back(d);
            region_lanes_.reset();
        }
        if (regions_ && region_fill_ > 0) {
            regions_->push_back(region_digest_.finish());
            region_fill_ = 0;
        }
        return digest_hex(digest_.finish());
    }

private:
    void post_block(std::span<const std::uint8_t> block) {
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
        if (region_lanes_) region_lanes_->post(block);
    }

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
    // After the ring: its lanes read the ring's buffers, so they stop first.
    std::optional<RegionLanes> region_lanes_;
};

}  // namespace korvu::engine
