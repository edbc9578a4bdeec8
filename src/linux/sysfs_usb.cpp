#include "linux/sysfs_usb.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/utf.hpp"
#include "linux/disk_policy.hpp"
#include "linux/fs_util.hpp"

namespace korvu::linux_io {
namespace {

namespace fs = std::filesystem;
using protocol::ConnectionBus;
using protocol::UsbTransport;

constexpr std::size_t kMaxBlockDevices = 4096;

// The directory itself, then each ancestor up to the root.
template <class Visit>
void walk_up(fs::path dir, Visit&& visit) {
    while (true) {
        if (visit(dir)) return;
        fs::path parent = dir.parent_path();
        if (parent == dir || parent.empty()) return;
        dir = std::move(parent);
    }
}

}  // namespace

Result<std::string> read_bounded_sysfs_text(const fs::path& path, std::size_t limit) {
    std::string out = TRY(read_file_past_limit(path, limit));
    if (out.size() > limit) return fail(ErrorKind::invalid_data, "sysfs/proc file exceeded its read limit");
    if (!is_valid_utf8(out)) return fail(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    return out;
}

std::optional<std::string> read_sysfs_attribute(const fs::path& path) {
    auto text = read_bounded_sysfs_text(path, kSysfsAttributeLimit);
    if (!text) return std::nullopt;
    std::string_view t = trim_ascii(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::uint64_t> parse_usb_speed_kbps(std::string_view text) {
    // A decimal number: optional sign, digits, optional fraction, optional exponent.
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && is_ascii_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_ascii_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < text.size() && is_ascii_digit(text[i])) ++i, ++exp;
        if (exp == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double mbps = std::strtod(std::string(text).c_str(), nullptr);
    if (!std::isfinite(mbps) || mbps <= 0) return std::nullopt;
    double kbps = std::round(mbps * 1000.0);
    if (!std::isfinite(kbps) || kbps >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(kbps);
}

std::optional<std::uint16_t> parse_usb_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        const int d = hex_digit_value(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(d);
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_usb_id_attribute(const fs::path& path) {
    auto text = read_sysfs_attribute(path);
    if (!text) return std::nullopt;
    return parse_usb_id(*text);
}

UsbTransport interface_transport(const fs::path& interface_dir) {
    auto protocol = read_sysfs_attribute(interface_dir / "bInterfaceProtocol");
    auto driver = canonical_path(interface_dir / "driver");
    if (!protocol || !driver) return UsbTransport::unknown;
    std::string name = driver->filename().string();
    if (*protocol == "62" && name == "uas") return UsbTransport::uas;
    if (*protocol == "50" && name == "usb-storage") return UsbTransport::bulk_only;
    return UsbTransport::unknown;
}

Result<fs::path> block_dir_of(const fs::path& sys_root, std::string_view device_path, std::string_view no_name_message) {
    fs::path name = fs::path(std::string(device_path)).filename();
    if (name.empty() || name == "." || name == "..") return fail(ErrorKind::invalid_input, std::string(no_name_message));
    return canonical_path(sys_root / "class/block" / name);
}

Result<std::optional<protocol::ConnectionInfo>> usb_connection_info(const fs::path& sys_root,
                                                                    std::string_view device_path) {
    fs::path block = TRY(block_dir_of(sys_root, device_path, "disk path has no device name"));
    std::optional<fs::path> interface;
    std::optional<fs::path> device;
    walk_up(block, [&](const fs::path& dir) {
        if (!interface && read_sysfs_attribute(dir / "bInterfaceProtocol")) interface = dir;
        for (const char* name : {"busnum", "devnum", "idVendor", "idProduct"}) {
            if (path_exists(dir / name)) {
                device = dir;
                return true;
            }
        }
        return false;
    });
    if (!interface && !device) return std::optional<protocol::ConnectionInfo>{};
    protocol::ConnectionInfo info;
    info.bus = ConnectionBus::usb;
    if (device) {
        if (auto speed = read_sysfs_attribute(*device / "speed")) info.usb_speed_kbps = parse_usb_speed_kbps(*speed);
        info.vendor_id = read_usb_id_attribute(*device / "idVendor");
        info.product_id = read_usb_id_attribute(*device / "idProduct");
    }
    info.active_transport = interface ? interface_transport(*interface) : UsbTransport::unknown;
    return std::optional<protocol::ConnectionInfo>{info};
}

bool usb_record_is_safe(const protocol::WindowsDisk& r) {
    return r.protection_known && r.executable_host_mapping_known && !r.is_system && !r.is_boot &&
           !r.holds_pagefile && !r.is_executable_host && r.usb_ancestry_verified &&
           r.transport_kind == protocol::TransportKind::usb;
}

std::optional<fs::path> find_usb_interface_dir(const fs::path& path) {
    std::optional<fs::path> found;
    walk_up(path, [&](const fs::path& dir) {
        if (!is_regular_path(dir / "bInterfaceProtocol")) return false;
        if (auto c = canonical_path(dir)) found = std::move(*c);
        return true;
    });
    return found;
}

Result<fs::path> find_usb_device_dir(const fs::path& interface_dir) {
    std::optional<fs::path> found;
    walk_up(interface_dir.parent_path(), [&](const fs::path& dir) {
        if (!is_regular_path(dir / "idVendor") || !is_regular_path(dir / "idProduct")) return false;
        found = dir;
        return true;
    });
    if (!found) return fail(ErrorKind::invalid_data, "USB device ancestry is unavailable");
    return canonical_path(*found);
}

Result<UsbIdentityProof> verify_usb_identity(const protocol::WindowsDisk& r, const fs::path& sys_root) {
    if (!usb_record_is_safe(r)) return fail(ErrorKind::permission_denied, "disk failed USB identity or protection checks");
    if (!r.connection) return fail(ErrorKind::invalid_data, "USB connection details are unavailable");
    if (r.connection->bus != ConnectionBus::usb) return fail(ErrorKind::permission_denied, "USB bus is not positively identified");
    if (!r.connection->vendor_id) return fail(ErrorKind::invalid_data, "USB vendor ID is unavailable");
    if (!r.connection->product_id) return fail(ErrorKind::invalid_data, "USB product ID is unavailable");
    if (!r.serial || trim_ascii(*r.serial).empty()) return fail(ErrorKind::invalid_data, "disk serial identity is unavailable");
    fs::path block = TRY(block_dir_of(sys_root, r.path, "invalid disk path"));
    auto interface = find_usb_interface_dir(block);
    if (!interface) return fail(ErrorKind::invalid_data, "USB storage interface ancestry is unavailable");
    fs::path device = TRY(find_usb_device_dir(*interface));
    auto v = read_usb_id_attribute(device / "idVendor");
    auto p = read_usb_id_attribute(device / "idProduct");
    auto serial = read_sysfs_attribute(device / "serial");
    if (!v || !p || v != r.connection->vendor_id || p != r.connection->product_id || !serial ||
        !equal_ascii_case(*serial, trim_ascii(*r.serial))) {
        return fail(ErrorKind::invalid_data, "USB VID/PID/serial identity changed before rebind");
    }
    if (r.connection->active_transport != interface_transport(*interface)) {
        return fail(ErrorKind::invalid_data, "USB interface driver changed since inventory");
    }
    return UsbIdentityProof{device, block, *v, *p};
}

Result<UasInterfacePath> find_uas_interface(const fs::path& path) {
    std::optional<fs::path> interface;
    walk_up(path, [&](const fs::path& dir) {
        if (read_sysfs_attribute(dir / "bInterfaceProtocol") != "62") return false;
        interface = dir;
        return true;
    });
    if (!interface) return fail(ErrorKind::invalid_data, "UAS interface sysfs ancestry is unavailable");
    std::optional<fs::path> device;
    walk_up(interface->parent_path(), [&](const fs::path& dir) {
        if (!path_exists(dir / "idVendor") || !path_exists(dir / "idProduct")) return false;
        device = dir;
        return true;
    });
    if (!device) return fail(ErrorKind::invalid_data, "USB device sysfs ancestry is unavailable");
    return UasInterfacePath{*device, *interface};
}

Result<void> check_sibling_luns(const fs::path& sys_root, const fs::path& block_dir, const fs::path& interface_dir,
                                std::span<const fs::path> ignore) {
    fs::path interface = TRY(canonical_path(interface_dir));
    auto entries = TRY(list_directory(sys_root / "class/block"));
    std::size_t count = 0;
    for (const auto& name : entries) {
        if (++count > kMaxBlockDevices) {
            return fail(ErrorKind::invalid_data, "too many block devices to inspect USB LUNs safely");
        }
        fs::path entry = TRY(canonical_path(sys_root / "class/block" / name));
        if (path_within(entry, block_dir)) continue;
        bool ignored = false;
        for (const auto& skip : ignore) ignored = ignored || path_within(entry, skip);
        if (ignored) continue;
        if (auto theirs = find_usb_interface_dir(entry); theirs && *theirs == interface) {
            return fail(ErrorKind::permission_denied,
                        "USB interface exposes another whole-disk endpoint; refusing to disconnect its sibling LUN");
        }
    }
    return {};
}

}  // namespace korvu::linux_io
