#include "engine/restore.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/checked.hpp"
#include "core/pipeline.hpp"
#include "core/sha256.hpp"
#include "core/thread_name.hpp"
#include "engine/buffer.hpp"
#include "engine/chunked_capture.hpp"
#include "engine/decode_source.hpp"
#include "engine/digest_stage.hpp"
#include "engine/engine_errors.hpp"
#include "engine/streams.hpp"
#include "engine/verification.hpp"
#include "image/image_set.hpp"
#include "image/path_rules.hpp"
#include "image/seek_index.hpp"
#include "image/publication.hpp"

namespace korvu::engine {
namespace {

using image::VerificationMode;

// The sink of the file restore: bounded by the metadata's original size, hashing when asked.
class RestoreOutputWriter final : public image::ByteWriter {
public:
    RestoreOutputWriter(platform::File& file, std::optional<std::uint64_t> limit, bool hashing)
        : file_(file), limit_(limit), hashing_(hashing), behind_(file) {}

    Result<void> write_all(std::span<const std::uint8_t> bytes) override {
        TRY_V(admit(bytes.size()));
        TRY_V(write_file(bytes));
        hash(bytes);
        return {};
    }

    // The three parts of a write, for running the file write and the digest side by side: the bounds
    // check (counts the bytes as written), the operating-system write, the digest update.
    Result<void> admit(std::size_t n) {
        const auto total = checked_add(written_, n);
        if (!total) return fail(ErrorKind::invalid_data, "decoded output size overflow");
        if (limit_ && *total > *limit_)
            return fail(ErrorKind::invalid_data, "decoded output exceeds image metadata original_size");
        written_ = *total;
        return {};
    }
    Result<void> write_file(std::span<const std::uint8_t> bytes) {
        while (true) {
            auto r = file_.write_all(bytes);
            if (r) break;
            if (!is_retryable_interruption(r.error())) return fail(std::move(r).error());
        }
        behind_.wrote(bytes.size());
        return {};
    }
    void hash(std::span<const std::uint8_t> bytes) {
        if (hashing_) digest_.update(bytes);
    }

    std::uint64_t written() const { return written_; }
    bool hashing() const { return hashing_; }
    std::optional<std::string> finish() {
        if (!hashing_) return std::nullopt;
        return digest_hex(digest_.finish());
    }

private:
    platform::File& file_;
    std::optional<std::uint64_t> limit_;
    bool hashing_;
    std::uint64_t written_ = 0;
    Sha256 digest_;
    WriteBehind behind_;
};

// Writes and hashes each block of the restore output on two in-order stages, side by side and overlapping
// the decoding of the next blocks; the bounds check stays with the caller. The copy loop takes each block
// from next() (lent by the decoder, or decoded straight into the ring), then commits it. A failure of a
// stage is returned by the next commit or by finish().
class PipelinedWriter {
public:
    // A third of the budget; the decoder's frames take the rest.
    PipelinedWriter(RestoreOutputWriter& inner, std::uint64_t block_size)
        : inner_(inner), ring_(slots_within(kPipelineBudget / 3, static_cast<std::size_t>(block_size), 2, 4)),
          write_stage_(ring_.add_stage("korvu-restore-write")),
          hash_stage_(ring_.add_stage("korvu-restore-sha")) {
        for (auto& b : ring_.slots()) b.reset(block_size);
    }

