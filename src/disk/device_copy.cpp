#include "disk/device_copy.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "core/pipeline.hpp"
#include "disk/gpt.hpp"
#include "engine/buffer.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/digest_stage.hpp"
#include "engine/engine_errors.hpp"

namespace korvu::disk {
namespace {

using engine::OperationStage;
using engine::ProgressEvent;

Result<void> flush_both(storage::RawDisk& disk) {
    TRY_V(disk.flush_with_context());
    return disk.flush();
}

}  // namespace

Result<std::string> verify_readback(storage::RawDisk& destination, std::uint64_t count, std::uint64_t block_size,
                                    const engine::OperationControl& control) {
    TRY_V(destination.revalidate());
    TRY(destination.seek(storage::SeekFrom::start(0)));
    engine::ByteBuffer buffer(static_cast<std::size_t>(block_size));
    Sha256 digest;
    control.report({.done = 0, .total = count, .stage = OperationStage::verify_read_back});
    std::uint64_t done = 0;
    while (done < count) {
        if (control.cancelled()) return fail(engine::operation_cancelled());
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, count - done));
        auto block = buffer.span().first(n);
        TRY_V(read_device_exact(destination, block));
        digest.update(block);
        done += n;
        control.report({.done = done, .total = count, .stage = OperationStage::verify_read_back});
    }
    control.report({.done = count, .total = count, .finalizing = true, .stage = OperationStage::verify_read_back});
    return digest_hex(digest.finish());
}

CancelCheck disk_cancel_check(const engine::CancelFlag& flag) {
    return engine::OperationControl::consuming(flag);
}

void report_step(const engine::OperationControl& control, OperationStage stage, StepEvent event) {
    const bool done = event == StepEvent::done;
    control.report({.done = done ? 1u : 0u, .total = 1, .finalizing = done, .stage = stage});
}

Result<void> write_all_to_device(storage::RawDisk& disk, std::span<const std::uint8_t> bytes,
                                 std::uint64_t& written) {
    while (!bytes.empty()) {
        auto n = disk.write(bytes);
        if (!n) {
            if (engine::is_retryable_interruption(n.error())) continue;
            return fail(std::move(n).error());
        }
        if (*n == 0) return fail(ErrorKind::write_zero, "destination accepted zero bytes");
        if (written > std::numeric_limits<std::uint64_t>::max() - *n)
            return fail(ErrorKind::invalid_input, "write count overflow");
        written += *n;
        bytes = bytes.subspan(std::min(*n, bytes.size()));
    }
    return {};
}

Result<void> read_device_exact(storage::RawDisk& disk, std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
        auto n = disk.read(buffer);
        if (!n) {
            if (engine::is_retryable_interruption(n.error())) continue;
            return fail(std::move(n).error());
        }
        if (*n == 0) return fail(ErrorKind::unexpected_eof, "source ended before reported device size");
        buffer = buffer.subspan(std::min(*n, buffer.size()));
    }
    return {};
}

Error destination_incomplete_error(const Error& cause, std::uint64_t bytes_written) {
    return cause.wrap(fmt::format("destination is incomplete; {} bytes were written before failure: ", bytes_written));
}

Error wrap_pass_failure(const Error& cause, std::uint64_t bytes_written) {
    if (bytes_written == 0 && engine::is_operation_cancelled(cause)) return cause;
    return destination_incomplete_error(cause, bytes_written);
}

Result<void> check_destination_readiness(storage::RawDisk& disk) {
    TRY_V(disk.revalidate());
    TRY(disk.seek(storage::SeekFrom::start(0)));
    std::vector<std::uint8_t> sector(disk.logical_sector_size());
    auto read = read_device_exact(disk, sector);
    if (!read) {
        return fail(read.error().wrap("Destination readiness read failed before image validation or writing: "));
    }
    TRY(disk.seek(storage::SeekFrom::start(0)));
    return {};
}

