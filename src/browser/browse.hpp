/*
 * Declares read-only directory listing for partitions of an image. Callers normally use
 * browse_partition, which validates the request and hands over to one of the three filesystem
 * listers; these can also be called directly on a byte source, but then skip that validation.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/device.hpp"
#include "browser/ext4_reader.hpp"
#include "browser/image_browser.hpp"
#include "core/error.hpp"

namespace korvu::browser {

enum class BrowseEntryKind : std::uint8_t { file = 0, directory = 1, link = 2 };

// One listed name. A link keeps its own kind, whatever it points to, so is_directory is false for
// it.
struct BrowseEntry {
    std::optional<std::uint64_t> size;  // files only
    std::string name;
    BrowseEntryKind kind = BrowseEntryKind::file;
    bool is_directory() const { return kind == BrowseEntryKind::directory; }
    friend bool operator==(const BrowseEntry&, const BrowseEntry&) = default;
};

// Going past this fails the listing. NTFS lookups also apply it to the entries examined for each
// path component.
inline constexpr std::size_t browse_entry_limit = 1000;

// Lists one directory of one partition, read-only. Consent allows an ext4 volume that needs journal
// recovery to be listed as stored.
Result<std::vector<BrowseEntry>> browse_partition(const ImageBrowser& browser, std::uint64_t partition_index,
                                                  std::string_view path, AsIsConsent consent);
Result<std::vector<BrowseEntry>> browse_partition_entry(const ImageBrowser& browser, std::uint64_t partition_index,
                                                        std::string_view path);

// Accepts "/" and "\" as separators and an empty path as the root.
Result<void> validate_browse_path(std::string_view path);

// For FAT and ext4 the separator must already be "/".
Result<std::vector<BrowseEntry>> list_fat_directory(disk::ByteSource& device, std::string_view path);
Result<std::vector<BrowseEntry>> list_ntfs_directory(disk::ByteSource& device, std::string_view path);
Result<std::vector<BrowseEntry>> list_ext4_directory(disk::ByteSource& device, std::string_view path,
                                                     AsIsConsent consent);

}  // namespace korvu::browser
