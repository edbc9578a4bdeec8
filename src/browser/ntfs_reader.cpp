/*
 * Reads file records, attributes and directory indexes from an NTFS volume. NtfsReader::open takes
 * the geometry from the boot sector and finds the run list of the MFT, after which a record number
 * is simply an offset into that stream. Record bytes pass through apply_fixups and then
 * parse_attributes, which yields attributes that own their data. read_stream maps stream offsets
 * through runs to device offsets and serves the MFT and ordinary attributes alike. IndexWalk
 * recurses over a directory's index nodes and fetches blocks through a callback. The upcase table
 * stays empty until read_upcase succeeds.
 */
#include "browser/ntfs_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "core/le_bytes.hpp"
#include "core/utf.hpp"

namespace korvu::browser {
namespace {

constexpr std::uint32_t attr_standard_information = 0x10;
constexpr std::uint32_t attr_attribute_list = 0x20;
constexpr std::uint32_t attr_volume_information = 0x70;
constexpr std::uint32_t attr_data = 0x80;
constexpr std::uint32_t attr_index_root = 0x90;
constexpr std::uint32_t attr_index_allocation = 0xA0;
constexpr std::uint32_t attr_end = 0xFFFFFFFF;
constexpr std::uint64_t volume_record = 3;
constexpr std::uint64_t upcase_record = 10;
// One two-byte entry for each of the 65536 UTF-16 code units gives 131072 bytes.
constexpr std::uint64_t max_upcase_bytes = 131072;
// Bounds the recursion of walk_node. The index root is depth 0, so a node at depth 32 is still
// accepted.
constexpr int max_index_depth = 32;
constexpr std::size_t fixup_stride = 512;
constexpr std::uint64_t max_attribute_list_bytes = 262144;
// A file reference holds the record number in its low 48 bits and a sequence number in the high
// 16. The mask keeps the record number.
constexpr std::uint64_t reference_mask = 0x0000FFFFFFFFFFFFull;
const std::u16string index_name = u"$I30";

Unexpected bad(const char* message) { return fail(ErrorKind::invalid_data, message); }

// v & (v - 1) clears the lowest set bit, which leaves zero for a power of two but also for zero
// itself, so lo must be at least 1.
bool power_of_two_in(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
    return v >= lo && v <= hi && (v & (v - 1)) == 0;
}

// Cluster counts in the boot sector: positive is clusters, negative n is 2^-n bytes.
std::optional<std::uint64_t> record_bytes(std::int8_t value, std::uint64_t cluster_size) {
    if (value > 0) return static_cast<std::uint64_t>(value) * cluster_size;
    int shift = -static_cast<int>(value);
    // Zero ends up here as shift 0 and is refused. The byte 0xF6 is -10 and gives 1 << 10 = 1024
    // bytes.
    if (shift < 9 || shift > 16) return std::nullopt;
    return std::uint64_t{1} << shift;
}

// Restores the real last two bytes of each stride, in place. On disk every stride ends in the same
// check value, so one that differs was not written together with the rest. This has to run before
// fields are parsed, because a field that covers a stride end holds the check value until then.
// After an error the block may be partly restored and must not be used.
Result<void> apply_fixups(std::span<std::uint8_t> block, const char* magic) {
    if (std::memcmp(block.data(), magic, 4) != 0) return failf(ErrorKind::invalid_data, "NTFS {} record has a bad signature", magic);
    std::size_t usa_offset = le16(block, 4);
    std::size_t usa_count = le16(block, 6);
    std::size_t strides = block.size() / fixup_stride;
    // The first array slot holds the check value itself, hence one slot more than there are
    // strides: a 1024-byte record has 2 strides and needs a count of 3.
    if (usa_count != strides + 1 || usa_offset % 2 != 0 || usa_offset + 2 * usa_count > block.size())
        return bad("NTFS record has an invalid update sequence");
    for (std::size_t i = 1; i < usa_count; ++i) {
        // For i = 1 this is 510, so bytes 510 and 511 are compared and then replaced by array slot
        // 1. For i = 2 it is 1022.
        std::size_t end = i * fixup_stride - 2;
        if (block[end] != block[usa_offset] || block[end + 1] != block[usa_offset + 1])
            return bad("NTFS record update sequence mismatch");
        block[end] = block[usa_offset + 2 * i];
        block[end + 1] = block[usa_offset + 2 * i + 1];
    }
    return {};
}

// Each run starts with a header byte whose low nibble is the size of the length field and whose
// high nibble is the size of the LCN delta, both in bytes. A zero byte or the end of the span ends
// the list. The bytes 21 18 34 56 00 (hex) give one run of 0x18 = 24 clusters at LCN 0x5634.
Result<std::vector<NtfsReader::Run>> decode_runs(std::span<const std::uint8_t> bytes, std::uint64_t first_vcn) {
    std::vector<NtfsReader::Run> runs;
    std::uint64_t vcn = first_vcn;
    std::int64_t lcn = 0;
    std::size_t pos = 0;
    while (pos < bytes.size() && bytes[pos] != 0) {
        unsigned length_size = bytes[pos] & 0x0F;
        unsigned offset_size = bytes[pos] >> 4;
        if (length_size == 0 || length_size > 8 || offset_size > 8 || pos + 1 + length_size + offset_size > bytes.size())
            return bad("NTFS run list is malformed");
        std::uint64_t length = 0;
        for (unsigned i = 0; i < length_size; ++i) length |= static_cast<std::uint64_t>(bytes[pos + 1 + i]) << (8 * i);
        std::int64_t delta = 0;
        if (offset_size > 0) {
            std::uint64_t raw = 0;
            for (unsigned i = 0; i < offset_size; ++i)
                raw |= static_cast<std::uint64_t>(bytes[pos + 1 + length_size + i]) << (8 * i);
            // Deltas are signed and stored in as few bytes as they need, so the top stored bit is
            // extended: the single byte 0xF0 becomes -16. Eight bytes already fill the word, and
            // shifting by 64 would be undefined.
            if (offset_size < 8 && (raw >> (8 * offset_size - 1)) & 1) raw |= ~std::uint64_t{0} << (8 * offset_size);
            delta = static_cast<std::int64_t>(raw);
        }
        // Refusing a sum that wraps keeps the runs in ascending VCN order, each starting where the
        // one before it ended.
        if (length == 0 || vcn > std::numeric_limits<std::uint64_t>::max() - length) return bad("NTFS run list is malformed");
        std::optional<std::uint64_t> run_lcn;
        // With no offset field the run is sparse: run_lcn stays empty and lcn is left alone, so
        // the next delta still counts from the last run that had clusters.
        if (offset_size > 0) {
            // lcn is never negative here, so only a positive delta can overflow the sum. That case
            // is tested first, before lcn + delta is evaluated.
            if ((delta > 0 && lcn > std::numeric_limits<std::int64_t>::max() - delta) || lcn + delta < 0)
                return bad("NTFS run list points outside the volume");
            lcn += delta;
            run_lcn = static_cast<std::uint64_t>(lcn);
        }
        runs.push_back({vcn, length, run_lcn});
        vcn += length;
        pos += 1 + length_size + offset_size;
    }
    return runs;
}

// Walks the attributes of a record whose fixups are already applied, until the end marker. Names,
// resident values and runs are copied out, so the result does not depend on the record buffer. A
// record without an end marker inside its used bytes is an error.
Result<std::vector<NtfsReader::Attribute>> parse_attributes(std::span<const std::uint8_t> rec) {
    std::vector<NtfsReader::Attribute> attrs;
    // The bytes in use, which may be fewer than the record holds. They, not the buffer size, bound
    // the walk.
    std::size_t in_use = le32(rec, 24);
    std::size_t pos = le16(rec, 20);
    if (in_use > rec.size() || pos < 24 || pos > in_use) return bad("NTFS file record header is invalid");
    for (;;) {
        if (pos + 8 > in_use) return bad("NTFS attribute list runs past its record");
        std::uint32_t type = le32(rec, pos);
        if (type == attr_end) break;
        std::size_t length = le32(rec, pos + 4);
        // A minimum of 24 covers the resident header fields read below and also makes sure that
        // each pass moves forward.
        if (length < 24 || length % 8 != 0 || length > in_use - pos) return bad("NTFS attribute has an invalid length");
        auto a = rec.subspan(pos, length);
        NtfsReader::Attribute attr;
        attr.type = type;
        attr.resident = a[8] == 0;
        std::size_t name_length = a[9];
        std::size_t name_offset = le16(a, 10);
        if (name_offset + 2 * name_length > length) return bad("NTFS attribute name is out of bounds");
        for (std::size_t i = 0; i < name_length; ++i) attr.name.push_back(le16(a, name_offset + 2 * i));
        if (attr.resident) {
            std::size_t value_length = le32(a, 16);
            std::size_t value_offset = le16(a, 20);
            // The offset is tested first so that the subtraction cannot wrap.
            if (value_offset > length || value_length > length - value_offset)
                return bad("NTFS resident attribute value is out of bounds");
            attr.value.assign(a.begin() + value_offset, a.begin() + value_offset + value_length);
            attr.data_size = value_length;
        } else {
            // The non-resident header is longer: the fields read below reach byte 55, beyond the
            // 24 bytes checked so far.
            if (length < 64) return bad("NTFS attribute has an invalid length");
            // Clusters of a compressed attribute do not hold its plain bytes, so read_stream could
            // not return its data.
            if (le16(a, 12) & 0x0001) return bad("NTFS compressed attributes are not supported");
            std::size_t runs_offset = le16(a, 32);
            if (runs_offset < 64 || runs_offset > length) return bad("NTFS run list is out of bounds");
            attr.data_size = le64(a, 48);
            attr.first_vcn = le64(a, 16);
            // The subspan ends with this attribute, so a run list without a terminator cannot run
            // into the next one.
            attr.runs = TRY(decode_runs(a.subspan(runs_offset), attr.first_vcn));
        }
        attrs.push_back(std::move(attr));
        pos += length;
    }
    return attrs;
}

// Returns the first match or null. The pointer refers into attrs and is valid only until that
// vector changes or goes away.
const NtfsReader::Attribute* find_attribute(const std::vector<NtfsReader::Attribute>& attrs, std::uint32_t type,
                                            std::u16string_view name) {
    for (const auto& a : attrs) {
        if (a.type == type && a.name == name) return &a;
    }
    return nullptr;
}

}  // namespace

Result<std::string> decode_ntfs_name(std::u16string_view name) {
    auto utf8 = utf16_to_utf8_strict(name);
    if (!utf8) return bad("NTFS file name is not valid UTF-16");
    return std::move(*utf8);
}

// The steps depend on each other: geometry first, then MFT record 0 straight from the device,
// because no run list exists yet to read it through. Its data attribute becomes mft_data_, and
// from then on read_record works. The reader stores a pointer to the device, which must outlive
// it.
Result<NtfsReader> NtfsReader::open(disk::ByteSource& device) {
    std::array<std::uint8_t, 512> boot{};
    if (TRY(device.size()) < boot.size()) return bad("NTFS volume is too small");
    TRY_V(device.read_exact_at(0, boot));
    if (std::memcmp(boot.data() + 3, "NTFS    ", 8) != 0) return bad("NTFS boot sector signature is missing");
    std::uint64_t bytes_per_sector = le16(boot, 11);
    std::uint64_t sectors_per_cluster = boot[13];
    // Larger values are negative powers of two: 0xF4 gives shift 12 and so 4096 sectors. A shift
    // of 32 or more becomes 0, which the power-of-two check below refuses.
    if (sectors_per_cluster > 0x80) {
        unsigned shift = 256 - static_cast<unsigned>(sectors_per_cluster);
        sectors_per_cluster = shift < 32 ? (std::uint64_t{1} << shift) : 0;
    }
    // Both factors are bounded before they are multiplied, so the product stays far below 32 bits.
    // The last test limits a cluster to 2 MiB.
    if (!power_of_two_in(bytes_per_sector, 256, 4096) || !power_of_two_in(sectors_per_cluster, 1, 1u << 16) ||
        bytes_per_sector * sectors_per_cluster > (std::uint64_t{1} << 21))
        return bad("NTFS boot sector has an invalid cluster size");
    NtfsReader reader(device);
    reader.cluster_size_ = static_cast<std::uint32_t>(bytes_per_sector * sectors_per_cluster);
    auto rs = record_bytes(static_cast<std::int8_t>(boot[64]), reader.cluster_size_);
    auto is = record_bytes(static_cast<std::int8_t>(boot[68]), reader.cluster_size_);
    // A positive count can give a size that is no power of two, such as 3 clusters of 4096 bytes =
    // 12288, so the result is checked again.
    if (!rs || !power_of_two_in(*rs, 512, 65536)) return bad("NTFS boot sector has an invalid file record size");
    if (!is || !power_of_two_in(*is, 512, 65536)) return bad("NTFS boot sector has an invalid index block size");
    reader.record_size_ = static_cast<std::uint32_t>(*rs);
    reader.index_block_size_ = static_cast<std::uint32_t>(*is);

    std::uint64_t mft_lcn = le64(boot, 48);
    const std::uint64_t volume = TRY(device.size());
    // Dividing the volume size avoids overflow in the product, and the first test keeps the final
    // subtraction from wrapping.
    if (reader.record_size_ > volume || mft_lcn > volume / reader.cluster_size_ ||
        mft_lcn * reader.cluster_size_ > volume - reader.record_size_)
        return bad("NTFS MFT location is outside the volume");
    std::vector<std::uint8_t> rec(reader.record_size_);
    TRY_V(device.read_exact_at(mft_lcn * reader.cluster_size_, rec));
    TRY_V(apply_fixups(rec, "FILE"));
    auto attrs = TRY(parse_attributes(rec));
    const Attribute* data = find_attribute(attrs, attr_data, u"");
    // The runs must start at VCN 0, because record 0 and the first extension records are looked up
    // through them.
    if (data == nullptr || data->resident || data->runs.empty() || data->runs.front().vcn != 0)
        return bad("NTFS MFT data attribute is missing");
    reader.mft_data_ = *data;
    // mft_data_ has to be set before this point, since read_record(0) itself reads through it.
    if (find_attribute(attrs, attr_attribute_list, u"") != nullptr) {
        // Extension records of the MFT lie in the part its first extent maps.
        auto full = TRY(reader.read_record(0));
        const Attribute* merged = find_attribute(full.attributes, attr_data, u"");
        if (merged == nullptr || merged->resident || merged->first_vcn != 0) return bad("NTFS MFT data attribute is missing");
        // Copied, because merged points into full, which ends with this block.
        reader.mft_data_ = *merged;
    }
    return reader;
}

// Returns exactly length bytes or an error, never a short result. Resident values are copied from
// memory; otherwise each pass of the loop serves the part that one run covers.
Result<std::vector<std::uint8_t>> NtfsReader::read_stream(const Attribute& attr, std::uint64_t offset,
                                                         std::uint64_t length) {
    if (offset > attr.data_size || length > attr.data_size - offset) return bad("NTFS attribute read beyond its data");
    // Filled with zeros because sparse runs are skipped below and must read as zeros.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length), 0);
    if (attr.resident) {
        std::copy_n(attr.value.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return out;
    }
    std::uint64_t done = 0;
    while (done < length) {
        std::uint64_t pos = offset + done;
        std::uint64_t vcn = pos / cluster_size_;
        // Comparing the distance from the run's start avoids computing r.vcn + r.length, which a
        // merged or damaged list could make large.
        auto run = std::find_if(attr.runs.begin(), attr.runs.end(),
                                [&](const Run& r) { return vcn >= r.vcn && vcn - r.vcn < r.length; });
        if (run == attr.runs.end()) return bad("NTFS run list does not cover the data");
        // With 4096-byte clusters, position 5000 is VCN 1 plus 904 bytes. In a run that starts at
        // VCN 0 this gives 4096 + 904 = 5000, and with the run at LCN 100 the device offset is
        // 409600 + 5000 = 414600.
        std::uint64_t into_run = (vcn - run->vcn) * cluster_size_ + pos % cluster_size_;
        // A run may claim more clusters than bytes can count; only the part this read needs matters.
        std::uint64_t clusters_left = run->length - (vcn - run->vcn);
        std::uint64_t chunk = length - done;
        // The product is formed only when clusters_left is small, so it cannot overflow. With one
        // 4096-byte cluster left, 904 bytes already passed and 8192 wanted, the chunk becomes
        // 3192. A run with more clusters than this test allows covers the whole chunk anyway.
        if (clusters_left <= chunk / cluster_size_ + 1)
            chunk = std::min(chunk, clusters_left * cluster_size_ - pos % cluster_size_);
        if (run->lcn) {
            const std::uint64_t volume = TRY(device_->size());
            if (*run->lcn > volume / cluster_size_ || into_run > volume - *run->lcn * cluster_size_)
                return bad("NTFS run list points outside the volume");
            std::uint64_t at = *run->lcn * cluster_size_ + into_run;
            if (chunk > volume - at) return bad("NTFS run list points outside the volume");
            TRY_V(device_->read_exact_at(at, std::span(out).subspan(static_cast<std::size_t>(done),
                                                                     static_cast<std::size_t>(chunk))));
        }
        // chunk is at least 1 here, since the run found contains pos, so the loop ends.
        done += chunk;
    }
    return out;
}

// Reads a single record without following its attribute list. base_reference may be null;
// otherwise it receives the number of the base record that this record names as its owner.
Result<NtfsReader::Record> NtfsReader::read_one_record(std::uint64_t number, std::uint64_t* base_reference) {
    // The division counts whole records only, and the limit also keeps number * record_size_
    // within the stream.
    if (number >= mft_data_.data_size / record_size_) return bad("NTFS file record number is beyond the MFT");
    auto bytes = TRY(read_stream(mft_data_, number * record_size_, record_size_));
    TRY_V(apply_fixups(bytes, "FILE"));
    std::uint16_t flags = le16(bytes, 22);
    if (!(flags & 0x0001)) return bad("NTFS file record is not in use");
    if (base_reference) *base_reference = le64(bytes, 32) & reference_mask;
    Record record;
    record.flags = flags;
    record.attributes = TRY(parse_attributes(bytes));
    return record;
}

// Reads the base record, then each distinct extension record its attribute list names, and merges
// their attributes. Extensions go through read_one_record, so a list found inside one of them is
// not followed and the work cannot recurse.
Result<NtfsReader::Record> NtfsReader::read_record(std::uint64_t number) {
    auto record = TRY(read_one_record(number, nullptr));
    const Attribute* list = find_attribute(record.attributes, attr_attribute_list, u"");
    if (list == nullptr) return record;
    // Checked before the read, because read_stream allocates the full length at once.
    if (list->data_size > max_attribute_list_bytes) return bad("NTFS attribute list is too large");
    auto bytes = TRY(read_stream(*list, 0, list->data_size));
    std::vector<std::uint64_t> extensions;
    // Each entry has a fixed part of 26 bytes. Fewer remaining bytes than that end the loop
    // without an error.
    for (std::size_t pos = 0; pos + 26 <= bytes.size();) {
        std::size_t length = le16(bytes, pos + 4);
        if (length < 26 || length > bytes.size() - pos) return bad("NTFS attribute list entry is out of bounds");
        std::uint64_t holder = le64(bytes, pos + 16) & reference_mask;
        // Attributes held by this record are already parsed, and several entries may name the same
        // holder, which must be merged only once.
        if (holder != number && std::find(extensions.begin(), extensions.end(), holder) == extensions.end())
            extensions.push_back(holder);
        pos += length;
    }
    std::vector<Attribute> extra;
    for (std::uint64_t holder : extensions) {
        std::uint64_t base = 0;
        auto ext = TRY(read_one_record(holder, &base));
        // The extension has to point back to this record; otherwise a stale list would mix in
        // attributes of another file.
        if (base != number) return bad("NTFS extension record belongs to another file");
        for (auto& a : ext.attributes) extra.push_back(std::move(a));
    }
    // Extents of one non-resident attribute join into a single run list, in VCN order.
    for (auto& a : extra) {
        auto same = std::find_if(record.attributes.begin(), record.attributes.end(), [&](const Attribute& b) {
            return !a.resident && !b.resident && a.type == b.type && a.name == b.name;
        });
        if (same == record.attributes.end()) {
            // Growing the vector can move its elements, so list must not be used from here on.
            record.attributes.push_back(std::move(a));
            continue;
        }
        // The extent at VCN 0 holds the valid size, whichever record it came from.
        if (a.first_vcn == 0) std::swap(same->data_size, a.data_size);
        // When extents starting at VCN 100 and VCN 0 join, the result starts at 0.
        same->first_vcn = std::min(same->first_vcn, a.first_vcn);
        same->runs.insert(same->runs.end(), a.runs.begin(), a.runs.end());
        std::sort(same->runs.begin(), same->runs.end(), [](const Run& x, const Run& y) { return x.vcn < y.vcn; });
    }
    return record;
}

// Loads the table in which entry i is the uppercase form of code unit i. upcase_ is touched only
// after the read succeeds, so an error leaves the earlier table in place.
Result<void> NtfsReader::read_upcase() {
    auto record = TRY(read_record(upcase_record));
    const Attribute* data = find_attribute(record.attributes, attr_data, u"");
    if (data == nullptr || data->data_size == 0 || data->data_size > max_upcase_bytes || data->data_size % 2 != 0)
        return bad("NTFS upcase table is missing or invalid");
    auto bytes = TRY(read_stream(*data, 0, data->data_size));
    upcase_.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < upcase_.size(); ++i) upcase_[i] = le16(bytes, 2 * i);
    return {};
}

Result<std::uint16_t> NtfsReader::volume_flags() {
    auto record = TRY(read_record(volume_record));
    const Attribute* info = find_attribute(record.attributes, attr_volume_information, u"");
    // The flags take bytes 10 and 11, hence the minimum of 12.
    if (info == nullptr || !info->resident || info->value.size() < 12)
        return bad("NTFS volume information is missing");
    return le16(info->value, 10);
}

Result<std::uint32_t> NtfsReader::standard_attributes(std::uint64_t number) {
    auto record = TRY(read_record(number));
    const Attribute* si = find_attribute(record.attributes, attr_standard_information, u"");
    if (si == nullptr || !si->resident || si->value.size() < 36) return bad("NTFS standard information is missing");
    return le32(si->value, 32);
}

// Decided by the record's own flag, not by whether an index attribute is present.
Result<bool> NtfsReader::is_directory(std::uint64_t number) {
    auto record = TRY(read_record(number));
    return (record.flags & 0x0002) != 0;
}

namespace {

// The state of one traversal. visit is held by reference, so the walk must not outlive the call
// that started it. visited is shared by all levels, so a block reached again is noticed wherever
// in the tree that happens.
struct IndexWalk {
    NtfsReader& reader;
    const std::function<Result<bool>(const NtfsIndexEntry&)>& visit;
    std::function<Result<std::vector<std::uint8_t>>(std::uint64_t)> read_block;
    std::set<std::uint64_t> visited;

