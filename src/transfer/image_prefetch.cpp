#include "transfer/image_prefetch.hpp"

#include <cstring>
#include <limits>
#include <mutex>

#include "core/pipeline.hpp"

namespace korvu::transfer {

// ---------------------------------------------------------------------------------- sources

std::uint64_t BoundedImageSource::end() const {
    const std::uint64_t pos = reader_->position();
    return remaining_ > std::numeric_limits<std::uint64_t>::max() - pos ? std::numeric_limits<std::uint64_t>::max()
                                                                         : pos + remaining_;
}

Result<std::size_t> BoundedImageSource::read(std::span<std::uint8_t> buffer) {
    if (buffer.empty() || remaining_ == 0) return std::size_t{0};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
    const std::size_t n = TRY(reader_->read(buffer.first(want)));
    if (n == 0) return fail(ErrorKind::unexpected_eof, "remote disk ended before planned image boundary");
    remaining_ -= n;
    return n;
}

Result<std::optional<SharedChunk>> BoundedImageSource::next_whole_block(std::size_t length) {
    if (length == 0 || length > remaining_) return std::optional<SharedChunk>{};
    auto block = TRY(reader_->read_whole_block(length));
    if (block) remaining_ -= length;
    return block;
}

Result<void> BoundedImageSource::seek_to(std::uint64_t offset) {
    const std::uint64_t limit = end();
    if (offset > limit) return fail(ErrorKind::invalid_input, "bounded image source seek is outside its length");
    TRY_V(reader_->set_position(offset));
    remaining_ = limit - offset;
    return {};
}

RemoteCompactGptSource::RemoteCompactGptSource(JobSourceReader& reader, const disk::GptRelocationPlan& plan)
    : reader_(&reader),
      mbr_(plan.relocated_mbr),
      primary_header_(plan.relocated_primary_header),
      backup_array_(plan.layout.entry_array_sectors),
      backup_header_(plan.relocated_backup_header),
      boundary_(plan.copy_boundary),
      backup_start_(plan.backup_array_lba * plan.sector_size),
      end_(plan.target_size),
      position_(reader.position()) {}

namespace {

// Copies the part of `overlay` (placed at `at`) that falls inside the window starting at `window_start`.
void lay_over(std::span<std::uint8_t> window, std::uint64_t window_start, const std::vector<std::uint8_t>& overlay,
              std::uint64_t at) {
    const std::uint64_t a = std::max(window_start, at);
    const std::uint64_t b = std::min<std::uint64_t>(window_start + window.size(), at + overlay.size());
    if (a >= b) return;
    std::memcpy(window.data() + (a - window_start), overlay.data() + (a - at), static_cast<std::size_t>(b - a));
}

}  // namespace

Result<std::size_t> RemoteCompactGptSource::read(std::span<std::uint8_t> out) {
    if (out.empty() || position_ >= end_) return std::size_t{0};
    if (position_ < boundary_) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), boundary_ - position_));
        const std::size_t n = TRY(reader_->read(out.first(want)));
        if (n == 0) return fail(ErrorKind::unexpected_eof, "remote disk ended before planned image boundary");
        auto window = out.first(n);
        lay_over(window, position_, mbr_, 0);
        lay_over(window, position_, primary_header_, mbr_.size());
        position_ += n;
        return n;
    }
    if (position_ < backup_start_) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), backup_start_ - position_));
        std::memset(out.data(), 0, n);
        position_ += n;
        return n;
    }
    const std::uint64_t into = position_ - backup_start_;
    const std::vector<std::uint8_t>& part = into < backup_array_.size() ? backup_array_ : backup_header_;
    const std::uint64_t offset = into < backup_array_.size() ? into : into - backup_array_.size();
    if (offset >= part.size()) return std::size_t{0};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), part.size() - offset));
    std::memcpy(out.data(), part.data() + offset, n);
    position_ += n;
    return n;
}

Result<std::optional<SharedChunk>> RemoteCompactGptSource::next_whole_block(std::size_t length) {
    const std::uint64_t laid_over = mbr_.size() + primary_header_.size();
    if (length == 0 || position_ < laid_over || position_ >= boundary_ || length > boundary_ - position_) {
        return std::optional<SharedChunk>{};
    }
    auto block = TRY(reader_->read_whole_block(length));
    if (block) position_ += length;
    return block;
}

Result<void> RemoteCompactGptSource::seek_to(std::uint64_t offset) {
    if (offset > end_) return fail(ErrorKind::invalid_input, "bounded image source seek is outside its length");
    if (offset < boundary_) TRY_V(reader_->set_position(offset));
    position_ = offset;
    return {};
}

// ---------------------------------------------------------------------------------- slots

std::size_t prefetch_slot_count(std::uint32_t prefetch_ram_mib) {
    const std::uint64_t budget_mib = prefetch_ram_mib < 80 ? prefetch_ram_mib : prefetch_ram_mib / 2;
    const std::uint64_t q = (budget_mib << 20) / 12652544u;
    return q <= 2 ? 1 : static_cast<std::size_t>(q - 2);
}

