#include "image/lz4_frame_walk.hpp"

#include <array>

#include "core/le_bytes.hpp"

namespace korvu::image {

namespace {

Unexpected truncated() { return fail(ErrorKind::unexpected_eof, "truncated LZ4 frame"); }

// Bounded cursor over the file: every field read or skip must stay within the limit and the file size.
struct Walk {
    platform::File& file;
    std::uint64_t pos;
    std::uint64_t end;  // min(limit, file size)

    Result<void> advance(std::uint64_t count) {
        if (pos + count < pos) return fail(ErrorKind::invalid_input, "LZ4 frame length overflow");
        if (pos + count > end) return truncated();
        pos += count;
        return {};
    }

    Result<std::uint64_t> field(int bytes) {
        std::array<std::uint8_t, 8> buf{};
        const std::uint64_t at = pos;
        TRY_V(advance(static_cast<std::uint64_t>(bytes)));
        auto r = file.read_exact_at(at, std::span(buf).first(static_cast<std::size_t>(bytes)));
        if (!r) {
            if (r.error().kind() == ErrorKind::unexpected_eof) return truncated();
            return Unexpected(std::move(r).error());
        }
        return get_le(buf, 0, bytes);
    }
};

}  // namespace

Result<std::optional<std::uint64_t>> validate_lz4_frames(platform::File& file, std::uint64_t offset,
                                                         std::uint64_t limit) {
    if (offset == limit) return std::optional<std::uint64_t>{};
    if (offset > limit) return fail(ErrorKind::invalid_input, "LZ4 frame offset exceeds input length");
    const std::uint64_t size = TRY(file.size());
    Walk w{file, offset, std::min(limit, size)};

    if (TRY(w.field(4)) != 0x184D2204u)
        return fail(ErrorKind::invalid_input, "unsupported LZ4 frame, legacy frame, or trailing data");
    const auto flg = static_cast<std::uint8_t>(TRY(w.field(1)));
    const auto bd = static_cast<std::uint8_t>(TRY(w.field(1)));
    if ((flg & 0xC2) != 0x40 || (bd & 0x8F) != 0) return fail(ErrorKind::invalid_input, "invalid LZ4 frame descriptor");
    const unsigned code = (bd >> 4) & 0x07;
    if (code < 4) return fail(ErrorKind::invalid_input, "invalid LZ4 block size descriptor");
    const std::uint64_t block_max = std::uint64_t{1} << (8 + 2 * code);
    TRY_V(w.advance((flg & 0x08 ? 8 : 0) + (flg & 0x01 ? 4 : 0) + 1));  // content size, dictionary id, HC

    for (;;) {
        const auto word = static_cast<std::uint32_t>(TRY(w.field(4)));
        if (word == 0) break;
        const std::uint64_t length = word & 0x7FFFFFFFu;
        if (length == 0) return fail(ErrorKind::invalid_input, "empty LZ4 data blocks are not supported");
        if (length > block_max) return fail(ErrorKind::invalid_input, "LZ4 block exceeds declared maximum size");
        TRY_V(w.advance(length + (flg & 0x10 ? 4 : 0)));
    }
    if (flg & 0x04) TRY_V(w.advance(4));
    TRY_V(file.seek(w.pos));
    return std::optional<std::uint64_t>(w.pos - offset);
}

}  // namespace korvu::image