Result<BlockCopyResult> copy_disk_blocks(storage::RawDisk& source, storage::RawDisk& destination,
                                         std::uint64_t extent, std::uint64_t block_size,
                                         const engine::OperationControl& control) {
    TRY_V(destination.revalidate());
    std::uint64_t written = 0;
    auto copy = [&]() -> Result<std::string> {
        control.report({.done = 0, .total = extent, .stage = OperationStage::write_disk});
        // While block k is written here, the reader thread fills the next ones and the digest stage hashes
        // block k, so reading, hashing and writing overlap; a few blocks more than three (within a share of
        // the budget) absorb the uneven latencies of the two devices, so the digest seldom waits for either.
        const std::uint64_t depth =
            engine::slots_within(engine::kPipelineBudget / 3, static_cast<std::size_t>(block_size), 3, 8);
        // Each read keeps its own outcome, so a failure of the read ahead never overtakes the write before it.
        struct ReadSlot {
            engine::ByteBuffer buffer;
            std::size_t length = 0;
            std::optional<Error> failure;
        };
        Sha256 digest;
        StageRing<ReadSlot> ring(depth);
        for (auto& slot : ring.slots()) slot.buffer.reset(static_cast<std::size_t>(block_size));
        OrderedStage& reader = ring.add_stage("korvu-disk-read");
        OrderedStage& hasher = ring.add_stage("korvu-disk-sha");
        const std::uint64_t blocks = extent / block_size + (extent % block_size != 0);
        std::uint64_t posted = 0;
        auto post_read = [&] {
            const std::uint64_t k = posted++;
            const std::uint64_t offset = k * block_size;
            ReadSlot& slot = ring.acquire(k);
            slot.length = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, extent - offset));
            slot.failure.reset();
            reader.post([&source, &slot]() -> Result<void> {
                auto read = read_device_exact(source, slot.buffer.span().first(slot.length));
                if (!read) slot.failure = std::move(read).error();
                return {};
            });
        };
        while (posted < std::min(blocks, depth)) post_read();
        for (std::uint64_t k = 0; k < blocks; ++k) {
            if (control.cancelled()) return fail(engine::operation_cancelled());
            reader.wait_completed(k + 1);
            ReadSlot& slot = ring[k];
            if (slot.failure) return fail(std::move(*slot.failure));
            auto block = slot.buffer.span().first(slot.length);
            hasher.post([&digest, block]() -> Result<void> {
                digest.update(block);
                return {};
            });
            TRY_V(write_all_to_device(destination, block, written));
            control.report({.done = written, .total = extent, .stage = OperationStage::write_disk});
            if (posted < blocks) post_read();
        }
        TRY_V(hasher.drain());
        report_step(control, OperationStage::flush_destination, StepEvent::started);
        TRY_V(flush_both(destination));
        report_step(control, OperationStage::flush_destination, StepEvent::done);
        control.report({.done = written, .total = extent, .finalizing = true, .stage = OperationStage::write_disk});
        return digest_hex(digest.finish());
    };
    auto digest = copy();
    if (!digest) return fail(wrap_pass_failure(digest.error(), written));
    return BlockCopyResult{written, std::move(*digest)};
}

Result<void> clear_stale_backup_gpt_header(storage::RawDisk& destination, std::uint64_t extent,
                                           std::uint64_t capacity, std::uint32_t sector_size,
                                           std::uint64_t& written) {
    const std::uint64_t sector_bytes = sector_size;
    if (!(extent < capacity && sector_bytes > 0 && capacity % sector_bytes == 0 && capacity - sector_bytes >= extent))
        return {};
    std::vector<std::uint8_t> sector(sector_bytes);
    TRY(destination.seek(storage::SeekFrom::start(capacity - sector_bytes)));
    TRY_V(read_device_exact(destination, sector));
    if (!has_gpt_signature(sector)) return {};
    std::fill(sector.begin(), sector.end(), 0);
    TRY(destination.seek(storage::SeekFrom::start(capacity - sector_bytes)));
    TRY_V(write_all_to_device(destination, sector, written));
    return flush_both(destination);
}

Result<void> RawDiskByteTarget::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    TRY(disk_.seek(storage::SeekFrom::start(offset)));
    return read_device_exact(disk_, out);
}

Result<void> RawDiskByteTarget::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    TRY(disk_.seek(storage::SeekFrom::start(offset)));
    std::uint64_t count = 0;
    auto r = write_all_to_device(disk_, bytes, count);
    if (written_) *written_ += count;
    return r;
}

struct AlignedDeviceWriter::Shared {
    // Blocks between the decoding and the slower of the disk writes and the digest, so that neither waits on
    // a late wake-up of the other, and the disk not on the decoder reading its next stored bytes. Lent blocks
    // take none of these buffers.
    static constexpr std::uint64_t depth = 8;
    explicit Shared(bool hashing)
        : stage(ring.add_stage("korvu-disk-write")), hasher(hashing ? &ring.add_stage("korvu-disk-sha") : nullptr) {}

    Sha256 digest;
    std::atomic<std::uint64_t> written{0};
    std::uint64_t posted = 0;
    StageRing<engine::ByteBuffer> ring{depth};
    OrderedStage& stage;
    OrderedStage* hasher;  // none when nothing is hashed in one stream
};

