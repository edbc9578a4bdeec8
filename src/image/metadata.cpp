/*
 * Turns the text of an image's metadata file into a checked record and back, and checks two
 * companion files: a SHA-256 manifest and an sfdisk reference. Parsing cuts the text at the
 * partition-table marker, collects the header's key=value lines in a map, applies the version's
 * rules on hashes and then converts the values, stopping at the first error. An embedded section
 * is hashed against the digest in the header before it becomes part of the record. The reference
 * check takes its record from the opened image set and compares the file with the embedded text
 * block by block.
 */
#include "image/metadata.hpp"

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "core/sha256.hpp"
#include "core/utf.hpp"
#include "image/file_position.hpp"
#include "image/image_set.hpp"
#include "image/path_rules.hpp"

namespace korvu::image {

namespace {

// Gives a refusal the kind invalid_data. The Unexpected converts to whichever Result the caller
// returns, so one helper serves functions with different value types.
Unexpected bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

// The parser refuses a header with a key that is not listed here, so a field added to the renderer
// must be added here too, or the files written with it cannot be read back.
constexpr std::array<std::string_view, 10> known_keys = {
    "version",       "compression",          "original_size",        "stored_size",
    "integrity",     "original_sha256",      "stored_sha256",        "created_unix_seconds",
    "logical_sector_bytes", "partition_table_sha256"};

// Cuts at each LF; a line loses its LF and one CR before it; nothing after a final LF.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        // Text without a final LF still yields its last line; start then becomes size + 1, which
        // ends the loop.
        if (lf == std::string_view::npos) lf = text.size();
        std::string_view line = text.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

}  // namespace

// Accepts digits alone, with no sign, space or separator; leading zeros pass, so "007" gives 7.
// The scan goes on after an overflow, so a long number with a stray letter is reported as not
// decimal rather than as too large.
Result<std::uint64_t> parse_metadata_decimal(std::string_view value, std::string_view key) {
    if (value.empty()) return failf(ErrorKind::invalid_data, "image metadata {} must be decimal", key);
    std::uint64_t n = 0;
    bool overflow = false;
    for (char c : value) {
        if (c < '0' || c > '9') return failf(ErrorKind::invalid_data, "image metadata {} must be decimal", key);
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since n * 10 + digit would wrap around silently. With n =
        // 1844674407370955161, digit 5 still fits and gives UINT64_MAX; for digit 6 the bound
        // drops to 1844674407370955160 and the flag is set.
        if (n > (UINT64_MAX - digit) / 10) overflow = true;
        else n = n * 10 + digit;
    }
    if (overflow) return failf(ErrorKind::invalid_data, "image metadata {} overflows", key);
    return n;
}

Result<std::uint32_t> parse_logical_sector_bytes(std::string_view value) {
    const auto n = TRY(parse_metadata_decimal(value, "logical_sector_bytes"));
    if (n > UINT32_MAX) return bad("logical_sector_bytes overflows");
    // A power of two shares no bit with the number before it: 4096 & 4095 is 0 and passes, while
    // 1000 & 999 is 992 and is refused. The limits 512 and 65536 are themselves allowed.
    if (n < 512 || n > 65536 || (n & (n - 1)) != 0) return bad("logical_sector_bytes is invalid");
    return static_cast<std::uint32_t>(n);
}

// Digests are compared as plain strings in this code, so they need a single spelling: an
// upper-case digit is refused, not folded.
Result<void> check_metadata_sha256_hex(std::string_view value, std::string_view key) {
    bool ok = value.size() == 64;
    for (char c : value) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return failf(ErrorKind::invalid_data, "image metadata {} must be lowercase SHA-256 hex", key);
    return {};
}

// Names must match exactly, so "GZIP" or "zstd" is refused.
Result<ImageFormat> parse_image_compression(std::string_view value) {
    if (value == "raw") return ImageFormat::raw;
    if (value == "gzip") return ImageFormat::gzip;
    if (value == "zstandard") return ImageFormat::zstandard;
    if (value == "lz4") return ImageFormat::lz4;
    return bad("image metadata compression is unsupported");
}

Result<ImageMetadata> parse_image_metadata(std::span<const std::uint8_t> content) {
    return parse_image_metadata(
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

namespace {

// The whole check; the embedded section is copied into the record unless `section_at` takes its offset.
Result<ImageMetadata> parse_metadata(std::string_view content, std::size_t* section_at) {
    std::string_view header = content;
    std::optional<std::string_view> section;
    if (content.size() >= partition_table_marker.size()) {
        const auto first = content.find(partition_table_marker);
        if (first != std::string_view::npos) {
            // The search resumes one byte after the start of the first match, not after its end,
            // because two markers can share a line feed: the LF that closes the first may open the
            // second.
            if (content.find(partition_table_marker, first + 1) != std::string_view::npos)
                return bad("image metadata has duplicate partition_table sections");
            // The marker begins with an LF of its own, which is cut off with it. The header must
            // still end with an LF, so the file needs an empty line before [partition_table];
            // without one the newline check below fails.
            header = content.substr(0, first);
            section = content.substr(first + partition_table_marker.size());
            if (section_at) *section_at = first + partition_table_marker.size();
        }
    }
    // The limit counts the header alone and comes first, so that the UTF-8 check and the line
    // splitting have bounded work.
    if (header.size() > metadata_header_limit) return bad("image metadata header exceeds the size limit");
    if (!is_valid_utf8(header)) return bad("image metadata is not UTF-8");
    if (header.empty() || header.back() != '\n') return bad("image metadata must end with a newline");

    const auto lines = split_lines(header);
    if (lines.empty() || lines[0] != "[image]") return bad("image metadata has an invalid section header");

    // Keys and values are views into content, so the map must not outlive it. What the record
    // keeps is copied into strings.
    std::map<std::string_view, std::string_view> fields;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Cutting at the first '=' leaves any later one in the value. An empty line has no '=' and
        // is refused as malformed.
        const auto eq = lines[i].find('=');
        if (eq == std::string_view::npos) return bad("image metadata has a malformed field");
        const std::string_view key = lines[i].substr(0, eq);
        const std::string_view value = lines[i].substr(eq + 1);
        bool known = false;
        for (auto k : known_keys) known = known || k == key;
        if (!known) return bad("image metadata has an unknown field");
        if (value.empty() || fields.contains(key)) return bad("image metadata has a duplicate or empty field");
        // Checked whether or not a section follows, which is why the digest can be copied into the
        // record below without another check.
        if (key == "partition_table_sha256") TRY_V(check_metadata_sha256_hex(value, key));
        fields.emplace(key, value);
    }
    // The integrity and hash fields are not in this list because the version decides which of them
    // are needed. The test also ensures that the later lookups of these keys find an entry;
    // operator[] would otherwise insert an empty one.
    for (auto key : {"version", "compression", "original_size", "stored_size", "created_unix_seconds"})
        if (!fields.contains(key)) return bad("image metadata is missing a required field");

    ImageMetadata m;
    const auto version = TRY(parse_metadata_decimal(fields["version"], "version"));
    if (version > UINT32_MAX) return bad("image metadata version overflows");
    m.version = static_cast<std::uint32_t>(version);
    const bool has_integrity = fields.contains("integrity");
    const bool has_original = fields.contains("original_sha256");
    const bool has_stored = fields.contains("stored_sha256");
    // Version 1 forbids the integrity field and needs both hashes. Version 2 must name its
    // integrity: "none" forbids both hashes and "sha256" needs both. Half a pair is therefore
    // refused in either version.
    if (version == 1) {
        if (has_integrity || !has_original || !has_stored) return bad("unsupported image metadata version");
    } else if (version == 2) {
        // A version 2 header without the field ends in the last branch and is refused like an
        // unknown value.
        const std::string_view integrity = has_integrity ? fields["integrity"] : std::string_view{};
        if (integrity == "none") {
            if (has_original || has_stored) return bad("image metadata has an incomplete hash pair");
            m.hashless = true;
        } else if (integrity == "sha256") {
            if (!has_original || !has_stored) return bad("image metadata has an incomplete hash pair");
        } else {
            return bad("image metadata v2 integrity field is invalid");
        }
    } else {
        return bad("unsupported image metadata version");
    }

    m.compression = TRY(parse_image_compression(fields["compression"]));
    m.original_size = TRY(parse_metadata_decimal(fields["original_size"], "original_size"));
    m.stored_size = TRY(parse_metadata_decimal(fields["stored_size"], "stored_size"));
    // A hashless record keeps both strings empty, so code that compares hashes has to look at the
    // flag first.
    if (!m.hashless) {
        TRY_V(check_metadata_sha256_hex(fields["original_sha256"], "original_sha256"));
        TRY_V(check_metadata_sha256_hex(fields["stored_sha256"], "stored_sha256"));
        m.original_sha256 = std::string(fields["original_sha256"]);
        m.stored_sha256 = std::string(fields["stored_sha256"]);
    }
    m.created_unix_seconds = TRY(parse_metadata_decimal(fields["created_unix_seconds"], "created_unix_seconds"));
    if (fields.contains("logical_sector_bytes"))
        m.logical_sector_bytes = TRY(parse_logical_sector_bytes(fields["logical_sector_bytes"]));
    if (fields.contains("partition_table_sha256"))
        m.partition_table_sha256 = std::string(fields["partition_table_sha256"]);

    // A section needs a declared digest, but the reverse is accepted here: a header with a digest
    // and no section parses, and verify_partition_table_artifact refuses it later.
    if (section) {
        const std::string_view text = *section;
        // Bounded before anything walks it, and walked without a list of its lines: a section of nothing but
        // line feeds must cost no more than its bytes.
        if (text.size() > partition_table_text_limit)
            return bad("embedded sfdisk reference is oversized or contains an unknown section");
        if (!m.partition_table_sha256) return bad("embedded sfdisk reference has no declared SHA-256");
        if (!is_valid_utf8(text)) return bad("embedded sfdisk reference is not UTF-8");
        if (text.empty() || text.back() != '\n')
            return bad("embedded sfdisk reference must be nonempty and end with a newline");
        // A line that starts with '[' is the first byte or follows a line feed.
        if (text.front() == '[' || text.find("\n[") != std::string_view::npos)
            return bad("embedded sfdisk reference is oversized or contains an unknown section");
        // The bytes after the marker are hashed just as they stand, with any CR and the final LF,
        // so converting the section's line endings breaks the match.
        if (sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) !=
            *m.partition_table_sha256)
            return bad("embedded sfdisk reference SHA-256 does not match metadata");
        if (!section_at) m.partition_table = std::string(text);
    }
    return m;
}

}  // namespace

Result<ImageMetadata> parse_image_metadata(std::string_view content) { return parse_metadata(content, nullptr); }

Result<ImageMetadata> parse_image_metadata_file(std::string content) {
    std::size_t section_at = std::string::npos;
    // The parser works on a view of content, but the record it returns holds its own strings. That
    // is what allows content to be cut and moved afterwards.
    auto m = TRY(parse_metadata(content, &section_at));
    if (section_at != std::string::npos) {
        // The section moves into the record in place: no second copy of up to 128 MiB.
        content.erase(0, section_at);
        m.partition_table = std::move(content);
    }
    return m;
}

// Fields go out in a fixed order with LF endings, so equal records give equal bytes. Unset
// optional fields are left out entirely, because the parser refuses an empty value.
std::string render_image_metadata_header(const ImageMetadata& m) {
    std::string out = "[image]\n";
    out += fmt::format("version={}\n", m.version);
    out += fmt::format("compression={}\n", image_format_metadata_name(m.compression));
    out += fmt::format("original_size={}\n", m.original_size);
    out += fmt::format("stored_size={}\n", m.stored_size);
    if (m.hashless) {
        out += "integrity=none\n";
    } else {
        // The parser refuses an integrity line in version 1, so it is written for later versions
        // only.
        if (m.version > 1) out += "integrity=sha256\n";
        out += fmt::format("original_sha256={}\n", m.original_sha256);
        out += fmt::format("stored_sha256={}\n", m.stored_sha256);
    }
    out += fmt::format("created_unix_seconds={}\n", m.created_unix_seconds);
    if (m.logical_sector_bytes) out += fmt::format("logical_sector_bytes={}\n", *m.logical_sector_bytes);
    if (m.partition_table_sha256) out += fmt::format("partition_table_sha256={}\n", *m.partition_table_sha256);
    return out;
}

std::string render_image_metadata_file(const ImageMetadata& m) {
    std::string out = render_image_metadata_header(m);
    if (m.partition_table) {
        // The header ends with an LF and the marker starts with one, which makes the empty line
        // the parser needs. The text follows unchanged, so its declared digest still holds.
        out += partition_table_marker;
        out += *m.partition_table;
    }
    return out;
}

Result<std::string> read_sha256_manifest(const fs::path& manifest_path) {
    const auto kind = TRY(platform::lookup_no_follow(manifest_path));
    if (kind != platform::FileKind::regular) return bad("SHA-256 manifest sidecar must be a regular file");
    auto file = TRY(open_regular_input(manifest_path));
    // The file layer's lookup carries no size, so the size bound is taken through the open handle.
    if (TRY(file.size()) != 65) return bad("SHA-256 manifest sidecar must be exactly 65 bytes");
    // One byte longer than a valid manifest, which leaves room for the read that looks for extra
    // data.
    std::array<std::uint8_t, 66> buf{};
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until all 65 are in. Zero
    // bytes means the file is now shorter than the size just taken.
    while (got < 65) {
        const auto n = TRY(read_some(file, std::span(buf).subspan(got, 65 - got)));
        if (n == 0) return bad("SHA-256 manifest sidecar size changed while opening");
        got += n;
    }
    // Any byte found here was added after the size was taken.
    if (TRY(read_some(file, std::span(buf).subspan(65, 1))) != 0)
        return bad("SHA-256 manifest sidecar grew while opening");
    // Upper-case digits pass the syntax test and are noted separately, so a manifest that is wrong
    // only in letter case gets its own message.
    bool syntax = buf[64] == '\n';
    bool upper = false;
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = static_cast<char>(buf[i]);
        const bool digit = c >= '0' && c <= '9', low = c >= 'a' && c <= 'f', up = c >= 'A' && c <= 'F';
        syntax = syntax && (digit || low || up);
        upper = upper || up;
    }
    if (!syntax) return bad("SHA-256 manifest sidecar has invalid syntax");
    if (upper) return bad("SHA-256 manifest sidecar must use lowercase hexadecimal");
    return std::string(reinterpret_cast<const char*>(buf.data()), 64);
}

