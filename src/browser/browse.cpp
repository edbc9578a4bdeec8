/*
 * Turns a partition number and a user path into a list of directory entries. browse_partition
 * checks both, opens a device over the partition and picks the FAT, NTFS or ext4 lister by the
 * filesystem kind already recorded in the browser. Each lister walks the directory through its
 * reader's callback, drops "." and ".." and collects at most browse_entry_limit entries. A
 * callback can only stop the walk or fail, so a lister's own refusals travel in a separate
 * variable that is examined before the walk's result.
 */
#include "browser/browse.hpp"

#include <algorithm>

#include "browser/ext4_reader.hpp"
#include "browser/fat_reader.hpp"
#include "browser/ntfs_reader.hpp"
#include "core/utf.hpp"

namespace korvu::browser {
namespace {

// Counted in bytes of the path as given, before splitting; a path of exactly 4096 bytes passes.
constexpr std::size_t max_path_bytes = 4096;
constexpr std::size_t max_path_components = 128;

// Reader and device failures reach the user as invalid data with the reader's own text.
Unexpected as_reader_error(const Error& e) { return fail(ErrorKind::invalid_data, e.message()); }

// A directory over the limit is refused as a whole; no shortened list is returned.
Unexpected entry_limit() { return fail(ErrorKind::invalid_data, "directory exceeds entry limit"); }

// Cuts at either slash and drops empty pieces, so "/a//b\c/" gives a, b, c, and "" or "/" gives
// nothing, which means the root. The pieces are views into the path and must not outlive it.
std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    // The test is <= because pos moves to size + 1 after the final piece, which ends the loop even
    // for an empty path.
    while (pos <= path.size()) {
        std::size_t next = path.find_first_of("/\\", pos);
        if (next == std::string_view::npos) next = path.size();
        if (next > pos) out.push_back(path.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

// Callers pass only units below 0x80; the cast to char would cut larger ones.
char ascii_lower(char16_t c) { return static_cast<char>(c >= u'A' && c <= u'Z' ? c + 32 : c); }

// NTFS lookup folds A-Z only; the component is compared as UTF-16 code units.
bool ntfs_name_matches(const std::u16string& name, std::u16string_view component) {
    // Folding keeps the length, so names of different length cannot match.
    if (name.size() != component.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t a = name[i], b = component[i];
        // Outside ASCII the units must be identical: "A" finds "a", but "É" does not find "é".
        if (a < 0x80 && b < 0x80) {
            if (ascii_lower(a) != ascii_lower(b)) return false;
        } else if (a != b) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Checks the text alone and reads no device. An empty path is valid and names the root.
Result<void> validate_browse_path(std::string_view path) {
    if (path.size() > max_path_bytes) return fail(ErrorKind::invalid_data, "directory path exceeds size limit");
    auto components = split_components(path);
    bool bad_component = components.size() > max_path_components;
    for (auto c : components) {
        // The listers never see "..", so a path only descends. The find on '\0' also keeps the
        // path whole when the ext4 reader passes it on as a C string.
        if (c == "." || c == ".." || c.find(':') != std::string_view::npos || c.find('\0') != std::string_view::npos)
            bad_component = true;
    }
    if (bad_component) return fail(ErrorKind::invalid_data, "directory path contains an unsupported component");
    return {};
}

// Expects "/" between components, as FatReader::open_directory splits on nothing else;
// browse_partition converts backslashes beforehand.
Result<std::vector<BrowseEntry>> list_fat_directory(disk::ByteSource& device, std::string_view path) {
    auto opened = FatReader::open(device);
    if (!opened) return as_reader_error(opened.error());
    FatReader& fat = *opened;
    // Status comes before any directory read, so a volume marked dirty or faulty gives an error
    // instead of a listing.
    auto flags = fat.read_status_flags();
    if (!flags) return as_reader_error(flags.error());
    if (flags->dirty) return fail(ErrorKind::invalid_data, "FAT volume is marked dirty and may need recovery");
    if (flags->io_error) return fail(ErrorKind::invalid_data, "FAT volume reports an I/O error");

    std::size_t first = path.find_first_not_of("/\\");
    std::size_t last = path.find_last_not_of("/\\");
    // Strips slashes at both ends: "/a/b/" becomes "a/b". A path of slashes alone becomes empty
    // and keeps the root cluster.
    std::string_view trimmed = first == std::string_view::npos ? std::string_view{} : path.substr(first, last - first + 1);
    std::uint32_t dir = fat.root_cluster();
    if (!trimmed.empty()) {
        auto found = fat.open_directory(trimmed);
        if (!found) return as_reader_error(found.error());
        dir = *found;
    }
    std::vector<BrowseEntry> out;
    std::optional<Error> refusal;
    auto walked = fat.for_each_entry(dir, [&](const FatDirEntry& e) -> Result<bool> {
        if (e.name == "." || e.name == "..") return true;
        // The 1001st entry triggers the refusal; a directory of exactly 1000 entries is listed in
        // full.
        if (out.size() >= browse_entry_limit) {
            refusal = entry_limit().error();
            return false;
        }
        if (e.is_directory()) {
            out.push_back({std::nullopt, e.name, BrowseEntryKind::directory});
        } else {
            out.push_back({e.size, e.name, BrowseEntryKind::file});
        }
        return true;
    });
    // Returning false from the callback counts as a successful walk, so without this test first an
    // oversized directory would pass as a complete list of 1000.
    if (refusal) return fail(*refusal);
    if (!walked) return as_reader_error(walked.error());
    return out;
}

// Resolves the path one component at a time from the root record, then lists the record reached. A
// missing component is not_found and a final record that is no directory is not_a_directory;
// reader failures become invalid data.
Result<std::vector<BrowseEntry>> list_ntfs_directory(disk::ByteSource& device, std::string_view path) {
    auto opened = NtfsReader::open(device);
    if (!opened) return as_reader_error(opened.error());
    NtfsReader& ntfs = *opened;
    if (auto up = ntfs.read_upcase(); !up) return as_reader_error(up.error());

    // Refusals of this listing are kept apart from reader errors, which become invalid data.
    std::optional<Error> refusal;
    std::uint64_t current = ntfs_root_record;
    for (auto component : split_components(path)) {
        std::u16string wanted = utf8_to_utf16(component);
        std::optional<std::uint64_t> match;
        // Starts again at zero for each component. Entries without a key count too, so the limit
        // bounds the work and not just the names compared.
        std::size_t examined = 0;
        auto walked = ntfs.for_each_index_entry(current, [&](const NtfsIndexEntry& e) -> Result<bool> {
            if (examined >= browse_entry_limit) {
                refusal = Error(ErrorKind::invalid_data, "directory traversal exceeds entry limit");
                return false;
            }
            ++examined;
            if (!e.has_key) return true;
            if (ntfs_name_matches(e.name, wanted)) {
                // The reference of the matching entry becomes the directory searched for the next
                // component.
                match = e.file_reference;
                return false;
            }
            return true;
        });
        if (refusal) return fail(*refusal);
        if (!walked) return as_reader_error(walked.error());
        // Comes after the two error checks, so not_found means the walk ended without a match and
        // not that it broke off.
        if (!match) return fail(ErrorKind::not_found, "directory not found");
        current = *match;
    }
    // The loop does not check what its last match was, so a path that ends at a file is caught
    // here.
    auto is_dir = ntfs.is_directory(current);
    if (!is_dir) return as_reader_error(is_dir.error());
    if (!*is_dir) return fail(ErrorKind::not_a_directory, "path is not a directory");

    std::vector<BrowseEntry> out;
    auto walked = ntfs.for_each_index_entry(current, [&](const NtfsIndexEntry& e) -> Result<bool> {
        if (!e.has_key) return true;
        if (e.name == u"." || e.name == u"..") return true;
        auto name = decode_ntfs_name(e.name);
        // A name that cannot be decoded fails the listing instead of being left out.
        if (!name) return fail(name.error());
        if (out.size() >= browse_entry_limit) {
            refusal = entry_limit().error();
            return false;
        }
        std::uint32_t standard = TRY(ntfs.standard_attributes(e.file_reference));
        BrowseEntry entry;
        entry.name = *name;
        // Tested before the directory bit, since an entry can carry both; a reparse point on a
        // directory is listed as a link, without a size.
        if (standard & ntfs_attr_reparse_point) {
            entry.kind = BrowseEntryKind::link;
        } else if (e.file_name_attributes & ntfs_file_name_directory) {
            entry.kind = BrowseEntryKind::directory;
        } else {
            entry.kind = BrowseEntryKind::file;
            entry.size = e.data_size;
        }
        out.push_back(std::move(entry));
        return true;
    });
    if (refusal) return fail(*refusal);
    if (!walked) return as_reader_error(walked.error());
    return out;
}

// The reader passes on "." and ".." as well; they are dropped before the limit test and so do not
// use up any of the 1000 places.
Result<std::vector<BrowseEntry>> list_ext4_directory(disk::ByteSource& device, std::string_view path,
                                                     AsIsConsent consent) {
    std::vector<BrowseEntry> out;
    std::optional<Error> refusal;
    auto walked = ext4_for_each_entry(device, path, consent, [&](const Ext4Entry& e) -> Result<bool> {
        if (e.name == "." || e.name == "..") return true;
        if (out.size() >= browse_entry_limit) {
            refusal = entry_limit().error();
            return false;
        }
        switch (e.type) {
            // Only the last case passes on the inode size; for directories and links it is
            // dropped, which keeps BrowseEntry::size for files.
            case Ext4Entry::Type::directory: out.push_back({std::nullopt, e.name, BrowseEntryKind::directory}); break;
            case Ext4Entry::Type::symlink: out.push_back({std::nullopt, e.name, BrowseEntryKind::link}); break;
            case Ext4Entry::Type::other: out.push_back({e.size, e.name, BrowseEntryKind::file}); break;
        }
        return true;
    });
    if (refusal) return fail(*refusal);
    if (!walked) return as_reader_error(walked.error());
    return out;
}

// Index and path are checked before the device is opened, so a bad request costs no reads.
Result<std::vector<BrowseEntry>> browse_partition(const ImageBrowser& browser, std::uint64_t partition_index,
                                                  std::string_view path, AsIsConsent consent) {
    if (partition_index >= browser.partitions.size())
        return fail(ErrorKind::invalid_data, "partition index is out of range");
    TRY_V(validate_browse_path(path));
    std::string normalised(path);
    // NTFS splits on both slashes itself, but the FAT and ext4 lookups know only "/".
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    const BrowsedPartition& p = browser.partitions[static_cast<std::size_t>(partition_index)];
    auto device = TRY(PartitionDevice::open(browser.reader, p.byte_offset, p.byte_size));
    using Kind = BrowsedFilesystem::Kind;
    switch (p.filesystem.kind) {
        case Kind::Fat32: return list_fat_directory(device, normalised);
        case Kind::Ntfs: return list_ntfs_directory(device, normalised);
        // Consent has no effect on this kind: if the reader finds that recovery is needed after
        // all, it still refuses.
        case Kind::Ext4: return list_ext4_directory(device, normalised, AsIsConsent::withheld);
        case Kind::Ext4NeedsRecovery:
            // Asking here gives the caller permission_denied, which can be told apart from the
            // invalid data that the reader's own refusal would become.
            if (consent == AsIsConsent::withheld)
                return fail(ErrorKind::permission_denied,
                            "ext4 journal recovery is required; explicit as-is consent is required");
            return list_ext4_directory(device, normalised, AsIsConsent::given);
        case Kind::Unsupported: break;
    }
    return fail(ErrorKind::unsupported, "filesystem is recognized as unsupported for read-only browsing");
}

// Shorthand for callers that have no consent to pass on; a volume needing recovery ends in
// permission_denied.
Result<std::vector<BrowseEntry>> browse_partition_entry(const ImageBrowser& browser, std::uint64_t partition_index,
                                                        std::string_view path) {
    return browse_partition(browser, partition_index, path, AsIsConsent::withheld);
}

}  // namespace korvu::browser