    // With a source that lends its decoded bytes, blocks are posted where they lie and the source waits for
    // the stages before it reuses their memory; what it cannot lend is read into the ring. Lending comes
    // first, so the n-th block lent is item n - 1.
    void lend_from(LendingSource* source) {
        lending_ = source;
        if (source) {
            source->on_reuse({[this](std::uint64_t lent) {
                                  return write_stage_.completed() >= lent && hash_stage_.completed() >= lent;
                              },
                              [this](std::uint64_t lent) {
                                  write_stage_.wait_completed(lent);
                                  hash_stage_.wait_completed(lent);
                              }});
        }
    }
    // The next block of `source`: lent, or read into a buffer of the ring once the stages are done with its
    // previous contents. Each block, lent or not, takes the next item of the ring.
    Result<std::span<const std::uint8_t>> next(image::ByteReader& source) {
        if (lending_) {
            while (true) {
                auto lent = lending_->lend(ring_[0].size());
                if (lent) {
                    if (*lent) return **lent;
                    break;
                }
                if (!is_retryable_interruption(lent.error())) return fail(std::move(lent).error());
            }
        }
        auto buffer = ring_.acquire(posted_).span();
        auto n = TRY(read_once_retrying(source, buffer));
        return std::span<const std::uint8_t>(buffer.first(n));
    }
    // Posts the block next() gave.
    Result<void> commit(std::span<const std::uint8_t> block) {
        if (auto failed = write_stage_.failure()) return fail(std::move(*failed));
        TRY_V(inner_.admit(block.size()));
        write_stage_.post([this, block]() -> Result<void> { return inner_.write_file(block); });
        hash_stage_.post([this, block]() -> Result<void> {
            inner_.hash(block);
            return {};
        });
        ++posted_;
        return {};
    }
    Result<void> finish() { return ring_.drain(); }

private:
    RestoreOutputWriter& inner_;
    LendingSource* lending_ = nullptr;
    std::uint64_t posted_ = 0;
    StageRing<ByteBuffer> ring_;
    OrderedStage& write_stage_;
    OrderedStage& hash_stage_;
};

// Where the copy loop puts decoded blocks: its own buffer and a plain writer, or the pipelined writer's ring.
struct CopyLoopResult {
    std::uint64_t decoded = 0;
    std::uint64_t written = 0;
};

struct BufferedBlocks {
    ByteBuffer buffer;
    image::ByteWriter& output;
    Result<std::span<const std::uint8_t>> next(image::ByteReader& source) {
        auto n = TRY(read_once_retrying(source, buffer.span()));
        return std::span<const std::uint8_t>(buffer.span().first(n));
    }
    Result<void> commit(std::span<const std::uint8_t> block) { return output.write_all(block); }
};

// Write-all sink of the disk decoding loops: writes and counts every accepted byte; the caller hashes them.
template <typename Target>
struct CountingSink {
    Target& target;
    std::uint64_t delivered = 0;
    Result<void> write(std::span<const std::uint8_t> bytes) {
        while (true) {
            auto r = target.write_all(bytes);
            if (r) break;
            if (!is_retryable_interruption(r.error())) return fail(std::move(r).error());
        }
        delivered += bytes.size();
        return {};
    }
};

}  // namespace

struct DeviceDecode::Opened {
    SharedCounter stored_counter = make_counter();
    Result<std::unique_ptr<image::ByteReader>> source;
};

DeviceDecode::DeviceDecode(platform::File& stored, image::ImageFormat format, std::function<bool()> cancel)
    : opened_(std::make_unique<Opened>()) {
    opened_->source = open_decoded_source(stored, format, std::move(cancel), opened_->stored_counter);
}
DeviceDecode::~DeviceDecode() = default;
DeviceDecode::DeviceDecode(DeviceDecode&&) noexcept = default;

void DeviceDecode::decode_ahead() {
    if (!opened_->source) return;
    if (auto* lending = dynamic_cast<LendingSource*>(opened_->source->get())) lending->decode_ahead();
}

namespace {

// Where a decode loop's decoded bytes come from: opened by the loop itself, or before it.
struct SourceOpening {
    platform::File* stored = nullptr;
    image::ImageFormat format{};
    DeviceDecode::Opened* opened = nullptr;
};

template <typename Target, typename MakeEvent, typename EndCheck>
Result<DecodeResult> decode_loop(const SourceOpening& opening, Target& target, std::uint64_t block_size,
                                 const OperationControl& control, MakeEvent make_event, EndCheck end_check,
                                 RegionDigests* regions = nullptr) {
    auto stored_counter = opening.opened ? opening.opened->stored_counter : make_counter();
    CountingSink<Target> sink{target, 0};
    auto report = [&](bool finalizing) {
        control.report(make_event(stored_counter->load(), sink.delivered, finalizing));
    };
    report(false);
    auto source = opening.opened
                      ? TRY(std::move(opening.opened->source))
                      : TRY(open_decoded_source(*opening.stored, opening.format, control.cancel_requested,
                                                stored_counter));
    bool in_place = false;
    if constexpr (std::is_base_of_v<DecodedDeviceSink, Target>) in_place = target.decodes_in_place();
    // With workers, the digest of the decoded bytes runs on a stage of its own beside the decoding, a few
    // blocks behind it so that a late wake-up of either side does not stall the other.
    std::optional<DigestStage> digest;
    if (!in_place) digest.emplace(block_size, 5, digest_threading_for(engine_worker_count()), "korvu-decode-sha");
    if (digest && regions)
        digest->keep_regions(RegionDigests::kRegionSize, &regions->regions, region_lanes_for(engine_worker_count()));
    auto next_buffer = [&]() -> std::span<std::uint8_t> {
        if constexpr (std::is_base_of_v<DecodedDeviceSink, Target>) {
            if (in_place) {
                auto space = target.decode_space();
                return space.first(std::min<std::size_t>(space.size(), static_cast<std::size_t>(block_size)));
            }
        }
        return digest->next_buffer();
    };
    auto take = [&](std::span<const std::uint8_t> block) -> Result<void> {
        if constexpr (std::is_base_of_v<DecodedDeviceSink, Target>) {
            if (in_place) {
                TRY_V(target.commit_decoded(block.size()));
                sink.delivered += block.size();
                return {};
            }
        }
        TRY_V(sink.write(block));
        digest->post(block.size());
        return {};
    };
    // A pooled decoder lends its frames to the digest, which hashes them where they lie, or to a sink that
    // takes them where they lie; the decoder waits for that before it reuses their memory. Lending comes
    // first; what it cannot lend is read as before.
    bool lend_to_target = false;
    if constexpr (std::is_base_of_v<DecodedDeviceSink, Target>) lend_to_target = in_place && target.takes_lent();
    LendingSource* lending = (!in_place || lend_to_target) && engine_worker_count() > 1
                                 ? dynamic_cast<LendingSource*>(source.get())
                                 : nullptr;
    std::uint64_t lent_to_target = 0;
    if (lending && lend_to_target) {
        if constexpr (std::is_base_of_v<DecodedDeviceSink, Target>) {
            lending->on_reuse({[&target](std::uint64_t n) { return target.lent_released(n); },
                               [&target](std::uint64_t n) { target.wait_lent_released(n); }});
        }
    } else if (lending) {
        lending->on_reuse({[&digest](std::uint64_t n) { return digest->hashed(n); },
                           [&digest](std::uint64_t n) { digest->wait_hashed(n); }});
    }
    // The blocks the sink took live in the source: the sink is done with them before the source goes.
    ScopeExit release_lent([&] {
        if constexpr (std::is_base_of_v<DecodedDeviceSink, Target>) {
            if (lent_to_target) target.wait_lent_released(lent_to_target);
        }
    });
    auto take_lent = [&](std::span<const std::uint8_t> block) -> Result<void> {
        if constexpr (std::is_base_of_v<DecodedDeviceSink, Target>) {
            if (lend_to_target) {
                ++lent_to_target;
                TRY_V(target.take_lent(block));
                sink.delivered += block.size();
                return {};
            }
        }
        TRY_V(sink.write(block));
        digest->post_lent(block);
        return {};
    };
    std::uint64_t decoded = 0;
    std::uint64_t output = 0;
    while (true) {
        if (control.cancelled()) return fail(operation_cancelled());
        if (lending) {
            auto lent = lending->lend(static_cast<std::size_t>(block_size));
            while (!lent && is_retryable_interruption(lent.error()))
                lent = lending->lend(static_cast<std::size_t>(block_size));
            if (!lent) return fail(std::move(lent).error());
            if (*lent) {
                const std::span<const std::uint8_t> block = **lent;
                if (!add_to(decoded, block.size())) return fail(ErrorKind::invalid_input, "input size overflow");
                TRY_V(take_lent(block));
                if (!add_to(output, block.size())) return fail(ErrorKind::invalid_input, "output size overflow");
                report(false);
                continue;
            }
            lending = nullptr;  // nothing is lent after
        }
        auto buffer = next_buffer();
        auto n = TRY(read_once_retrying(*source, buffer));
        if (n == 0) break;
        if (!add_to(decoded, n)) return fail(ErrorKind::invalid_input, "input size overflow");
        TRY_V(take(buffer.first(n)));
        if (!add_to(output, n)) return fail(ErrorKind::invalid_input, "output size overflow");
        report(false);
    }
    TRY_V(end_check());
    report(true);
    std::string hex;
    if constexpr (std::is_base_of_v<DecodedDeviceSink, Target>) {
        if (in_place) hex = target.decoded_digest();
    }
    if (digest) hex = digest->finish();
    if (regions) regions->size = sink.delivered;
    report(true);
    return DecodeResult{stored_counter->load(), sink.delivered, std::move(hex)};
}

}  // namespace

namespace {

// The copy loop reports and polls cancellation through a pace: live, straight to the caller's sink and flag.
struct LivePace {
    EngineProgressSink& sink;
    const CancelFlag& cancel;
    void report(const ProgressEvent& event) { sink.report(event); }
    bool cancelled() { return cancel.is_set(); }
    bool stop_requested() const { return cancel.is_set(); }
};

// The pace of a copy that runs ahead of the stored-image hash on another thread. Its events and cancel checks
// are held, in order, until the hash is done; release() then hands them on as if the copy had started only
// now (each held cancel check tests the flag again at its place) and lets the rest through. The flag is
// never cleared by the file restore, so a cancellation the copy saw early is seen again at its place.
class HeldPace {
public:
    HeldPace(EngineProgressSink& sink, const CancelFlag& cancel) : sink_(sink), cancel_(cancel) {}

