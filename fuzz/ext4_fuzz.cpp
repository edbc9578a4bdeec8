// Reads a fuzzed image as a partitioned disk, then as one partition whose root and a few subdirectories it
// lists; every failure must come back as an error value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "browser/browse.hpp"
#include "browser/ntfs_reader.hpp"
#include "browser_sparse_image.hpp"

using namespace korvu::browser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t sectors = 49152;
    constexpr std::uint64_t image_bytes = sectors * fuzzing::sparse_sector;
    auto image = fuzzing::sparse_image(data, size, sectors);
    (void)read_image_partitions(std::make_unique<fuzzing::SparseImage>(data, size, sectors), image_bytes, std::nullopt);
    fuzzing::walk_directories(image, image_bytes, [](auto& device, const std::string& path) {
        return list_ext4_directory(device, path, AsIsConsent::given);
    });
    return 0;
}
