#include "engine/verification.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <vector>

#include "core/checked.hpp"
#include "core/pipeline.hpp"
#include "core/sha256.hpp"
#include "engine/buffer.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/digest_stage.hpp"
#include "engine/engine_errors.hpp"
#include "image/metadata.hpp"
#include "image/path_rules.hpp"

namespace korvu::engine {
namespace {

constexpr std::size_t kHashBuffer = 1048576;

// Checks 1 and 2 of a metadata sidecar: stored size and stream compression.
Result<void> check_size_and_compression(const image::ImageMetadata& m, platform::File& file, const fs::path& path) {
    auto size = TRY(file.size());
    if (size != m.stored_size)
        return fail(ErrorKind::invalid_data, "image metadata stored_size does not match the stored image");
    TRY(file.seek(0));
    auto format = TRY(image::detect_stream_compression(file, path));
    if (format != m.compression)
        return fail(ErrorKind::invalid_data, "image metadata compression does not match the stored image");
    return {};
}

// Check 3: whether hashing goes ahead (false: the metadata declares no digests and the mode allows it).
Result<bool> hashes_available(const image::ImageMetadata& m, image::VerificationMode mode) {
    if (!m.hashless) return true;
    if (mode == image::VerificationMode::require)
        return fail(ErrorKind::not_found, "image metadata declares that SHA-256 hashes are unavailable");
    return false;
}

Result<std::size_t> read_hash_block(platform::File& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    while (true) {
        auto n = file.read_at(offset, buffer);
        if (n) return *n;
        if (n.error().kind() == ErrorKind::pipe_broken) return 0;
        if (!is_retryable_interruption(n.error())) return fail(std::move(n).error());
    }
}

Result<void> compare_recorded(const image::ImageSidecars& sidecars, const std::string& digest) {
    if (sidecars.kind == image::ImageSidecars::Kind::manifest && digest != sidecars.manifest_sha256)
        return fail(ErrorKind::invalid_data, "SHA-256 manifest does not match the stored image");
    if (sidecars.kind == image::ImageSidecars::Kind::metadata && digest != sidecars.metadata->stored_sha256)
        return fail(ErrorKind::invalid_data, "SHA-256 metadata does not match the stored image");
    return {};
}

enum class AfterHash { rewind, leave_position };

// Hashes the file from byte 0 to its end, `size` being the total the progress counts against; `cancelled` is
// asked before the first block and after each. Reads at explicit offsets; `AfterHash::rewind` leaves the file
// at offset 0.
template <class Cancelled>
Result<std::string> hash_to_end(platform::File& file, std::uint64_t size, OperationStage stage, Cancelled cancelled,
                                EngineProgressSink& progress, RegionDigests* regions = nullptr,
                                AfterHash after = AfterHash::rewind, const HashPassTap* tap = nullptr) {
    // The reads, checks and events stay here in order; only the digest runs beside the next read. A tap's
    // stage (a file write) may lag further behind the reads than the digest does.
    DigestStage digest(kHashBuffer, tap ? 8 : 3, digest_threading_for(engine_worker_count()), "korvu-verify-sha");
    if (regions) {
        regions->regions.clear();
        digest.keep_regions(RegionDigests::kRegionSize, &regions->regions);
    }
    OrderedStage* tap_stage = tap ? &digest.add_stage(tap->stage_name) : nullptr;
    progress.report({.done = 0, .total = size, .stage = stage});
    if (cancelled()) return fail(verification_cancelled());
    std::uint64_t offset = 0;
    std::uint64_t read = 0;
    while (true) {
        const auto buffer = digest.next_buffer();
        auto n = TRY(read_hash_block(file, offset, buffer));
        if (n == 0) break;
        digest.post(n);
        if (tap) tap->block(buffer.first(n), *tap_stage);
        offset += n;
        if (!add_to(read, n)) read = UINT64_MAX;
        progress.report({.done = std::min(read, size), .total = size, .stage = stage});
        if (cancelled()) return fail(verification_cancelled());
    }
    if (after == AfterHash::rewind) TRY(file.seek(0));
    progress.report({.done = std::min(read, size), .total = size, .finalizing = true, .stage = stage});
    std::string hex = digest.finish();
    if (regions) regions->size = offset;
    return hex;
}

Result<StoredImageCheckStart> begin_check(const fs::path& image_path, platform::File& file,
                                          image::VerificationMode mode, const CancelFlag& cancel) {
    if (cancel.is_set()) return fail(verification_cancelled());
    StoredImageCheckStart start;
    start.sidecars = TRY(image::open_image_set(image_path, mode));
    start.hashes = true;
    if (start.sidecars.has_metadata()) {
        TRY_V(check_size_and_compression(*start.sidecars.metadata, file, image_path));
        start.hashes = TRY(hashes_available(*start.sidecars.metadata, mode));
    }
    return start;
}

}  // namespace

Result<std::string> hash_file_sha256(platform::File& file, OperationStage stage, const CancelFlag& cancel,
                                     EngineProgressSink& progress) {
    if (cancel.is_set()) return fail(verification_cancelled());
    const std::uint64_t size = TRY(file.size());
    TRY(file.seek(0));
    return hash_to_end(file, size, stage, [&] { return cancel.is_set(); }, progress);
}

Result<StoredImageCheckStart> begin_stored_image_check(const fs::path& image_path, platform::File& file,
                                                       image::VerificationMode mode, const CancelFlag& cancel) {
    return begin_check(image_path, file, mode, cancel);
}

Result<std::string> hash_stored_file_in_place(platform::File& file, OperationStage stage, const CancelFlag& cancel,
                                              EngineProgressSink& progress, RegionDigests& regions,
                                              const HashPassTap* tap) {
    if (cancel.is_set()) return fail(verification_cancelled());
    const std::uint64_t size = TRY(file.size());
    return hash_to_end(file, size, stage, [&] { return cancel.is_set(); }, progress, &regions,
                       AfterHash::leave_position, tap);
}

Result<bool> check_recorded_digest(const image::ImageSidecars& sidecars, const std::string& digest) {
    if (sidecars.kind == image::ImageSidecars::Kind::none) return false;
    TRY_V(compare_recorded(sidecars, digest));
    return true;
}

Result<StoredImageCheck> check_stored_image(const fs::path& image_path, platform::File& file,
                                            image::VerificationMode mode, const CancelFlag& cancel,
                                            EngineProgressSink& progress) {
    auto start = TRY(begin_check(image_path, file, mode, cancel));
    StoredImageCheck check;
    check.sidecars = std::move(start.sidecars);
    if (!start.hashes) return check;
    std::string digest = TRY(hash_file_sha256(file, OperationStage::verify_sha256, cancel, progress));
    check.verified = TRY(check_recorded_digest(check.sidecars, digest));
    check.stored_sha256 = std::move(digest);
    return check;
}

namespace {

// Reads a file in 4 MiB regions on several lanes ahead of the caller, hashing each region and comparing it
// with the first pass, while the caller takes the results of the reads of `block` bytes one by one in file
// order, as if it had made them itself. With a limit nothing at or beyond it is read. Region i uses slot
// i % slots and lane i % lanes; with twice as many slots as lanes a slot is reused only by the lane that
// used it last, after it is done with it.
class RegionReader {
public:
    static constexpr std::uint64_t kRegion = RegionDigests::kRegionSize;

