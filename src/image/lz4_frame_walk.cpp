#include "image/lz4_frame_walk.hpp"

namespace korvu::image {

Result<std::optional<std::uint64_t>> validate_lz4_frames(platform::File&, std::uint64_t, std::uint64_t) {
    return fail(ErrorKind::unsupported, "not built yet");
}

}  // namespace korvu::image
