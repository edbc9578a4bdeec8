/*
 * Turns lsblk output into one record per whole disk and adds what protects each disk from being
 * overwritten. collect_native_inventory runs lsblk, and either build_inventory_records reads its
 * mount lists directly or legacy_merge first writes them into the JSON tree from /proc data and
 * then uses the same builder. Identity, USB connection and the disk holding the running executable
 * are filled in afterwards, on the finished records. Doubt about mounts or swap does not drop a
 * disk: it clears protection_known, and in the legacy merge it also sets is_system.
 */
#include "linux/native_inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/ascii.hpp"
#include "core/json_record.hpp"
#include "core/utf.hpp"
#include "linux/command_runner.hpp"
#include "linux/fs_util.hpp"
#include "linux/held_device.hpp"
#include "linux/sysfs_usb.hpp"

namespace korvu::linux_io {

// Unknown members are skipped, so the older output with "maj:min" and "mountpoint" reads through
// the same record. Leaf nodes carry no "children", hence the empty default.
inline auto json_record(json::Tag<LsblkNode>) {
    using namespace json;
    return record<LsblkNode>("LsblkNode", Unknown::skip, field("name", &LsblkNode::name),
                             field("type", &LsblkNode::type), field("size", &LsblkNode::size),
                             field("model", &LsblkNode::model), field("serial", &LsblkNode::serial),
                             field("tran", &LsblkNode::tran), field("log-sec", &LsblkNode::log_sec),
                             field("mountpoints", &LsblkNode::mountpoints),
                             field("children", &LsblkNode::children, default_value(std::vector<LsblkNode>{})));
}

inline auto json_record(json::Tag<Lsblk>) {
    using namespace json;
    return record<Lsblk>("Lsblk", Unknown::skip, field("blockdevices", &Lsblk::blockdevices));
}

namespace {

using protocol::ConnectionBus;
using protocol::ConnectionInfo;
using protocol::TransportKind;

// The legacy path rewrites the tree with mount lists, so the text read back may outgrow lsblk's cap.
constexpr std::size_t kJsonLimit = 64u << 20;

bool is_system_mount(std::string_view m) { return m == "/" || m == "/boot" || m == "/boot/efi"; }

struct Flags {
    bool system = false;
    bool swap = false;
};

// What a node and everything below it is mounted as.
Flags flags_below(const LsblkNode& node) {
    // The whole subtree counts: if sda holds sda2, which holds a crypt node mounted at "/", then
    // system is set for sda as well. Null entries in a mount list are passed over. "[SWAP]" is
    // lsblk's own mark for active swap, and legacy_merge writes the same text.
    Flags f;
    if (node.mountpoints) {
        for (const auto& m : *node.mountpoints) {
            if (!m) continue;
            f.system = f.system || is_system_mount(*m);
            f.swap = f.swap || *m == "[SWAP]";
        }
    }
    for (const auto& c : node.children) {
        Flags below = flags_below(c);
        f.system = f.system || below.system;
        f.swap = f.swap || below.swap;
    }
    return f;
}

void set_transport(WindowsDisk& d, const std::optional<std::string>& tran) {
    struct Row {
        std::string_view name;
        ConnectionBus bus;
        TransportKind kind;
    };
    static constexpr Row rows[] = {
        {"usb", ConnectionBus::usb, TransportKind::usb},         {"sata", ConnectionBus::sata, TransportKind::internal},
        {"ata", ConnectionBus::sata, TransportKind::internal},   {"nvme", ConnectionBus::nvme, TransportKind::internal},
        {"sas", ConnectionBus::scsi, TransportKind::internal},   {"scsi", ConnectionBus::scsi, TransportKind::internal},
        {"fc", ConnectionBus::other, TransportKind::other},      {"iscsi", ConnectionBus::other, TransportKind::other},
        {"mmc", ConnectionBus::other, TransportKind::other},     {"virtio", ConnectionBus::other, TransportKind::other},
        {"firewire", ConnectionBus::other, TransportKind::other},
    };
    // Both fields are reset first, so an absent or unlisted transport name leaves the kind unknown
    // and no connection.
    d.transport_kind = TransportKind::unknown;
    d.connection.reset();
    if (!tran) return;
    for (const Row& row : rows) {
        if (row.name == *tran) {
            d.transport_kind = row.kind;
            d.connection = ConnectionInfo{.bus = row.bus};
            return;
        }
    }
}

void collect(const LsblkNode& node, const std::optional<std::string>& parent_tran, std::vector<WindowsDisk>& out,
             bool& stacked_system) {
    // A node without its own transport takes the one of its nearest ancestor that has one.
    std::optional<std::string> tran = node.tran ? node.tran : parent_tran;
    Flags f = flags_below(node);
    // A system mount or swap on a node that is neither disk nor partition, such as a RAID, LVM or
    // crypt volume, may rest on several disks. The flag is therefore kept for the whole inventory,
    // and build_inventory_records marks every disk as a system disk because of it.
    if (node.type != "disk" && node.type != "part" && (f.system || f.swap)) stacked_system = true;
    if (node.type == "disk") {
        WindowsDisk d;
        d.path = node.name;
        d.size_bytes = node.size.value_or(0);
        d.logical_sector_size = node.log_sec;
        if (node.model && !node.model->empty()) d.model = node.model;
        if (node.serial && !node.serial->empty()) d.serial = node.serial;
        set_transport(d, tran);
        d.is_system = f.system;
        d.holds_pagefile = f.swap;
        // Only a starting value; build_inventory_records and mark_unknown withdraw it when the
        // mount facts are incomplete.
        d.protection_known = true;
        out.push_back(std::move(d));
    }
    for (const auto& c : node.children) collect(c, tran, out, stacked_system);
}

// Looks for the key itself in the raw JSON, because an empty optional in LsblkNode cannot tell a
// null list from a missing one. A single node without the key, at any depth, makes the answer
// false.
bool every_node_has_mountpoints(const json::Value& nodes) {
    if (!nodes.is_array()) return false;
    for (const auto& n : nodes.as_array()) {
        if (!n.is_object() || !n.find("mountpoints")) return false;
        if (const json::Value* c = n.find("children"); c && c->is_array() && !every_node_has_mountpoints(*c)) {
            return false;
        }
    }
    return true;
}

// Every node an object with "mountpoint" (any value) or a "mountpoints" array, and a valid "maj:min".
bool legacy_tree_valid(const json::Value& nodes, std::set<std::string, std::less<>>& devnos) {
    if (!nodes.is_array()) return false;
    for (const auto& n : nodes.as_array()) {
        if (!n.is_object()) return false;
        const json::Value* mp = n.find("mountpoints");
        if (!n.find("mountpoint") && !(mp && mp->is_array())) return false;
        const json::Value* mm = n.find("maj:min");
        if (!mm || !mm->is_string() || !is_valid_majmin(mm->as_string())) return false;
        devnos.insert(mm->as_string());
        if (const json::Value* c = n.find("children"); c && c->is_array() && !legacy_tree_valid(*c, devnos)) {
            return false;
        }
    }
    return true;
}

// Unknown facts are treated as the protected case: each disk becomes a system disk, and
// protection_known tells the caller that this was not established.
void mark_unknown(std::vector<WindowsDisk>& records) {
    for (auto& d : records) {
        d.is_system = true;
        d.protection_known = false;
    }
}

bool all_digits(std::string_view s) { return is_ascii_digits(s); }

bool all_lower(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Whether `rest` is a partition suffix of the disk named `name`.
bool is_partition_suffix(std::string_view name, std::string_view rest) {
    for (std::string_view prefix : {"sd", "hd", "vd", "xvd"}) {
        if (name.starts_with(prefix) && all_lower(name.substr(prefix.size()))) return all_digits(rest);
    }
    auto p_digits = [&] { return rest.starts_with('p') && all_digits(rest.substr(1)); };
    if (name.starts_with("mmcblk") && all_digits(name.substr(6))) return p_digits();
    if (name.starts_with("nvme")) {
        std::string_view tail = name.substr(4);
        auto n = tail.find('n');
        if (n != std::string_view::npos && all_digits(tail.substr(0, n)) && all_digits(tail.substr(n + 1))) {
            return p_digits();
        }
    }
    return false;
}

// Only this complaint leads to the second lsblk run with the older columns; any other failure is
// reported as it is. The text is accepted with or without the program name in front.
bool unknown_mountpoints_column(std::string_view decoded_stderr) {
    for (std::string_view line : split_lines(decoded_stderr)) {
        std::string_view t = trim_ascii(line);
        if (t == "lsblk: unknown column: MOUNTPOINTS" || t == "unknown column: MOUNTPOINTS") return true;
    }
    return false;
}

Unexpected lsblk_failed(std::string_view stderr_bytes) {
    std::string decoded = sanitize_utf8(stderr_bytes);
    return failf(ErrorKind::other, "lsblk failed: {}", trim_ascii(decoded));
}

}  // namespace

Result<Lsblk> parse_lsblk(std::string_view text) {
    return json::read_record<Lsblk>(text, {.error_kind = ErrorKind::other, .max_bytes = kJsonLimit});
}

Result<std::vector<WindowsDisk>> build_inventory_records(std::string_view text) {
    json::Value tree = TRY(json::parse(text, {.error_kind = ErrorKind::other, .max_bytes = kJsonLimit}));
    const json::Value* devices = tree.find("blockdevices");
    // The text is read twice: the raw tree shows whether the mount lists are present, the typed
    // document supplies the values.
    bool known = devices && every_node_has_mountpoints(*devices);
    Lsblk doc = TRY(parse_lsblk(text));
    std::vector<WindowsDisk> records;
    bool stacked_system = false;
    for (const auto& node : doc.blockdevices) collect(node, std::nullopt, records, stacked_system);
    for (auto& d : records) {
        // Applied after the whole tree has been walked, because a stacked volume found under the
        // last disk also affects the records made before it.
        if (stacked_system) d.is_system = true;
        if (!known) d.protection_known = false;
    }
    return records;
}

bool is_valid_majmin(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto fits = [](std::string_view s) {
        if (!all_digits(s)) return false;
        std::uint64_t v = 0;
        for (char c : s) {
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked after each digit, so the 64-bit value cannot overflow however long the text
            // is. "8:0" passes and "4294967296:0" fails.
            if (v > 0xFFFFFFFFu) return false;
        }
        return true;
    };
    return fits(text.substr(0, colon)) && fits(text.substr(colon + 1));
}

std::optional<std::string> unescape_mount_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out.push_back(field[i]);
            continue;
        }
        // Near the end of the field the code comes out shorter than three characters, matches
        // nothing and makes the field invalid. For "my\040disk" the code is "040", a space is
        // added and the loop goes on at "d".
        std::string_view code = field.substr(i + 1, 3);
        if (code == "040") out.push_back(' ');
        else if (code == "011") out.push_back('\t');
        else if (code == "012") out.push_back('\n');
        else if (code == "134") out.push_back('\\');
        else return std::nullopt;
        i += 3;
    }
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

