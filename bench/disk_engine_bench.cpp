// Clone and restore to disk between loop devices in the page cache, beside dd (and zstd | dd) on the same
// devices. Needs root and losetup, dd, zstd; prints figures, asserts nothing.
//   disk_engine_bench [MiB]     (default 1024)

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "disk/disk_engine.hpp"
#include "image/image_format.hpp"

namespace fs = std::filesystem;
using namespace korvu;

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class BlockDevice final : public storage::DiskDevice {
public:
    explicit BlockDevice(int fd) : fd_(fd) {}
    ~BlockDevice() override { ::close(fd_); }
    Result<void> revalidate() override { return {}; }
    Result<std::uint64_t> position() override { return position_; }
    Result<void> set_position(std::uint64_t offset) override {
        position_ = offset;
        return {};
    }
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(position_));
        if (n < 0) return fail_os(errno, "pread");
        position_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
    Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(position_));
        if (n < 0) return fail_os(errno, "pwrite");
        position_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
    Result<void> flush() override {
        if (::fsync(fd_) != 0) return fail_os(errno, "fsync");
        return {};
    }

private:
    int fd_;
    std::uint64_t position_ = 0;
};

class Events final : public storage::NamedEventSource {
    struct Event final : storage::NamedEvent {};
    Result<storage::CreatedNamedEvent> create_named_event(std::u16string_view) override {
        return storage::CreatedNamedEvent{std::make_unique<Event>(), false};
    }
};

class Access final : public disk::DiskAccess {
public:
    std::map<std::string, std::string> devices;
    Result<storage::RawDisk> open_raw_disk(const storage::WindowsDisk& disk, bool writable, bool destination) override {
        int fd = ::open(devices.at(disk.path).c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) return fail_os(errno, "open");
        std::uint64_t bytes = 0;
        ::ioctl(fd, BLKGETSIZE64, &bytes);
        storage::RawDiskParts parts;
        if (destination) parts.destination_lock = TRY(storage::acquire_destination_lock_for_serial(events, disk.serial));
        parts.path = disk.path;
        parts.held_identity = storage::format_held_identity(disk.path, *disk.serial);
        parts.device = std::make_unique<BlockDevice>(fd);
        parts.capacity_bytes = bytes;
        parts.logical_sector_size = 512;
        parts.writable = writable;
        parts.destination = destination;
        return storage::RawDisk(std::move(parts));
    }
    storage::NamedEventSource& named_events() override { return events; }
    Events events;
};

storage::WindowsDisk windows_disk(std::uint32_t number, std::uint64_t size) {
    storage::WindowsDisk d;
    d.path = fmt::format("\\\\.\\PhysicalDrive{}", number);
    d.serial = fmt::format("BENCH-{}", number);
    d.size_bytes = size;
    d.logical_sector_size = 512;
    return d;
}

template <typename F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::puts("disk_engine_bench: skipped (needs root for loop devices)");
        return 0;
    }
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::uint64_t size = mib << 20;
    const fs::path dir = fs::temp_directory_path() / fmt::format("korvu-disk-bench-{}", ::getpid());
    fs::create_directories(dir);
    // Half compressible text-like bytes, half random: a disk that is neither empty nor noise.
    run(fmt::format("head -c {} /dev/urandom > {}/src.img && (yes 'korvu disk bench line of text' | head -c {} >> "
                    "{}/src.img)",
                    size / 2, dir.string(), size - size / 2, dir.string()));
    run(fmt::format("truncate -s {} {}/dst.img", size, dir.string()));
    const std::string src = run(fmt::format("losetup -f --show {}/src.img", dir.string()));
    const std::string dst = run(fmt::format("losetup -f --show {}/dst.img", dir.string()));
    auto cleanup = [&] {
        run("losetup -d " + src);
        run("losetup -d " + dst);
        fs::remove_all(dir);
    };
    if (!src.starts_with("/dev/loop") || !dst.starts_with("/dev/loop")) {
        std::puts("disk_engine_bench: no loop devices");
        cleanup();
        return 1;
    }
    Access access;
    access.devices["\\\\.\\PhysicalDrive1"] = src;
    access.devices["\\\\.\\PhysicalDrive2"] = dst;
    const auto source = windows_disk(1, size);
    const auto destination = windows_disk(2, size);
    const std::uint64_t block = 4 << 20;
    const double mb = static_cast<double>(size) / 1e6;
    run(fmt::format("cat {} > /dev/null; dd if={} of={} bs=4M conv=fsync status=none", src, src, dst));  // warm up

    int failures = 0;
    // Best of five, the two sides alternating, so that background writeback of one run burdens both alike.
    auto best_pair = [](auto&& ours, auto&& theirs) {
        double a = 1e9, b = 1e9;
        for (int i = 0; i < 5; ++i) {
            b = std::min(b, seconds(theirs));
            a = std::min(a, seconds(ours));
        }
        return std::pair(a, b);
    };
    auto [our_clone, dd_clone] = best_pair(
        [&] {
            auto r = disk::clone_disks(access, source, destination, block, true, false, {}, {});
            if (!r) {
                std::printf("clone failed: %s\n", r.error().message().c_str());
                ++failures;
            }
        },
        [&] { run(fmt::format("dd if={} of={} bs=4M conv=fsync status=none", src, dst)); });
    std::printf("clone %llu MiB:   korvu %.0f MB/s, dd bs=4M conv=fsync %.0f MB/s, ratio %.2f\n",
                static_cast<unsigned long long>(mib), mb / our_clone, mb / dd_clone, dd_clone / our_clone);

    const fs::path image = dir / "disk.img.zst";
    auto captured = disk::create_disk_image(access, source, image, image::ImageFormat::zstandard, block, {}, {});
    if (!captured) {
        std::printf("capture failed: %s\n", captured.error().message().c_str());
        cleanup();
        return 1;
    }
    auto zstd_dd = [&] {
        run(fmt::format("zstd -q -dc {} | dd of={} bs=4M iflag=fullblock conv=fsync status=none", image.string(), dst));
    };
    auto restore = [&](image::VerificationMode mode, bool full) {
        return [&, mode, full] {
            auto r = disk::restore_image_to_disk(access, image, destination, block, mode, true, false, full, {}, {});
            if (!r) {
                std::printf("restore failed: %s\n", r.error().message().c_str());
                ++failures;
            }
        };
    };
    auto [write_only, zstd_dd_a] = best_pair(restore(image::VerificationMode::skip, false), zstd_dd);
    auto [verified, zstd_dd_b] = best_pair(restore(image::VerificationMode::require, true), zstd_dd);
    std::printf("restore zstd %llu MiB (write pass, verification skipped): korvu %.0f MB/s, zstd -dc | dd %.0f MB/s, "
                "ratio %.2f\n",
                static_cast<unsigned long long>(mib), mb / write_only, mb / zstd_dd_a, zstd_dd_a / write_only);
    std::printf("restore zstd %llu MiB (validation decode + stored SHA-256 + write, as the front end runs it): "
                "korvu %.0f MB/s, ratio %.2f\n",
                static_cast<unsigned long long>(mib), mb / verified, zstd_dd_b / verified);
    cleanup();
    return failures ? 1 : 0;
}
