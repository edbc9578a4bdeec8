#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "browser/device.hpp"
#include "core/error.hpp"

namespace korvu::browser {

// One entry of a directory index, in index order. Entries that end an index node carry no file-name key.
struct NtfsIndexEntry {
    std::uint64_t file_reference = 0;
    bool has_key = false;
    std::u16string name;
    std::uint8_t name_space = 0;
    std::uint32_t file_name_attributes = 0;
    std::uint64_t data_size = 0;
};

inline constexpr std::uint32_t ntfs_attr_reparse_point = 0x400;
inline constexpr std::uint32_t ntfs_file_name_directory = 0x10000000;
inline constexpr std::uint64_t ntfs_root_record = 5;

// A small read-only NTFS reader: boot sector, the MFT's run list, file records with their update
// sequence applied, resident and non-resident attributes, directory indexes and $UpCase.
class NtfsReader {
public:
    static Result<NtfsReader> open(disk::ByteSource& device);

    Result<void> read_upcase();
    const std::vector<char16_t>& upcase() const { return upcase_; }

    // The $Volume information flags (bit 0: dirty).
    Result<std::uint16_t> volume_flags();
    // The file attributes of a record's standard information.
    Result<std::uint32_t> standard_attributes(std::uint64_t record);
    Result<bool> is_directory(std::uint64_t record);

    // Calls `visit` for every entry of the record's $I30 index in index order until it returns false.
    // Index blocks are visited at most once and the tree depth is bounded, so a looping index ends.
    Result<void> for_each_index_entry(std::uint64_t record,
                                      const std::function<Result<bool>(const NtfsIndexEntry&)>& visit);

    struct Run {
        std::uint64_t vcn = 0;
        std::uint64_t length = 0;
        std::optional<std::uint64_t> lcn;  // absent for a sparse run
    };
    struct Attribute {
        std::uint32_t type = 0;
        std::u16string name;
        bool resident = true;
        std::vector<std::uint8_t> value;  // resident value
        std::vector<Run> runs;            // non-resident
        std::uint64_t first_vcn = 0;      // non-resident: where this extent's runs start
        std::uint64_t data_size = 0;      // valid in the extent that starts at VCN 0
    };

private:
    explicit NtfsReader(disk::ByteSource& device) : device_(&device) {}
    struct Record {
        std::uint16_t flags = 0;
        std::vector<Attribute> attributes;
    };
    // A record with the attributes its attribute list moved to extension records merged in.
    Result<Record> read_record(std::uint64_t record);
    Result<Record> read_one_record(std::uint64_t record, std::uint64_t* base_reference);
    Result<std::vector<std::uint8_t>> read_stream(const Attribute& attr, std::uint64_t offset, std::uint64_t length);

    disk::ByteSource* device_;
    std::uint32_t cluster_size_ = 0;
    std::uint32_t record_size_ = 0;
    std::uint32_t index_block_size_ = 0;
    Attribute mft_data_;
    std::vector<char16_t> upcase_;
};

// Whether the NTFS volume on `device` is marked dirty in its $Volume information.
Result<bool> ntfs_volume_is_dirty(disk::ByteSource& device);

// UTF-16 to UTF-8 that refuses unpaired surrogates.
Result<std::string> decode_ntfs_name(std::u16string_view name);

}  // namespace korvu::browser
