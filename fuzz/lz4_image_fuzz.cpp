// Feeds arbitrary bytes, as a stored LZ4 image, to the frame walk and the decoding reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "engine/lz4_reader.hpp"
#include "image/lz4_frame_walk.hpp"
#include "platform/file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvu;
    int fd = ::memfd_create("lz4-image", MFD_CLOEXEC);
    if (fd < 0) return 0;
    auto file = platform::File::adopt(fd);
    if (size > 0 && !file.write_all(std::span(data, size))) return 0;
    if (!file.seek(0)) return 0;
    auto reader = engine::open_lz4_frame_reader(file, nullptr);
    if (!reader) return 0;
    std::vector<std::uint8_t> buffer(65536);
    std::uint64_t total = 0;
    for (;;) {
        auto n = reader->read(buffer);
        if (!n || *n == 0) break;
        total += *n;
        if (total > (std::uint64_t(1) << 32)) std::abort();  // the walk bounds what a frame may declare
    }
    return 0;
}