std::uint32_t receive_buffer_mib(std::uint32_t prefetch_ram_mib) {
    return prefetch_ram_mib >= 80 ? prefetch_ram_mib / 2 : 0;
}

// ---------------------------------------------------------------------------------- channel

namespace {

using Item = Result<PrefetchedFrame>;

using FrameChannel = BoundedQueue<Item>;

// Buffers for frames read by copy, handed back when a frame's last holder lets it go: a frame then costs
// no fresh allocation, clearing and page faults. At most `keep` idle buffers stay.
class FrameBufferPool : public std::enable_shared_from_this<FrameBufferPool> {
public:
    explicit FrameBufferPool(std::size_t keep) : keep_(keep) { idle_.reserve(keep); }

    std::shared_ptr<std::vector<std::uint8_t>> take(std::size_t n) {
        std::unique_ptr<std::vector<std::uint8_t>> buffer;
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                buffer = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!buffer) buffer = std::make_unique<std::vector<std::uint8_t>>();
        buffer->resize(n);
        return {buffer.release(), [pool = weak_from_this()](std::vector<std::uint8_t>* b) {
                    if (auto p = pool.lock()) p->give_back(b);
                    else delete b;
                }};
    }

private:
    void give_back(std::vector<std::uint8_t>* b) {
        std::unique_ptr<std::vector<std::uint8_t>> owned(b);
        std::lock_guard lock(mutex_);
        if (idle_.size() < keep_) idle_.push_back(std::move(owned));  // reserved: cannot throw
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> idle_;
    std::size_t keep_;
};

// The frame's bytes: the medium's own block when the frame is exactly one, else a copy into a pool buffer.
Result<SharedChunk> read_frame(CaptureSource& source, std::size_t n, FrameBufferPool& pool) {
    if (auto block = TRY(source.read_whole_block(n))) return std::move(*block);
    auto bytes = pool.take(n);
    TRY_V(source.read_exact(*bytes));
    return SharedChunk(std::move(bytes));
}

// The worker body: reads every frame, pairs it with a matching stream candidate, sends it.
void prefetch_encoded_frames(FrameChannel& channel, CaptureSource& source, std::uint64_t remaining,
                             const std::shared_ptr<EncodedFrameSlot>& slot, FrameBufferPool& pool, std::uint8_t codec) {
    while (remaining > 0) {
        const std::uint64_t offset = source.position();
        const auto n = static_cast<std::size_t>(std::min(remaining, kPrefetchFrameBytes));
        auto read = read_frame(source, n, pool);
        if (!read) {
            (void)channel.push(fail(read.error()));
            return;
        }
        SharedChunk bytes = std::move(*read);
        PrefetchedFrame frame{bytes, std::nullopt, std::nullopt};
        if (slot) {
            if (auto candidate = slot->take()) {
                // The frame handed over without a copy is the candidate's own block: nothing to compare.
                const bool same = candidate->decoded && candidate->source_offset == offset &&
                                  candidate->decoded->size() == n &&
                                  (candidate->decoded == bytes ||
                                   std::equal(candidate->decoded->begin(), candidate->decoded->end(), bytes->begin()));
                if (same) {
                    if (candidate->encoded.size() > kMaxCandidatePayload) {
                        (void)channel.push(fail(ErrorKind::invalid_input, "encoded image candidate exceeds prefetch bound"));
                        return;
                    }
                    frame.bytes = candidate->decoded;
                    // An encoding the image cannot store is not carried along: it would only hold memory.
                    if (candidate_encoding_fits(codec, *candidate)) frame.candidate = std::move(*candidate);
                }
            }
        }
        // A frame that is exactly one block the transport verified is not hashed again on its own.
        frame.verified_sha256 = source.verified_digest(frame.bytes);
        if (!channel.push(std::move(frame))) return;
        remaining -= n;
    }
}

}  // namespace

namespace {

// Frames being encoded and hashed on the pool, ahead of the writer. They count against the prefetch's
// frames, so the memory held stays where the slot count puts it.
constexpr std::size_t kEncodeDepth = 3;
constexpr unsigned kEncodeWorkers = 2;
// Committed frames whose running digests are still being fed, off the writer's thread.
constexpr std::size_t kDigestBacklog = 2;

struct PendingFrame {
    PrefetchedFrame frame;
    std::uint64_t offset = 0;
    std::optional<Result<PreparedFrame>> prepared;
};

}  // namespace