    void report(const ProgressEvent& event) {
        std::unique_lock lock(mutex_);
        if (live_) {
            sink_.report(event);
            return;
        }
        hold(lock, Item{event, false});
    }
    bool cancelled() {
        std::unique_lock lock(mutex_);
        if (!live_) hold(lock, Item{{}, true});
        return abandoned_ || cancel_.is_set();
    }
    bool stop_requested() const { return abandoned_.load() || cancel_.is_set(); }

    Result<void> release() {
        std::lock_guard lock(mutex_);
        for (const auto& item : held_) {
            if (!item.check) {
                sink_.report(item.event);
            } else if (cancel_.is_set()) {
                abandoned_ = true;
                room_.notify_all();
                return fail(operation_cancelled());
            }
        }
        held_.clear();
        live_ = true;
        room_.notify_all();
        return {};
    }
    // The copy is not wanted: it stops at its next check.
    void abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        room_.notify_all();
    }

private:
    struct Item {
        ProgressEvent event;
        bool check;
    };
    static constexpr std::size_t kMaxHeld = 1 << 16;  // then the copy waits for the hash
    void hold(std::unique_lock<std::mutex>& lock, Item item) {
        room_.wait(lock, [&] { return live_ || abandoned_ || held_.size() < kMaxHeld; });
        if (live_) {
            if (!item.check) sink_.report(item.event);
            return;
        }
        held_.push_back(item);
    }

