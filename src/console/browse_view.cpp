/*
 * Formats partition tables and directory listings as text. Each print function builds its complete
 * text first and writes it with a single call, and names read from images go through plain_text or
 * quoted_text on the way.
 */
#include "console/browse_view.hpp"

#include "console/text.hpp"

namespace korvu::console {

std::string filesystem_debug_text(const browser::BrowsedFilesystem& filesystem) {
    using Kind = browser::BrowsedFilesystem::Kind;
    switch (filesystem.kind) {
        case Kind::Fat32: return "Fat32";
        case Kind::Ntfs: return "Ntfs";
        case Kind::Ext4: return "Ext4";
        case Kind::Ext4NeedsRecovery: return "Ext4NeedsRecovery";
        // Leaves the switch instead of returning, because this kind also has to show its reason
        // text.
        case Kind::Unsupported: break;
    }
    return fmt::format("Unsupported({})", quoted_text(filesystem.text));
}

Result<void> print_image_partitions(const browser::ImageBrowser& image, OutputStream& out) {
    std::string text = fmt::format("Partition table: {}; logical sector: {} B; decoded image: {} B\n",
                                   browser::table_kind_name(image.table), image.logical_sector_size, image.image_size);
    for (std::size_t i = 0; i < image.partitions.size(); ++i) {
        const auto& p = image.partitions[i];
        // The number printed is i + 1, the same one-based number that --partition expects.
        text += fmt::format("{}) {} | {} | {} | start LBA {} | {} sectors | offset {} B | size {} B\n", i + 1,
                            plain_text(p.name), plain_text(p.table_type), filesystem_debug_text(p.filesystem),
                            p.start_lba, p.sector_count, p.byte_offset, p.byte_size);
    }
    if (image.partitions.empty()) text += "No recognized partitions are present.\n";
    return out.write(text);
}

Result<void> print_directory_listing(std::string_view path, const std::vector<browser::BrowseEntry>& entries,
                                     OutputStream& out) {
    // The path as typed, or as built from names read from the image: never raw control characters.
    std::string text = fmt::format("Directory: {}\n", plain_text(path));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // The size is optional; without one the last column stays empty but its separator is still
        // printed.
        text += fmt::format("{}) {} | {} | {}\n", i + 1, quoted_text(e.name), e.is_directory() ? "directory" : "file",
                            e.size ? fmt::format("{} B", *e.size) : std::string());
    }
    if (entries.empty()) text += "Empty directory.\n";
    return out.write(text);
}

}  // namespace korvu::console
