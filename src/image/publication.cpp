/*
 * Carries output files from temporary to published and releases a whole image set in a fixed
 * order. A TemporaryOutput is created, written through its file, finished and then published;
 * dropping it earlier removes the temporary. Callers check the target names first, and
 * publish_image_set later renames the finished temporaries, stopping at the first failure without
 * undoing earlier renames.
 */
#include "image/publication.hpp"

#include <utility>

#include "core/utf.hpp"
#include "image/image_set.hpp"
#include "image/path_rules.hpp"

namespace korvu::image {

TemporaryOutput::~TemporaryOutput() { discard(); }

// A moved-from path has an unspecified value, so exchange is used to empty it. With temporary_
// empty, the source's destructor removes nothing and the file has one owner.
TemporaryOutput::TemporaryOutput(TemporaryOutput&& other) noexcept
    : temporary_(std::exchange(other.temporary_, {})),
      final_(std::exchange(other.final_, {})),
      file_(std::move(other.file_)),
      published_(std::exchange(other.published_, false)) {}

TemporaryOutput& TemporaryOutput::operator=(TemporaryOutput&& other) noexcept {
    if (this != &other) {
        // The output held so far must go before its path is overwritten, or its temporary would
        // stay on disk without an owner. The self-assignment test keeps this call from deleting
        // the object's own file.
        discard();
        temporary_ = std::exchange(other.temporary_, {});
        final_ = std::exchange(other.final_, {});
        file_ = std::move(other.file_);
        published_ = std::exchange(other.published_, false);
    }
    return *this;
}

Result<TemporaryOutput> TemporaryOutput::create(const fs::path& final_path) {
    auto created = TRY(create_unique_incomplete_output(final_path));
    TemporaryOutput out;
    out.temporary_ = std::move(created.path);
    out.final_ = final_path;
    out.file_ = std::move(created.file);
    return out;
}

Result<void> TemporaryOutput::finish() {
    auto flushed = file_.flush();
    file_.close();
    return flushed;
}

Result<std::string> TemporaryOutput::finish_hashed(Sha256& digest) { return finish_hashed_output(file_, digest); }

// Does not flush, so finish or finish_hashed has to come first for the data to be on disk before
// the rename. If the rename fails, published_ stays false and discard still removes the temporary.
Result<void> TemporaryOutput::publish() {
    file_.close();
    TRY_V(publish_by_rename(temporary_, final_));
    published_ = true;
    return {};
}

// Closes before removing, since Windows can refuse to delete an open file. Clearing temporary_
// makes a second call harmless and turns active() false, also after a publish.
void TemporaryOutput::discard() {
    file_.close();
    if (!temporary_.empty() && !published_) (void)platform::remove_file(temporary_);
    temporary_.clear();
}

// Stops at the first name that is taken or refused. Nothing is reserved: a file may still appear
// before publishing, where the non-replacing rename catches it.
Result<void> validate_new_image_set_paths(const fs::path& image_path, ImageSetSidecars sidecars) {
    TRY_V(validate_new_output_path(image_path));
    if (sidecars.sfdisk) TRY_V(validate_new_output_path(sfdisk_sidecar_path(image_path)));
    TRY_V(validate_new_output_path(metadata_sidecar_path(image_path)));
    if (sidecars.seek) TRY_V(validate_new_output_path(seek_index_path(image_path)));
    TRY_V(validate_new_output_path(sha256_txt_sidecar_path(image_path)));
    TRY_V(validate_new_output_path(sha256_sidecar_path(image_path)));
    return {};
}

namespace {

// Replaces the message but keeps the error kind and any OS code, so callers can still branch on
// the cause.
Error wrapped(const Error& cause, std::string message) {
    Error e(cause.kind(), std::move(message));
    e.with_cause_kind(cause.kind());
    if (cause.os_code()) e.with_os_code(*cause.os_code());
    return e;
}

}  // namespace

Result<void> publish_image_set(const ImageSetOutputs& outputs) {
    if (outputs.sfdisk) {
        auto r = outputs.sfdisk->publish();
        if (!r)
            return Unexpected(wrapped(r.error(), fmt::format("partition-table artifact publication failed; no image "
                                                             "was published and the reference file may remain: {}",
                                                             r.error().message())));
    }
    if (outputs.metadata) {
        auto r = outputs.metadata->publish();
        if (!r)
            return Unexpected(wrapped(r.error(), fmt::format("image metadata publication failed; metadata and the "
                                                             "partition-table reference may remain without the "
                                                             "image: {}",
                                                             r.error().message())));
    }
    // Called on failure only, to name the metadata file even when this call did not publish it.
    // The last case is reached from the seek step alone, so outputs.seek is set there:
    // "disk.img.seek" loses its last 5 characters and "disk.img" leads to the sidecar name.
    auto metadata_path = [&]() -> std::string {
        if (outputs.metadata) return path_to_utf8(outputs.metadata->final_path());
        if (outputs.image) return path_to_utf8(metadata_sidecar_path(outputs.image->final_path()));
        std::string seek = path_to_utf8(outputs.seek->final_path());
        return path_to_utf8(
            metadata_sidecar_path(path_from_utf8(seek.substr(0, seek.size() - std::string_view(".seek").size()))));
    };
    if (outputs.seek) {
        auto r = outputs.seek->publish();
        if (!r)
            return Unexpected(wrapped(r.error(), fmt::format("seek index publication failed; its metadata remains at {} "
                                                             "without the image and the seek index may remain: {}",
                                                             metadata_path(), r.error().message())));
    }
    if (outputs.image) {
        auto r = outputs.image->publish();
        if (!r) {
            const std::string meta = metadata_path();
            return Unexpected(wrapped(r.error(), fmt::format("image publication failed; its metadata remains at {} "
                                                             "and the image may or may not have been published: {}",
                                                             meta, r.error().message())));
        }
    }
    return {};
}

}  // namespace korvu::image
