#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "engine/streams.hpp"
#include "image/byte_stream.hpp"
#include "image/image_format.hpp"
#include "image/seek_index.hpp"
#include "platform/file.hpp"

namespace korvu::engine {

// A decoded source that can also hand out decoded bytes where they lie instead of copying them out.
class LendingSource : public image::ByteReader {
public:
    // Up to `max` (> 0) decoded bytes in place, or nullopt when the next bytes must come from read() (the serial
    // decoder has taken over, or the input is at its end; read() then tells, and nothing is lent after).
    // Lent bytes stay valid until the caller has said, through the Returns given to on_reuse(), that it is
    // done with them.
    virtual Result<std::optional<std::span<const std::uint8_t>>> lend(std::size_t max) = 0;
    // How the source learns that the caller is done with the first n blocks lent (counted from 1): `done`
    // tells at once, `wait` returns once it is so. Set before the first lend().
    struct Returns {
        std::function<bool(std::uint64_t n)> done;
        std::function<void(std::uint64_t n)> wait;
    };
    virtual void on_reuse(Returns returns) = 0;
    // Starts decoding the first frames on the pool, delivering nothing, for a caller with other work to do
    // first. Only a source that reads the stored file at offsets alone does so, so that it may be called on
    // another thread while the file is read elsewhere (then once, and done before any other call); its
    // errors wait for the delivery they belong to.
    virtual void decode_ahead() {}
};

// Maximum Zstandard window accepted when restoring: 2^27 bytes.
inline constexpr int kRestoreZstdWindowLog = 27;

// The decoded bytes of the stored image `file` (read from its current position) in `format`:
// raw reads the file itself, gzip decodes every member in turn over a 32 KiB buffered reader, Zstandard
// decodes all concatenated frames with the window limited to 2^27, LZ4 goes through the frame walk.
// Every stored byte consumed is added to `stored_counter`. `cancel` is asked by the LZ4 reader.
// With more than one worker, Zstandard and LZ4 frames are decoded on the pool, and so are gzip members when
// `frames` gives their bounds (the image's seek index, checked against its metadata); the bytes and errors
// are those of the serial decoders either way, and the pooled sources are LendingSources.
Result<std::unique_ptr<image::ByteReader>> open_decoded_source(platform::File& file, image::ImageFormat format,
                                                               std::function<bool()> cancel,
                                                               SharedCounter stored_counter,
                                                               const std::vector<image::SeekChunk>* frames = nullptr);

}  // namespace korvu::engine