    EngineProgressSink& sink_;
    const CancelFlag& cancel_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::vector<Item> held_;
    bool live_ = false;
    std::atomic<bool> abandoned_{false};
};

template <typename Blocks, typename Pace>
Result<CopyLoopResult> copy_loop(image::ByteReader& source, Blocks& blocks, Pace& pace,
                                 const SharedCounter& stored_counter, std::uint64_t stored_size) {
    auto stored_done = [&] { return std::min(stored_counter->load(), stored_size); };
    pace.report({.extra = 0, .done = stored_counter->load(), .total = stored_size,
                 .stage = OperationStage::copy_image});
    if (pace.cancelled()) return fail(operation_cancelled());
    CopyLoopResult r;
    while (true) {
        const auto block = TRY(blocks.next(source));
        const std::size_t n = block.size();
        if (n == 0) {
            pace.report({.extra = r.written, .done = stored_done(), .total = stored_size, .finalizing = true,
                         .stage = OperationStage::copy_image});
            return r;
        }
        if (!add_to(r.decoded, n))
            return fail(ErrorKind::invalid_input, "input size overflow");
        TRY_V(blocks.commit(block));
        if (!add_to(r.written, n))
            return fail(ErrorKind::invalid_input, "output size overflow");
        pace.report({.extra = r.written, .done = stored_done(), .total = stored_size,
                     .stage = OperationStage::copy_image});
        if (pace.cancelled()) return fail(operation_cancelled());
    }
}

// What the restore settles between the stored-image check and the copy: the steps from the stored size
// check to the temporary output.
struct RestorePlan {
    const image::ImageMetadata* metadata = nullptr;
    std::optional<platform::File> recheck;
    image::ImageFormat format = image::ImageFormat::raw;
    image::TemporaryOutput out;
    bool hashing = false;
};

// Whether the stored file is hashed again once the copy is done (through a handle of its own).
enum class StoredRecheck { after_copy, none };

Result<RestorePlan> plan_restore(const fs::path& input, const fs::path& output, platform::File& file,
                                 std::uint64_t stored_size, const image::ImageSidecars& sidecars,
                                 VerificationMode mode, StoredRecheck recheck) {
    RestorePlan plan;
    plan.metadata = sidecars.has_metadata() ? &*sidecars.metadata : nullptr;
    if (plan.metadata && stored_size != plan.metadata->stored_size)
        return fail(ErrorKind::invalid_data, "image metadata stored_size does not match the stored image");
    if (recheck == StoredRecheck::after_copy) plan.recheck = TRY(file.duplicate());
    TRY(file.seek(0));
    plan.format = TRY(image::detect_stream_compression(file, input));
    if (plan.metadata && plan.format != plan.metadata->compression)
        return fail(ErrorKind::invalid_data, "image metadata compression does not match the stored image");
    TRY(file.seek(0));
    plan.out = TRY(image::TemporaryOutput::create(output));
    plan.hashing = plan.metadata && mode != VerificationMode::skip && !plan.metadata->hashless;
    return plan;
}

struct CopyOutcome {
    std::uint64_t written = 0;
    std::optional<std::string> decoded_sha256;
};

// The copy into the temporary output.
template <typename Pace>
Result<CopyOutcome> copy_image(const fs::path& input, platform::File& file, std::uint64_t stored_size,
                               RestorePlan& plan, std::uint64_t block_size, Pace& pace) {
    const image::ImageMetadata* metadata = plan.metadata;
    auto stored_counter = make_counter();
    pace.report({.extra = 0, .done = 0, .total = stored_size, .stage = OperationStage::copy_image});

    RestoreOutputWriter writer(plan.out.file(), metadata ? std::optional(metadata->original_size) : std::nullopt,
                               plan.hashing);
    // The seek index only tells where gzip members lie so that they can be inflated side by side; it is used
    // when it agrees with the metadata, and every member is still checked to end where it says.
    std::optional<std::vector<image::SeekChunk>> members;
    if (plan.format == image::ImageFormat::gzip && metadata && engine_worker_count() > 1) {
        if (auto index = image::open_seek_index(input);
            index && image::check_seek_index_against_metadata(*index, *metadata, stored_size))
            members = std::move(index->chunks);
    }
    auto source = TRY(open_decoded_source(file, plan.format, [&] { return pace.stop_requested(); }, stored_counter,
                                          members ? &*members : nullptr));
    if (engine_worker_count() > 1) {
        PipelinedWriter pipelined(writer, block_size);
        pipelined.lend_from(dynamic_cast<LendingSource*>(source.get()));
        auto copied = copy_loop(*source, pipelined, pace, stored_counter, stored_size);
        if (!copied && copied.error().is_cancelled()) return fail(std::move(copied).error());
        // An output failure of an earlier block comes before a decoding failure of a later one.
        TRY_V(pipelined.finish());
        TRY_V(copied);
    } else {
        BufferedBlocks blocks{ByteBuffer(block_size), writer};
        TRY(copy_loop(*source, blocks, pace, stored_counter, stored_size));
    }
    return CopyOutcome{writer.written(), writer.finish()};
}

// From the decoded-output checks to the publication.
Result<RestoreSummary> finish_restore(RestoreSummary summary, RestorePlan& plan, const CopyOutcome& copied,
                                      const RegionDigests* regions, const CancelFlag& cancel,
                                      EngineProgressSink& progress) {
    if (const image::ImageMetadata* metadata = plan.metadata) {
        if (copied.written != metadata->original_size)
            return fail(ErrorKind::invalid_data, "decoded output size does not match image metadata original_size");
        if (plan.hashing && (!copied.decoded_sha256 || *copied.decoded_sha256 != metadata->original_sha256))
            return fail(ErrorKind::invalid_data, "decoded output SHA-256 does not match image metadata original_sha256");
    }
    summary.output_bytes = copied.written;
    summary.format = plan.format;

    progress.report({.done = 0, .total = 1, .stage = OperationStage::flush_destination});
    TRY_V(plan.out.finish());
    progress.report({.done = 1, .total = 1, .finalizing = true, .stage = OperationStage::flush_destination});

    if (plan.recheck) {
        const bool same =
            regions ? TRY(recheck_stored_file(*plan.recheck, *regions, OperationStage::recheck_sha256, cancel, progress))
                    : TRY(hash_file_sha256(*plan.recheck, OperationStage::recheck_sha256, cancel, progress)) ==
                          *summary.stored_sha256;
        if (!same) return fail(ErrorKind::invalid_data, "SHA-256 image changed while it was being restored");
    }
    if (cancel.is_set()) return fail(operation_cancelled());

    progress.report({.done = 0, .total = 1, .stage = OperationStage::publish_image});
    TRY_V(plan.out.publish());
    progress.report({.done = 1, .total = 1, .finalizing = true, .stage = OperationStage::publish_image});
    return summary;
}

// A raw image's stored bytes are its decoded bytes, so its copy rides on the stored-image hash pass instead of
// reading the file again: each block that pass reads is bounds-checked here and written on the tap's stage,
// and the pass's digest is also the output's (the very bytes written, in the same order). The copy's events
// and cancel checks are those of the copy loop over the same reads, given out, as the overlapped copy's held
// ones are, only once the hash has passed; they are rebuilt from the block sizes kept here (a few runs), not
// held one by one, as holding would stall the hashing thread itself.
class RawCopyTap {
public:
    explicit RawCopyTap(RestoreOutputWriter& writer) : writer_(writer) {}

