#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/pipeline.hpp"
#include "core/sha256.hpp"
#include "engine/cancel.hpp"
#include "engine/progress.hpp"
#include "image/image_format.hpp"
#include "image/image_set.hpp"
#include "platform/file.hpp"

namespace korvu::engine {

namespace fs = std::filesystem;

struct StoredImageCheck {
    image::ImageSidecars sidecars;
    std::optional<std::string> stored_sha256;  // computed digest
    bool verified = false;                     // equals the recorded digest
};

// Hashes the whole file from byte 0 to its end ("Verify SHA-256" or "Recheck SHA-256" events) and seeks
// back to 0. The cancel flag is tested, not cleared: VerificationCancelled.
Result<std::string> hash_file_sha256(platform::File& file, OperationStage stage, const CancelFlag& cancel,
                                     EngineProgressSink& progress);

// The sidecar check inside the file restore; tests the flag without clearing it.
Result<StoredImageCheck> check_stored_image(const fs::path& image_path, platform::File& file,
                                            image::VerificationMode mode, const CancelFlag& cancel,
                                            EngineProgressSink& progress);

// Digests of the consecutive regions of a stored file, taken beside its SHA-256 pass: the same size and the
// same region digests prove the file unchanged, and regions can be compared on several threads at once.
struct RegionDigests {
    static constexpr std::uint64_t kRegionSize = 4194304;
    std::uint64_t size = 0;  // bytes hashed
    std::vector<Sha256Digest> regions;
};

// check_stored_image split around its hashing pass, for a caller that overlaps the pass with other work.
struct StoredImageCheckStart {
    image::ImageSidecars sidecars;
    bool hashes = false;  // false: the metadata declares no digests and the mode allows that
};
Result<StoredImageCheckStart> begin_stored_image_check(const fs::path& image_path, platform::File& file,
                                                       image::VerificationMode mode, const CancelFlag& cancel);
// A consumer of the bytes a hashing pass reads, so that they need not be read again: `block` is called on the
// reading thread with each block right after it is read (before that block's event and cancel check) and
// must post exactly one task on `stage`, a stage of the pass's own; the block's bytes stay put until that
// task has run.
struct HashPassTap {
    const char* stage_name = "korvu-pass-tap";
    std::function<void(std::span<const std::uint8_t> block, OrderedStage& stage)> block;
};
// The pass itself, as hash_file_sha256 but reading at explicit offsets (the handle's position is left alone,
// so another thread may read through it meanwhile) and keeping the region digests.
Result<std::string> hash_stored_file_in_place(platform::File& file, OperationStage stage, const CancelFlag& cancel,
                                              EngineProgressSink& progress, RegionDigests& regions,
                                              const HashPassTap* tap = nullptr);
// Compares a computed stored digest with the one the sidecars record: true when there was one to compare.
Result<bool> check_recorded_digest(const image::ImageSidecars& sidecars, const std::string& digest);

// A second pass over a file in reads of `block` bytes (a divisor of the region size) from byte 0, to its end or
// to `limit` (then a read of zero bytes before it fails with "image changed during validation"), made on
// several threads ahead of the caller but handed to the hooks one by one in order: `before_read` before each
// read, `after_read` with the bytes read so far after each; either may end the pass with its error. True when
// the bytes read are those the regions were taken of.
struct RegionPassHooks {
    std::function<Result<void>()> before_read;
    std::function<Result<void>(std::uint64_t read)> after_read;
};
Result<bool> reread_regions(platform::File& file, const RegionDigests& first, std::size_t block,
                            std::optional<std::uint64_t> limit, const RegionPassHooks& hooks);

// A second pass over the file with the events, cancel checks and final position of hash_file_sha256, comparing
// its regions with those of the first pass on several threads: true when the file holds the same bytes.
Result<bool> recheck_stored_file(platform::File& file, const RegionDigests& first, OperationStage stage,
                                 const CancelFlag& cancel, EngineProgressSink& progress);

// The menu's check before a restore to disk: the trusted stored digest, or nullopt when none resulted.
// Clears the cancel flag whenever it finds it set.
Result<std::optional<std::string>> verify_stored_image(const fs::path& image_path, image::VerificationMode mode,
                                                       const CancelFlag& cancel, EngineProgressSink& progress);

}  // namespace korvu::engine