// For "36 35 8:2 / /boot rw - ext4 /dev/sda2 rw" the part before " - " gives device 8:2 from field
// 2 and mount point /boot from field 4, counting from zero. The separator is searched for because
// the number of optional fields before it varies. One bad line rejects the whole table, since a
// skipped line could be the mount that protects a disk.
std::optional<std::vector<MountEntry>> parse_mountinfo_table(std::string_view text) {
    std::vector<MountEntry> entries;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim_ascii(raw);
        if (line.empty()) continue;
        auto sep = line.find(" - ");
        if (sep == std::string_view::npos) return std::nullopt;
        auto before = split_fields(line.substr(0, sep));
        auto after = split_fields(line.substr(sep + 3));
        if (before.size() < 6 || after.size() < 3 || !is_valid_majmin(before[2])) return std::nullopt;
        auto mount_point = unescape_mount_field(before[4]);
        if (!mount_point) return std::nullopt;
        entries.push_back({std::string(before[2]), std::move(*mount_point)});
    }
    if (entries.empty()) return std::nullopt;
    return entries;
}

// Gives each object node a "mountpoints" array, empty when nothing is mounted, so that the rebuilt
// tree passes every_node_has_mountpoints. The node's own "mountpoint" is added to the list from
// the table unless it is already there.
void attach_mountpoints_by_devno(json::Array& nodes, const MountsByDevno& mounts) {
    for (json::Value& node : nodes) {
        if (!node.is_object()) continue;
        std::vector<std::string> list;
        if (const json::Value* mm = node.find("maj:min"); mm && mm->is_string()) {
            if (auto it = mounts.find(mm->as_string()); it != mounts.end()) list = it->second;
        }
        if (const json::Value* mp = node.find("mountpoint"); mp && mp->is_string() && !mp->as_string().empty()) {
            if (std::find(list.begin(), list.end(), mp->as_string()) == list.end()) list.push_back(mp->as_string());
        }
        json::Array items;
        for (auto& m : list) items.push_back(json::Value::string(std::move(m)));
        json::Object& members = node.as_object();
        auto existing = std::find_if(members.begin(), members.end(), [](const json::Member& m) { return m.key == "mountpoints"; });
        if (existing != members.end()) existing->value = json::Value::array(std::move(items));
        else members.push_back({"mountpoints", json::Value::array(std::move(items))});
        // Runs after the member has been added, because push_back may move the members and would
        // invalidate this loop.
        for (json::Member& m : members) {
            if (m.key == "children" && m.value.is_array()) attach_mountpoints_by_devno(m.value.as_array(), mounts);
        }
    }
}

