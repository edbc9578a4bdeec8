#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "engine/streams.hpp"
#include "image/byte_stream.hpp"
#include "image/image_format.hpp"
#include "image/seek_index.hpp"
#include "platform/file.hpp"

namespace korvu::engine {

// Maximum Zstandard window accepted when restoring: 2^27 bytes.
inline constexpr int kRestoreZstdWindowLog = 27;

// The decoded bytes of the stored image `file` (read from its current position) in `format`:
// raw reads the file itself, gzip decodes every member in turn over a 32 KiB buffered reader, Zstandard
// decodes all concatenated frames with the window limited to 2^27, LZ4 goes through the frame walk.
// Every stored byte consumed is added to `stored_counter`. `cancel` is asked by the LZ4 reader.
// With more than one worker, Zstandard and LZ4 frames are decoded on the pool, and so are gzip members when
// `frames` gives their bounds (the image's seek index, checked against its metadata); the bytes and errors
// are those of the serial decoders either way.
Result<std::unique_ptr<image::ByteReader>> open_decoded_source(platform::File& file, image::ImageFormat format,
                                                               std::function<bool()> cancel,
                                                               SharedCounter stored_counter,
                                                               const std::vector<image::SeekChunk>* frames = nullptr);

}  // namespace korvu::engine
