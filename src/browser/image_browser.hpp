#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/device.hpp"
#include "core/error.hpp"
#include "image/image_set.hpp"

namespace korvu::browser {

enum class PartitionTableKind { Raw, Mbr, Gpt };
std::string_view table_kind_name(PartitionTableKind kind);  // "Raw", "Mbr", "Gpt"

struct BrowsedFilesystem {
    enum class Kind { Fat32, Ntfs, Ext4, Ext4NeedsRecovery, Unsupported };
    Kind kind = Kind::Unsupported;
    std::string text;  // why an Unsupported one cannot be browsed; empty otherwise

    static BrowsedFilesystem unsupported(std::string why) { return {Kind::Unsupported, std::move(why)}; }
    friend bool operator==(const BrowsedFilesystem&, const BrowsedFilesystem&) = default;
};
// "Fat32", "Ntfs", "Ext4", "Ext4NeedsRecovery" or Unsupported("...") with the text escaped as a string literal.
std::string filesystem_display(const BrowsedFilesystem& fs);

struct BrowsedPartition {
    std::string name;
    std::string table_type;
    BrowsedFilesystem filesystem;
    std::uint64_t index = 0;
    std::uint64_t number = 0;
    std::uint64_t start_lba = 0;
    std::uint64_t sector_count = 0;
    std::uint64_t byte_offset = 0;
    std::uint64_t byte_size = 0;
};

struct ImageBrowser {
    std::vector<BrowsedPartition> partitions;
    std::shared_ptr<disk::SharedImageReader> reader;
    std::uint64_t image_size = 0;
    std::uint32_t logical_sector_size = 512;
    PartitionTableKind table = PartitionTableKind::Raw;
};

// One partition as a table reader found it, before its filesystem is probed.
struct PartitionListing {
    std::string name;
    std::string table_type;
    std::optional<std::string> fallback_filesystem;
    std::uint64_t start_lba = 0;
    std::uint64_t sector_count = 0;
    std::uint64_t number = 0;
};

Result<ImageBrowser> open_image_browser(const std::filesystem::path& image_path);

Result<ImageBrowser> read_image_partitions(std::unique_ptr<disk::SeekableReader> image, std::uint64_t decoded_size,
                                           std::optional<std::uint32_t> logical_sector_size);

Result<void> walk_browser_ebr_chain(disk::ByteSource& whole, std::uint32_t sector_size, std::uint64_t total_sectors,
                                    std::uint64_t container_start, std::uint64_t container_end,
                                    std::vector<PartitionListing>& listings);

Result<std::vector<PartitionListing>> list_gpt_partitions(disk::ByteSource& whole, std::uint64_t image_size,
                                                          std::uint32_t sector_size);

std::string format_gpt_type_guid(const std::array<std::uint8_t, 16>& guid);
std::optional<std::string> known_gpt_type_name(const std::array<std::uint8_t, 16>& guid);

// A missing ".seek" sidecar becomes the browser's explanation; the image layer applies it when it opens one.
using image::map_missing_seek_index_error;

// The filesystem found in the first bytes of a partition (at most 4096 of them); NTFS also has its
// volume flags read from the device.
Result<BrowsedFilesystem> probe_filesystem(disk::ByteSource& partition, const std::optional<std::string>& fallback);

}  // namespace korvu::browser
