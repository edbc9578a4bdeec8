// Feeds arbitrary bytes to the "KTC1" frame decoder; a decoded frame must yield exactly its declared length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "image/transport_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvu::image;
    const std::span<const std::uint8_t> frame(data, size);
    auto decoded = decode_transport_frame(frame);
    if (decoded) {
        const std::uint32_t declared = std::uint32_t(data[5]) << 24 | std::uint32_t(data[6]) << 16 |
                                       std::uint32_t(data[7]) << 8 | std::uint32_t(data[8]);
        if (decoded->bytes.size() != declared) std::abort();
    }
    if (size > 9) (void)check_lz4_transport_frame(frame.subspan(9), 0);
    return 0;
}