Result<std::vector<WindowsDisk>> legacy_merge(std::string_view lsblk_json, std::string_view mountinfo,
                                              std::string_view swaps) {
    json::Value tree = TRY(json::parse(lsblk_json, {.error_kind = ErrorKind::other, .max_bytes = kJsonLimit}));
    // Built before the /proc texts are looked at: unreadable lsblk JSON is an error, whereas any
    // later doubt returns these records marked as unknown.
    std::vector<WindowsDisk> fallback = TRY(build_inventory_records(lsblk_json));
    auto unknown = [&]() -> Result<std::vector<WindowsDisk>> {
        mark_unknown(fallback);
        return fallback;
    };

    std::set<std::string, std::less<>> devnos;
    json::Value* devices = nullptr;
    if (tree.is_object()) {
        for (json::Member& m : tree.as_object()) {
            if (m.key == "blockdevices") {
                devices = &m.value;
                break;
            }
        }
    }
    if (!devices || !legacy_tree_valid(*devices, devnos)) return unknown();

    auto mounts = parse_mountinfo_table(mountinfo);
    if (!mounts) return unknown();

    std::vector<std::string> swap_devnos;
    auto lines = split_lines(swaps);
    if (lines.empty()) return unknown();
    auto header = split_fields(lines[0]);
    // The exact header proves that the columns are the expected ones. A table with nothing but the
    // header is valid and means no swap.
    const std::vector<std::string_view> expected{"Filename", "Type", "Size", "Used", "Priority"};
    if (header != expected) return unknown();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto fields = split_fields(lines[i]);
        if (fields.size() < 5) return unknown();
        auto path = unescape_mount_field(fields[0]);
        if (!path) return unknown();
        auto st = stat_path(*path);
        if (!st) return unknown();
        // A swap partition is identified by its own device number, a swap file by that of the file
        // system holding it. A swap file on the file system of 8:2 thus marks the node 8:2.
        swap_devnos.push_back(device_number_text(S_ISBLK(st->st_mode) ? st->st_rdev : st->st_dev));
    }

    // Mounts on devices outside the tree, such as proc, are ignored unless they are system mounts.
    // If "/" is on 0:25 and no node has that number, the disk behind it cannot be named, so all
    // records become unknown. Swap on a device outside the tree always has this effect.
    bool unknown_flag = false;
    MountsByDevno by_devno;
    for (auto& m : *mounts) {
        if (devnos.contains(m.devno)) by_devno[m.devno].push_back(std::move(m.mount_point));
        else if (is_system_mount(m.mount_point)) unknown_flag = true;
    }
    for (const auto& s : swap_devnos) {
        if (devnos.contains(s)) by_devno[s].push_back("[SWAP]");
        else unknown_flag = true;
    }
    attach_mountpoints_by_devno(devices->as_array(), by_devno);
    // Written back to text so that the merged tree goes through the same rules as current lsblk
    // output.
    std::vector<WindowsDisk> records = TRY(build_inventory_records(json::to_text(tree)));
    if (unknown_flag) mark_unknown(records);
    return records;
}

