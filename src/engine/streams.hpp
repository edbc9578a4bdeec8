#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "image/byte_stream.hpp"
#include "platform/file.hpp"

namespace korvu::engine {

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline SharedCounter make_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// Every byte it returns passes through a running SHA-256: the digest of everything read is the
// image's original SHA-256.
class HashingSourceReader final : public image::ByteReader {
public:
    explicit HashingSourceReader(image::ByteReader& inner) : inner_(inner) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    // The digest as lower-case hex text.
    std::string finish() { return digest_hex(digest_.finish()); }

private:
    image::ByteReader& inner_;
    Sha256 digest_;
};

// Write-behind for an output written front to back from offset 0: every 8 MiB written goes to the kernel's
// writeback at once, and 32 MiB behind the writes it is waited for and dropped from the cache, so the
// final flush waits for little and the cache does not fill with the output. Every 16 MiB written back is
// also synced beside the writes: otherwise the file system's and the disk's own caches are left to the
// final flush, which then waits for a whole output's worth of them.
class WriteBehind {
public:
    static constexpr std::uint64_t kStep = 8 * 1048576;
    static constexpr std::uint64_t kBehind = 32 * 1048576;
    static constexpr std::uint64_t kSyncEvery = 16 * 1048576;
    explicit WriteBehind(platform::File& file) : file_(file) {}
    void wrote(std::uint64_t n) {
        end_ += n;
        while (end_ - started_ >= kStep) {
            file_.start_writeback(started_, kStep);
            started_ += kStep;
            if (started_ - finished_ > kBehind) {
                file_.finish_writeback(finished_, kStep);
                finished_ += kStep;
                if (finished_ % kSyncEvery == 0) {
                    if (!sync_) sync_ = std::make_unique<platform::DataSyncBehind>(file_);
                    sync_->request();
                    ++sync_requests_;
                }
            }
        }
    }
    // Syncs asked for so far.
    std::uint64_t sync_requests() const { return sync_requests_; }

private:
    platform::File& file_;
    std::uint64_t end_ = 0;
    std::uint64_t started_ = 0;
    std::uint64_t finished_ = 0;
    std::uint64_t sync_requests_ = 0;
    std::unique_ptr<platform::DataSyncBehind> sync_;
};

// Owns nothing but writes through to the temporary image file: retries interrupted writes, hashes every
// accepted byte (the stored SHA-256) and adds it to the shared stored-bytes counter.
class StoredImageWriter final : public image::ByteWriter {
public:
    // `left_to_caller`: a raw image's stored bytes are exactly the source bytes, so their digest is the one
    // already computed by the source reader.
    enum class StoredDigest { hashed_here, left_to_caller };

    StoredImageWriter(platform::File& file, SharedCounter counter, StoredDigest digest = StoredDigest::hashed_here)
        : file_(file), counter_(std::move(counter)), hashing_(digest == StoredDigest::hashed_here), behind_(file) {}
    Result<void> write_all(std::span<const std::uint8_t> bytes) override;
    // write_all in two parts that may run side by side on in-order stages: the file write with the counter,
    // and the stored digest.
    Result<void> write_file(std::span<const std::uint8_t> bytes);
    void hash(std::span<const std::uint8_t> bytes) {
        if (hashing_) digest_.update(bytes);
    }
    std::uint64_t stored_bytes() const { return counter_->load(std::memory_order_relaxed); }
    const SharedCounter& counter() const { return counter_; }
    platform::File& file() { return file_; }
    Sha256& digest() { return digest_; }

private:
    platform::File& file_;
    SharedCounter counter_;
    bool hashing_;
    Sha256 digest_;
    WriteBehind behind_;
};

// Reads into `out` until it is full or the source ends; interrupted reads are retried unless they carry a
// cancellation. Returns the count.
Result<std::size_t> read_retrying(image::ByteReader& in, std::span<std::uint8_t> out);
// One read, retried only on a plain interruption.
Result<std::size_t> read_once_retrying(image::ByteReader& in, std::span<std::uint8_t> out);

}  // namespace korvu::engine
