/*
 * Backs the raw disk layer with Linux loop devices and checks results with command-line tools. A
 * LoopDisk ties a backing file to its device and removes both at the end. LoopDiskAccess registers
 * such disks under Windows-style paths and opens them as RawDisk objects over LoopDiskDevice. Each
 * registered disk has one DeviceFaults object, shared by the test and the devices opened from that
 * registration, through which the test injects errors and reads counters.
 */
#include "support/diskeng_fixtures.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "core/sha256.hpp"

namespace korvu::test_support {

// Gives the command's exit status, -1 when no shell could be started, and 128 when the shell did
// not exit normally.
int sh(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The command's exit status is dropped and a failed popen gives an empty string, so callers must
// judge by the text.
std::string sh_out(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Stops at the first thing missing and names it in `reason`, which must not be null and is left
// alone on success.
bool root_with_tools(std::string* reason) {
    if (::geteuid() != 0) {
        *reason = "needs root for loop devices";
        return false;
    }
    for (const char* tool : {"losetup", "sgdisk", "sfdisk", "cmp", "zstd", "gzip", "lz4"}) {
        if (!have_tool(tool)) {
            *reason = fmt::format("needs {}", tool);
            return false;
        }
    }
    return true;
}

std::optional<LoopDisk> LoopDisk::create(const fs::path& dir, const std::string& name, std::uint64_t size,
                                         std::uint32_t sector_size) {
    // Checked before the file is created, so a run without root leaves nothing behind.
    if (::geteuid() != 0) return std::nullopt;
    fs::path file = dir / (name + ".img");
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    if (!sized) return std::nullopt;
    // From here attach is responsible for the file, including its removal when no device can be
    // set up.
    return attach(file, sector_size);
}

// Takes over the backing file: it is deleted here on failure and by the LoopDisk destructor on
// success, so do not pass a file that must be kept.
std::optional<LoopDisk> LoopDisk::attach(const fs::path& file, std::uint32_t sector_size) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    std::string cmd = "losetup -f --show --direct-io=off";
    if (sector_size != 512) cmd += fmt::format(" --sector-size {}", sector_size);
    // If the file size cannot be read, losetup is not run and the empty name leads to the failure
    // branch below.
    std::string device = ec ? std::string() : sh_out(cmd + " " + file.string() + " 2>/dev/null");
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    // sh_out reports no status, so the shape of the printed name shows whether losetup worked.
    if (!device.starts_with("/dev/loop")) {
        fs::remove(file, ec);
        return std::nullopt;
    }
    return LoopDisk(device, file, size, sector_size);
}

void LoopDisk::fill(std::uint64_t offset, std::uint64_t length, std::uint8_t seed) const {
    constexpr std::uint64_t piece = 4 << 20;
    int fd = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open loop device");
    std::vector<std::uint8_t> bytes;
    // Works in pieces to bound the buffer: 10 MiB is written as 4, 4 and 2 MiB.
    for (std::uint64_t done = 0; done < length; done += piece) {
        bytes.resize(static_cast<std::size_t>(std::min(piece, length - done)));
        // Each byte depends only on its absolute position and the seed, so separate fills with the
        // same seed agree where they overlap, and misplaced data shows up. With seed 7, position 0
        // holds 7 and position 1 holds 187 + 7 = 194.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(((offset + done + i) * 2654435761u >> 13) + seed);
        if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset + done)) !=
            static_cast<ssize_t>(bytes.size())) {
            ::close(fd);
            throw std::runtime_error("fill failed");
        }
    }
    ::fsync(fd);
    ::close(fd);
}

// Reads the partition lines of sfdisk's dump; a device without a readable table gives an empty
// list.
std::vector<SfdiskPartition> sfdisk_partitions(const std::string& device) {
    std::vector<SfdiskPartition> parts;
    std::string text = sh_out("sfdisk -d " + device + " 2>/dev/null");
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Only partition lines contain this marker, so the dump's header lines are skipped.
        auto colon = line.find(" : start=");
        if (colon == std::string::npos) continue;
        SfdiskPartition p;
        // Skips the " : " and with it the device name, so lines from different disks can be
        // compared. "/dev/loop0p1 : start=  2048, size=  4096" is stored as
        // "start=2048,size=4096".
        std::string rest = line.substr(colon + 3);
        std::string squeezed;
        for (char c : rest) {
            if (c != ' ') squeezed.push_back(c);
        }
        p.line = squeezed;
        // stoull stops at the comma after the number, so the rest of the line does not matter.
        p.start = std::stoull(squeezed.substr(squeezed.find("start=") + 6));
        p.size = std::stoull(squeezed.substr(squeezed.find("size=") + 5));
        parts.push_back(std::move(p));
    }
    return parts;
}

