// The POSIX part of the disk fixtures: the shell, the standard tools, descriptors and loop devices.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/disk_fixtures.hpp"

namespace korvu::test_support {

using namespace korvu::disk;

// A quote inside the text closes the string, adds an escaped quote and opens it again, so it's
// becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

ToolResult run_tool(const std::string& command, const std::string& input) {
    TempDir dir;
    fs::path in = dir / "stdin";
    fs::path out = dir / "out";
    std::ofstream(in, std::ios::binary) << input;
    // The parentheses make the redirections apply to the whole command line, even when it holds
    // several commands. Using files for both directions means no pipe can fill up and stall the
    // command.
    std::string line = "(" + command + ") <" + shell_quote(in.string()) + " >" + shell_quote(out.string()) + " 2>&1";
    int raw = std::system(line.c_str());
    ToolResult result;
    // A shell that was ended by a signal or could not be started gives -1 rather than an exit
    // code.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream f(out, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(f), {});
    return result;
}

bool tool_available(const std::string& name) {
    return run_tool("command -v " + shell_quote(name)).status == 0;
}

void make_sparse_file(const fs::path& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // ftruncate sets the length without writing data, so the file reads as zeros and takes almost
    // no space.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot make sparse file");
    ::close(fd);
}

// Returns exactly the requested bytes or throws, unlike the class's own transfers, which report
// errors through Result.
std::vector<std::uint8_t> read_file_range(const fs::path& path, std::uint64_t offset, std::uint64_t length) {
    DeviceFile f = DeviceFile::open(path, false);
    std::vector<std::uint8_t> bytes(length);
    auto r = f.read_exact_at(offset, bytes);
    if (!r) throw std::runtime_error("cannot read " + path.string() + ": " + r.error().message());
    return bytes;
}

DeviceFile DeviceFile::open(const fs::path& path, bool writable) {
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    return DeviceFile(fd);
}

// The source is left with -1, so only one of the two destructors closes the descriptor.
DeviceFile::DeviceFile(DeviceFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DeviceFile::~DeviceFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> DeviceFile::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    return read_exact_with(
        [this](std::uint64_t at, std::span<std::uint8_t> buf) -> Result<std::size_t> {
            // pread carries its own offset, so the seek in size() does not disturb reads.
            ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(at));
            if (n < 0) return fail_os(errno, "read failed");
            return static_cast<std::size_t>(n);
        },
        offset, out);
}

Result<std::uint64_t> DeviceFile::size() {
    // Seeking to the end works for block devices too, for which stat reports a size of 0.
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return fail_os(errno, "seek failed");
    return static_cast<std::uint64_t>(end);
}

Result<void> DeviceFile::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    // Continues after short writes: if 4096 of 10000 bytes were taken, the next call writes 5904
    // bytes at offset + 4096. Interrupted calls are repeated, and a zero count is an error because
    // the loop would otherwise never advance.
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno, "write failed");
        if (n == 0) return fail(ErrorKind::write_zero, "destination accepted zero bytes");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> DeviceFile::flush_with_context() {
    if (::fsync(fd_) != 0) return fail_os(errno, "flush failed");
    return {};
}

Result<void> DeviceFile::flush() { return flush_with_context(); }

// Each refusal writes its reason to `why`, which a test can show when it skips; `why` is untouched
// on success.
std::optional<SectorLoopDevice> SectorLoopDevice::attach(const fs::path& file, std::uint32_t sector_size, std::string& why) {
    if (::geteuid() != 0) {
        why = "loop devices need root";
        return std::nullopt;
    }
    if (!tool_available("losetup")) {
        why = "losetup is not installed";
        return std::nullopt;
    }
    // run_tool merges both output streams, so the same text is the device path on success and the
    // error message on failure.
    ToolResult r = run_tool("losetup --find --show --sector-size " + std::to_string(sector_size) + " " +
                            shell_quote(file.string()));
    if (r.status != 0) {
        why = "losetup failed: " + r.output;
        return std::nullopt;
    }
    // losetup ends the path with a newline, which must go before the path is used in other
    // commands.
    std::string path = r.output;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return SectorLoopDevice(path);
}

SectorLoopDevice::~SectorLoopDevice() {
    // A moved-from object has an empty path and detaches nothing, so the device is released once.
    if (!path_.empty()) run_tool("losetup -d " + shell_quote(path_));
}

}  // namespace korvu::test_support
