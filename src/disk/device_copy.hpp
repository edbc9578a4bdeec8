#pragma once

// Device-level helpers shared by the clone and the restore to disk: exact transfer loops over a RawDisk, the
// error that marks a half-written destination, the readiness read, the clone's block copy, the read-back
// passes, the stale backup GPT header, and the aligned writer that the image decoder writes a restore into.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "disk/byte_source.hpp"
#include "engine/cancel.hpp"
#include "engine/operation_control.hpp"
#include "engine/progress.hpp"
#include "engine/restore.hpp"
#include "engine/verification.hpp"
#include "storage/raw_disk.hpp"

namespace korvu::disk {

using CancelCheck = std::function<bool()>;

// The disk engine's cancel check: reads and clears the shared flag, so one request stops one operation
// (OperationControl::consuming).
CancelCheck disk_cancel_check(const engine::CancelFlag& flag);

// The two events of a one-step stage: 0/1 as it starts, 1/1 (finalizing) once done.
enum class StepEvent { started, done };
void report_step(const engine::OperationControl& control, engine::OperationStage stage, StepEvent event);

Result<void> write_all_to_device(storage::RawDisk& disk, std::span<const std::uint8_t> bytes,
                                 std::uint64_t& written);
Result<void> read_device_exact(storage::RawDisk& disk, std::span<std::uint8_t> buffer);

// "destination is incomplete; {} bytes were written before failure: {}" with the cause's kind.
Error destination_incomplete_error(const Error& cause, std::uint64_t bytes_written);
// The wrapping of a copy pass: a cancellation before the first write passes unchanged.
Error wrap_pass_failure(const Error& cause, std::uint64_t bytes_written);

Result<void> check_destination_readiness(storage::RawDisk& disk);

struct BlockCopyResult {
    std::uint64_t bytes_written = 0;
    std::string source_sha256;
};

// Copies `extent` bytes from the source's current position to the destination's; the next block is read
// (and hashed) on a reader thread while the current one is written. Failures are already wrapped.
Result<BlockCopyResult> copy_disk_blocks(storage::RawDisk& source, storage::RawDisk& destination,
                                         std::uint64_t extent, std::uint64_t block_size,
                                         const engine::OperationControl& control);

// Read the destination back from byte 0 and return the SHA-256 of `count` bytes; errors are unwrapped.
Result<std::string> verify_readback(storage::RawDisk& destination, std::uint64_t count, std::uint64_t block_size,
                                    const engine::OperationControl& control);

Result<void> clear_stale_backup_gpt_header(storage::RawDisk& destination, std::uint64_t extent,
                                           std::uint64_t capacity, std::uint32_t sector_size,
                                           std::uint64_t& written);

// A RawDisk as the partition-table code's medium. Reads seek first; writes are counted into `written`
// when a counter is given. The flush is the plain operating-system flush.
class RawDiskByteTarget final : public ByteTarget {
public:
    explicit RawDiskByteTarget(storage::RawDisk& disk, std::uint64_t* written = nullptr)
        : disk_(disk), written_(written) {}

    Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    Result<std::uint64_t> size() override { return disk_.capacity_bytes(); }
    Result<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    Result<void> flush_with_context() override { return disk_.flush_with_context(); }
    Result<void> flush() override { return disk_.flush(); }

private:
    storage::RawDisk& disk_;
    std::uint64_t* written_;
};

// What an earlier decode of the same image found: the digest of all its decoded bytes and of each of their
// 4 MiB regions.
struct ValidatedDecode {
    std::string sha256;
    engine::RegionDigests regions;
};

// The sink of a restore's writing decode: keeps the first `prefix_limit` decoded bytes, hashes them and
// writes them in whole logical sectors. The disk writes and the digest run on threads of their own,
// overlapping the decoding of the next block; a write failure is returned by the next call (write, drain or
// finish_check). `WriterDigest::every_decoded_byte` is for a restore that keeps every decoded byte, so that
// the decoder's digest is the one of the bytes written: the decoding loop then decodes straight into the
// writer's buffers and the writer's digest stage hashes every decoded byte for it (decoded_digest), so that
// no block is copied or hashed twice.
// `WriterDigest::validated_regions` takes the decoded bytes in place too, but proves them equal to those of
// an earlier decode (`validated`) instead of hashing them in one stream: each 4 MiB region is hashed on one
// of several lanes and compared with that decode's, so the digest no longer bounds the copy. Its digests
// are that decode's whenever every region and the length agree, and an empty text otherwise; a prefix
// shorter than that decode's bytes is still hashed as it is written, for finish_digest.
enum class WriterDigest { kept_prefix, every_decoded_byte, validated_regions };
class AlignedDeviceWriter final : public engine::DecodedDeviceSink {
public:
    AlignedDeviceWriter(storage::RawDisk& destination, std::uint64_t prefix_limit, std::uint64_t block_size,
                        WriterDigest digest = WriterDigest::kept_prefix, const ValidatedDecode* validated = nullptr);
    ~AlignedDeviceWriter() override;
    AlignedDeviceWriter(const AlignedDeviceWriter&) = delete;
    AlignedDeviceWriter& operator=(const AlignedDeviceWriter&) = delete;

    Result<void> write_all(std::span<const std::uint8_t> bytes) override;
    bool has_partial_sector() const override { return buffered_ != 0; }
    bool decodes_in_place() const override { return !hashing_; }
    std::span<std::uint8_t> decode_space() override;
    Result<void> commit_decoded(std::size_t n) override;
    std::string decoded_digest() override;
    // Lent blocks are written and hashed where they lie when they start on a sector boundary of the
    // stream, in memory too, and hold whole sectors; any other is copied into the writer's buffers.
    bool takes_lent() const override { return !hashing_; }
    Result<void> take_lent(std::span<const std::uint8_t> block) override;
    bool lent_released(std::uint64_t count) override;
    void wait_lent_released(std::uint64_t count) override;

    // Waits for the posted writes; their first failure.
    Result<void> drain();
    Result<void> finish_check();
    // Bytes the disk accepted so far (after drain: all of them).
    std::uint64_t bytes_written() const;
    // SHA-256 of every accepted byte (empty with every_decoded_byte); call once, after drain.
    std::string finish_digest();

private:
    struct Shared;
    struct Regions;
    Result<void> post_whole_units();
    void post_block(std::span<const std::uint8_t> whole);
    bool block_done(std::uint64_t item, bool wait);
    std::string final_digest();
    bool regions_match();

    storage::RawDisk& destination_;
    bool hashing_;
    const ValidatedDecode* validated_;
    std::uint64_t unit_;
    std::uint64_t prefix_limit_;
    std::uint64_t accepted_ = 0;  // bytes taken for writing, within the prefix
    std::size_t buffered_ = 0;
    std::size_t capacity_;
    std::uint64_t lent_ = 0;  // blocks lent so far
    // The blocks written where they lay and not yet known to be done with: (block lent, item posted).
    std::deque<std::pair<std::uint64_t, std::uint64_t>> lent_items_;
    std::unique_ptr<Shared> shared_;
    std::unique_ptr<Regions> regions_;  // with validated_regions
};

}  // namespace korvu::disk
