#include "linux/unused_proof.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/ascii.hpp"
#include "linux/fs_util.hpp"
#include "linux/sysfs_usb.hpp"

namespace korvu::linux_io {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

bool is_process_dir(std::string_view name) { return is_ascii_digits(name); }

// A process that exited between the listing and the read: gone, exiting (the kernel refuses the
// mount table of a task that has dropped its namespaces with EINVAL) or a zombie.
bool process_ended(const fs::path& proc_root, const std::string& pid, const Error& error) {
    if (is_not_found(error) || error.os_code() == EINVAL) return true;
    auto stat_text = read_bounded_sysfs_text(proc_root / pid / "stat", 4096);
    if (!stat_text) return !path_exists(proc_root / pid);
    auto paren = stat_text->rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat_text->size()) return false;
    char state = (*stat_text)[paren + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

Unexpected denied(const char* message) { return fail(ErrorKind::permission_denied, message); }

class DeviceSet {
public:
    void add(DeviceNumber d) { items_.push_back(d); }
    bool contains(DeviceNumber d) const { return std::find(items_.begin(), items_.end(), d) != items_.end(); }
    bool contains(dev_t d) const { return contains(DeviceNumber{major(d), minor(d)}); }

private:
    std::vector<DeviceNumber> items_;
};

Result<std::vector<std::string>> process_dirs(const LinuxHost& host) {
    auto names = TRY(list_directory(host.proc_root));
    std::erase_if(names, [](const std::string& n) { return !is_process_dir(n); });
    return names;
}

// Opens each node with O_EXCL: the kernel refuses (EBUSY) while a file system, swap area or other
// exclusive holder has the device, whatever number its mount shows.
Result<void> probe_exclusive_claims(const std::vector<fs::path>& nodes) {
    for (const auto& node : nodes) {
        UniqueFd fd(::open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC));
        if (fd) continue;  // closed again before descriptors are counted
        int e = errno;
        if (e == EBUSY) {
            return denied("USB disk or one of its partitions is claimed exclusively (mounted, swap or stacked)");
        }
        if (e == ENOENT || e == ENXIO) continue;  // the partition went away
        return fail(Error::from_os(e).wrap("cannot prove the USB disk is unused: "));
    }
    return {};
}

}  // namespace

Result<DeviceNumber> parse_device_number(std::string_view text) {
    text = trim_ascii(text);
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return fail(ErrorKind::invalid_data, "malformed block device number");
    auto major_number = parse_u32(text.substr(0, colon));
    if (!major_number) return fail(ErrorKind::invalid_data, "malformed block major number");
    auto minor_number = parse_u32(text.substr(colon + 1));
    if (!minor_number) return fail(ErrorKind::invalid_data, "malformed block minor number");
    return DeviceNumber{*major_number, *minor_number};
}

Result<void> prove_usb_disk_unused(const fs::path& block_dir, std::string_view device_path, const LinuxHost& host) {
    const auto deadline = host.now() + kUnusedProofDeadline;

    if (!TRY(list_directory(block_dir / "holders")).empty()) {
        return denied("USB disk has active device-mapper or RAID holders");
    }

    std::vector<fs::path> dirs{block_dir};
    for (const auto& name : TRY(list_directory(block_dir))) {
        auto canonical = canonical_path(block_dir / name);
        if (!canonical) {
            if (is_not_found(canonical.error())) continue;
            return fail(canonical.error());
        }
        if (*canonical == block_dir || !path_within(*canonical, block_dir) || !is_regular_path(*canonical / "dev")) {
            continue;
        }
        if (dirs.size() >= kMaxBlockDescendants + 1) {
            return fail(ErrorKind::invalid_data, "USB disk has too many block descendants to inspect safely");
        }
        dirs.push_back(std::move(*canonical));
    }

    fs::path disk_name = fs::path(std::string(device_path)).filename();
    if (disk_name.empty() || disk_name == "." || disk_name == "..") {
        return fail(ErrorKind::invalid_input, "invalid device node path");
    }
    std::vector<fs::path> nodes{TRY(canonical_path(host.dev_root / disk_name))};
    for (std::size_t i = 1; i < dirs.size(); ++i) {
        if (auto node = canonical_path(host.dev_root / dirs[i].filename())) nodes.push_back(std::move(*node));
    }

    DeviceSet set;
    for (const auto& dir : dirs) {
        auto dev = read_sysfs_attribute(dir / "dev");
        if (!dev) return fail(ErrorKind::invalid_data, "block device number is unavailable");
        set.add(TRY(parse_device_number(*dev)));
        if (!TRY(list_directory(dir / "holders")).empty()) {
            return denied("USB disk partition has active device-mapper or RAID holders");
        }
    }

    std::size_t processes = 0;
    std::uint64_t total = 0;
    for (const auto& pid : TRY(process_dirs(host))) {
        if (++processes > kMaxScannedProcesses || host.now() > deadline) {
            return fail(ErrorKind::timed_out, "process protection scan exceeded its bound");
        }
        auto table = read_bounded_sysfs_text(host.proc_root / pid / "mountinfo", kMaxMountTableBytes);
        if (!table) {
            if (process_ended(host.proc_root, pid, table.error())) continue;
            return fail(table.error().wrap("cannot prove the USB disk is unmounted: "));
        }
        total += table->size();  // each table is at most 4 MiB, so this cannot wrap before the bound
        if (total > kMaxMountTablesBytes) {
            return fail(ErrorKind::invalid_data, "mount namespace scan exceeded its memory bound");
        }
        for (std::string_view line : split_lines(*table)) {
            auto fields = split_fields(line);
            if (fields.size() < 3) return fail(ErrorKind::invalid_data, "malformed mountinfo entry");
            if (set.contains(TRY(parse_device_number(fields[2])))) {
                return denied("USB disk or one of its partitions is mounted in an active mount namespace");
            }
        }
    }

    std::string swaps = TRY(read_bounded_sysfs_text(host.proc_root / "swaps", kMaxMountTableBytes));
    auto swap_lines = split_lines(swaps);
    for (std::size_t i = 1; i < swap_lines.size(); ++i) {
        auto fields = split_fields(swap_lines[i]);
        if (fields.empty()) return fail(ErrorKind::invalid_data, "malformed /proc/swaps entry");
        auto st = stat_path(std::string(fields[0]));
        if (!st) {
            if (is_not_found(st.error())) continue;
            return fail(st.error().wrap("cannot prove swap does not use the USB disk: "));
        }
        if (S_ISBLK(st->st_mode) && set.contains(st->st_rdev)) return denied("USB disk is active as swap");
    }

    TRY_V(probe_exclusive_claims(nodes));

    std::size_t descriptors = 0;
    for (const auto& pid : TRY(process_dirs(host))) {
        fs::path fd_dir = host.proc_root / pid / "fd";
        auto entries = list_directory(fd_dir);
        if (!entries) {
            if (process_ended(host.proc_root, pid, entries.error())) continue;
            return fail(entries.error().wrap("cannot prove the USB disk is unused: "));
        }
        for (const auto& fd : *entries) {
            if (++descriptors > kMaxScannedDescriptors || host.now() > deadline) {
                return fail(ErrorKind::timed_out, "open handle scan exceeded its bound");
            }
            auto st = stat_path(fd_dir / fd);
            if (!st) {
                if (is_not_found(st.error())) continue;
                return fail(st.error().wrap("cannot inspect an open handle: "));
            }
            if (S_ISBLK(st->st_mode) && set.contains(st->st_rdev)) return denied("USB disk is open by another process");
        }
    }
    return {};
}

}  // namespace korvu::linux_io
