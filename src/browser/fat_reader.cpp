/*
 * Reads directories of a FAT32 volume. FatReader::open checks the boot sector and derives the byte
 * offsets of the table and the data area, on which the other methods rely. for_each_entry follows
 * a directory's cluster chain through fat_entry, then decodes the 32-byte records, joining
 * long-name pieces with the short entry after them. open_directory repeats that walk for each path
 * component and returns a first cluster that for_each_entry can list.
 */
#include "browser/fat_reader.hpp"

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "core/le_bytes.hpp"
#include "core/utf.hpp"

namespace korvu::browser {
namespace {

// A FAT32 table entry uses 28 bits; the top four are reserved and must be masked off before
// comparing.
constexpr std::uint32_t fat_mask = 0x0FFFFFFF;
constexpr std::uint32_t end_of_chain = 0x0FFFFFF8;
// At 32 bytes each this is 2 MiB of directory data.
constexpr std::size_t max_directory_entries = 65536;
constexpr std::size_t dirent_size = 32;

Unexpected bad(const char* message) { return fail(ErrorKind::invalid_data, message); }

// Zero is excluded explicitly, because v & (v - 1) is 0 for it as well.
bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The name is 8 base and 3 extension bytes padded with spaces: "README  TXT" gives "README.TXT",
// or "readme.txt" when both case bits in byte 12 are set.
std::string short_name_text(std::span<const std::uint8_t> e) {
    auto part = [&](std::size_t from, std::size_t len, bool lower) {
        std::string out;
        std::size_t end = from + len;
        while (end > from && e[end - 1] == ' ') --end;
        for (std::size_t i = from; i < end; ++i) {
            // 0xE5 in the first byte marks a deleted entry, so a name that really begins with it
            // is stored with 0x05.
            std::uint8_t c = (i == 0 && e[i] == 0x05) ? 0xE5 : e[i];
            if (c >= 0x80) {
                // Bytes from 0x80 up depend on a code page the volume does not record, so each
                // becomes U+FFFD.
                out += "\xEF\xBF\xBD";
            } else {
                out += lower ? ascii_lower(static_cast<char>(c)) : static_cast<char>(c);
            }
        }
        return out;
    };
    std::string base = part(0, 8, (e[12] & 0x08) != 0);
    std::string ext = part(8, 3, (e[12] & 0x10) != 0);
    return ext.empty() ? base : base + "." + ext;
}

// Rotates the sum right by one bit before adding each of the 11 name bytes; a sum of 0x01 becomes
// 0x80 before the next byte is added.
std::uint8_t short_name_checksum(std::span<const std::uint8_t> e) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
    return sum;
}

// Long-name pieces, collected from the last piece (stored first) down to piece 1.
struct LongName {
    // Room for the maximum of 20 pieces with 13 UTF-16 units each.
    std::array<char16_t, 13 * 20> units{};
    int expected = 0;  // the piece that must come next; 0 when complete or none
    int count = 0;
    std::uint8_t checksum = 0;
    bool active = false;

    void reset() { active = false; expected = 0; count = 0; }