    HashPassTap tap() {
        return {"korvu-restore-write",
                [this](std::span<const std::uint8_t> block, OrderedStage& stage) { take(block, stage); }};
    }

    // After the pass has hashed `hashed` bytes with `digest`: the copy's events and cancel checks in order,
    // then what the copy came to.
    Result<CopyOutcome> replay(std::uint64_t stored_size, std::uint64_t hashed, const std::string& digest,
                               const CancelFlag& cancel, EngineProgressSink& progress) {
        auto event = [&](std::uint64_t written, bool finalizing) {
            progress.report({.extra = written, .done = std::min(written, stored_size), .total = stored_size,
                             .finalizing = finalizing, .stage = OperationStage::copy_image});
        };
        // The copy's opening event, then the loop's own, then its first check.
        event(0, false);
        event(0, false);
        if (cancel.is_set()) return fail(operation_cancelled());
        std::uint64_t written = 0;
        for (const auto& run : runs_) {
            for (std::uint64_t i = 0; i < run.count; ++i) {
                written += run.size;
                event(written, false);
                if (cancel.is_set()) return fail(operation_cancelled());
            }
        }
        // An output failure of an earlier block comes before the refusal of a later one.
        if (write_error_) return fail(std::move(*write_error_));
        if (refused_) return fail(std::move(*refused_));
        event(written, true);
        std::optional<std::string> decoded;
        if (writer_.hashing() && written == hashed) decoded = digest;
        return CopyOutcome{writer_.written(), std::move(decoded)};
    }

private:
    struct Run {
        std::size_t size;
        std::uint64_t count;
    };

