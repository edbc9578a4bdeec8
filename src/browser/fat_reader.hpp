#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/device.hpp"
#include "core/error.hpp"

namespace korvu::browser {

struct FatStatusFlags {
    bool dirty = false;
    bool io_error = false;
};

struct FatDirEntry {
    std::string name;        // the long name when one belongs to the entry, else the short name
    std::string short_name;  // 8.3 form; bytes outside ASCII become U+FFFD
    std::uint8_t attributes = 0;
    std::uint32_t size = 0;
    std::uint32_t first_cluster = 0;
    bool is_directory() const { return (attributes & 0x10) != 0; }
};

// A small read-only FAT32 reader. It never writes, so it never updates access dates either.
class FatReader {
public:
    static Result<FatReader> open(disk::ByteSource& device);

    // Dirty and I/O-error state, from the boot sector's flags and from FAT entry 1.
    Result<FatStatusFlags> read_status_flags();
    std::uint32_t root_cluster() const { return root_cluster_; }
    // The first cluster of the directory at `path` ("/"-separated, from the root, compared case-insensitively).
    Result<std::uint32_t> open_directory(std::string_view path);
    // Every entry of a directory but deleted ones and volume labels, until `visit` returns false.
    Result<void> for_each_entry(std::uint32_t first_cluster,
                                const std::function<Result<bool>(const FatDirEntry&)>& visit);

private:
    explicit FatReader(disk::ByteSource& device) : device_(&device) {}
    Result<std::uint32_t> fat_entry(std::uint32_t cluster);
    Result<std::uint64_t> cluster_offset(std::uint32_t cluster) const;

    disk::ByteSource* device_;
    std::uint32_t bytes_per_sector_ = 0;
    std::uint32_t cluster_size_ = 0;
    std::uint64_t fat_offset_ = 0;  // of the active FAT
    std::uint64_t fat_bytes_ = 0;
    std::uint64_t data_offset_ = 0;
    std::uint32_t cluster_count_ = 0;
    std::uint32_t root_cluster_ = 0;
    std::uint8_t boot_status_ = 0;
    std::uint64_t cached_fat_sector_ = ~std::uint64_t{0};
    std::vector<std::uint8_t> fat_cache_;
};

}  // namespace korvu::browser