void mark_executable_host(std::vector<WindowsDisk>& records, std::string_view findmnt_source) {
    for (auto& d : records) {
        d.is_executable_host = false;
        d.executable_host_mapping_known = false;
    }
    // findmnt may add a subvolume or directory in brackets: "/dev/sda2[/@home]" is cut to
    // "/dev/sda2", and the disk /dev/sda then leaves the suffix "2".
    std::string_view source = trim_ascii(findmnt_source.substr(0, findmnt_source.find('[')));
    WindowsDisk* match = nullptr;
    std::size_t count = 0;
    for (auto& d : records) {
        if (!source.starts_with(d.path)) continue;
        std::string_view rest = source.substr(d.path.size());
        std::string name = std::filesystem::path(d.path).filename().string();
        if (rest.empty() || is_partition_suffix(name, rest)) {
            match = &d;
            ++count;
        }
    }
    // With no match, as for a source under /dev/mapper, or with several, the mapping stays unknown
    // for every disk. A single match settles it for all of them, so the others are known not to
    // hold the executable.
    if (count != 1) return;
    for (auto& d : records) d.executable_host_mapping_known = true;
    match->is_executable_host = true;
}

Result<std::string> read_protection_metadata(const std::filesystem::path& path) {
    std::string out = TRY(read_file_past_limit(path, kProtectionMetadataLimit));
    // Refused rather than shortened, because a table cut at the limit could lack the mount or swap
    // entry that protects a disk.
    if (out.size() > kProtectionMetadataLimit) return fail(ErrorKind::invalid_data, "Linux protection metadata exceeds limit");
    if (!is_valid_utf8(out)) return fail(ErrorKind::invalid_data, "Linux protection metadata is not UTF-8");
    return out;
}

