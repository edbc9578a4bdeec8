#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browser/device.hpp"
#include "platform/file.hpp"

namespace korvu::browser::testing {

// A plain image file read as the browser's image stream.
class FileImageStream final : public ImageStream {
public:
    explicit FileImageStream(platform::File file) : file_(std::move(file)) {}
    static std::unique_ptr<FileImageStream> open(const std::filesystem::path& path);
    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    Result<void> seek(std::uint64_t position) override;
    Result<std::uint64_t> seek_end() override;

private:
    platform::File file_;
    std::uint64_t position_ = 0;
};

// A whole file as a partition device.
Result<PartitionDevice> open_file_device(const std::filesystem::path& path);

// Runs a shell command and returns its standard output; the exit status goes to `status`.
std::string run_command(const std::string& command, int* status = nullptr);
bool have_tool(const std::string& name);

// The images of browser_make_fixtures.sh, built once per test program in a temporary directory that is
// removed at exit. Empty when the tools are missing; `why` says which.
struct BrowserFixtures {
    std::filesystem::path dir;
    bool ntfs_has_directories = false;
    std::string why;
};
const BrowserFixtures& browser_fixtures();

}  // namespace korvu::browser::testing
