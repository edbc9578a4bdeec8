#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "platform/file.hpp"

namespace korvu::image {

// Walks the structure of the LZ4 frame that starts at `offset` (magic, descriptor, block sizes, checksum
// fields) without decoding it, and returns its stored length; nullopt when `offset == limit`. The frame
// must end within `limit` and the file's size. Leaves the file position at the frame's end.
//   invalid input: "LZ4 frame offset exceeds input length", "unsupported LZ4 frame, legacy frame, or trailing
//   data", "invalid LZ4 frame descriptor", "invalid LZ4 block size descriptor", "empty LZ4 data blocks are
//   not supported", "LZ4 block exceeds declared maximum size", "LZ4 frame length overflow";
//   unexpected eof: "truncated LZ4 frame".
Result<std::optional<std::uint64_t>> validate_lz4_frames(platform::File& file, std::uint64_t offset,
                                                         std::uint64_t limit);

}  // namespace korvu::image
