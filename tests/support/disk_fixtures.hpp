#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "disk/byte_source.hpp"
#include "disk/partition_table_record.hpp"
#include "support/temp_dir.hpp"

namespace korvu::test_support {

namespace fs = std::filesystem;

struct ToolResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Runs a shell command line, feeding `input` on standard input.
ToolResult run_tool(const std::string& command, const std::string& input = {});
bool tool_available(const std::string& name);
std::string shell_quote(const std::string& text);

void make_sparse_file(const fs::path& path, std::uint64_t size);
std::vector<std::uint8_t> read_file_range(const fs::path& path, std::uint64_t offset, std::uint64_t length);

// A file or block device through pread/pwrite; its size comes from seeking to its end.
class DeviceFile final : public disk::ByteTarget {
public:
    static DeviceFile open(const fs::path& path, bool writable);
    DeviceFile(DeviceFile&& other) noexcept;
    ~DeviceFile() override;

    Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    Result<std::uint64_t> size() override;
    Result<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
    Result<void> flush_with_context() override;
    Result<void> flush() override;

private:
    explicit DeviceFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A loop device over a file with 4096-byte logical sectors; detached on destruction.
class SectorLoopDevice {
public:
    // nullopt with `why` set when loop devices are unavailable (not root, no losetup).
    static std::optional<SectorLoopDevice> attach(const fs::path& file, std::uint32_t sector_size, std::string& why);
    SectorLoopDevice(SectorLoopDevice&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    SectorLoopDevice& operator=(SectorLoopDevice&&) = delete;
    ~SectorLoopDevice();
    const std::string& path() const { return path_; }

private:
    explicit SectorLoopDevice(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// An in-memory GPT disk, built field by field so a test can break exactly one rule.
struct GptEntryRecipe {
    std::uint8_t type_guid[16] = {};
    std::uint8_t unique_guid[16] = {};
    std::uint64_t first_lba = 0;
    std::uint64_t last_lba = 0;
    std::uint64_t attributes = 0;
    std::u16string name;
    std::uint32_t slot = 0;  // 0-based position in the array
};

struct GptDiskRecipe {
    std::uint32_t sector_size = 512;
    std::uint64_t total_sectors = 4096;
    std::uint32_t entry_count = 128;
    std::uint32_t entry_size = 128;
    std::uint64_t first_usable = 0;  // 0: the usual 2 + A
    std::uint64_t last_usable = 0;   // 0: the usual T - 2 - A
    std::vector<GptEntryRecipe> entries;
};

// Standard type GUIDs in on-disk byte order.
GptEntryRecipe efi_entry(std::uint64_t first, std::uint64_t last, std::uint8_t unique_seed, std::uint32_t slot = 0);
std::vector<std::uint8_t> build_gpt_disk(const GptDiskRecipe& recipe);
// The five table records of the same disk (MBR, header, array, backup array, backup header) without the disk.
std::vector<disk::PartitionTableRecord> gpt_disk_records(const GptDiskRecipe& recipe);
// Recomputes the primary array CRC and header CRC after a test changed them.
void reseal_primary_gpt(std::vector<std::uint8_t>& disk, std::uint32_t sector_size);

void set_mbr_entry(std::span<std::uint8_t> sector, int index, std::uint8_t boot, std::uint8_t type,
                   std::uint32_t start, std::uint32_t size);
void set_boot_signature(std::span<std::uint8_t> sector);

}  // namespace korvu::test_support