    RegionReader(platform::File& file, const RegionDigests& first, std::size_t block, std::optional<std::uint64_t> limit,
                 std::size_t lanes)
        : file_(file), first_(first), block_(block), blocks_per_region_(kRegion / block), limit_(limit),
          buffers_(lanes), slots_(2 * lanes) {
        for (auto& slot : slots_.slots()) slot.blocks.resize(blocks_per_region_);
        for (auto& buffer : buffers_) buffer.reset(block_);
        for (std::size_t i = 0; i < lanes; ++i) lanes_.push_back(&slots_.add_stage("korvu-recheck"));
        while (posted_ < slots_.depth()) post();
    }

    // How much the read of block `index` asks for (at offset index * block).
    std::size_t want(std::uint64_t index) const {
        const std::uint64_t offset = index * block_;
        if (!limit_) return block_;
        return offset >= *limit_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(block_, *limit_ - offset));
    }
    // The result of the read of block `index`; blocks are taken in order.
    Result<std::size_t> take(std::uint64_t index) {
        const std::uint64_t region = index / blocks_per_region_;
        // Entering a region: the slot of the one before it may now be reused two regions on.
        if (index % blocks_per_region_ == 0 && region > 0) post();
        Slot& slot = slots_[region];
        Block& block = slot.blocks[index % blocks_per_region_];
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return block.ready; });
        block.ready = false;
        if (block.error) return fail(std::move(*block.error));
        return block.n;
    }
    // Whether every region before `regions` held the bytes of the first pass. Waits for the lanes.
    bool regions_match(std::uint64_t regions) {
        (void)slots_.drain();
        return first_mismatch_.load() >= regions;
    }