    void take(std::span<const std::uint8_t> block, OrderedStage& stage) {
        if (!refused_) {
            if (auto failed = stage.failure()) {
                refused_ = std::move(*failed);
            } else if (auto admitted = writer_.admit(block.size()); !admitted) {
                refused_ = std::move(admitted).error();
            }
        }
        if (refused_) {
            stage.post([]() -> Result<void> { return {}; });
            return;
        }
        if (runs_.empty() || runs_.back().size != block.size()) runs_.push_back({block.size(), 0});
        ++runs_.back().count;
        stage.post([this, block]() -> Result<void> {
            auto written = writer_.write_file(block);
            if (!written) write_error_ = written.error();
            return written;
        });
    }

    RestoreOutputWriter& writer_;
    std::vector<Run> runs_;
    std::optional<Error> refused_;      // the copy stopped here (the reading thread's)
    std::optional<Error> write_error_;  // set on the stage, read once the pass has joined it
};

Result<RestoreSummary> restore_raw_in_one_pass(RestoreSummary summary, RestorePlan& plan, platform::File& file,
                                               const image::ImageSidecars& sidecars, const CancelFlag& cancel,
                                               EngineProgressSink& progress) {
    const image::ImageMetadata* metadata = plan.metadata;
    RestoreOutputWriter writer(plan.out.file(), metadata ? std::optional(metadata->original_size) : std::nullopt,
                               plan.hashing);
    RawCopyTap copy(writer);
    const HashPassTap tap = copy.tap();
    RegionDigests regions;
    auto digest =
        TRY(hash_stored_file_in_place(file, OperationStage::verify_sha256, cancel, progress, regions, &tap));
    summary.verified = TRY(check_recorded_digest(sidecars, digest));
    if (cancel.is_set()) return fail(operation_cancelled());
    auto outcome = TRY(copy.replay(summary.image_bytes, regions.size, digest, cancel, progress));
    summary.stored_sha256 = std::move(digest);
    return finish_restore(std::move(summary), plan, outcome, &regions, cancel, progress);
}

// With workers, the copy runs on a thread of its own while this one hashes the stored image: the copy's events
// and cancel checks are held until the hash has passed, so that what the caller sees is the order of the
// steps (hash, then copy). A hash failure or cancellation abandons the copy and removes its output. The
// recheck after the copy compares 4 MiB regions against the first pass on several threads. `sidecars` stays
// where it is until this returns: the plan and the copy point into it.
Result<RestoreSummary> restore_overlapped(const fs::path& input, const fs::path& output, platform::File& file,
                                          std::uint64_t block_size, VerificationMode mode, const CancelFlag& cancel,
                                          EngineProgressSink& progress, RestoreSummary summary,
                                          const image::ImageSidecars& sidecars) {
    const std::uint64_t stored_size = summary.image_bytes;
    auto planned = plan_restore(input, output, file, stored_size, sidecars, mode, StoredRecheck::after_copy);
    if (!planned) {
        // A step after the hash fails: hash first, as the order of the steps has it, then meet the failure.
        std::string digest = TRY(hash_file_sha256(file, OperationStage::verify_sha256, cancel, progress));
        TRY(check_recorded_digest(sidecars, digest));
        if (cancel.is_set()) return fail(operation_cancelled());
        return fail(std::move(planned).error());
    }
    RestorePlan& plan = *planned;
    if (plan.format == image::ImageFormat::raw)
        return restore_raw_in_one_pass(std::move(summary), plan, file, sidecars, cancel, progress);

    HeldPace held(progress, cancel);
    std::optional<Result<CopyOutcome>> copied;
    std::jthread copier([&] {
        set_current_thread_name("korvu-restore-copy");
        copied = copy_image(input, file, stored_size, plan, block_size, held);
    });
    // Leaving early abandons the copy: it stops at its next check and is joined before anything it uses goes.
    ScopeExit abandon_copy([&] {
        held.abandon();
        copier.join();
    });

    RegionDigests regions;
    auto digest = TRY(hash_stored_file_in_place(file, OperationStage::verify_sha256, cancel, progress, regions));
    summary.verified = TRY(check_recorded_digest(sidecars, digest));
    summary.stored_sha256 = std::move(digest);
    if (cancel.is_set()) return fail(operation_cancelled());
    TRY_V(held.release());
    abandon_copy.dismiss();
    copier.join();
    auto outcome = TRY(std::move(*copied));
    return finish_restore(std::move(summary), plan, outcome, &regions, cancel, progress);
}

}  // namespace

