#pragma once

// The copying phase of an image job: "ssh-image-prefetch" reads the planned image ahead in 4 MiB frames
// while the job thread hands each frame to the resumable image writer. When the remote stream already
// delivered a compressed frame that decodes to exactly the bytes read, it travels with them, so the
// writer can store it unchanged instead of compressing again.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "disk/gpt_relocation.hpp"
#include "engine/cancel.hpp"
#include "transfer/job_events.hpp"
#include "transfer/job_source.hpp"
#include "transfer/resumable_image_writer.hpp"

namespace korvu::transfer {

inline constexpr std::uint64_t kPrefetchFrameBytes = 4u << 20;
inline constexpr std::uint64_t kMaxCandidatePayload = (4u << 20) + (64u << 10);  // 4,259,840

// The remote disk up to the planned image length; never reads past it.
class BoundedImageSource final : public CaptureSource {
public:
    BoundedImageSource(JobSourceReader& reader, std::uint64_t remaining) : reader_(&reader), remaining_(remaining) {}
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
    Result<void> seek_to(std::uint64_t offset) override;
    std::uint64_t position() const override { return reader_->position(); }
    std::uint64_t end() const;
    std::uint64_t remaining() const { return remaining_; }
    std::optional<Sha256Digest> verified_digest(const SharedChunk& bytes) const override {
        return reader_->verified_digest(bytes);
    }

protected:
    Result<std::optional<SharedChunk>> next_whole_block(std::size_t length) override;

private:
    JobSourceReader* reader_;
    std::uint64_t remaining_;
};

// A GPT disk read as a compact image: its bytes up to the copy boundary with the relocated MBR and primary
// header laid over the start, zeros up to the backup array, then the array and the relocated backup header.
class RemoteCompactGptSource final : public CaptureSource {
public:
    RemoteCompactGptSource(JobSourceReader& reader, const disk::GptRelocationPlan& plan);
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
    Result<void> seek_to(std::uint64_t offset) override;
    std::uint64_t position() const override { return position_; }
    // Only blocks of the disk handed over unchanged can be the reader's own.
    std::optional<Sha256Digest> verified_digest(const SharedChunk& bytes) const override {
        return reader_->verified_digest(bytes);
    }

protected:
    // Only where the disk's bytes pass unchanged: past the laid-over start, before the copy boundary.
    Result<std::optional<SharedChunk>> next_whole_block(std::size_t length) override;

private:
    JobSourceReader* reader_;
    std::vector<std::uint8_t> mbr_;
    std::vector<std::uint8_t> primary_header_;
    std::vector<std::uint8_t> backup_array_;
    std::vector<std::uint8_t> backup_header_;
    std::uint64_t boundary_ = 0;
    std::uint64_t backup_start_ = 0;
    std::uint64_t end_ = 0;
    std::uint64_t position_ = 0;
};

// Frames that may wait between the reader and the writer, from the job's local buffer setting.
std::size_t prefetch_slot_count(std::uint32_t prefetch_ram_mib);
// The transport's local receive buffer: half the setting from 80 MiB on, none below.
std::uint32_t receive_buffer_mib(std::uint32_t prefetch_ram_mib);

struct PrefetchedFrame {
    SharedChunk bytes;
    std::optional<EncodedFrameCandidate> candidate;
    std::optional<Sha256Digest> verified_sha256;  // of `bytes`, when the source already checked it
};

// Owns the prefetch worker for the length of the call; `remaining` bytes from the source's position are
// written through the writer, one checkpointed frame at a time, stopping between frames on the flag.
Result<void> write_prefetched_image(ResumableImageWriter& writer, CaptureSource& source, std::uint64_t remaining,
                                    std::size_t slot_count, const engine::CancelFlag& stop,
                                    const ProgressContext& progress, std::shared_ptr<EncodedFrameSlot> slot);

}  // namespace korvu::transfer
