#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "image/byte_stream.hpp"
#include "image/image_format.hpp"
#include "image/image_set.hpp"
#include "image/seek_index.hpp"
#include "platform/file.hpp"

namespace korvu::image {

namespace fs = std::filesystem;

// An image's decoded bytes as a seekable stream. Raw images are read directly; compressed ones through
// their seek index, one 4 MiB frame at a time, each frame checked (length, SHA-256 when hashed) before
// any of its bytes is served. A read never crosses a chunk boundary, so read in loops (read_exact).
//   auto reader = TRY(open_image_source_by_path(path));
//   TRY_V(reader.seek(SeekFrom::start(offset)));
//   TRY_V(reader.read_exact(buffer));
class ImageRandomReader final : public SeekableByteReader {
public:
    ImageRandomReader(ImageRandomReader&&) noexcept = default;
    ImageRandomReader& operator=(ImageRandomReader&&) noexcept = default;

    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    Result<std::uint64_t> seek(SeekFrom target) override;

    std::uint64_t decoded_length() const;
    std::uint64_t stored_length() const { return stored_length_; }
    std::uint64_t current_position() const { return position_; }
    ImageFormat format() const { return format_; }
    const std::optional<SeekIndex>& index() const { return index_; }

private:
    friend Result<ImageRandomReader> open_image_source(const fs::path&, platform::File, const ImageSidecars&);
    ImageRandomReader() = default;
    Result<void> load_chunk(std::uint64_t k);

    platform::File file_;
    std::uint64_t stored_length_ = 0;
    ImageFormat format_ = ImageFormat::raw;
    std::optional<SeekIndex> index_;
    std::uint64_t position_ = 0;
    std::optional<std::uint64_t> cached_chunk_;
    std::vector<std::uint8_t> cache_;
};

// `file` is the image opened with open_regular_input; it is closed on every error.
Result<ImageRandomReader> open_image_source(const fs::path& image_path, platform::File file);
// The same with the image's sidecars already opened (open_image_set, allow unverified), so that a caller
// that needs them too reads the metadata once.
Result<ImageRandomReader> open_image_source(const fs::path& image_path, platform::File file,
                                            const ImageSidecars& sidecars);
Result<ImageRandomReader> open_image_source_by_path(const fs::path& image_path);

// Output sink of a full validation pass: keeps the first and the last 16 MiB + 128 KiB written and refuses
// bytes beyond `limit`.
class DecodedImageEdges final : public ByteWriter {
public:
    static constexpr std::size_t edge_bytes = 16908288;

    explicit DecodedImageEdges(std::uint64_t limit) : limit_(limit) {}
    // For a stream declared to be `length` bytes long (and refused beyond it): only the bytes that can be
    // among its last edge_bytes are kept for tail(), instead of every byte passing through the ring. tail()
    // is then the stream's tail once it has reached that length (a shorter stream is refused by its caller).
    static DecodedImageEdges for_length(std::uint64_t length) {
        DecodedImageEdges edges(length);
        edges.tail_from_ = length > edge_bytes ? length - edge_bytes : 0;
        return edges;
    }

    // Accepts all bytes or fails (invalid input) keeping nothing.
    Result<void> capture_image_edges(std::span<const std::uint8_t> bytes);
    Result<void> write_all(std::span<const std::uint8_t> bytes) override { return capture_image_edges(bytes); }

    const std::vector<std::uint8_t>& head() const { return head_; }
    // The last bytes written, in order.
    std::vector<std::uint8_t> tail() const;
    // The same, moved out (no copy of 16 MiB into new memory where the ring holds them in order); the edges
    // are empty after.
    std::vector<std::uint8_t> take_head();
    std::vector<std::uint8_t> take_tail();
    std::uint64_t written() const { return written_; }
    std::uint64_t limit() const { return limit_; }

private:
    std::uint64_t limit_;
    std::uint64_t written_ = 0;
    std::vector<std::uint8_t> head_;
    std::vector<std::uint8_t> ring_;   // capacity edge_bytes once full
    std::size_t ring_start_ = 0;       // index of the oldest byte when full
    std::uint64_t tail_from_ = 0;      // stream offset of the first byte that may be in the tail
};

}  // namespace korvu::image