Result<void> write_prefetched_image(ResumableImageWriter& writer, CaptureSource& source, std::uint64_t remaining,
                                    std::size_t slot_count, const engine::CancelFlag& stop,
                                    const ProgressContext& progress, std::shared_ptr<EncodedFrameSlot> slot) {
    const std::size_t frames = std::max<std::size_t>(slot_count, 1);
    const std::size_t depth = std::min(kEncodeDepth, frames);
    const std::size_t backlog = writer.hash_image ? std::clamp<std::size_t>(frames - depth, 1, kDigestBacklog) : 0;
    FrameChannel channel(std::max<std::size_t>(frames + 1 - depth - std::min(backlog, frames - depth), 1));
    bool panicked = false;
    std::optional<Error> outcome;
    std::vector<PendingFrame> pending(depth);
    const std::uint8_t codec = writer.codec;
    const image::PartialRecords records = writer.digests().records();
    // Every frame that can be held at once: queued, being encoded, waiting for its digests, being read.
    auto pool = std::make_shared<FrameBufferPool>(frames + 2);
    {
        OrderedStage worker("ssh-image-prefetch");
        // The channel's sending end closes whenever the body ends, also by an exception.
        worker.post([&]() -> Result<void> {
            ScopeExit closed([&] { channel.close_sender(); });
            try {
                prefetch_encoded_frames(channel, source, remaining, slot, *pool, codec);
            } catch (...) {
                panicked = true;
            }
            return {};
        });
        // Each running digest follows frame order on a thread of its own; both are drained before the
        // writer is handed back, so its readers see every committed frame.
        OrderedStage decoded_hasher("ssh-image-dhash");
        OrderedStage stored_hasher("ssh-image-shash");
        ScopeExit digests_done([&] {
            (void)decoded_hasher.drain();
            (void)stored_hasher.drain();
        });
        WorkerPool encoders("ssh-image-encode", kEncodeWorkers, depth, [&]() -> WorkerPool::Job {
            return [&](std::uint64_t item) {
                PendingFrame& p = pending[item % depth];
                try {
                    p.prepared = prepare_image_frame(codec, records, p.offset, *p.frame.bytes,
                                                     p.frame.candidate ? &*p.frame.candidate : nullptr,
                                                     p.frame.verified_sha256);
                } catch (const std::bad_alloc&) {
                    p.prepared = Result<PreparedFrame>(fail(ErrorKind::other, "out of memory while encoding an image frame"));
                }
            };
        });
        std::uint64_t submitted = 0, written = 0;
        std::uint64_t ahead = writer.journal.committed_source_bytes;  // where the next received frame starts
        std::optional<Error> ended;  // what the channel gave after its last frame
        while (writer.journal.committed_source_bytes < writer.journal.total_source_bytes) {
            if (stop.is_set()) {
                if (auto r = writer.checkpoint(); !r) {
                    outcome = r.error();
                } else {
                    outcome = Error::cancelled();
                }
                break;
            }
            while (!ended && submitted - written < depth && ahead < writer.journal.total_source_bytes) {
                auto item = channel.pop();
                if (!item) {
                    ended = Error(ErrorKind::invalid_input, "image prefetch stopped before completing the source");
                } else if (!*item) {
                    ended = item->error();
                } else {
                    PendingFrame& p = pending[submitted % depth];
                    p.frame = std::move(**item);
                    p.offset = ahead;
                    p.prepared.reset();
                    ahead += p.frame.bytes->size();
                    encoders.submit(submitted++);
                }
            }
            // A stop cuts the read under way, which ends the prefetch with the source's own cancelled read:
            // the stop is handled as a stop, with its checkpoint, above.
            if (written == submitted && ended && stop.is_set()) continue;
            if (written == submitted) {
                outcome = ended ? *ended
                                : Error(ErrorKind::invalid_input, "image prefetch stopped before completing the source");
                break;
            }
            encoders.wait(written);
            PendingFrame& p = pending[written % depth];
            const std::size_t chunks_before = writer.chunks.size();
            auto stored = std::make_shared<std::vector<std::uint8_t>>();
            auto done = writer.write_prepared_frame(*p.frame.bytes, std::move(*p.prepared),
                                                    p.frame.candidate ? &*p.frame.candidate : nullptr,
                                                    writer.hash_image ? stored.get() : nullptr);
            if (writer.hash_image && writer.chunks.size() != chunks_before) {
                // Bounded: a frame's bytes are held only until both digests have taken them.
                const std::uint64_t n = decoded_hasher.posted();
                if (n + 1 > backlog) {
                    decoded_hasher.wait_completed(n + 1 - backlog);
                    stored_hasher.wait_completed(n + 1 - backlog);
                }
                decoded_hasher.post([&writer, bytes = p.frame.bytes]() -> Result<void> {
                    writer.decoded_digest.update(*bytes);
                    return {};
                });
                stored_hasher.post([&writer, stored]() -> Result<void> {
                    writer.stored_digest.update(*stored);
                    return {};
                });
            }
            p = PendingFrame{};
            ++written;
            if (!done) {
                outcome = done.error();
                break;
            }
            JobProgress jp = progress.progress(TransferStage::copying, done->committed_source_bytes,
                                               done->committed_output_bytes, done->total_source_bytes);
            progress.send(std::move(jp));
        }
        encoders.request_stop();
        // A worker blocked in its send fails and ends; the stage joins it.
        channel.close_receiver();
        (void)worker.drain();
    }
    if (panicked) return fail(ErrorKind::invalid_input, "image prefetch worker panicked");
    if (outcome) return fail(std::move(*outcome));
    return {};
}

}  // namespace korvu::transfer
