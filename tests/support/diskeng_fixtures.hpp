#pragma once

// Disk engine fixtures: loop devices (as root) served to the drivers as raw disks, with read/write fault
// injection and hooks that change the device mid-operation.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/disk_engine.hpp"
#include "storage/windows_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/tools.hpp"

namespace korvu::test_support {

namespace fs = std::filesystem;

// Runs a shell command; its exit status (0 on success).
int sh(const std::string& command);
// Runs a shell command and returns its standard output.
std::string sh_out(const std::string& command);

// What happens to the device's calls: the first read (write) whose range covers byte `fail_read_at`
// (`fail_write_at`) fails once with `error` and records where it started; `on_read` runs before every read
// with its number and position.
struct DeviceFaults {
    std::optional<std::uint64_t> fail_read_at;
    std::optional<std::uint64_t> fail_write_at;
    std::optional<std::uint64_t> failed_at;
    std::optional<Error> error;
    std::function<void(std::uint64_t nth, std::uint64_t position)> on_read;
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t flushes = 0;
};

// A loop device over a (sparse) temporary file; detached and removed on destruction.
class LoopDisk {
public:
    static std::optional<LoopDisk> create(const fs::path& dir, const std::string& name, std::uint64_t size,
                                          std::uint32_t sector_size = 512);
    // Attaches an existing file, which the loop disk then owns (removed with it).
    static std::optional<LoopDisk> attach(const fs::path& file, std::uint32_t sector_size = 512);
    LoopDisk(LoopDisk&& other) noexcept;
    LoopDisk& operator=(LoopDisk&&) = delete;
    ~LoopDisk();

    const std::string& device() const { return device_; }
    const fs::path& file() const { return file_; }
    std::uint64_t size() const { return size_; }
    std::uint32_t sector_size() const { return sector_size_; }
    std::string sha256() const;
    // Writes `bytes` at `offset` through the loop device.
    void poke(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const;
    std::vector<std::uint8_t> peek(std::uint64_t offset, std::size_t length) const;
    // Fills [offset, offset + length) with a pattern that differs per offset and seed.
    void fill(std::uint64_t offset, std::uint64_t length, std::uint8_t seed) const;

private:
    LoopDisk(std::string device, fs::path file, std::uint64_t size, std::uint32_t sector_size)
        : device_(std::move(device)), file_(std::move(file)), size_(size), sector_size_(sector_size) {}
    std::string device_;
    fs::path file_;
    std::uint64_t size_ = 0;
    std::uint32_t sector_size_ = 512;
};

// Named events of one process, for the destination lock.
class LocalEvents final : public storage::NamedEventSource {
public:
    Result<storage::CreatedNamedEvent> create_named_event(std::u16string_view object_name) override;
    std::map<std::u16string, int> open;
};

// The drivers' disks: each WindowsDisk path maps to a loop device.
class LoopDiskAccess final : public disk::DiskAccess {
public:
    // Registers `loop` as "\\.\PhysicalDrive{number}" with `serial`; returns its WindowsDisk.
    storage::WindowsDisk add(const LoopDisk& loop, std::uint32_t number, std::string serial);
    std::shared_ptr<DeviceFaults> faults(std::uint32_t number);

    Result<storage::RawDisk> open_raw_disk(const storage::WindowsDisk& disk, disk::DiskRole role) override;
    storage::NamedEventSource& named_events() override { return events_; }

    int opens = 0;

private:
    struct Entry {
        std::string device;
        std::uint32_t number = 0;
        std::shared_ptr<DeviceFaults> faults;
    };
    std::map<std::string, Entry> disks_;
    LocalEvents events_;
};

using ScratchDir = test_support::TempDir;

bool root_with_tools(std::string* reason);

// A partition as "sfdisk -d" lists it, in sectors, and its line without the device name.
struct SfdiskPartition {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string line;
};
std::vector<SfdiskPartition> sfdisk_partitions(const std::string& device);

// Decodes an image file of `format` into `out` with the standard tools; true on success.
bool decode_with_tools(const fs::path& image, image::ImageFormat format, const fs::path& out);

// Byte ranges of two devices or files are equal (cmp).
bool same_bytes(const std::string& a, const std::string& b, std::uint64_t offset, std::uint64_t length);

}  // namespace korvu::test_support