// The decoded bytes, region by region on several lanes, against those of the earlier decode. A ring slot is
// handed out again only once the lanes have hashed what it held.
struct AlignedDeviceWriter::Regions {
    Regions(const engine::RegionDigests& validated, unsigned lanes)
        : validated(validated), lanes(engine::RegionDigests::kRegionSize, lanes, "korvu-region") {}

    // Whether the bytes posted were those of the validated decode, region by region. Asked once.
    bool finish() {
        const std::uint64_t size = lanes.size();
        return size == validated.size && lanes.finish() == validated.regions;
    }

    const engine::RegionDigests& validated;
    engine::RegionLanes lanes;
    std::optional<bool> same;  // finish()'s answer, once asked
};

AlignedDeviceWriter::AlignedDeviceWriter(storage::RawDisk& destination, std::uint64_t prefix_limit,
                                         std::uint64_t block_size, WriterDigest digest,
                                         const ValidatedDecode* validated)
    : destination_(destination),
      hashing_(digest == WriterDigest::kept_prefix),
      validated_(digest == WriterDigest::validated_regions ? validated : nullptr),
      unit_(std::max<std::uint64_t>(destination.logical_sector_size(), 1)),
      prefix_limit_(prefix_limit),
      capacity_(static_cast<std::size_t>(block_size + unit_)),
      // Checked against an earlier decode, only a prefix shorter than that decode's bytes has a digest of its own.
      shared_(std::make_unique<Shared>(!validated_ || prefix_limit < validated_->regions.size)) {
    shared_->ring[0].reset(capacity_);
    if (validated_)
        regions_ = std::make_unique<Regions>(validated_->regions, engine::region_lanes_for(engine::engine_worker_count()));
}

AlignedDeviceWriter::~AlignedDeviceWriter() {
    // The lanes read the ring's buffers: they stop first.
    regions_.reset();
}

Result<void> AlignedDeviceWriter::write_all(std::span<const std::uint8_t> bytes) {
    if (auto failed = shared_->stage.failure()) return fail(std::move(*failed));
    const std::uint64_t room = prefix_limit_ > accepted_ ? prefix_limit_ - accepted_ : 0;
    bytes = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room)));
    while (!bytes.empty()) {
        engine::ByteBuffer& buffer = shared_->ring[shared_->posted];
        const std::size_t n = std::min(bytes.size(), capacity_ - buffered_);
        std::memcpy(buffer.data() + buffered_, bytes.data(), n);
        buffered_ += n;
        accepted_ += n;
        bytes = bytes.subspan(n);
        TRY_V(post_whole_units());
    }
    return {};
}

std::span<std::uint8_t> AlignedDeviceWriter::decode_space() {
    return shared_->ring[shared_->posted].span().first(capacity_).subspan(buffered_);
}

Result<void> AlignedDeviceWriter::commit_decoded(std::size_t n) {
    if (auto failed = shared_->stage.failure()) return fail(std::move(*failed));
    buffered_ += std::min(n, capacity_ - buffered_);
    return post_whole_units();
}

Result<void> AlignedDeviceWriter::post_whole_units() {
    const std::size_t whole = static_cast<std::size_t>(buffered_ / unit_ * unit_);
    if (whole == 0) return {};
    Shared& s = *shared_;
    engine::ByteBuffer& full = s.ring[s.posted];
    post_block(full.span().first(whole));
    // The next buffer takes the partial unit; it must be free of the write posted `depth` tasks ago.
    engine::ByteBuffer& next = s.ring.acquire(s.posted);
    if (regions_ && s.posted >= Shared::depth) regions_->lanes.wait_hashed(s.posted - Shared::depth + 1);
    next.reset(capacity_);
    const std::size_t rest = buffered_ - whole;
    if (rest) std::memcpy(next.data(), full.data() + whole, rest);
    buffered_ = rest;
    if (auto failed = s.stage.failure()) return fail(std::move(*failed));
    return {};
}

