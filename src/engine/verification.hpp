#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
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

// The menu's check before a restore to disk: the trusted stored digest, or nullopt when none resulted.
// Clears the cancel flag whenever it finds it set.
Result<std::optional<std::string>> verify_stored_image(const fs::path& image_path, image::VerificationMode mode,
                                                       const CancelFlag& cancel, EngineProgressSink& progress);

}  // namespace korvu::engine
