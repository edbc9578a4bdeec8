// Feeds arbitrary bytes, as a stored LZ4 image, to the decoded source with one worker and with several: the
// frames decoded on the pool must deliver exactly the serial reader's bytes and fail with its error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "engine/chunked_capture.hpp"
#include "engine/decode_source.hpp"
#include "platform/file.hpp"

namespace {

struct Decoded {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> error;
};

std::optional<Decoded> decode(std::span<const std::uint8_t> data, unsigned workers) {
    using namespace korvu;
    int fd = ::memfd_create("lz4-parallel", MFD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto file = platform::File::adopt(fd);
    if (!data.empty() && !file.write_all(data)) return std::nullopt;
    if (!file.seek(0)) return std::nullopt;
    engine::set_engine_worker_count(workers);
    Decoded d;
    auto source = engine::open_decoded_source(file, image::ImageFormat::lz4, [] { return false; }, nullptr);
    if (!source) {
        d.error = source.error().message();
        return d;
    }
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        auto n = (*source)->read(buffer);
        if (!n) {
            d.error = n.error().message();
            break;
        }
        if (*n == 0) break;
        d.bytes.insert(d.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        if (d.bytes.size() > (std::size_t(1) << 30)) std::abort();
    }
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto serial = decode(bytes, 1);
    auto parallel = decode(bytes, 2);
    if (!serial || !parallel) return 0;
    if (serial->bytes != parallel->bytes || serial->error != parallel->error) std::abort();
    return 0;
}