// Decodes with the standard tools rather than the project's own code, which gives a test an
// independent result to compare with.
bool decode_with_tools(const fs::path& image, image::ImageFormat format, const fs::path& out) {
    const std::string in = image.string();
    switch (format) {
        case image::ImageFormat::raw: return sh("cp " + in + " " + out.string()) == 0;
        case image::ImageFormat::gzip: return sh("gzip -dc " + in + " > " + out.string()) == 0;
        case image::ImageFormat::zstandard: return sh("zstd -q -dc " + in + " > " + out.string()) == 0;
        case image::ImageFormat::lz4: return sh("lz4 -q -dc " + in + " > " + out.string()) == 0;
    }
    return false;
}

bool same_bytes(const std::string& a, const std::string& b, std::uint64_t offset, std::uint64_t length) {
    // cmp skips `offset` bytes in both inputs and compares at most `length`. A difference and an
    // unreadable input both give false.
    return sh(fmt::format("cmp -s -i {}:{} -n {} {} {}", offset, offset, length, a, b)) == 0;
}

// Emptying the source's device and file names turns its destructor into a no-op, so the device and
// file are released once.
LoopDisk::LoopDisk(LoopDisk&& other) noexcept
    : device_(std::exchange(other.device_, {})),
      file_(std::exchange(other.file_, {})),
      size_(other.size_),
      sector_size_(other.sector_size_) {}

LoopDisk::~LoopDisk() {
    // The device is detached before its backing file is removed; errors from either step are
    // ignored.
    if (!device_.empty()) sh("losetup -d " + device_ + " 2>/dev/null");
    if (!file_.empty()) {
        std::error_code ec;
        fs::remove(file_, ec);
    }
}

std::string LoopDisk::sha256() const {
    std::string out = sh_out("sha256sum " + device_);
    // sha256sum prints 64 hex digits before the file name; if it fails, the result is an empty
    // string.
    return out.substr(0, 64);
}

void LoopDisk::poke(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const {
    int fd = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open loop device");
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::fsync(fd);
    ::close(fd);
    // Checked only after the descriptor is closed, so a failed or short write does not leak it.
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("poke failed");
}

std::vector<std::uint8_t> LoopDisk::peek(std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> bytes(length);
    int fd = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open loop device");
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    // A range that runs past the end of the device gives a short read, which counts as a failure.
    if (n != static_cast<ssize_t>(length)) throw std::runtime_error("peek failed");
    return bytes;
}

namespace {

// Counts the open handles for each name in the owner's table and erases the name with the last
// one, so a name is listed just as long as some handle holds it. The owner must outlive its
// events.
class LocalEvent final : public storage::NamedEvent {
public:
    LocalEvent(LocalEvents& owner, std::u16string name) : owner_(owner), name_(std::move(name)) { ++owner_.open[name_]; }
    ~LocalEvent() override {
        if (--owner_.open[name_] == 0) owner_.open.erase(name_);
    }

private:
    LocalEvents& owner_;
    std::u16string name_;
};

// A block device as the raw disk layer's device: positioned transfers, a flush that also drops the cached
// pages so that a later read-back reaches the device.
class LoopDiskDevice final : public storage::DiskDevice {
public:
    // Takes ownership of the descriptor, which the destructor closes.
    LoopDiskDevice(int fd, std::shared_ptr<DeviceFaults> faults) : fd_(fd), faults_(std::move(faults)) {}
    ~LoopDiskDevice() override { ::close(fd_); }

    Result<void> revalidate() override { return {}; }
    Result<std::uint64_t> position() override { return position_; }
    Result<void> set_position(std::uint64_t offset) override {
        position_ = offset;
        return {};
    }
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // Counted before the fault check, so failed reads count too. The callback gets this
        // number, starting at 1, and the position before the transfer; it runs before the check,
        // so it can arm a fault for this same read.
        const std::uint64_t nth = ++faults_->reads;
        if (faults_->on_read) faults_->on_read(nth, position_);
        if (covers(faults_->fail_read_at, buffer.size())) return fail(injected("injected read fault"));
        ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(position_));
        if (n < 0) return fail_os(errno, "pread");
        // Moves on only by what was transferred, so a failed read leaves the position where it
        // was.
        position_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
    Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        ++faults_->writes;
        if (covers(faults_->fail_write_at, bytes.size())) return fail(injected("injected write fault"));
        ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(position_));
        if (n < 0) return fail_os(errno, "pwrite");
        position_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
    Result<void> flush() override {
        ++faults_->flushes;
        // The sync has to come first, because the advice below does not drop pages that are still
        // dirty.
        if (::fsync(fd_) != 0) return fail_os(errno, "fsync");
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
        return {};
    }

private:
    // Tells whether the armed byte lies in the transfer about to start, and disarms it if so,
    // which lets a retry succeed. At position 4096 with length 4096, byte 8191 matches and 8192
    // does not. Comparing the difference avoids overflow in position + length.
    bool covers(std::optional<std::uint64_t>& at, std::size_t length) {
        if (!at || *at < position_ || *at - position_ >= length) return false;
        at.reset();
        // Records where the failing transfer starts, not the armed byte itself.
        faults_->failed_at = position_;
        return true;
    }
    // Uses the error the test supplied, or an I/O error when there is none.
    Error injected(std::string_view what) { return faults_->error.value_or(Error::from_os(EIO, what)); }

    int fd_;
    std::uint64_t position_ = 0;
    std::shared_ptr<DeviceFaults> faults_;
};

}  // namespace

