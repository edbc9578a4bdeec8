#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browser/device.hpp"
#include "platform/file.hpp"
#include "support/temp_dir.hpp"
#include "support/tools.hpp"

namespace korvu::test_support {

// A plain file as a partition device; the image layer is not involved.
class FileImageReader final : public disk::SeekableReader {
public:
    explicit FileImageReader(platform::File file) : file_(std::move(file)) {}
    static std::unique_ptr<FileImageReader> open(const std::filesystem::path& path);
    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    Result<std::uint64_t> seek(disk::StreamSeek to) override;

private:
    platform::File file_;
    std::uint64_t position_ = 0;
};

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path);
// A partition device over bytes in memory.
Result<browser::PartitionDevice> memory_device(std::vector<std::uint8_t> bytes);

// A whole file as a partition device.
Result<browser::PartitionDevice> open_file_device(const std::filesystem::path& path);

// Runs a shell command and returns its standard output; the exit status goes to `status`.
std::string run_command(const std::string& command, int* status = nullptr);

// The images of browser_make_fixtures.sh, shared by all tests and read-only to them. `dir` is empty when
// they could not be made; `why` says why.
struct BrowserFixtures {
    std::filesystem::path dir;
    bool ntfs_has_directories = false;
    std::string why;
};
const BrowserFixtures& browser_fixtures();

}  // namespace korvu::test_support
