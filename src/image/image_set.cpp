#include "image/image_set.hpp"

#include <array>

#include "core/utf.hpp"
#include "image/file_position.hpp"
#include "image/path_rules.hpp"
#include "image/path_text.hpp"

namespace korvu::image {

namespace {

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

Unexpected bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

// true: present, false: absent; other lookup errors are returned.
Result<std::optional<platform::FileKind>> probe(const fs::path& p) {
    auto kind = platform::lookup_no_follow(p);
    if (kind) return std::optional<platform::FileKind>(*kind);
    if (kind.error().kind() == ErrorKind::not_found) return std::optional<platform::FileKind>{};
    return Unexpected(std::move(kind).error());
}

Result<ImageMetadata> read_metadata_file(const fs::path& p, platform::FileKind kind) {
    if (kind == platform::FileKind::directory || kind == platform::FileKind::link)
        return bad("image metadata must be a regular file");
    auto file = TRY(open_regular_input(p));
    const std::uint64_t size = TRY(file.size());
    if (size > metadata_file_limit) return bad("image metadata exceeds the size limit");
    // Read straight into one buffer of the size found (and one byte more, to see growth), which the parser
    // then keeps as the partition table: the text is in memory once.
    std::string content(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == content.size()) content.resize(std::min<std::size_t>(content.size() * 2, metadata_file_limit + 1));
        // Never more than one byte past the bound, so a growing file is refused, not truncated.
        auto room = std::span(reinterpret_cast<std::uint8_t*>(content.data()), content.size()).subspan(got);
        const auto n = TRY(read_some(file, room));
        if (n == 0) break;
        got += n;
        if (got > metadata_file_limit) return bad("image metadata grew beyond the size limit");
    }
    content.resize(got);
    return parse_image_metadata_file(std::move(content));
}

}  // namespace

fs::path metadata_sidecar_path(const fs::path& image_path) { return with_suffix(image_path, ".meta.ini"); }
fs::path seek_index_path(const fs::path& image_path) { return with_suffix(image_path, ".seek"); }
fs::path sfdisk_sidecar_path(const fs::path& image_path) { return with_suffix(image_path, ".sfdisk"); }
fs::path sha256_txt_sidecar_path(const fs::path& image_path) { return with_suffix(image_path, ".sha256.txt"); }
fs::path sha256_sidecar_path(const fs::path& image_path) { return with_suffix(image_path, ".sha256"); }

Result<ImageSidecars> open_image_set(const fs::path& image_path, VerificationMode mode) {
    const fs::path meta_path = metadata_sidecar_path(image_path);
    const fs::path txt_path = sha256_txt_sidecar_path(image_path);
    const fs::path sha_path = sha256_sidecar_path(image_path);
    const auto meta = TRY(probe(meta_path));
    const auto txt = TRY(probe(txt_path));
    const auto sha = TRY(probe(sha_path));
    if (int(meta.has_value()) + int(txt.has_value()) + int(sha.has_value()) >= 2)
        return bad("multiple image metadata or SHA-256 sidecars exist");

    ImageSidecars out;
    if (meta) {
        out.kind = ImageSidecars::Kind::metadata;
        out.metadata = TRY(read_metadata_file(meta_path, *meta));
        return out;
    }
    if (mode == VerificationMode::skip) return out;
    if (txt || sha) {
        out.kind = ImageSidecars::Kind::manifest;
        out.manifest_sha256 = TRY(read_sha256_manifest(txt ? txt_path : sha_path));
        return out;
    }
    if (mode == VerificationMode::allow_unverified) return out;
    return fail(ErrorKind::not_found, "required SHA-256 manifest is missing");
}

Result<std::optional<ImageMetadata>> load_image_metadata(const fs::path& image_path) {
    auto set = TRY(open_image_set(image_path, VerificationMode::allow_unverified));
    if (set.has_metadata()) return std::move(set.metadata);
    return std::optional<ImageMetadata>{};
}

