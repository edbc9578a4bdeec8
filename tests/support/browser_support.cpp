/*
 * Supplies browser tests with input: partition devices over a file or over bytes in memory,
 * whole-file reads, shell commands and a shared set of file system images. The images are built by
 * a script through run_command, and a hash of that script, read with file_bytes, decides whether
 * an earlier build can be reused. Failures come back as a null pointer, an empty value, a failed
 * Result or a text in `why`, so callers have to check before use.
 */
#include "support/browser_support.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/sha256.hpp"

namespace korvu::test_support {

std::unique_ptr<FileImageReader> FileImageReader::open(const std::filesystem::path& path) {
    auto file = platform::File::open_existing_regular(path);
    if (!file) return nullptr;
    return std::make_unique<FileImageReader>(std::move(*file));
}

// Advances by the number of bytes really read, so a short read is continued by the next call. A
// failed read leaves the position alone.
Result<std::size_t> FileImageReader::read(std::span<std::uint8_t> out) {
    std::size_t n = TRY(file_.read_at(position_, out));
    position_ += n;
    return n;
}

// With a size of 100, -10 from the end gives 90, while -101 is refused and the position stays as
// it was. Positions past the end are accepted. The size is fetched first for each origin, so a
// failure there fails the seek.
Result<std::uint64_t> FileImageReader::seek(disk::StreamSeek to) {
    std::uint64_t size = TRY(file_.size());
    if (to.origin == disk::SeekOrigin::start) {
        position_ = to.from_start;
    } else {
        std::int64_t base = to.origin == disk::SeekOrigin::end ? static_cast<std::int64_t>(size)
                                                               : static_cast<std::int64_t>(position_);
        if (base + to.relative < 0) return fail(ErrorKind::invalid_input, "seek position is out of range");
        position_ = static_cast<std::uint64_t>(base + to.relative);
    }
    return position_;
}

Result<browser::PartitionDevice> open_file_device(const std::filesystem::path& path) {
    auto reader = FileImageReader::open(path);
    if (!reader) return fail(ErrorKind::not_found, "fixture image is missing");
    // Seeking to the end is how the size is learned; it also leaves the reader positioned there.
    std::uint64_t size = TRY(reader->seek(disk::StreamSeek::end(0)));
    return browser::PartitionDevice::open(browser::share_image(std::move(reader)), 0, size);
}

// A file that cannot be opened or read gives the same empty vector as an empty file.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes;
    auto file = platform::File::open_existing_regular(path);
    if (!file) return bytes;
    auto size = file->size();
    if (!size) return bytes;
    bytes.resize(static_cast<std::size_t>(*size));
    if (!file->read_exact_at(0, bytes)) bytes.clear();
    return bytes;
}

Result<browser::PartitionDevice> memory_device(std::vector<std::uint8_t> bytes) {
    // Taken before the move below, which gives the contents away.
    std::uint64_t size = bytes.size();
    return browser::PartitionDevice::open(browser::share_image(std::make_unique<browser::MemoryImageReader>(std::move(bytes))), 0, size);
}

// The status is the raw value from pclose, so only a comparison with 0 is simple: on Linux an exit
// code of 1 shows up as 256. It is -1 if the pipe could not be opened.
std::string run_command(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status) *status = -1;
        return out;
    }
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    int rc = ::pclose(pipe);
    if (status) *status = rc;
    return out;
}

// The result is computed once per process, and a failure is kept as well: later calls return the
// same `why`. The directory is set only at the very end, so it stays empty on each early return.
const BrowserFixtures& browser_fixtures() {
    // CTest runs each test in its own process, so the images are kept in the build tree, made once per
    // version of the script under a lock and reused by every later test.
    static BrowserFixtures fixtures = [] {
        BrowserFixtures f;
        for (const char* tool : {"mkfs.fat", "mcopy", "mdir", "mkfs.ext4", "debugfs", "mkntfs", "ntfscp", "ntfsls",
                                 "ntfs-3g", "sfdisk", "sgdisk"}) {
            if (!have_tool(tool)) {
                f.why = std::string("tool missing: ") + tool;
                return f;
            }
        }
        const std::filesystem::path script = std::filesystem::path(KORVU_SOURCE_DIR) / "tests/support/browser_make_fixtures.sh";
        const std::filesystem::path root = std::filesystem::path(KORVU_BINARY_DIR) / "browser-fixtures";
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        const std::string stamp = sha256_hex(file_bytes(script));
        // The lock file lies beside the image directory, not in it, because a rebuild deletes that
        // directory. The call to flock waits until another process has finished building; closing
        // the descriptor releases the lock.
        int lock = ::open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
            f.why = "cannot lock the fixture directory";
            if (lock >= 0) ::close(lock);
            return f;
        }
        const std::filesystem::path dir = root / "images";
        auto stamp_bytes = file_bytes(dir / "stamp");
        // A missing stamp reads as empty and so differs from the hash, which makes the first run
        // build the images too.
        if (std::string(stamp_bytes.begin(), stamp_bytes.end()) != stamp) {
            std::filesystem::remove_all(dir, ec);
            int status = 0;
            run_command("bash '" + script.string() + "' '" + dir.string() + "' 2>&1", &status);
            if (status != 0) {
                f.why = "fixture script failed";
                ::close(lock);
                return f;
            }
            // Written only after the script has succeeded. A build that was cut short leaves no
            // matching stamp, and the next process starts again from an empty directory.
            run_command("printf %s " + stamp + " > '" + (dir / "stamp").string() + "'");
        }
        ::close(lock);
        f.dir = dir;
        f.ntfs_has_directories = !std::filesystem::exists(dir / "ntfs-flat");
        return f;
    }();
    return fixtures;
}


}  // namespace korvu::test_support
