#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "platform/file.hpp"

namespace korvu::image {

namespace fs = std::filesystem;

// Owns one temporary output from creation until it is published. Dropped unpublished, it is closed and
// removed (removal errors are ignored). Usage:
//   auto meta = TRY(TemporaryOutput::create(metadata_sidecar_path(image)));
//   TRY_V(meta.file().write_all(bytes)); TRY_V(meta.finish());   // flush + close
//   ... TRY_V(meta.publish());                                     // rename, never replacing
class TemporaryOutput {
public:
    TemporaryOutput() = default;
    ~TemporaryOutput();
    TemporaryOutput(TemporaryOutput&& other) noexcept;
    TemporaryOutput& operator=(TemporaryOutput&& other) noexcept;
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    static Result<TemporaryOutput> create(const fs::path& final_path);

    bool active() const { return !temporary_.empty(); }
    const fs::path& path() const { return temporary_; }
    const fs::path& final_path() const { return final_; }
    platform::File& file() { return file_; }
    bool published() const { return published_; }

    // Flushes the file to disk and closes it; the file is closed even when the flush fails.
    Result<void> finish();
    // finish_hashed_output on this output's file: flush, close, digest text.
    Result<std::string> finish_hashed(Sha256& digest);
    // Closes the file if still open and renames to the final path (never replacing).
    Result<void> publish();
    // Closes and removes the temporary now unless it was published.
    void discard();

private:
    fs::path temporary_;
    fs::path final_;
    platform::File file_;
    bool published_ = false;
};

// The sidecars a set publishes beside its image and metadata, which every set has.
struct ImageSetSidecars {
    bool sfdisk = false;
    bool seek = false;
};

// Step 1 of writing a new image set: the image, every sidecar that will be published and both legacy
// manifest names must be free and pass the path rules.
Result<void> validate_new_image_set_paths(const fs::path& image_path, ImageSetSidecars sidecars);

// The finished temporaries of one image set; absent members are skipped.
struct ImageSetOutputs {
    TemporaryOutput* sfdisk = nullptr;
    TemporaryOutput* metadata = nullptr;
    TemporaryOutput* seek = nullptr;
    TemporaryOutput* image = nullptr;
};

// Publishes in the order ".sfdisk", ".meta.ini", ".seek", image, so the image never appears without its
// sidecars. A failure names what may remain (kind of the cause):
//   ".sfdisk":    "partition-table artifact publication failed; no image was published and the reference file may remain: {}"
//   ".meta.ini":  "image metadata publication failed; metadata and the partition-table reference may remain without the image: {}"
//   ".seek":      "seek index publication failed; its metadata remains at {} without the image and the seek index may remain: {}"
//   image:        "image publication failed; its metadata remains at {} and the image may or may not have been published: {}"
// Unpublished temporaries are removed by their owners when they are dropped.
Result<void> publish_image_set(const ImageSetOutputs& outputs);

}  // namespace korvu::image