private:
    struct Block {
        bool ready = false;
        std::size_t n = 0;
        std::optional<Error> error;
    };
    struct Slot {
        std::vector<Block> blocks;
    };

    void post() {
        const std::uint64_t region = posted_++;
        lanes_[region % lanes_.size()]->post([this, region]() -> Result<void> {
            read_region(region);
            return {};
        });
    }

    // A lane hashes its region block by block through one buffer of its own, reused region after region, so
    // that the bytes are hashed while still in the cache and no new memory is touched.
    void read_region(std::uint64_t region) {
        Slot& slot = slots_[region];
        ByteBuffer& buffer = buffers_[region % lanes_.size()];
        Sha256 digest;
        std::size_t fill = 0;
        bool ended = false;
        for (std::size_t i = 0; i < blocks_per_region_; ++i) {
            Block result;
            const std::size_t asked = want(region * blocks_per_region_ + i);
            if (!ended && asked > 0) {
                auto n = read_hash_block(file_, region * kRegion + fill, buffer.span().first(asked));
                if (n) {
                    digest.update(buffer.span().first(*n));
                    result.n = *n;
                    fill += *n;
                    ended = *n < asked;
                } else {
                    result.error = std::move(n).error();
                    ended = true;
                }
            }
            {
                std::lock_guard lock(mutex_);
                slot.blocks[i].n = result.n;
                slot.blocks[i].error = std::move(result.error);
                slot.blocks[i].ready = true;
            }
            ready_.notify_all();
        }
        if (fill == 0) return;
        const bool same = region < first_.regions.size() && digest.finish() == first_.regions[region];
        if (!same) {
            std::uint64_t seen = first_mismatch_.load();
            while (region < seen && !first_mismatch_.compare_exchange_weak(seen, region)) {
            }
        }
    }

    platform::File& file_;
    const RegionDigests& first_;
    const std::size_t block_;
    const std::size_t blocks_per_region_;
    const std::optional<std::uint64_t> limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::atomic<std::uint64_t> first_mismatch_{UINT64_MAX};
    std::uint64_t posted_ = 0;
    std::vector<ByteBuffer> buffers_;  // one per lane; outlives the ring, whose lanes use it
    // The lanes are the ring's stages; a slot is reused by lane rather than through acquire().
    StageRing<Slot> slots_;
    std::vector<OrderedStage*> lanes_;
};

}  // namespace