// One item of whole sectors for the write stage, the digest and the lanes; `whole` stays valid until the
// item is done.
void AlignedDeviceWriter::post_block(std::span<const std::uint8_t> whole) {
    Shared& s = *shared_;
    // Decoded in place, the bytes past the prefix are in the buffer too: hashed with the rest, never written.
    std::size_t write = whole.size();
    if (!hashing_) {
        const std::uint64_t room = prefix_limit_ > accepted_ ? (prefix_limit_ - accepted_) / unit_ * unit_ : 0;
        write = static_cast<std::size_t>(std::min<std::uint64_t>(whole.size(), room));
        accepted_ += write;
    }
    ++s.posted;
    if (regions_) regions_->lanes.post(whole);
    if (s.hasher) {
        // Checked region by region, only the bytes written go into the one stream.
        const auto hashed = whole.first(regions_ ? write : whole.size());
        s.hasher->post([&s, hashed]() -> Result<void> {
            s.digest.update(hashed);
            return {};
        });
    }
    s.stage.post([this, block = whole.first(write)]() -> Result<void> {
        std::uint64_t count = 0;
        auto r = write_all_to_device(destination_, block, count);
        shared_->written.fetch_add(count, std::memory_order_relaxed);
        return r;
    });
}

Result<void> AlignedDeviceWriter::take_lent(std::span<const std::uint8_t> block) {
    ++lent_;
    Shared& s = *shared_;
    if (auto failed = s.stage.failure()) return fail(std::move(*failed));
    const bool where_it_lies = buffered_ == 0 && !block.empty() && block.size() % unit_ == 0 &&
                               reinterpret_cast<std::uintptr_t>(block.data()) % unit_ == 0;
    if (!where_it_lies) {
        while (!block.empty()) {
            auto space = decode_space();
            const std::size_t n = std::min(space.size(), block.size());
            std::memcpy(space.data(), block.data(), n);
            TRY_V(commit_decoded(n));
            block = block.subspan(n);
        }
        return {};
    }
    lent_items_.emplace_back(lent_, s.posted);
    post_block(block);
    // The buffer of this item's slot stays unused; the next one must be free of the item `depth` before it.
    engine::ByteBuffer& next = s.ring.acquire(s.posted);
    if (regions_ && s.posted >= Shared::depth) regions_->lanes.wait_hashed(s.posted - Shared::depth + 1);
    next.reset(capacity_);
    if (auto failed = s.stage.failure()) return fail(std::move(*failed));
    return {};
}

// Whether the write, the digest and the lanes are done with item `item` (waiting for them with `wait`).
bool AlignedDeviceWriter::block_done(std::uint64_t item, bool wait) {
    Shared& s = *shared_;
    if (wait) {
        s.stage.wait_completed(item + 1);
        if (s.hasher) s.hasher->wait_completed(item + 1);
        if (regions_) regions_->lanes.wait_hashed(item + 1);
        return true;
    }
    return s.stage.completed() > item && (!s.hasher || s.hasher->completed() > item) &&
           (!regions_ || regions_->lanes.hashed(item + 1));
}

bool AlignedDeviceWriter::lent_released(std::uint64_t count) {
    while (!lent_items_.empty() && block_done(lent_items_.front().second, false)) lent_items_.pop_front();
    return lent_items_.empty() || lent_items_.front().first > count;
}

void AlignedDeviceWriter::wait_lent_released(std::uint64_t count) {
    while (!lent_items_.empty() && lent_items_.front().first <= count) {
        (void)block_done(lent_items_.front().second, true);
        lent_items_.pop_front();
    }
}

Result<void> AlignedDeviceWriter::drain() {
    return shared_->ring.drain();
}

Result<void> AlignedDeviceWriter::finish_check() {
    TRY_V(drain());
    if (buffered_ != 0) return fail(ErrorKind::invalid_input, "decoded output ended on a partial logical sector");
    return {};
}

std::uint64_t AlignedDeviceWriter::bytes_written() const { return shared_->written.load(std::memory_order_relaxed); }

std::string AlignedDeviceWriter::final_digest() {
    shared_->hasher->wait_completed(shared_->posted);
    if (buffered_) shared_->digest.update(shared_->ring[shared_->posted].span().first(buffered_));
    return digest_hex(shared_->digest.finish());
}

bool AlignedDeviceWriter::regions_match() {
    Regions& r = *regions_;
    if (!r.same) {
        // Bytes held back short of a sector are decoded bytes too.
        if (buffered_) r.lanes.post(shared_->ring[shared_->posted].span().first(buffered_));
        r.same = r.finish();
    }
    return *r.same;
}

std::string AlignedDeviceWriter::finish_digest() {
    if (regions_) {
        if (shared_->hasher) return final_digest();
        return regions_match() ? validated_->sha256 : std::string();
    }
    if (!hashing_) return {};
    return final_digest();
}

std::string AlignedDeviceWriter::decoded_digest() {
    if (regions_) return regions_match() ? validated_->sha256 : std::string();
    if (hashing_) return {};
    return final_digest();
}

}  // namespace korvu::disk
