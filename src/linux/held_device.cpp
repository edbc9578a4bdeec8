#include "linux/held_device.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/utf.hpp"

namespace korvu::linux_io {
namespace {

std::optional<std::string> trimmed(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    std::string_view t = trim_ascii(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

Unexpected identity_changed() {
    return fail(ErrorKind::invalid_data, "disk identity or geometry changed; refresh inventory");
}

bool model_matches(const std::optional<std::string>& record_model, const std::optional<std::string>& fact_model) {
    if (!record_model) return true;
    return fact_model && *fact_model == trim_ascii(*record_model);
}

}  // namespace

std::string held_identity_text(std::string_view dev, std::string_view identity,
                               const std::optional<std::string>& model) {
    std::string text = "linux:";
    text += dev;
    text += ':';
    text += identity;
    text += ':';
    if (model) text += *model;
    return text;
}

Result<std::filesystem::path> sysfs_dir_of(std::string_view dev, const LinuxHost& host) {
    return canonical_path(host.sys_root / "dev/block" / std::string(dev));
}

std::optional<std::string> read_optional_sysfs_text(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text || !is_valid_utf8(*text) || trim_ascii(*text).empty()) return std::nullopt;
    return std::move(*text);
}

Result<std::string> read_stable_disk_identity(const std::filesystem::path& sysfs_dir) {
    for (std::filesystem::path dir = sysfs_dir;; dir = dir.parent_path()) {
        if (path_exists(dir / "busnum") && path_exists(dir / "devnum")) {
            if (auto serial = trimmed(read_optional_sysfs_text(dir / "serial"))) return std::move(*serial);
            return fail(ErrorKind::permission_denied,
                        "disk has no stable nonempty device serial; refusing ambiguous identity");
        }
        if (dir == dir.parent_path()) break;
    }
    for (const char* name : {"serial", "device/serial", "wwid", "device/wwid"}) {
        if (auto text = trimmed(read_optional_sysfs_text(sysfs_dir / name))) return std::move(*text);
    }
    return fail(ErrorKind::permission_denied, "disk has no stable nonempty device serial; refusing ambiguous identity");
}

Result<SysfsDiskFacts> read_sysfs_disk_facts(const std::filesystem::path& sysfs_dir) {
    if (path_exists(sysfs_dir / "partition")) {
        return fail(ErrorKind::permission_denied, "partition endpoints are not supported; select the whole disk");
    }
    std::string dev_text = TRY(read_whole_file(sysfs_dir / "dev"));
    if (!is_valid_utf8(dev_text)) return fail(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    SysfsDiskFacts facts;
    facts.dev = std::string(trim_ascii(dev_text));
    facts.identity = TRY(read_stable_disk_identity(sysfs_dir));
    facts.model = trimmed(read_optional_sysfs_text(sysfs_dir / "device/model"));
    return facts;
}

Result<BlockGeometry> read_block_geometry(int fd) {
    std::uint64_t capacity = 0;
    if (::ioctl(fd, BLKGETSIZE64, &capacity) != 0) return fail_os(errno);
    int sector = 0;
    if (::ioctl(fd, BLKSSZGET, &sector) != 0) return fail_os(errno);
    if (sector < 0) return fail(ErrorKind::other, "invalid logical sector size");
    auto s = static_cast<std::uint64_t>(sector);
    if (capacity == 0 || !is_power_of_two(s) || capacity % s != 0) {
        return fail(ErrorKind::other, "kernel reported invalid disk geometry");
    }
    return BlockGeometry{capacity, static_cast<std::uint32_t>(sector)};
}

Result<BlockDeviceFacts> open_held_block_device(const std::string& path, const LinuxHost& host) {
    if (path.find('\0') != std::string::npos) {
        // Such a path cannot reach the system calls below.
        return fail(ErrorKind::invalid_input, "disk path contains a NUL byte");
    }
    struct stat st = TRY(stat_path(path));
    if (!S_ISBLK(st.st_mode)) return fail(ErrorKind::invalid_input, "selected endpoint is not a whole block device");
    auto dir = TRY(sysfs_dir_of(device_number_text(st.st_rdev), host));
    SysfsDiskFacts sys = TRY(read_sysfs_disk_facts(dir));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail_os(errno);
    BlockGeometry geometry = TRY(read_block_geometry(fd.get()));
    return BlockDeviceFacts{std::move(sys.dev), std::move(sys.identity), std::move(sys.model),
                            geometry.logical_sector_bytes, geometry.capacity_bytes};
}

Result<std::string> read_kernel_protection_file(const std::filesystem::path& path) {
    std::string out = TRY(read_file_past_limit(path, kKernelProtectionFileLimit));
    if (out.size() > kKernelProtectionFileLimit) {
        return fail(ErrorKind::other, "kernel protection metadata exceeded its bound; refusing disk access");
    }
    if (!is_valid_utf8(out)) {
        return fail(ErrorKind::other, "kernel protection metadata is not valid UTF-8; refusing disk access");
    }
    return out;
}

Result<bool> probe_exclusive_use(std::string_view dev, const std::filesystem::path& sysfs_dir, const LinuxHost& host) {
    auto holders = TRY(list_directory(sysfs_dir / "holders"));
    if (!holders.empty()) return true;

    std::vector<std::string> devs{std::string(dev)};
    for (const auto& name : TRY(list_directory(sysfs_dir))) {
        std::filesystem::path entry = sysfs_dir / name;
        if (!path_exists(entry / "partition")) continue;
        std::string text = TRY(read_whole_file(entry / "dev"));
        devs.emplace_back(trim_ascii(text));
    }
    auto listed = [&](std::string_view text) { return std::find(devs.begin(), devs.end(), text) != devs.end(); };

    std::string mountinfo = TRY(read_kernel_protection_file(host.proc_root / "self/mountinfo"));
    for (std::string_view line : split_lines(mountinfo)) {
        auto fields = split_fields(line);
        if (fields.size() < 3) return fail(ErrorKind::other, "malformed mountinfo; refusing disk access");
        if (listed(fields[2])) return true;
    }

    std::string swaps = TRY(read_kernel_protection_file(host.proc_root / "swaps"));
    auto lines = split_lines(swaps);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto fields = split_fields(lines[i]);
        if (fields.empty()) return fail(ErrorKind::other, "malformed swaps metadata; refusing disk access");
        struct stat st = TRY(stat_path(std::string(fields[0])));
        dev_t number = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
        if (S_ISBLK(st.st_mode) && number != 0 && listed(device_number_text(number))) return true;
    }
    return false;
}

Result<void> revalidate_held_device(int fd, std::string_view held_identity, std::uint64_t capacity_bytes,
                                    std::uint32_t logical_sector_bytes, protocol::DiskOpenAccess access,
                                    const LinuxHost& host) {
    struct stat st = TRY(fstat_fd(fd));
    if (!S_ISBLK(st.st_mode)) return fail(ErrorKind::invalid_data, "held device handle changed type");
    auto dir = TRY(sysfs_dir_of(device_number_text(st.st_rdev), host));
    SysfsDiskFacts facts = TRY(read_sysfs_disk_facts(dir));
    BlockGeometry geometry = TRY(read_block_geometry(fd));
    bool unchanged = held_identity_text(facts.dev, facts.identity, facts.model) == held_identity &&
                     geometry.logical_sector_bytes == logical_sector_bytes && geometry.capacity_bytes == capacity_bytes;
    if (unchanged && (access.writable || access.destination)) {
        bool in_use = TRY(probe_exclusive_use(facts.dev, dir, host));
        unchanged = !in_use;
    }
    if (!unchanged) {
        return fail(ErrorKind::invalid_data, "held disk identity, geometry, or exclusive-use state changed");
    }
    return {};
}

Result<HeldBlockDevice> open_linux_raw_disk(const WindowsDisk& record, protocol::DiskOpenAccess access,
                                            const LinuxHost& host) {
    const bool writable = access.writable, destination = access.destination;
    BlockDeviceFacts facts = TRY(open_held_block_device(record.path, host));
    auto dir = TRY(sysfs_dir_of(facts.dev, host));
    if (destination) {
        bool in_use = TRY(probe_exclusive_use(facts.dev, dir, host));
        if (in_use) return fail(ErrorKind::permission_denied, "disk or one of its partitions is mounted or active as swap");
    }
    if (facts.capacity_bytes != record.size_bytes ||
        facts.logical_sector_bytes != record.logical_sector_size.value_or(0) || !record.serial ||
        *record.serial != facts.identity || !model_matches(record.model, facts.model)) {
        return identity_changed();
    }
    int flags = (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    if (destination) flags |= O_EXCL;
    UniqueFd fd(::open(record.path.c_str(), flags, 0666));
    if (!fd) {
        int e = errno;
        if (error_kind_from_errno(e) == ErrorKind::permission_denied) {
            return fail(Error(ErrorKind::permission_denied,
                              "block-device access was denied; run as root and close every volume or process using "
                              "this USB disk")
                            .with_os_code(e));
        }
        return fail_os(e);
    }
    struct stat st = TRY(fstat_fd(fd.get()));
    if (!S_ISBLK(st.st_mode)) return fail(ErrorKind::invalid_data, "opened endpoint is no longer a block device");
    std::string identity = held_identity_text(facts.dev, facts.identity, facts.model);
    TRY_V(revalidate_held_device(fd.get(), identity, facts.capacity_bytes, facts.logical_sector_bytes, access,
                                 host));
    return HeldBlockDevice{std::move(fd), facts.capacity_bytes, facts.logical_sector_bytes, std::move(identity)};
}

bool record_matches_block_device(const WindowsDisk& record, const LinuxHost& host) {
    auto facts = open_held_block_device(record.path, host);
    if (!facts) return false;
    return facts->capacity_bytes == record.size_bytes && record.logical_sector_size &&
           *record.logical_sector_size == facts->logical_sector_bytes && record.serial &&
           *record.serial == facts->identity && !facts->dev.empty() && model_matches(record.model, facts->model);
}

bool adopt_stable_identity(WindowsDisk& record, const LinuxHost& host) {
    auto st = stat_path(record.path);
    if (!st || !S_ISBLK(st->st_mode)) return false;
    auto dir = sysfs_dir_of(device_number_text(st->st_rdev), host);
    if (!dir) return false;
    auto identity = read_stable_disk_identity(*dir);
    if (!identity) return false;
    auto native = trimmed(read_optional_sysfs_text(*dir / "serial"));
    if (!native) native = trimmed(read_optional_sysfs_text(*dir / "device/serial"));
    auto model = trimmed(read_optional_sysfs_text(*dir / "device/model"));
    if (record.serial && native && trim_ascii(*record.serial) != *native) return false;
    record.serial = std::string(trim_ascii(*identity));
    record.model = std::move(model);
    return true;
}

}  // namespace korvu::linux_io