    // Returns false once the visitor asked to stop.
    Result<bool> walk_node(std::span<const std::uint8_t> node, std::size_t header, int depth) {
        if (depth > max_index_depth) return bad("NTFS index is too deep");
        if (header + 16 > node.size()) return bad("NTFS index header is out of bounds");
        // Both offsets count from the index header, not from the start of the node.
        std::size_t pos = header + le32(node, header);
        std::size_t end = header + static_cast<std::size_t>(le32(node, header + 4));
        if (end > node.size() || pos > end) return bad("NTFS index header is out of bounds");
        for (;;) {
            if (pos + 16 > end) return bad("NTFS index entry is out of bounds");
            auto e = node.subspan(pos);
            std::size_t length = le16(e, 8);
            std::size_t key_length = le16(e, 10);
            std::uint16_t flags = le16(e, 12);
            if (length < 16 || length % 8 != 0 || length > end - pos || 16 + key_length > length)
                return bad("NTFS index entry is out of bounds");
            if (flags & 0x1) {
                if (length < 24) return bad("NTFS index entry is out of bounds");
                // The child's block number fills the last 8 bytes of the entry, hence the minimum
                // of 16 + 8 = 24 above.
                std::uint64_t vcn = le64(e, length - 8);
                if (!visited.insert(vcn).second) return bad("NTFS index refers to one block twice");
                // The nested call only views these bytes, so block must stay alive until it
                // returns.
                auto block = TRY(read_block(vcn));
                // A stop inside a child is passed up through every level and is not an error.
                if (!TRY(walk_node(block, 24, depth + 1))) return false;
            }
            NtfsIndexEntry entry;
            entry.file_reference = le64(e, 0) & 0x0000FFFFFFFFFFFFull;
            // The fixed part of a file-name key is 66 bytes, followed by the name. A shorter key
            // is still reported, with has_key left false.
            if (!(flags & 0x2) && key_length >= 66) {
                auto key = e.subspan(16, key_length);
                std::size_t name_length = key[64];
                if (66 + 2 * name_length > key_length) return bad("NTFS index file name is out of bounds");
                entry.has_key = true;
                entry.data_size = le64(key, 48);
                entry.file_name_attributes = le32(key, 56);
                entry.name_space = key[65];
                for (std::size_t i = 0; i < name_length; ++i) entry.name.push_back(le16(key, 66 + 2 * i));
            }
            if (!TRY(visit(entry))) return false;
            // Tested after the visit, because an end entry is reported too and may have had a
            // child.
            if (flags & 0x2) return true;
            pos += length;
        }
    }
};

}  // namespace

// The walk starts in the root held by the record and loads blocks on demand. A small directory may
// have no index allocation, so its absence is an error only when an entry refers to a block.
Result<void> NtfsReader::for_each_index_entry(std::uint64_t number,
                                              const std::function<Result<bool>(const NtfsIndexEntry&)>& visit) {
    auto record = TRY(read_record(number));
    const Attribute* root = find_attribute(record.attributes, attr_index_root, index_name);
    if (root == nullptr || !root->resident || root->value.size() < 32) return bad("NTFS directory index is missing");
    std::uint64_t block_size = le32(root->value, 8);
    if (!power_of_two_in(block_size, 512, 65536)) return bad("NTFS index block size is invalid");
    const Attribute* alloc = find_attribute(record.attributes, attr_index_allocation, index_name);
    // Index block numbers count clusters, or 512-byte units when a block is smaller than a cluster.
    std::uint64_t vcn_unit = block_size >= cluster_size_ ? cluster_size_ : 512;
    IndexWalk walk{*this, visit, {}, {}};
    walk.read_block = [&](std::uint64_t vcn) -> Result<std::vector<std::uint8_t>> {
        if (alloc == nullptr || alloc->resident) return bad("NTFS index allocation is missing");
        // Keeps vcn * vcn_unit from overflowing. read_stream then checks that the whole block
        // fits.
        if (vcn > alloc->data_size / vcn_unit) return bad("NTFS index block is beyond its allocation");
        auto block = TRY(read_stream(*alloc, vcn * vcn_unit, block_size));
        TRY_V(apply_fixups(block, "INDX"));
        return block;
    };
    // The boolean is dropped because a visitor that stops early still counts as success.
    TRY_V(walk.walk_node(root->value, 16, 0));
    return {};
}

// A volume that cannot be read gives an error rather than false, so callers have to handle the two
// apart.
Result<bool> ntfs_volume_is_dirty(disk::ByteSource& device) {
    auto reader = TRY(NtfsReader::open(device));
    std::uint16_t flags = TRY(reader.volume_flags());
    return (flags & 0x0001) != 0;
}

}  // namespace korvu::browser
