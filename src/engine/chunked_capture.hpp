#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/error.hpp"
#include "engine/operation_control.hpp"
#include "engine/progress.hpp"
#include "engine/streams.hpp"
#include "image/byte_stream.hpp"
#include "image/image_format.hpp"
#include "image/seek_index.hpp"

namespace korvu::engine {

// Worker threads used to encode (and decode) frames: the available cores, at most 16, unless set.
// A count of 1 runs the serial design on the calling thread.
unsigned engine_worker_count();
void set_engine_worker_count(unsigned workers);  // 0 restores the default

struct ChunkedCaptureResult {
    std::uint64_t bytes_captured = 0;
    std::vector<image::SeekChunk> chunks;
};

// Cuts exactly `declared_size` bytes of `source` into 4 MiB chunks, encodes each into one independent frame
// of `format` and writes the frames back to back through `writer`. When `source_digest` is given, every
// chunk read is added to it in source order (pass an unhashed source then); otherwise the source hashes.
//
// Frames are encoded on a pool of workers, one codec context each. The end-of-source probe, stored offsets,
// cancel checks and progress stay on the calling thread in source order; the reads (in source order, a few
// chunks ahead, stopping at the first failure), the running source digest and the writes (with the stored
// digest) run as in-order stages. The output is byte-identical to encoding
// one chunk after the other, the first error in source order wins, and a cancellation drops the work in
// flight. Memory: about (workers + 3) chunk buffers and as many frames.
Result<ChunkedCaptureResult> capture_chunked(image::ByteReader& source, std::uint64_t declared_size,
                                             StoredImageWriter& writer, image::ImageFormat format,
                                             const OperationControl& control, Sha256* source_digest = nullptr);

}  // namespace korvu::engine
