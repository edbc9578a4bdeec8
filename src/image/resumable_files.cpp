/*
 * Supplies the file checks and frame conversions for image output that can be resumed. Files are
 * looked up without following links, opened, and checked again through the handle, so a name
 * swapped in between is noticed. Identities taken from handles are compared with those stored in a
 * journal's binding text before a partial index is deleted. Sidecars are compared byte for byte
 * with the expected content, and stored chunks are wrapped in a transport header so that the
 * ordinary frame decoder can read them.
 */
#include "image/resumable_files.hpp"

#include <array>

#include "core/file_identity.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/utf.hpp"
#include "image/codec.hpp"
#include "image/transport_frame.hpp"

namespace korvu::image {

namespace {

// Refusals here are invalid_data, not the invalid_input used in replacement.cpp, so callers can
// tell the two apart by kind.
Unexpected bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

bool is_link_or_directory(platform::FileKind kind) {
    return kind == platform::FileKind::directory || kind == platform::FileKind::link;
}

}  // namespace

// Checks the kind twice: the look-up refuses links before anything is opened, and the check on the
// handle covers what was really opened.
Result<platform::File> open_existing_regular_file(const fs::path& path, FileAccess access) {
    const auto kind = TRY(platform::lookup_no_follow(path));
    if (kind != platform::FileKind::regular) return bad("incomplete image must be a regular file");
    auto opened = access == FileAccess::read_write ? platform::File::open_existing_regular_rw(path) : platform::File::open_existing_regular(path);
    if (!opened) {
        // The name was swapped for something else between the look-up and the open.
        if (opened.error().kind() == ErrorKind::invalid_input) return bad("incomplete image handle is not a regular file");
        return Unexpected(std::move(opened).error());
    }
    if (TRY(opened->kind()) != platform::FileKind::regular) return bad("incomplete image handle is not a regular file");
    return std::move(*opened);
}

// Asks the handle and not the path, so the answer belongs to the file the caller holds even if its
// name now leads elsewhere. file_entry_identity builds on this text.
Result<std::string> file_identity_of_handle(const platform::File& file) {
    if (is_link_or_directory(TRY(file.kind()))) return bad("image output handle is not a regular file");
    const auto id = TRY(file.identity());
    return file_identity_text(id.volume_serial, id.file_index);
}

// Allocates the whole range before reading, so memory use equals the requested length.
Result<std::vector<std::uint8_t>> read_file_range(platform::File& file, std::uint64_t offset, std::uint64_t length) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    TRY_V(file.read_exact_at(offset, out));
    return out;
}

Result<std::vector<std::uint8_t>> decode_stored_frame(std::uint8_t codec, std::span<const std::uint8_t> stored,
                                                      std::uint64_t decoded_length) {
    if (codec == 0) return std::vector<std::uint8_t>(stored.begin(), stored.end());
    // The header holds the decoded length in four bytes, so 2^32 and above cannot be expressed and
    // would be cut off silently.
    if (decoded_length >= (std::uint64_t{1} << 32)) return bad("frame size overflows");
    std::vector<std::uint8_t> frame;
    frame.reserve(transport_header_bytes + stored.size());
    // Rebuilds the header that is not kept with stored chunks: four magic bytes, the codec, then
    // the length with its high byte first. A decoded length of 65536 is written as 0, 1, 0, 0.
    frame.insert(frame.end(), {'K', 'T', 'C', '1', codec, static_cast<std::uint8_t>(decoded_length >> 24),
                               static_cast<std::uint8_t>(decoded_length >> 16),
                               static_cast<std::uint8_t>(decoded_length >> 8),
                               static_cast<std::uint8_t>(decoded_length)});
    frame.insert(frame.end(), stored.begin(), stored.end());
    auto decoded = TRY(decode_transport_frame(frame));
    if (static_cast<std::uint8_t>(decoded.codec) != codec) return bad("compressed image frame codec does not match");
    return std::move(decoded.bytes);
}

// Codecs 1 to 3 yield a complete frame; any other value returns a plain copy of the bytes, which
// matches how decode_stored_frame treats codec 0.
Result<std::vector<std::uint8_t>> encode_frame_with_codec(std::uint8_t codec, std::span<const std::uint8_t> bytes) {
    if (codec < 1 || codec > 3) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    return encode_chunk_frame(static_cast<TransportCodec>(codec), bytes);
}

