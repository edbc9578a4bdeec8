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
    std::vector<std::string> paths = {"/"};
    for (std::size_t i = 0; i < paths.size() && i < 6; ++i) {
        auto device = PartitionDevice::open(image, 0, image_bytes);
        if (!device) return 0;
        const std::string path = paths[i];
        auto listing = list_ext4_directory(*device, path, true);
        if (!listing) continue;
        for (const auto& entry : *listing) {
            if (entry.kind == BrowseEntryKind::directory && paths.size() < 6 && validate_browse_path(entry.name))
                paths.push_back(path + "/" + entry.name);
        }
    }
    return 0;
}