Result<std::optional<std::string>> verify_partition_table_artifact(const fs::path& image_path,
                                                                   VerificationMode mode) {
    const auto set = TRY(open_image_set(image_path, VerificationMode::allow_unverified));
    // The mode is looked at after the set is opened, so a failure to open the set is returned even
    // for skip.
    if (!set.has_metadata() || !set.metadata->partition_table_sha256 || mode == VerificationMode::skip)
        return std::optional<std::string>{};
    // Refers into set, which must stay alive for the rest of the function.
    const ImageMetadata& m = *set.metadata;
    const fs::path reference = sfdisk_sidecar_path(image_path);
    auto kind = platform::lookup_no_follow(reference);
    if (!kind) {
        // The metadata promised this file, so its absence gets a message of its own; other lookup
        // errors are passed on unchanged.
        if (kind.error().kind() == ErrorKind::not_found)
            return fail(ErrorKind::not_found, "declared sfdisk reference file is missing");
        return Unexpected(std::move(kind).error());
    }
    if (*kind != platform::FileKind::regular) return bad("partition-table artifact is not a bounded regular file");
    auto file = TRY(open_regular_input(reference));
    const auto size = TRY(file.size());
    if (size > partition_table_text_limit) return bad("partition-table artifact is not a bounded regular file");
    if (!m.partition_table) return bad("metadata declares an sfdisk hash but has no embedded partition table");
    const std::string& embedded = *m.partition_table;

    std::vector<std::uint8_t> block(65536);
    Sha256 digest;
    std::uint64_t total = 0;
    for (;;) {
        const auto n = TRY(read_some(file, block));
        if (n == 0) break;
        if (total + n < total) return bad("sfdisk reference length overflow");
        if (total + n > partition_table_text_limit) return bad("sfdisk reference exceeds size limit");
        // The length test must come first, as it keeps memcmp inside the embedded text. A
        // reference that runs past that text fails here; one that stops early matches so far and
        // is caught after the loop.
        if (total + n > embedded.size() ||
            std::memcmp(block.data(), embedded.data() + total, n) != 0)
            return bad("external sfdisk reference differs from embedded metadata");
        digest.update(std::span<const std::uint8_t>(block.data(), n));
        total += n;
    }
    // The bytes read must equal the size before the loop, the size now and the embedded length, so
    // a file that grew or shrank meanwhile is refused even if its blocks matched.
    if (total != size || TRY(file.size()) != size || total != embedded.size())
        return bad("sfdisk reference changed while being checked");
    std::string hex = digest_hex(digest.finish());
    if (hex != *m.partition_table_sha256) return bad("partition-table artifact SHA-256 does not match metadata");
    return std::optional<std::string>(std::move(hex));
}

bool is_verification_cancelled(const Error& error) {
    return error.marker() == ErrorMarker::verification_cancelled;
}

}  // namespace korvu::image
