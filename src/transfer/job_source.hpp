#pragma once

// The remote disk as a running job reads it: a sequential reader with a settable position (the opened
// remote disk behind the SSH transport, or any other medium in tests), wrapped with the job's network
// byte counter and the slot that keeps the newest reusable frame the remote stream completed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "disk/byte_source.hpp"
#include "transfer/job_events.hpp"
#include "transfer/resumable_image_writer.hpp"

namespace korvu::transfer {

// The remote stream's settings an image job asks for before it copies.
struct ImageStreamSettings {
    std::uint32_t remote_buffer_mib = 256;
    std::uint32_t receive_buffer_mib = 0;
    std::uint64_t stream_boundary = 0;
};

// The digest a transport checked for the newest block it handed over, known by the block's identity: a
// weak reference holds no memory and, unlike an address, never matches a later block that reuses it.
class VerifiedBlockDigest {
public:
    // The newest block read; a block without a checked digest forgets the one before.
    void note(const SharedChunk& block, const std::optional<Sha256Digest>& digest);
    // The digest when `bytes` is that very block.
    std::optional<Sha256Digest> of(const SharedChunk& bytes) const;

private:
    std::weak_ptr<const std::vector<std::uint8_t>> block_;
    const std::vector<std::uint8_t>* data_ = nullptr;
    Sha256Digest digest_{};
};

// What a job needs of its opened remote disk.
class SequentialSource {
public:
    virtual ~SequentialSource() = default;
    // The byte offset of the next read.
    virtual std::uint64_t position() const = 0;
    virtual Result<void> set_position(std::uint64_t offset) = 0;
    // Up to `buffer.size()` bytes at the position, which advances by the count; 0 only at the end.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    // The next `length` bytes as the source's own block, without a copy, when they are exactly one block it
    // reads at a time (the position then moves past them); none otherwise, the position unchanged.
    virtual Result<std::optional<SharedChunk>> read_whole_block(std::size_t) { return std::optional<SharedChunk>{}; }
    virtual std::uint64_t size_bytes() const = 0;
    virtual std::uint32_t logical_sector_size() const = 0;
    // Bytes received from the network so far, the active stream's included.
    virtual std::uint64_t received_bytes() const { return 0; }
    // The newest compressed frame the remote stream decoded and checked since the last call, if any.
    virtual std::optional<EncodedFrameCandidate> take_completed_frame() { return std::nullopt; }
    // The SHA-256 the transport already checked for `bytes`, when they are the very block (the same shared
    // chunk, not equal bytes) of its latest verified read, as read_whole_block handed it over; none otherwise.
    virtual std::optional<Sha256Digest> verified_digest(const SharedChunk&) const { return std::nullopt; }
    // Buffers, boundary and device streaming for an image capture; a source without a stream has none.
    virtual Result<void> configure_image_stream(const ImageStreamSettings&) { return {}; }
};

// At most one candidate: the newest reusable frame; a newer one replaces one nobody took.
struct EncodedFrameSlot {
    std::mutex mutex;
    std::optional<EncodedFrameCandidate> candidate;

    void put(EncodedFrameCandidate c) {
        std::lock_guard lock(mutex);
        candidate = std::move(c);
    }
    std::optional<EncodedFrameCandidate> take() {
        std::lock_guard lock(mutex);
        return std::exchange(candidate, std::nullopt);
    }
};

// The job's source reader: every read publishes the network count and moves a completed stream frame
// into the slot. Built fresh for each job run.
class JobSourceReader {
public:
    JobSourceReader(SequentialSource& source, NetworkCounter counter,
                    std::shared_ptr<EncodedFrameSlot> slot = std::make_shared<EncodedFrameSlot>())
        : source_(&source), counter_(std::move(counter)), slot_(std::move(slot)) {}

    std::uint64_t position() const { return source_->position(); }
    Result<void> set_position(std::uint64_t offset) { return source_->set_position(offset); }
    Result<std::size_t> read(std::span<std::uint8_t> buffer);
    // Fills the buffer: interrupted reads are retried; a read of no bytes before it is full is an
    // unexpected end "failed to fill whole buffer".
    Result<void> read_exact(std::span<std::uint8_t> buffer);
    // As the source's read_whole_block, with the bookkeeping of read.
    Result<std::optional<SharedChunk>> read_whole_block(std::size_t length);
    std::optional<Sha256Digest> verified_digest(const SharedChunk& bytes) const { return source_->verified_digest(bytes); }

    std::uint64_t size_bytes() const { return source_->size_bytes(); }
    std::uint32_t logical_sector_size() const { return source_->logical_sector_size(); }
    const NetworkCounter& counter() const { return counter_; }
    const std::shared_ptr<EncodedFrameSlot>& slot() const { return slot_; }
    SequentialSource& source() { return *source_; }

private:
    SequentialSource* source_;
    NetworkCounter counter_;
    std::shared_ptr<EncodedFrameSlot> slot_;
};

// What an image capture reads: the planned image's bytes, positioned by absolute offsets.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
    virtual Result<void> seek_to(std::uint64_t offset) = 0;
    virtual std::uint64_t position() const = 0;
    // Fills the buffer (interruptions retried a few times); the end first is an unexpected end.
    Result<void> read_exact(std::span<std::uint8_t> buffer);
    // The next `length` bytes without a copy where the medium hands over a block of exactly that length
    // (interruptions retried as read_exact does); none, the position unchanged: read_exact serves them.
    Result<std::optional<SharedChunk>> read_whole_block(std::size_t length);
    // The source's checked digest of a block read_whole_block handed over (see SequentialSource).
    virtual std::optional<Sha256Digest> verified_digest(const SharedChunk&) const { return std::nullopt; }

protected:
    virtual Result<std::optional<SharedChunk>> next_whole_block(std::size_t) { return std::optional<SharedChunk>{}; }
};

// The partition-table readers' view of the remote disk: exact reads at an offset through the job reader.
class JobByteSource final : public disk::ByteSource {
public:
    explicit JobByteSource(JobSourceReader& reader) : reader_(&reader) {}
    Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    Result<std::uint64_t> size() override { return reader_->size_bytes(); }

private:
    JobSourceReader* reader_;
};

}  // namespace korvu::transfer