Result<std::optional<std::string>> probe_image_sidecars(const fs::path& image_path) {
    auto set = TRY(open_image_set(image_path, VerificationMode::allow_unverified));
    if (set.has_metadata()) {
        if (set.metadata->hashless) return std::optional<std::string>{};
        return std::optional<std::string>(set.metadata->stored_sha256);
    }
    if (set.kind == ImageSidecars::Kind::manifest) return std::optional<std::string>(set.manifest_sha256);
    return std::optional<std::string>{};
}

std::optional<ImageFormat> format_claimed_by_name(const fs::path& path) {
    const std::string lower = ascii_lower(sanitize_utf8(path_to_utf8(path)));
    const std::string_view name = lower;
    if (name.ends_with(".gz")) return ImageFormat::gzip;
    if (name.ends_with(".zstd") || name.ends_with(".zst")) return ImageFormat::zstandard;
    if (name.ends_with(".lz4")) return ImageFormat::lz4;
    return std::nullopt;
}

Result<ImageFormat> detect_stream_compression(platform::File& file, const fs::path& path) {
    std::array<std::uint8_t, 4> head{};
    const auto n = TRY(read_up_to(file, head));
    ImageFormat format = ImageFormat::raw;
    if (n >= 2 && head[0] == 0x1F && head[1] == 0x8B) {
        format = ImageFormat::gzip;
    } else if (n == 4) {
        const std::uint32_t magic = std::uint32_t(head[0]) | std::uint32_t(head[1]) << 8 |
                                    std::uint32_t(head[2]) << 16 | std::uint32_t(head[3]) << 24;
        if (magic == 0xFD2FB528u) format = ImageFormat::zstandard;
        else if (magic == 0x184D2204u) format = ImageFormat::lz4;
        else if (magic == 0x184C2102u || (magic >= 0x184D2A50u && magic <= 0x184D2A5Fu))
            return fail(ErrorKind::invalid_input, "legacy and skippable LZ4 frames are not supported");
    }
    const auto claimed = format_claimed_by_name(path);
    if (claimed && *claimed != format)
        return fail(ErrorKind::invalid_input, "compressed image extension does not match its stream header");
    return format;
}

Result<void> check_output_extension(const fs::path& output_path, ImageFormat format) {
    const auto claimed = format_claimed_by_name(output_path);
    if (claimed && *claimed != format)
        return fail(ErrorKind::invalid_input, "compressed image extension does not match the selected output format");
    return {};
}

Result<void> reject_sfdisk_as_image(const fs::path& path) {
    const std::string name = path_to_utf8(path.filename());
    if (!name.empty() && is_valid_utf8(name) && ascii_lower(name).ends_with(".sfdisk"))
        return bad("a partition-table reference file is not a disk image");
    return {};
}

Error map_eof_to_truncated_lz4(Error error) {
    if (error.kind() == ErrorKind::unexpected_eof) return Error(ErrorKind::unexpected_eof, "truncated LZ4 frame");
    return error;
}

Result<void> skip_lz4_block_bytes(platform::File& file, std::uint64_t count, std::uint64_t scan_limit) {
    const auto pos = TRY(current_offset(file));
    if (pos + count < pos) return fail(ErrorKind::invalid_input, "LZ4 frame length overflow");
    const std::uint64_t target = pos + count;
    if (target > scan_limit || target > TRY(file.size()))
        return fail(ErrorKind::unexpected_eof, "truncated LZ4 frame");
    TRY_V(file.seek(target));
    return {};
}

Error map_missing_seek_index_error(Error error) {
    if (error.kind() == ErrorKind::not_found)
        return Error(ErrorKind::invalid_data,
                     "compressed image has no seek index; legacy images remain restorable; this browser requires "
                     "independently framed images with a seek index");
    return error;
}

}  // namespace korvu::image
