#pragma once

// A loop device that the unmodified helper takes for a USB disk: a private mount and PID namespace (held by
// a long-lived `unshare -m -p` process) in which a fake sysfs USB ancestry, a fake usb bus and an lsblk wrapper
// are bind-mounted over the originals. Nothing outside the namespace changes; an sshd started inside it
// (SshdOptions::mount_namespace_of) serves sessions that see the disk. See docs/usb-namespace-rig.md.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace korvu::test_support {

struct UsbDiskOptions {
    std::uint64_t size_bytes = 70ull << 20;
    std::uint32_t sector_bytes = 512;
    std::string serial = "KVUSB0001";
    std::string vendor_id = "0781";
    std::string product_id = "5581";
    // The sysfs "speed" attribute in Mbit/s: 5000 (USB 3), 480 (USB 2.0).
    std::string speed_mbps = "5000";
    // UAS (interface protocol 62, driver uas) or Bulk-Only (50, usb-storage).
    bool uas = true;
    // Answers a write to the fake uas unbind file by switching the interface to Bulk-Only.
    bool rebind_responder = false;
};

// A small file of /proc or /sys, empty when it cannot be read: a process may end while it is looked at (and
// a failed read inside a stream buffer would throw).
std::string read_proc_file(const std::filesystem::path& path);

class UsbNamespace {
public:
    // Empty when the fixture can run here; otherwise why not.
    static std::string unavailable_reason();

    explicit UsbNamespace(UsbDiskOptions options = {});
    ~UsbNamespace();
    UsbNamespace(const UsbNamespace&) = delete;
    UsbNamespace& operator=(const UsbNamespace&) = delete;

    // The first process inside the namespaces (nsenter -t PID -m -p).
    pid_t holder_pid() const { return inner_; }
    const std::string& loop_device() const { return loop_; }
    const std::filesystem::path& backing_file() const { return backing_; }
    // Lowercase hexadecimal SHA-256 of the whole device, as sha256sum prints it.
    std::string device_sha256() const;
    // The fake usb-storage quirks parameter, as the helper left it.
    std::string quirks() const;
    // Runs a shell command inside the namespace; its exit status, output in `output`.
    int run_inside(const std::string& command, std::string* output = nullptr) const;
    // Puts the disk back on UAS (after a rebind switched it to Bulk-Only).
    void set_uas_transport() const;

private:
    void release_loop();

    TempDir dir_;
    UsbDiskOptions options_;
    std::filesystem::path backing_;
    std::string loop_;
    int loop_fd_ = -1;  // keeps the auto-clearing loop device attached while the fixture lives
    pid_t holder_ = -1;  // the unshare process, outside the PID namespace
    pid_t inner_ = -1;   // its child, the first process inside
    pid_t responder_ = -1;
};

}  // namespace korvu::test_support
