#include "engine/verification.hpp"

#include <cerrno>
#include <vector>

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

Result<std::size_t> read_hash_block(platform::File& file, std::span<std::uint8_t> buffer) {
    while (true) {
        auto n = file.read(buffer);
        if (n) return *n;
        if (n.error().os_code() == EPIPE) return 0;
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

// Hashes from the file's position to its end, `size` being the total the progress counts against; `cancelled`
// is asked before the first block and after each. Leaves the file at offset 0.
template <class Cancelled>
Result<std::string> hash_to_end(platform::File& file, std::uint64_t size, OperationStage stage, Cancelled cancelled,
                                EngineProgressSink& progress) {
    // The reads, checks and events stay here in order; only the digest runs beside the next read.
    DigestStage digest(kHashBuffer, 3, engine_worker_count() > 1, "korvu-verify-sha");
    progress.report({std::nullopt, 0, size, false, stage});
    if (cancelled()) return fail(verification_cancelled());
    std::uint64_t read = 0;
    while (true) {
        auto n = TRY(read_hash_block(file, digest.next_buffer()));
        if (n == 0) break;
        digest.post(n);
        if (__builtin_add_overflow(read, n, &read)) read = UINT64_MAX;
        progress.report({std::nullopt, std::min(read, size), size, false, stage});
        if (cancelled()) return fail(verification_cancelled());
    }
    TRY(file.seek(0));
    progress.report({std::nullopt, std::min(read, size), size, true, stage});
    return digest.finish();
}

}  // namespace

Result<std::string> hash_file_sha256(platform::File& file, OperationStage stage, const CancelFlag& cancel,
                                     EngineProgressSink& progress) {
    if (cancel.is_set()) return fail(verification_cancelled());
    const std::uint64_t size = TRY(file.size());
    TRY(file.seek(0));
    return hash_to_end(file, size, stage, [&] { return cancel.is_set(); }, progress);
}

Result<StoredImageCheck> check_stored_image(const fs::path& image_path, platform::File& file,
                                            image::VerificationMode mode, const CancelFlag& cancel,
                                            EngineProgressSink& progress) {
    if (cancel.is_set()) return fail(verification_cancelled());
    StoredImageCheck check;
    check.sidecars = TRY(image::open_image_set(image_path, mode));
    if (check.sidecars.has_metadata()) {
        TRY_V(check_size_and_compression(*check.sidecars.metadata, file, image_path));
        if (!TRY(hashes_available(*check.sidecars.metadata, mode))) return check;
    }
    std::string digest = TRY(hash_file_sha256(file, OperationStage::verify_sha256, cancel, progress));
    if (check.sidecars.kind != image::ImageSidecars::Kind::none) {
        TRY_V(compare_recorded(check.sidecars, digest));
        check.verified = true;
    }
    check.stored_sha256 = std::move(digest);
    return check;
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
