#include <gtest/gtest.h>

#include "console/browse_view.hpp"

namespace korvu::console {
namespace {

TEST(BrowseView, PartitionLines) {
    browser::ImageBrowser image;
    image.table = browser::PartitionTableKind::Gpt;
    image.logical_sector_size = 512;
    image.image_size = 67108864;
    StringOutput empty;
    ASSERT_TRUE(print_image_partitions(image, empty));
    EXPECT_EQ(empty.text,
              "Partition table: Gpt; logical sector: 512 B; decoded image: 67108864 B\n"
              "No recognized partitions are present.\n");

    auto part = [](std::string name, std::string type, browser::BrowsedFilesystem fs) {
        browser::BrowsedPartition p;
        p.name = std::move(name);
        p.table_type = std::move(type);
        p.filesystem = std::move(fs);
        p.start_lba = 2048;
        p.sector_count = 4096;
        p.byte_offset = 1048576;
        p.byte_size = 2097152;
        return p;
    };
    image.partitions = {
        part("EFI", "EFI System", {browser::BrowsedFilesystem::Kind::Fat32, ""}),
        // A crafted name must not reach the terminal as an escape sequence.
        part("evil\x1b]0;owned\x07", "Linux filesystem\r", {browser::BrowsedFilesystem::Kind::Ext4NeedsRecovery, ""}),
        part("data", "Microsoft basic data", browser::BrowsedFilesystem::unsupported("BitLocker \"volume\"\n")),
    };
    StringOutput out;
    ASSERT_TRUE(print_image_partitions(image, out));
    EXPECT_EQ(out.text,
              "Partition table: Gpt; logical sector: 512 B; decoded image: 67108864 B\n"
              "1) EFI | EFI System | Fat32 | start LBA 2048 | 4096 sectors | offset 1048576 B | size 2097152 B\n"
              "2) evil\xEF\xBF\xBD]0;owned\xEF\xBF\xBD | Linux filesystem\xEF\xBF\xBD | Ext4NeedsRecovery | start LBA 2048 | "
              "4096 sectors | offset 1048576 B | size 2097152 B\n"
              "3) data | Microsoft basic data | Unsupported(\"BitLocker \\\"volume\\\"\\n\") | start LBA 2048 | 4096 "
              "sectors | offset 1048576 B | size 2097152 B\n");
}

TEST(BrowseView, DirectoryLines) {
    StringOutput empty;
    ASSERT_TRUE(print_directory_listing("/", {}, empty));
    EXPECT_EQ(empty.text, "Directory: /\nEmpty directory.\n");

    std::vector<browser::BrowseEntry> entries = {
        {std::nullopt, "EFI", browser::BrowseEntryKind::directory},
        {12345, "readme.txt", browser::BrowseEntryKind::file},
        {std::nullopt, "odd\x1b[31m\"name\"", browser::BrowseEntryKind::file},
    };
    StringOutput out;
    ASSERT_TRUE(print_directory_listing("/a\x1b", entries, out));
    EXPECT_EQ(out.text,
              "Directory: /a\xEF\xBF\xBD\n"
              "1) \"EFI\" | directory | \n"
              "2) \"readme.txt\" | file | 12345 B\n"
              "3) \"odd\\u{1b}[31m\\\"name\\\"\" | file | \n");
}

}  // namespace
}  // namespace korvu::console