Result<RestoreSummary> restore_image(const fs::path& input, const fs::path& output, std::uint64_t block_size,
                                     VerificationMode mode, const CancelFlag& cancel, EngineProgressSink& progress) {
    TRY_V(image::reject_sfdisk_as_image(input));
    if (cancel.is_set()) return fail(mode == VerificationMode::skip ? operation_cancelled() : verification_cancelled());
    TRY_V(image::validate_new_output_path(output));
    auto file = TRY(image::open_regular_input(input));
    const std::uint64_t stored_size = TRY(file.size());

    RestoreSummary summary;
    summary.image_bytes = stored_size;
    image::ImageSidecars sidecars;
    if (mode == VerificationMode::skip) {
        sidecars = TRY(image::open_image_set(input, mode));
        summary.verification_skipped = true;
    } else {
        auto start = TRY(begin_stored_image_check(input, file, mode, cancel));
        sidecars = std::move(start.sidecars);
        if (start.hashes && engine_worker_count() > 1)
            return restore_overlapped(input, output, file, block_size, mode, cancel, progress, std::move(summary),
                                      sidecars);
        if (start.hashes) {
            std::string digest = TRY(hash_file_sha256(file, OperationStage::verify_sha256, cancel, progress));
            summary.verified = TRY(check_recorded_digest(sidecars, digest));
            summary.stored_sha256 = std::move(digest);
        }
    }
    if (cancel.is_set()) return fail(operation_cancelled());
    if (sidecars.has_metadata() && sidecars.metadata->hashless) summary.verification_skipped = true;

    auto plan = TRY(plan_restore(input, output, file, stored_size, sidecars, mode,
                                 summary.stored_sha256 ? StoredRecheck::after_copy : StoredRecheck::none));
    LivePace pace{progress, cancel};
    auto copied = TRY(copy_image(input, file, stored_size, plan, block_size, pace));
    return finish_restore(std::move(summary), plan, copied, nullptr, cancel, progress);
}