    void add(std::span<const std::uint8_t> e) {
        int order = e[0] & 0x1F;
        // Bit 0x40 marks the last piece of the name, which is stored first and so fixes the count
        // and checksum: 0x43 starts a name of three pieces, with 2 and 1 to follow.
        if (e[0] & 0x40) {
            if (order < 1 || order > 20) { reset(); return; }
            active = true;
            count = order;
            expected = order;
            checksum = e[13];
        } else if (!active || order != expected || e[13] != checksum) {
            reset();
            return;
        }
        // The units lie in three runs around the attribute, type and checksum bytes and the
        // cluster field at 26.
        static constexpr std::array<std::size_t, 13> offsets{1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (std::size_t i = 0; i < offsets.size(); ++i)
            units[static_cast<std::size_t>(order - 1) * 13 + i] = le16(e, offsets[i]);
        --expected;
    }

    // Hands out the long name only if every piece arrived and the checksum fits this short entry;
    // otherwise the pieces belong to some other entry and the caller uses the short name. Either
    // way the state is cleared for the next entry.
    std::optional<std::string> take(std::span<const std::uint8_t> short_entry) {
        bool complete = active && expected == 0 && checksum == short_name_checksum(short_entry);
        std::optional<std::string> out;
        if (complete) {
            std::u16string text;
            for (std::size_t i = 0; i < static_cast<std::size_t>(count) * 13; ++i) {
                // A name that exactly fills its pieces has no terminator, so the loop bound ends
                // it.
                if (units[i] == 0) break;
                text.push_back(units[i]);
            }
            out = utf16_to_utf8(text);
        }
        reset();
        return out;
    }
};

}  // namespace

Result<FatReader> FatReader::open(disk::ByteSource& device) {
    std::array<std::uint8_t, 512> boot{};
    if (TRY(device.size()) < boot.size()) return bad("FAT volume is too small");
    TRY_V(device.read_exact_at(0, boot));
    if (boot[510] != 0x55 || boot[511] != 0xAA) return bad("FAT boot sector signature is missing");
    std::uint32_t bps = le16(boot, 11);
    std::uint32_t spc = boot[13];
    std::uint32_t reserved = le16(boot, 14);
    std::uint32_t fats = boot[16];
    // The 16-bit sector count is used when it is not zero, and the 32-bit field otherwise.
    std::uint64_t total = le16(boot, 19) != 0 ? le16(boot, 19) : le32(boot, 32);
    std::uint64_t fat_size = le32(boot, 36);
    if (bps < 512 || bps > 4096 || !power_of_two(bps) || !power_of_two(spc) || spc > 128 ||
        static_cast<std::uint64_t>(bps) * spc > (1u << 21))
        return bad("FAT boot sector has an invalid cluster size");
    // FAT32 leaves the 16-bit root entry count and FAT size at zero; a value in either points to
    // FAT12 or FAT16.
    if (reserved == 0 || fats == 0 || fat_size == 0 || le16(boot, 17) != 0 || le16(boot, 22) != 0)
        return bad("FAT boot sector does not describe a FAT32 volume");
    // In sectors: 32 reserved plus 2 tables of 1000 puts the data at sector 2032.
    std::uint64_t first_data = reserved + static_cast<std::uint64_t>(fats) * fat_size;
    if (total <= first_data || total * bps > TRY(device.size()))
        return bad("FAT volume geometry exceeds its partition");
    // The table has two reserved entries before the first cluster, hence the + 2 below: 1000
    // clusters need 4008 bytes, which 8 sectors of 512 can hold.
    std::uint64_t clusters = (total - first_data) / spc;
    if (clusters == 0 || clusters > fat_mask - 10 || fat_size * bps < (clusters + 2) * 4)
        return bad("FAT volume geometry is inconsistent");

    FatReader r(device);
    r.bytes_per_sector_ = bps;
    r.cluster_size_ = bps * spc;
    std::uint16_t ext_flags = le16(boot, 40);
    // With bit 0x80 set, mirroring is off and the low four bits name the table in use; otherwise
    // the first one is read.
    std::uint32_t active = (ext_flags & 0x80) ? (ext_flags & 0x0F) : 0;
    if (active >= fats) return bad("FAT boot sector names a missing active FAT");
    r.fat_offset_ = (reserved + active * fat_size) * bps;
    r.fat_bytes_ = fat_size * bps;
    r.data_offset_ = first_data * bps;
    r.cluster_count_ = static_cast<std::uint32_t>(clusters);
    r.root_cluster_ = le32(boot, 44);
    r.boot_status_ = boot[65];
    // Data clusters are numbered from 2, so the last valid number is the count plus 1.
    if (r.root_cluster_ < 2 || r.root_cluster_ > r.cluster_count_ + 1) return bad("FAT root directory cluster is invalid");
    return r;
}

// The caller must pass a cluster inside the table, as there is no range check here; for_each_entry
// gets that from cluster_offset. With 512-byte sectors, cluster 200 is at byte 800, that is sector
// 1, offset 288.
Result<std::uint32_t> FatReader::fat_entry(std::uint32_t cluster) {
    std::uint64_t at = static_cast<std::uint64_t>(cluster) * 4;
    std::uint64_t sector = at / bytes_per_sector_;
    if (sector != cached_fat_sector_) {
        fat_cache_.assign(bytes_per_sector_, 0);
        TRY_V(device_->read_exact_at(fat_offset_ + sector * bytes_per_sector_, fat_cache_));
        cached_fat_sector_ = sector;
    }
    return le32(fat_cache_, static_cast<std::size_t>(at % bytes_per_sector_)) & fat_mask;
}

Result<std::uint64_t> FatReader::cluster_offset(std::uint32_t cluster) const {
    // Cluster numbers come from the disk, and this check keeps a damaged chain from reading
    // outside the data area. It also catches the free and bad-cluster markers.
    if (cluster < 2 || cluster > cluster_count_ + 1) return bad("FAT cluster chain leaves the volume");
    return data_offset_ + static_cast<std::uint64_t>(cluster - 2) * cluster_size_;
}

// The two sources have opposite senses: a set bit in the boot byte reports trouble, while in table
// entry 1 a cleared bit does. Either one is enough.
Result<FatStatusFlags> FatReader::read_status_flags() {
    std::uint32_t entry = TRY(fat_entry(1));
    FatStatusFlags flags;
    flags.dirty = (boot_status_ & 0x01) != 0 || (entry & 0x08000000) == 0;
    flags.io_error = (boot_status_ & 0x02) != 0 || (entry & 0x04000000) == 0;
    return flags;
}

Result<void> FatReader::for_each_entry(std::uint32_t first_cluster,
                                       const std::function<Result<bool>(const FatDirEntry&)>& visit) {
    const std::size_t per_cluster = cluster_size_ / dirent_size;
    // Rounded up: clusters of 4096 bytes hold 128 entries, so 512 clusters are allowed.
    const std::size_t max_clusters = (max_directory_entries + per_cluster - 1) / per_cluster;
    // The chain first, then the clusters: FAT and data lie far apart, and a compressed image decodes a
    // whole frame whenever a read moves between them.
    std::vector<std::uint32_t> chain;
    for (std::uint32_t cluster = first_cluster;;) {
        // A chain with more links than the volume has clusters must repeat one, so this also ends
        // loops.
        if (chain.size() >= max_clusters || chain.size() > cluster_count_)
            return bad("FAT directory exceeds 65536 entries");
        // Called only for its range check, which has to come before fat_entry uses the number.
        TRY_V(cluster_offset(cluster));
        chain.push_back(cluster);
        std::uint32_t next = TRY(fat_entry(cluster));
        if (next >= end_of_chain) break;
        cluster = next;
    }
    std::vector<std::uint8_t> buffer(cluster_size_);
    // Lives outside the cluster loop because the pieces of a long name may continue in the next
    // cluster.
    LongName long_name;
    for (std::uint32_t cluster : chain) {
        TRY_V(device_->read_exact_at(TRY(cluster_offset(cluster)), buffer));
        for (std::size_t i = 0; i < per_cluster; ++i) {
            std::span<const std::uint8_t> e(buffer.data() + i * dirent_size, dirent_size);
            // A first byte of zero means no entry follows, so the remaining clusters are not read.
            if (e[0] == 0x00) return {};
            if (e[0] == 0xE5) { long_name.reset(); continue; }
            std::uint8_t attributes = e[11];
            // Must come before the volume label test, since the long-name attribute 0x0F contains
            // the label bit 0x08.
            if ((attributes & 0x3F) == 0x0F) { long_name.add(e); continue; }
            if (attributes & 0x08) { long_name.reset(); continue; }
            FatDirEntry entry;
            entry.short_name = short_name_text(e);
            entry.name = long_name.take(e).value_or(entry.short_name);
            entry.attributes = attributes;
            entry.size = le32(e, 28);
            // The cluster number is split: upper 16 bits at offset 20, lower 16 at offset 26.
            entry.first_cluster = (static_cast<std::uint32_t>(le16(e, 20)) << 16) | le16(e, 26);
            // A visitor that returns false ends the walk successfully, whereas its error is passed
            // up.
            if (!TRY(visit(entry))) return {};
        }
    }
    return {};
}

// An empty path returns the root. Only "/" separates components, and doubled slashes are ignored.
Result<std::uint32_t> FatReader::open_directory(std::string_view path) {
    std::uint32_t current = root_cluster_;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view component = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (component.empty()) continue;
        std::optional<FatDirEntry> found;
        TRY_V(for_each_entry(current, [&](const FatDirEntry& e) -> Result<bool> {
            // Either name may be used, so "PROGRA~1" and the long name lead to the same directory;
            // case is ignored for ASCII letters only.
            if (equal_ascii_case(e.name, component) || equal_ascii_case(e.short_name, component)) {
                found = e;
                return false;
            }
            return true;
        }));
        if (!found) return bad("FAT directory not found");
        if (!found->is_directory()) return bad("FAT path component is not a directory");
        // A ".." entry that leads to the root records cluster 0.
        current = found->first_cluster == 0 ? root_cluster_ : found->first_cluster;
    }
    return current;
}

}  // namespace korvu::browser
