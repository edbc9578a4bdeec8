#include "image/seek_index.hpp"

#include <array>
#include <cstring>

#include "core/hex.hpp"
#include "core/le_bytes.hpp"
#include "image/image_set.hpp"
#include "image/path_rules.hpp"

namespace korvu::image {

namespace {

Unexpected bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

constexpr std::string_view hashed_magic = "KRSEEK01";
constexpr std::string_view hashless_magic = "KRSEEK02";

// Serialises into `out`; the checks are those every writer shares.
Result<void> serialise(const SeekIndex& index, std::vector<std::uint8_t>& out) {
    const std::string_view magic = index.hashed ? hashed_magic : hashless_magic;
    out.insert(out.end(), magic.begin(), magic.end());
    if (index.codec == 0) return bad("raw images do not have seek indexes");
    out.push_back(index.codec);
    if (!index.hashed) {
        bool digests = !index.stored_sha256.empty() || !index.original_sha256.empty();
        for (const auto& c : index.chunks) digests = digests || c.sha256.has_value();
        if (digests) return bad("hashless seek index contains SHA-256 values");
        out.push_back(0);
    }
    append_le(out, index.stored_length, 8);
    append_le(out, index.original_size, 8);
    if (index.hashed) {
        const auto stored = TRY(decode_sha256_hex(index.stored_sha256));
        const auto original = TRY(decode_sha256_hex(index.original_sha256));
        out.insert(out.end(), stored.begin(), stored.end());
        out.insert(out.end(), original.begin(), original.end());
    }
    append_le(out, index.chunks.size(), 8);
    for (const auto& c : index.chunks) {
        append_le(out, c.stored_offset, 8);
        append_le(out, c.stored_length, 8);
        append_le(out, c.decoded_offset, 8);
        append_le(out, c.decoded_length, 4);
        if (index.hashed) {
            if (!c.sha256) return bad("seek index chunk is missing its SHA-256");
            out.insert(out.end(), c.sha256->begin(), c.sha256->end());
        }
    }
    return {};
}

Result<std::uint64_t> read_le(ByteReader& in, int bytes) {
    std::array<std::uint8_t, 8> buf{};
    TRY_V(in.read_exact(std::span(buf).first(static_cast<std::size_t>(bytes))));
    return get_le(buf, 0, bytes);
}

}  // namespace

Result<Sha256Digest> decode_sha256_hex(std::string_view text) {
    if (text.size() != 64) return bad("seek index hash is invalid");
    Sha256Digest out{};
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return bad("seek index hash is invalid");
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

Result<std::uint8_t> seek_codec_for_format(ImageFormat format) {
    if (format == ImageFormat::raw) return bad("raw images do not have seek indexes");
    return static_cast<std::uint8_t>(format);
}

Result<void> encode_seek_index(const SeekIndex& index, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> bytes;
    TRY_V(serialise(index, bytes));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void> write_seek_index(const SeekIndex& index, ByteWriter& out) {
    std::vector<std::uint8_t> bytes;
    TRY_V(serialise(index, bytes));
    return out.write_all(bytes);
}

Result<void> write_seek_index_to_file(const SeekIndex& index, platform::File& file) {
    FileByteWriter writer(file);
    return write_seek_index(index, writer);
}

Result<SeekIndex> parse_seek_index(ByteReader& in, std::uint64_t total_length) {
    std::array<std::uint8_t, 8> magic{};
    TRY_V(in.read_exact(magic));
    const std::string_view m(reinterpret_cast<const char*>(magic.data()), magic.size());
    SeekIndex index;
    if (m == hashed_magic) index.hashed = true;
    else if (m == hashless_magic) index.hashed = false;
    else return bad("seek index has an unsupported format");

    index.codec = static_cast<std::uint8_t>(TRY(read_le(in, 1)));
    if (index.codec < 1 || index.codec > 3) return bad("seek index codec is unsupported");
    if (!index.hashed && TRY(read_le(in, 1)) != 0) return bad("seek index contains unsupported integrity flags");
    index.stored_length = TRY(read_le(in, 8));
    index.original_size = TRY(read_le(in, 8));
    if (index.hashed) {
        std::array<std::uint8_t, 64> digests{};
        TRY_V(in.read_exact(digests));
        index.stored_sha256 = hex_lower(std::span(digests).first(32));
        index.original_sha256 = hex_lower(std::span(digests).subspan(32));
    }
    const std::uint64_t count = TRY(read_le(in, 8));
    const std::uint64_t max_chunks =
        index.original_size == 0 ? 1
                                 : index.original_size / seek_chunk_decoded_bytes +
                                       (index.original_size % seek_chunk_decoded_bytes != 0);
    if (count == 0 || count > seek_index_chunk_limit || count > max_chunks)
        return bad("seek index chunk count is out of bounds");
    const std::uint64_t expected = index.hashed ? seek_index_hashed_header + seek_index_hashed_entry * count
                                                : seek_index_hashless_header + seek_index_hashless_entry * count;
    if (total_length != expected) return bad("seek index length does not match its chunk count");

    const std::size_t entry = index.hashed ? seek_index_hashed_entry : seek_index_hashless_entry;
    std::vector<std::uint8_t> entries(entry * count);
    TRY_V(in.read_exact(entries));
    index.chunks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::span<const std::uint8_t> e(entries.data() + i * entry, entry);
        SeekChunk c;
        c.stored_offset = get_le(e, 0, 8);
        c.stored_length = get_le(e, 8, 8);
        c.decoded_offset = get_le(e, 16, 8);
        c.decoded_length = static_cast<std::uint32_t>(get_le(e, 24, 4));
        if (index.hashed) {
            Sha256Digest d{};
            std::memcpy(d.data(), e.data() + 28, 32);
            c.sha256 = d;
        }
        index.chunks.push_back(c);
    }
    return index;
}

Result<SeekIndex> open_seek_index(const fs::path& image_path) {
    const fs::path path = seek_index_path(image_path);
    const auto kind = TRY(platform::lookup_no_follow(path));
    if (kind == platform::FileKind::directory || kind == platform::FileKind::link)
        return bad("seek index must be a bounded regular file");
    auto file = TRY(open_regular_input(path));
    // The lookup gives no size here, so the bound is applied to the open handle before anything is read.
    const auto size = TRY(file.size());
    if (size > seek_index_file_limit) return bad("seek index must be a bounded regular file");
    FileByteReader reader(file);
    return parse_seek_index(reader, size);
}

Result<std::uint64_t> check_seek_index_against_metadata(const SeekIndex& index, const ImageMetadata& m,
                                                        std::uint64_t stored_file_length) {
    bool agree = index.codec == static_cast<std::uint8_t>(m.compression) && stored_file_length == index.stored_length &&
                 stored_file_length == m.stored_size && index.original_size == m.original_size &&
                 index.hashed == !m.hashless;
    if (agree && index.hashed)
        agree = index.stored_sha256 == m.stored_sha256 && index.original_sha256 == m.original_sha256;
    if (agree && !index.hashed) agree = index.stored_sha256.empty() && index.original_sha256.empty();
    if (!agree) return bad("seek index does not match image metadata");

    std::uint64_t s = 0, d = 0;
    if (index.original_size == 0) {
        if (index.chunks.empty()) {
            if (stored_file_length != 0) return bad("seek index does not cover the complete image");
            return std::uint64_t{0};
        }
        const SeekChunk& c = index.chunks.front();
        if (c.decoded_length != 0) return bad("seek index chunk exceeds image bounds");
        if (c.stored_offset != 0 || c.decoded_offset != 0 || c.stored_length < 1 ||
            c.stored_length > seek_chunk_stored_limit || c.sha256.has_value() != index.hashed)
            return bad("seek index contains invalid chunk bounds");
        if (c.stored_length > stored_file_length) return bad("seek index chunk exceeds image bounds");
        if (index.chunks.size() > 1) return bad("seek index contains invalid chunk bounds");
        s = c.stored_length;
    } else {
        for (std::size_t i = 0; i < index.chunks.size(); ++i) {
            const SeekChunk& c = index.chunks[i];
            const bool last = i + 1 == index.chunks.size();
            const bool ok = c.stored_offset == s && c.stored_length >= 1 && c.stored_length <= seek_chunk_stored_limit &&
                            c.decoded_offset == d && c.decoded_length >= 1 &&
                            c.decoded_length <= seek_chunk_decoded_bytes &&
                            (last || c.decoded_length == seek_chunk_decoded_bytes) &&
                            c.sha256.has_value() == index.hashed;
            if (!ok) return bad("seek index contains invalid chunk bounds");
            if (s + c.stored_length < s || d + c.decoded_length < d) return bad("seek index offset overflow");
            s += c.stored_length;
            d += c.decoded_length;
            if (s > stored_file_length || d > index.original_size) return bad("seek index chunk exceeds image bounds");
        }
    }
    if (s != stored_file_length || d != index.original_size) return bad("seek index does not cover the complete image");
    return d;
}

}  // namespace korvu::image