Result<storage::CreatedNamedEvent> LocalEvents::create_named_event(std::u16string_view object_name) {
    std::u16string name(object_name);
    // Must be read before the event is built, because the LocalEvent constructor adds the name and
    // the answer would then always be true.
    bool existed = open.contains(name);
    return storage::CreatedNamedEvent{std::make_unique<LocalEvent>(*this, name), existed};
}

storage::WindowsDisk LoopDiskAccess::add(const LoopDisk& loop, std::uint32_t number, std::string serial) {
    storage::WindowsDisk disk;
    disk.path = fmt::format("\\\\.\\PhysicalDrive{}", number);
    disk.model = "Loop " + loop.device();
    disk.serial = std::move(serial);
    disk.size_bytes = loop.size();
    disk.logical_sector_size = loop.sector_size();
    disk.transport_kind = storage::TransportKind::usb;
    // Adding the same number again replaces the entry and gives it fresh faults, while devices
    // already opened keep the earlier object.
    disks_[disk.path] = Entry{loop.device(), number, std::make_shared<DeviceFaults>()};
    return disk;
}

// Searches by drive number, since the table is keyed by path; an unknown number gives null.
std::shared_ptr<DeviceFaults> LoopDiskAccess::faults(std::uint32_t number) {
    for (auto& [path, entry] : disks_) {
        if (entry.number == number) return entry.faults;
    }
    return nullptr;
}

Result<storage::RawDisk> LoopDiskAccess::open_raw_disk(const storage::WindowsDisk& disk, disk::DiskRole role) {
    const bool destination = role == disk::DiskRole::destination;
    const bool writable = destination;
    // Counts attempts, including those that fail below.
    ++opens;
    auto it = disks_.find(disk.path);
    if (it == disks_.end()) return fail(ErrorKind::not_found, "no such loop disk");
    storage::RawDiskParts parts;
    // Only destinations take the lock, and they take it before the device is opened for writing,
    // so a refused lock returns with the device untouched.
    if (destination) parts.destination_lock = TRY(storage::acquire_destination_lock_for_serial(events_, disk.serial));
    int fd = ::open(it->second.device.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return fail_os(errno, "open loop device");
    std::uint64_t bytes = 0;
    int sector = 0;
    // Capacity and sector size come from the kernel rather than from the description passed in, so
    // they match the device actually opened.
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ::ioctl(fd, BLKSSZGET, &sector) != 0) {
        ::close(fd);
        return fail_os(errno, "loop geometry");
    }
    parts.path = disk.path;
    parts.held_identity = storage::format_held_identity(disk.path, disk.serial.value_or(""));
    // The device object owns the descriptor from here on, and shares the fault settings, so
    // changes a test makes after opening still take effect.
    parts.device = std::make_unique<LoopDiskDevice>(fd, it->second.faults);
    parts.capacity_bytes = bytes;
    parts.logical_sector_size = static_cast<std::uint32_t>(sector);
    parts.writable = writable;
    parts.destination = destination;
    return storage::RawDisk(std::move(parts));
}


}  // namespace korvu::test_support