Result<bool> reread_regions(platform::File& file, const RegionDigests& first, std::size_t block,
                            std::optional<std::uint64_t> limit, const RegionPassHooks& hooks) {
    RegionReader regions(file, first, block, limit, std::clamp(engine_worker_count(), 1u, 16u));
    std::uint64_t offset = 0;
    // After a short read the next one starts where it ended, off the grid of the regions: it is made here,
    // and any byte it finds means the file is not what it was.
    bool off_grid = false;
    bool extra_bytes = false;
    ByteBuffer scratch;
    for (std::uint64_t index = 0;; ++index) {
        const std::size_t asked =
            off_grid ? (limit ? static_cast<std::size_t>(std::min<std::uint64_t>(block, *limit - offset)) : block)
                     : regions.want(index);
        if (asked == 0) break;  // the limit is reached
        if (hooks.before_read) TRY_V(hooks.before_read());
        std::size_t n = 0;
        if (!off_grid) {
            n = TRY(regions.take(index));
            off_grid = n < asked;
        } else {
            if (scratch.size() == 0) scratch.reset(block);
            n = TRY(read_hash_block(file, offset, scratch.span().first(asked)));
            extra_bytes = extra_bytes || n > 0;
        }
        if (n == 0) {
            if (limit) return fail(ErrorKind::unexpected_eof, "image changed during validation");
            break;
        }
        offset += n;
        if (hooks.after_read) TRY_V(hooks.after_read(offset));
    }
    const std::uint64_t region_count = (offset + RegionDigests::kRegionSize - 1) / RegionDigests::kRegionSize;
    return regions.regions_match(region_count) && !extra_bytes && offset == first.size &&
           region_count == first.regions.size();
}

Result<bool> recheck_stored_file(platform::File& file, const RegionDigests& first, OperationStage stage,
                                 const CancelFlag& cancel, EngineProgressSink& progress) {
    if (cancel.is_set()) return fail(verification_cancelled());
    const std::uint64_t size = TRY(file.size());
    TRY(file.seek(0));
    progress.report({.done = 0, .total = size, .stage = stage});
    if (cancel.is_set()) return fail(verification_cancelled());
    std::uint64_t read = 0;
    RegionPassHooks hooks;
    hooks.after_read = [&](std::uint64_t offset) -> Result<void> {
        read = offset;
        progress.report({.done = std::min(read, size), .total = size, .stage = stage});
        if (cancel.is_set()) return fail(verification_cancelled());
        return {};
    };
    const bool same = TRY(reread_regions(file, first, kHashBuffer, std::nullopt, hooks));
    TRY(file.seek(0));
    progress.report({.done = std::min(read, size), .total = size, .finalizing = true, .stage = stage});
    return same;
}

Result<std::optional<std::string>> verify_stored_image(const fs::path& image_path, image::VerificationMode mode,
                                                       const CancelFlag& cancel, EngineProgressSink& progress) {
    using R = std::optional<std::string>;
    TRY_V(image::reject_sfdisk_as_image(image_path));
    if (mode == image::VerificationMode::skip) {
        if (cancel.take()) return fail(operation_cancelled());
        auto sidecars = TRY(image::open_image_set(image_path, mode));
        if (sidecars.has_metadata()) {
            auto file = TRY(image::open_regular_input(image_path));
            TRY_V(check_size_and_compression(*sidecars.metadata, file, image_path));
        }
        return R{};
    }
    auto file = TRY(image::open_regular_input(image_path));
    if (cancel.take()) return fail(verification_cancelled());
    auto sidecars = TRY(image::open_image_set(image_path, mode));
    if (sidecars.has_metadata()) {
        TRY_V(check_size_and_compression(*sidecars.metadata, file, image_path));
        if (!TRY(hashes_available(*sidecars.metadata, mode))) return R{};
    }

    if (cancel.take()) return fail(verification_cancelled());
    TRY(file.seek(0));
    const std::uint64_t size = TRY(file.size());
    std::string text =
        TRY(hash_to_end(file, size, OperationStage::verify_sha256, [&] { return cancel.take(); }, progress));
    if (sidecars.kind == image::ImageSidecars::Kind::none) return R{};
    TRY_V(compare_recorded(sidecars, text));
    return R{std::move(text)};
}

}  // namespace korvu::engine
