#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/tools.hpp"

namespace korvu::test_support {

// A loop device over a temporary file filled with a byte pattern; detached and removed on destruction.
class LoopDevice {
public:
    // Nothing when the device could not be set up (not root, no losetup, no free loop device).
    static std::optional<LoopDevice> create(std::uint64_t size, std::uint32_t sector_size = 512, bool read_only = false) {
        if (!running_as_root()) return std::nullopt;
        char tmpl[] = "/tmp/korvu-loop-XXXXXX";
        int fd = ::mkstemp(tmpl);
        if (fd < 0) return std::nullopt;
        std::string buffer(1 << 16, '\0');
        for (std::uint64_t done = 0; done < size;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
            for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>((done + i) * 131 / 512);
            if (::write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) {
                ::close(fd);
                ::unlink(tmpl);
                return std::nullopt;
            }
            done += n;
        }
        ::close(fd);
        std::string cmd = "losetup -f --show --direct-io=off";
        if (sector_size != 512) cmd += " --sector-size " + std::to_string(sector_size);
        if (read_only) cmd += " -r";
        std::string device = run_capture(cmd + " " + tmpl + " 2>/dev/null");
        if (!device.starts_with("/dev/loop")) {
            ::unlink(tmpl);
            return std::nullopt;
        }
        return LoopDevice(device, tmpl);
    }

    LoopDevice(LoopDevice&& o) noexcept : device_(std::move(o.device_)), file_(std::move(o.file_)) {
        o.device_.clear();
        o.file_.clear();
    }
    LoopDevice& operator=(LoopDevice&& o) noexcept {
        if (this != &o) {
            release();
            device_ = std::move(o.device_);
            file_ = std::move(o.file_);
            o.device_.clear();
            o.file_.clear();
        }
        return *this;
    }
    ~LoopDevice() { release(); }

    const std::string& device() const { return device_; }
    const std::string& file() const { return file_; }
    // Grows or shrinks the backing file and makes the loop device see the new size.
    bool resize(std::uint64_t size) {
        if (::truncate(file_.c_str(), static_cast<off_t>(size)) != 0) return false;
        return std::system(("losetup -c " + device_).c_str()) == 0;
    }

private:
    void release() {
        if (!device_.empty()) (void)std::system(("losetup -d " + device_ + " 2>/dev/null").c_str());
        if (!file_.empty()) ::unlink(file_.c_str());
        device_.clear();
        file_.clear();
    }
    LoopDevice(std::string device, std::string file) : device_(std::move(device)), file_(std::move(file)) {}
    std::string device_;
    std::string file_;
};

// A loop device over a sparse file on a 1 MiB tmpfs: writes beyond the first MiB are accepted into the
// block device's cache and fail when they reach the file.
class FullLoopDevice {
public:
    explicit FullLoopDevice(const std::filesystem::path& at) : mount_(at) {
        if (!running_as_root()) return;
        std::filesystem::create_directories(mount_);
        if (std::system(("mount -t tmpfs -o size=1m tmpfs " + mount_.string() + " 2>/dev/null").c_str()) != 0) return;
        mounted_ = true;
        if (std::system(("truncate -s 8M " + (mount_ / "disk.img").string()).c_str()) != 0) return;
        device_ = run_capture("losetup -f --show --direct-io=off " + (mount_ / "disk.img").string() + " 2>/dev/null");
        if (!device_.starts_with("/dev/loop")) device_.clear();
    }
    ~FullLoopDevice() {
        if (!device_.empty()) (void)std::system(("losetup -d " + device_).c_str());
        // A detach that met the device still open (a udev probe) finishes only once it is closed, and until
        // then the backing keeps the tmpfs busy: then the tmpfs is unmounted lazily, not left behind.
        if (mounted_)
            (void)std::system(("umount " + mount_.string() + " 2>/dev/null || umount -l " + mount_.string()).c_str());
    }
    const std::string& device() const { return device_; }

private:
    std::filesystem::path mount_;
    bool mounted_ = false;
    std::string device_;
};

}  // namespace korvu::test_support
