#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace korvu::image {

// In-memory decoders for one stored frame or one transport payload. Each stops once `cap` bytes are out,
// so callers pass the expected length plus one and compare: a corrupt frame cannot inflate memory.

// gzip members one after another (`all_members`), or only the first member.
Result<std::vector<std::uint8_t>> gzip_decode(std::span<const std::uint8_t> in, std::size_t cap, bool all_members);
// A Zstandard stream with the window limited to 2^window_log_max bytes.
Result<std::vector<std::uint8_t>> zstd_decode(std::span<const std::uint8_t> in, std::size_t cap, int window_log_max);
// Exactly one LZ4 frame; a frame that needs a dictionary is refused.
Result<std::vector<std::uint8_t>> lz4_frame_decode(std::span<const std::uint8_t> in, std::size_t cap);

}  // namespace korvu::image