// Sixteen random bytes become 32 hex digits, so "disk.img.seek" gains a dot, those digits and
// ".tmp", 37 characters in all. The result lies in the target's own directory, so a later rename
// stays on one volume. No file is created here.
Result<fs::path> make_sidecar_temp_path(const fs::path& target) {
    std::array<std::uint8_t, 16> random{};
    if (!random_bytes(random)) return fail(ErrorKind::other, "could not generate sidecar temporary name");
    fs::path out = target;
    out += fmt::format(".{}.tmp", hex_lower(random));
    // The name itself is what must be free: a dangling link there counts as taken.
    if (platform::lookup_no_follow(out)) return fail(ErrorKind::already_exists, "image publication temporary path exists");
    return out;
}

// Has three outcomes: false when nothing is there, true when the content is identical, and an
// error for anything else. A differing sidecar is therefore never reported as merely missing.
Result<bool> check_existing_sidecar(const fs::path& path, std::span<const std::uint8_t> expected) {
    auto entry = platform::status_no_follow(path);
    if (!entry) {
        if (entry.error().kind() == ErrorKind::not_found) return false;
        return Unexpected(std::move(entry).error());
    }
    if (is_link_or_directory(entry->kind)) return bad("image sidecar must be a regular file");
    // Compares sizes before opening, which settles most conflicts without reading; the size is
    // then taken again from the handle in case the name was swapped.
    if (entry->size != expected.size()) return bad("existing image sidecar conflicts with this transfer");
    auto file = TRY(open_existing_regular_file(path, FileAccess::read_only));
    if (TRY(file.size()) != expected.size()) return bad("image sidecar changed while it was opened");
    // One byte more than expected shows a file that grew after the size check.
    std::vector<std::uint8_t> content(expected.size() + 1);
    std::size_t got = 0;
    while (got < content.size()) {
        const std::size_t n = TRY(file.read_at(got, std::span(content).subspan(got)));
        if (n == 0) break;
        got += n;
    }
    // The count is tested first: with 100 bytes expected, a result of 99 or 101 is already a
    // conflict, and only an exact 100 is compared by content.
    if (got != expected.size() || !std::equal(expected.begin(), expected.end(), content.begin()))
        return bad("existing image sidecar conflicts with this transfer");
    return true;
}

// Compares field by field, so a field added to ImageMetadata has no effect here until it is
// listed.
bool image_metadata_equal(const ImageMetadata& a, const ImageMetadata& b) {
    return a.version == b.version && a.compression == b.compression && a.hashless == b.hashless &&
           a.original_size == b.original_size && a.stored_size == b.stored_size &&
           a.original_sha256 == b.original_sha256 && a.stored_sha256 == b.stored_sha256 &&
           a.logical_sector_bytes == b.logical_sector_bytes && a.partition_table_sha256 == b.partition_table_sha256 &&
           a.partition_table == b.partition_table;
}

// The path enters as a hash, so its length is fixed and a path that itself contains "|out=" cannot
// be mistaken for a field by parse_output_binding.
std::string resumable_binding_prefix(const fs::path& image_path) {
    return fmt::format("{}path={}|", output_binding_tag, sha256_hex(sha256(sanitize_utf8(image_path.string()))));
}

bool is_bound_identity(std::string_view destination_identity) {
    return destination_identity.size() >= output_binding_tag.size() && destination_identity.starts_with(output_binding_tag);
}

// For "...|out=A|index=B" the result is A and B. The index tag is searched only after the output
// tag, and its value runs to the end of the text, so nothing may follow it.
Result<OutputBinding> parse_output_binding(std::string_view destination_identity) {
    constexpr std::string_view out_tag = "|out=", index_tag = "|index=";
    const auto out_at = destination_identity.find(out_tag);
    if (out_at == std::string_view::npos) return bad("journal has no output identity");
    const std::string_view after_out = destination_identity.substr(out_at + out_tag.size());
    const auto index_at = after_out.find(index_tag);
    if (index_at == std::string_view::npos) return bad("journal has no partial-index identity");
    return OutputBinding{std::string(after_out.substr(0, index_at)),
                         std::string(after_out.substr(index_at + index_tag.size()))};
}

// Deletes only the file that the journal names by identity; one that is already gone counts as
// success, so cleanup can be repeated.
Result<void> remove_partial_index_checked(const fs::path& path, std::string_view destination_identity) {
    auto kind = platform::lookup_no_follow(path);
    if (!kind) {
        if (kind.error().kind() == ErrorKind::not_found) return {};
        return Unexpected(std::move(kind).error());
    }
    {
        // The block closes the handle before the removal below, because on Windows an open handle
        // can keep a file from being deleted.
        auto file = TRY(open_existing_regular_file(path, FileAccess::read_only));
        const std::string identity = TRY(file_identity_of_handle(file));
        const auto binding = TRY(parse_output_binding(destination_identity));
        if (identity != binding.index_identity) return bad("partial index identity changed before cleanup");
    }
    return platform::remove_file(path);
}

}  // namespace korvu::image
