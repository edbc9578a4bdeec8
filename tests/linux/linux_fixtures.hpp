#pragma once

// Fixtures for the helper's Linux layer: fake programs on a private search path, loop devices that
// are always detached, and a fake sysfs tree that describes real loop devices (their real device
// numbers) with whatever identity, USB ancestry, holders and partitions a test needs.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "linux/linux_host.hpp"
#include "protocol/disk_record.hpp"
#include "support/temp_dir.hpp"
#include "support/tools.hpp"
#include "support/usb_disk.hpp"

namespace korvu::test_support {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A loop device over a file, or over a byte range of it (a "partition": this kernel scans none).
class Loop {
public:
    static std::optional<Loop> attach(const fs::path& file, std::uint64_t offset = 0, std::uint64_t size = 0,
                                      std::uint32_t sector = 512) {
        std::string cmd = "losetup -f --show";
        if (offset != 0) cmd += fmt::format(" -o {}", offset);
        if (size != 0) cmd += fmt::format(" --sizelimit {}", size);
        if (sector != 512) cmd += fmt::format(" --sector-size {}", sector);
        std::string device = run_capture(cmd + " " + file.string() + " 2>/dev/null");
        if (!device.starts_with("/dev/loop")) return std::nullopt;
        return Loop(device);
    }
    Loop(Loop&& o) noexcept : device_(std::move(o.device_)) { o.device_.clear(); }
    Loop& operator=(Loop&& o) noexcept {
        if (this != &o) {
            detach();
            device_ = std::move(o.device_);
            o.device_.clear();
        }
        return *this;
    }
    ~Loop() { detach(); }
    void detach() {
        if (!device_.empty()) (void)std::system(("losetup -d " + device_ + " 2>/dev/null").c_str());
        device_.clear();
    }
    const std::string& device() const { return device_; }
    std::string name() const { return fs::path(device_).filename().string(); }
    std::string dev() const {
        struct stat st {};
        if (::stat(device_.c_str(), &st) != 0) return "";
        return fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
    }

private:
    explicit Loop(std::string device) : device_(std::move(device)) {}
    std::string device_;
};

// A file of `size` bytes holding a recognisable pattern.
inline void make_backing_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(65536, '\0');
    for (std::uint64_t done = 0; done < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>(((done + i) * 131) / 509);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

struct FakeUsb {
    std::string busnum = "2";
    std::string devnum = "5";
    std::optional<std::string> serial = "USBSERIAL01";
    std::string speed = "5000";
    std::string id_vendor = "0bc2";
    std::string id_product = "2322";
    std::string protocol = "62";  // bInterfaceProtocol
    std::string driver = "uas";
    std::string port = "2-1";     // USB device directory name; the interface is port + ":1.0"
};

struct FakeDisk {
    std::string name{};  // block name, "loop5"
    std::string dev{};   // "7:5"
    std::optional<std::string> serial{};
    std::optional<std::string> wwid{};
    std::optional<std::string> model = "Fixture Disk";
    std::optional<FakeUsb> usb{};
    std::vector<std::string> holders{};
    // Partitions: (name, dev).
    std::vector<std::pair<std::string, std::string>> partitions{};
};

// sysfs as the Linux layer walks it, rooted in a temporary directory.
class FakeSysfs {
public:
    FakeSysfs() : dir_("korvu-sysfs") {
        fs::create_directories(root() / "class/block");
        fs::create_directories(root() / "dev/block");
        fs::create_directories(root() / "bus/usb/devices");
        fs::create_directories(root() / "bus/usb/drivers/uas");
        fs::create_directories(root() / "bus/usb/drivers/usb-storage");
        fs::create_directories(root() / "module/usb_storage/parameters");
    }
    fs::path root() const { return dir_.path() / "sys"; }

    // Returns the disk's block directory.
    fs::path add(const FakeDisk& d) {
        fs::path parent;
        if (d.usb) {
            const FakeUsb& u = *d.usb;
            fs::path device = root() / "devices/pci0000:00/0000:00:14.0/usb2" / u.port;
            write_file(device / "busnum", u.busnum + "\n");
            write_file(device / "devnum", u.devnum + "\n");
            write_file(device / "speed", u.speed + "\n");
            write_file(device / "idVendor", u.id_vendor + "\n");
            write_file(device / "idProduct", u.id_product + "\n");
            if (u.serial) write_file(device / "serial", *u.serial + "\n");
            fs::path iface = device / (u.port + ":1.0");
            write_file(iface / "bInterfaceProtocol", u.protocol + "\n");
            relink(iface / "driver", root() / "bus/usb/drivers" / u.driver);
            relink(root() / "bus/usb/devices" / u.port, device);
            relink(root() / "bus/usb/devices" / (u.port + ":1.0"), iface);
            parent = iface / "host7/target7:0:0/7:0:0:0";
        } else {
            parent = root() / "devices/virtual/fixture" / d.name;
        }
        if (d.model) write_file(parent / "model", *d.model + "\n");
        fs::path block = parent / "block" / d.name;
        write_file(block / "dev", d.dev + "\n");
        fs::create_directories(block / "holders");
        for (const auto& h : d.holders) fs::create_directories(block / "holders" / h);
        relink(block / "device", parent);
        if (d.serial) write_file(block / "serial", *d.serial + "\n");
        if (d.wwid) write_file(block / "wwid", *d.wwid + "\n");
        relink(root() / "class/block" / d.name, block);
        relink(root() / "dev/block" / d.dev, block);
        for (const auto& [pname, pdev] : d.partitions) {
            fs::path p = block / pname;
            write_file(p / "dev", pdev + "\n");
            write_file(p / "partition", "1\n");
            fs::create_directories(p / "holders");
            relink(root() / "class/block" / pname, p);
            relink(root() / "dev/block" / pdev, p);
        }
        return block;
    }

    static void relink(const fs::path& link, const fs::path& target) {
        fs::create_directories(link.parent_path());
        std::error_code ec;
        fs::remove(link, ec);
        fs::create_directory_symlink(target, link);
    }

private:
    test_support::TempDir dir_;
};

// A host whose sysfs is `sys` and whose programs come from `bin` (and the system directories after it).
inline linux_io::LinuxHost host_with(const fs::path& sys, const fs::path& bin = {}) {
    linux_io::LinuxHost host;
    host.sys_root = sys;
    if (!bin.empty()) host.search_path = std::vector<fs::path>{bin, "/usr/bin", "/bin"};
    return host;
}

// A command run for its side effect; false when it failed.
inline bool run_ok(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A file system made on `device` and mounted on a fresh directory; unmounted on destruction.
class Mount {
public:
    static std::optional<Mount> make(const std::string& device, const std::string& fstype, const fs::path& where) {
        fs::create_directories(where);
        std::string mkfs = fstype == "btrfs" ? "mkfs.btrfs -q -f " : "mkfs." + fstype + " -q -F ";
        if (!run_ok(mkfs + device) || !run_ok("mount " + device + " " + where.string())) return std::nullopt;
        return Mount(where);
    }
    Mount(Mount&& o) noexcept : where_(std::move(o.where_)) { o.where_.clear(); }
    Mount& operator=(Mount&&) = delete;
    ~Mount() {
        // Busy for a moment (a udev probe of the device): unmounted lazily rather than left behind.
        if (!where_.empty() && !run_ok("umount " + where_.string())) run_ok("umount -l " + where_.string());
    }

private:
    explicit Mount(fs::path where) : where_(std::move(where)) {}
    fs::path where_;
};

// `device` active as swap; swapped off on destruction.
class Swap {
public:
    static std::optional<Swap> make(const std::string& device) {
        if (!run_ok("mkswap " + device) || !run_ok("swapon " + device)) return std::nullopt;
        return Swap(device);
    }
    Swap(Swap&& o) noexcept : device_(std::move(o.device_)) { o.device_.clear(); }
    Swap& operator=(Swap&&) = delete;
    ~Swap() {
        if (!device_.empty()) run_ok("swapoff " + device_);
    }

private:
    explicit Swap(std::string device) : device_(std::move(device)) {}
    std::string device_;
};

// A loop device over a patterned file, described in a fake sysfs as a USB disk unless told otherwise.
class LoopDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_as_root()) GTEST_SKIP() << "needs root";
        if (!have_tool("losetup")) GTEST_SKIP() << "needs losetup";
        ::chmod(dir_.path().c_str(), 0755);
        ::chmod(sysfs_.root().parent_path().c_str(), 0755);
    }
    // Attaches the disk (and registers it); false when no loop device could be set up.
    bool attach(std::uint64_t size = 4 << 20, std::uint32_t sector = 512, bool usb = true) {
        make_backing_file(backing(), size);
        loop_ = Loop::attach(backing(), 0, 0, sector);
        if (!loop_) return false;
        disk_.name = loop_->name();
        disk_.dev = loop_->dev();
        if (usb) disk_.usb = FakeUsb{};
        else disk_.serial = "NATIVE-SERIAL";
        block_ = sysfs_.add(disk_);
        host_ = host_with(sysfs_.root());
        return true;
    }
    // A second loop device over a range of the same file, registered as the disk's partition.
    bool add_partition(std::uint64_t offset, std::uint64_t size) {
        part_ = Loop::attach(backing(), offset, size);
        if (!part_) return false;
        disk_.partitions.push_back({part_->name(), part_->dev()});
        block_ = sysfs_.add(disk_);
        return true;
    }
    // The inventory record that matches the attached disk.
    protocol::WindowsDisk record(std::uint64_t size = 4 << 20, std::uint32_t sector = 512) const {
        protocol::WindowsDisk d = eligible_usb_disk(loop_->device(), disk_.usb ? disk_.usb->serial : disk_.serial, size);
        d.logical_sector_size = sector;
        d.model = disk_.model;
        if (disk_.usb) {
            d.connection->usb_speed_kbps = 5'000'000;
            d.connection->active_transport = protocol::UsbTransport::uas;
            d.connection->vendor_id = 0x0bc2;
            d.connection->product_id = 0x2322;
        } else {
            d.transport_kind = protocol::TransportKind::internal;
            d.connection->bus = protocol::ConnectionBus::sata;
        }
        return d;
    }
    fs::path backing() const { return dir_.path() / "disk.img"; }

    test_support::TempDir dir_{"korvu-loopdisk"};
    FakeSysfs sysfs_;
    FakeDisk disk_;
    fs::path block_;
    linux_io::LinuxHost host_;
    std::optional<Loop> part_;
    std::optional<Loop> loop_;
};

#define KORVU_REQUIRE_ROOT()                                                         \
    do {                                                                             \
        if (!::korvu::test_support::running_as_root()) GTEST_SKIP() << "needs root"; \
        if (!::korvu::test_support::have_tool("losetup")) GTEST_SKIP() << "needs losetup"; \
    } while (0)

}  // namespace korvu::test_support