Result<std::vector<WindowsDisk>> collect_native_inventory(const LinuxHost& host) {
    // One deadline covers both lsblk runs and findmnt together, so a slow first command leaves
    // less time for the later ones.
    const auto deadline = host.now() + kInventoryDeadline;
    NativeCommand lsblk{"lsblk", {"--json", "--bytes", "--paths", "--output",
                                  "NAME,TYPE,SIZE,MODEL,SERIAL,TRAN,LOG-SEC,MOUNTPOINTS"}};
    NativeCommandOutput first = TRY(run_native_command(lsblk, deadline, host));
    std::vector<WindowsDisk> records;
    if (first.wait_status == 0) {
        records = TRY(build_inventory_records(sanitize_utf8(first.stdout_bytes)));
    } else {
        if (!unknown_mountpoints_column(sanitize_utf8(first.stderr_bytes))) return lsblk_failed(first.stderr_bytes);
        // Replaces the column list, which must therefore stay the last argument. MAJ:MIN is
        // requested here because the merge joins nodes to the /proc tables by device number.
        lsblk.args.back() = "NAME,TYPE,SIZE,MODEL,SERIAL,TRAN,LOG-SEC,MAJ:MIN,MOUNTPOINT";
        NativeCommandOutput second = TRY(run_native_command(lsblk, deadline, host));
        if (second.wait_status != 0) return lsblk_failed(second.stderr_bytes);
        std::string mountinfo = TRY(read_protection_metadata(host.proc_root / "self/mountinfo"));
        std::string swaps = TRY(read_protection_metadata(host.proc_root / "swaps"));
        records = TRY(legacy_merge(sanitize_utf8(second.stdout_bytes), mountinfo, swaps));
    }

    for (auto& d : records) {
        // A serial that sysfs could not confirm is dropped, so lsblk's own value does not stand as
        // the disk's identity. This comes before record_matches_block_device, which compares the
        // serial and model stored in the record.
        if (!adopt_stable_identity(d, host)) d.serial.reset();
        d.usb_ancestry_verified = record_matches_block_device(d, host);
        // Replaces only the connection, and only when sysfs reports USB; otherwise the one derived
        // from lsblk's transport stays.
        if (auto usb = usb_connection_info(host.sys_root, d.path); usb && *usb && (**usb).bus == ConnectionBus::usb) {
            d.connection = **usb;
        }
    }

    // Finding the executable's disk is optional: if the link cannot be read or findmnt fails, the
    // inventory is still returned, just without that mapping.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(host.proc_root / "self/exe", ec);
    if (!ec) {
        NativeCommand findmnt{"findmnt", {"--target", sanitize_utf8(exe.native()), "--noheadings", "--output", "SOURCE"}};
        if (auto found = run_native_command(findmnt, deadline, host); found && found->wait_status == 0) {
            mark_executable_host(records, sanitize_utf8(found->stdout_bytes));
        }
    }
    return records;
}

}  // namespace korvu::linux_io