namespace {

Result<DecodeResult> decode_to_device(const SourceOpening& opening, DecodedDeviceSink& writer,
                                      const DeviceProgressContext& context, std::uint64_t block_size,
                                      const OperationControl& control, OperationStage stage) {
    const std::uint64_t sector = context.logical_sector_size ? context.logical_sector_size : 1;
    auto event = [&](std::uint64_t, std::uint64_t delivered, bool finalizing) {
        std::uint64_t done = std::min(delivered, context.extent) / sector * sector;
        return ProgressEvent{.done = done, .total = context.extent, .finalizing = finalizing, .stage = stage};
    };
    auto end_check = [&]() -> Result<void> {
        if (writer.has_partial_sector())
            return fail(ErrorKind::invalid_input, "decoded output ended on a partial logical sector");
        return {};
    };
    return decode_loop(opening, writer, block_size, control, event, end_check);
}

}  // namespace

Result<DecodeResult> decode_image_to_device(platform::File& stored, image::ImageFormat format,
                                            DecodedDeviceSink& writer, const DeviceProgressContext& context,
                                            std::uint64_t block_size, const OperationControl& control,
                                            OperationStage stage) {
    return decode_to_device({.stored = &stored, .format = format}, writer, context, block_size, control, stage);
}

Result<DecodeResult> decode_image_to_device(DeviceDecode& decode, DecodedDeviceSink& writer,
                                            const DeviceProgressContext& context, std::uint64_t block_size,
                                            const OperationControl& control, OperationStage stage) {
    return decode_to_device({.opened = &decode.opened()}, writer, context, block_size, control, stage);
}

Result<DecodeResult> decode_image_to_bounded_writer(platform::File& stored, std::uint64_t stored_size,
                                                    image::ImageFormat format, image::DecodedImageEdges& edges,
                                                    std::uint64_t block_size, const OperationControl& control,
                                                    OperationStage stage, RegionDigests* regions) {
    auto event = [&](std::uint64_t stored_read, std::uint64_t delivered, bool finalizing) {
        return ProgressEvent{.extra = delivered, .done = std::min(stored_read, stored_size), .total = stored_size,
                             .finalizing = finalizing, .stage = stage};
    };
    auto end_check = []() -> Result<void> { return {}; };
    return decode_loop({.stored = &stored, .format = format}, edges, block_size, control, event, end_check, regions);
}

}  // namespace korvu::engine
