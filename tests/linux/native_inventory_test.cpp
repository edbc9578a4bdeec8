#include "linux/native_inventory.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "linux/linux_fixtures.hpp"

namespace korvu::linux_io {
namespace {

using protocol::ConnectionBus;
using protocol::ConnectionInfo;
using protocol::TransportKind;
using test_support::write_file;
using test_support::write_script;

std::string doc(const std::string& devices) { return R"({"blockdevices":[)" + devices + "]}"; }

// A node with "mountpoints":[null] unless `extra` starts with its own.
std::string node(const std::string& name, const std::string& type, const std::string& extra = "") {
    std::string mounts = extra.starts_with(R"(,"mountpoints")") ? "" : R"(,"mountpoints":[null])";
    return fmt::format(R"({{"name":"{}","type":"{}"{}{}}})", name, type, mounts, extra);
}

TEST(LsblkRecords, DisksAtAnyDepthWithTheirFacts) {
    std::string text = doc(
        R"({"name":"/dev/sda","type":"disk","size":512110190592,"model":"Fast SSD","serial":"S1","tran":"sata",)"
        R"("log-sec":512,"mountpoints":[null],"extra":{"ignored":[1,2]},"children":[)" +
        node("/dev/sda1", "part", R"(,"mountpoints":["/boot/efi"])") + "," + node("/dev/sda2", "part", R"(,"mountpoints":["[SWAP]"])") +
        "]}," +
        R"({"name":"/dev/sdb","type":"disk","size":0,"model":"","serial":"","tran":"usb","log-sec":4096,"mountpoints":[null],)"
        R"("children":[{"name":"/dev/sdb1","type":"part","mountpoints":["/media/x",null]}]},)" +
        node("/dev/nvme0n1", "disk", R"(,"mountpoints":["/data"],"tran":"nvme")") + "," +
        node("/dev/loop0", "loop", R"(,"children":[)" + node("/dev/loop0x", "disk", R"(,"tran":"")") + "]"));
    auto r = build_inventory_records(text);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 4u);
    const auto& sda = (*r)[0];
    EXPECT_EQ(sda.path, "/dev/sda");
    EXPECT_EQ(sda.size_bytes, 512110190592u);
    EXPECT_EQ(sda.model, "Fast SSD");
    EXPECT_EQ(sda.serial, "S1");
    EXPECT_EQ(sda.logical_sector_size, 512u);
    EXPECT_EQ(sda.transport_kind, TransportKind::internal);
    EXPECT_EQ(sda.connection, ConnectionInfo{.bus = ConnectionBus::sata});
    EXPECT_TRUE(sda.is_system);
    EXPECT_TRUE(sda.holds_pagefile);
    EXPECT_TRUE(sda.protection_known);
    EXPECT_FALSE(sda.is_boot);
    const auto& sdb = (*r)[1];
    EXPECT_FALSE(sdb.model);
    EXPECT_FALSE(sdb.serial);
    EXPECT_EQ(sdb.transport_kind, TransportKind::usb);
    EXPECT_FALSE(sdb.is_system);
    EXPECT_FALSE(sdb.holds_pagefile);
    EXPECT_EQ((*r)[2].transport_kind, TransportKind::internal);
    EXPECT_EQ((*r)[3].path, "/dev/loop0x");  // a disk below a loop device, with an empty transport
    EXPECT_EQ((*r)[3].transport_kind, TransportKind::unknown);
    EXPECT_FALSE((*r)[3].connection);
    EXPECT_FALSE((*r)[3].logical_sector_size);
}

TEST(LsblkRecords, TransportTableAndInheritance) {
    struct Case {
        std::string tran;  // JSON value of the disk's "tran"
        TransportKind kind;
        std::optional<ConnectionBus> bus;
    };
    for (const Case& c : {Case{R"("usb")", TransportKind::usb, ConnectionBus::usb},
                          Case{R"("ata")", TransportKind::internal, ConnectionBus::sata},
                          Case{R"("sas")", TransportKind::internal, ConnectionBus::scsi},
                          Case{R"("scsi")", TransportKind::internal, ConnectionBus::scsi},
                          Case{R"("virtio")", TransportKind::other, ConnectionBus::other},
                          Case{R"("firewire")", TransportKind::other, ConnectionBus::other},
                          Case{R"("USB")", TransportKind::unknown, std::nullopt},
                          Case{R"("")", TransportKind::unknown, std::nullopt},
                          Case{"null", TransportKind::unknown, std::nullopt}}) {
        auto r = build_inventory_records(doc(node("/dev/sdc", "disk", ",\"tran\":" + c.tran)));
        ASSERT_TRUE(r) << c.tran;
        EXPECT_EQ(r->front().transport_kind, c.kind) << c.tran;
        EXPECT_EQ(r->front().connection.has_value(), c.bus.has_value()) << c.tran;
        if (c.bus) {
            EXPECT_EQ(r->front().connection->bus, c.bus) << c.tran;
        }
    }
    // A disk below a USB node without "tran" of its own inherits it; its own empty text does not.
    auto r = build_inventory_records(doc(node("/dev/x", "raid1", R"(,"tran":"usb","children":[)" +
                                              node("/dev/md0", "disk") + "," + node("/dev/md1", "disk", R"(,"tran":"")") + "]")));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].transport_kind, TransportKind::usb);
    EXPECT_EQ((*r)[1].transport_kind, TransportKind::unknown);
}

TEST(LsblkRecords, StackedSystemMountsMarkEveryDiskAndMissingColumnMakesFactsUnknown) {
    auto lvm_root = build_inventory_records(
        doc(node("/dev/sda", "disk", R"(,"children":[)" +
                 node("/dev/sda1", "part", R"(,"children":[)" + node("/dev/mapper/vg-root", "lvm", R"(,"mountpoints":["/"])") + "]") +
                 "]") +
            "," + node("/dev/sdb", "disk")));
    ASSERT_TRUE(lvm_root);
    for (const auto& d : *lvm_root) {
        EXPECT_TRUE(d.is_system) << d.path;
        EXPECT_TRUE(d.protection_known);
    }
    auto crypt_swap = build_inventory_records(doc(node("/dev/sda", "disk") + "," +
                                                  node("/dev/dm-1", "crypt", R"(,"mountpoints":["[SWAP]"])")));
    ASSERT_TRUE(crypt_swap);
    EXPECT_TRUE(crypt_swap->front().is_system);
    EXPECT_FALSE(crypt_swap->front().holds_pagefile);

    auto no_column = build_inventory_records(
        doc(node("/dev/sda", "disk") + R"(,{"name":"/dev/sdb","type":"disk"})"));
    ASSERT_TRUE(no_column);
    for (const auto& d : *no_column) EXPECT_FALSE(d.protection_known) << d.path;
}

TEST(LsblkRecords, MalformedDocumentsFailWithTheReadersMessage) {
    struct Case {
        std::string text;
        std::string message_start;
    };
    for (const Case& c : {
             Case{doc(node("/dev/sda", "disk", R"(,"size":"4096")")), "invalid type: string \"4096\", expected u64"},
             Case{doc(node("/dev/sda", "disk", R"(,"size":-1)")), "invalid value: integer `-1`, expected u64"},
             Case{doc(node("/dev/sda", "disk", R"(,"size":1.5)")), "invalid type: floating point `1.5`, expected u64"},
             Case{doc(node("/dev/sda", "disk", R"(,"log-sec":"512")")), "invalid type: string \"512\", expected u64"},
             Case{doc(R"({"name":null,"type":"disk"})"), "invalid type: null, expected a string"},
             Case{doc(R"({"type":"disk"})"), "missing field `name`"},
             Case{doc(R"({"name":"a","type":"disk","name":"b"})"), "duplicate field `name`"},
             Case{doc(node("/dev/sda", "disk", R"(,"children":null)")), "invalid type: null, expected a sequence"},
             Case{doc(node("/dev/sda", "disk", R"(,"model":5)")), "invalid type: integer `5`, expected a string"},
             Case{R"({"devices":[]})", "missing field `blockdevices`"},
             Case{doc("") + "x", "trailing characters"},
             Case{"", "EOF while parsing a value"},
         }) {
        auto r = build_inventory_records(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), ErrorKind::other) << c.text;
        EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << c.text << " -> " << r.error().message();
        EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
    }
}

TEST(MountFields, EscapesDecoded) {
    struct Case {
        const char* field;
        std::optional<std::string> text;
    };
    for (Case c : {Case{R"(/mnt/a\040b)", "/mnt/a b"}, Case{R"(\011\012\134)", "\t\n\\"}, Case{R"(/plain)", "/plain"},
                   Case{R"(/x\041)", std::nullopt}, Case{R"(/x\04)", std::nullopt}, Case{R"(/x\)", std::nullopt},
                   Case{"/bad\xff", std::nullopt}}) {
        EXPECT_EQ(unescape_mount_field(c.field), c.text) << c.field;
    }
}

TEST(MountTable, EveryLineMustFollowTheRules) {
    const std::string good = "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                             "  \n"
                             "30 22 8:17 / /media/a\\040b rw - vfat /dev/sdb1 rw\r\n";
    auto table = parse_mountinfo_table(good);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ((*table)[0].devno, "8:2");
    EXPECT_EQ((*table)[0].mount_point, "/");
    EXPECT_EQ((*table)[1].mount_point, "/media/a b");
    for (const char* bad : {"", "\n", "22 1 8:2 / / rw ext4 /dev/sda2 rw\n", "22 1 8:2 / rw - ext4 /dev/sda2 rw\n",
                            "22 1 8:2 / / rw - ext4 /dev/sda2\n", "22 1 8:x / / rw - ext4 /dev/sda2 rw\n",
                            "22 1 8:4294967296 / / rw - ext4 a rw\n", "22 1 8:2 / /a\\041 rw - ext4 a rw\n"}) {
        EXPECT_FALSE(parse_mountinfo_table(bad)) << bad;
    }
    EXPECT_TRUE(is_valid_majmin("4294967295:0"));
    EXPECT_FALSE(is_valid_majmin("+8:1"));
    EXPECT_FALSE(is_valid_majmin("8:"));
}

std::string legacy_node(const std::string& name, const std::string& type, const std::string& majmin,
                        const std::string& mountpoint = "null", const std::string& children = "") {
    std::string n = fmt::format(R"({{"name":"{}","type":"{}","maj:min":"{}","mountpoint":{})", name, type, majmin, mountpoint);
    if (!children.empty()) n += R"(,"children":[)" + children + "]";
    return n + "}";
}

class LegacyMerge : public ::testing::Test {
protected:
    const std::string header = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
    std::string tree = doc(legacy_node("/dev/sda", "disk", "8:0", "null",
                                       legacy_node("/dev/sda1", "part", "8:1", "\"/boot\"") + "," +
                                           legacy_node("/dev/sda2", "part", "8:2")) +
                           "," + legacy_node("/dev/sdb", "disk", "8:16", "null", legacy_node("/dev/sdb1", "part", "8:17")));
    std::string root_mount = "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n";
};

TEST_F(LegacyMerge, MountsAndSwapsAttachByDeviceNumber) {
    auto r = legacy_merge(tree, root_mount + "40 22 8:17 / /srv rw - ext4 /dev/sdb1 rw\n", header);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_TRUE((*r)[0].is_system);
    EXPECT_TRUE((*r)[0].protection_known);
    EXPECT_FALSE((*r)[1].is_system);
    EXPECT_TRUE((*r)[1].protection_known);
}

TEST_F(LegacyMerge, SwapFileCountsForTheDiskHoldingIt) {
    test_support::TempDir dir("korvu-swapfile");
    write_file(dir / "swapfile", "x");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "swapfile").c_str(), &st), 0);
    std::string devno = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
    std::string t = doc(legacy_node("/dev/sda", "disk", "8:0", "null", legacy_node("/dev/sda2", "part", "8:2")) + "," +
                        legacy_node("/dev/sdb", "disk", "8:16", "null", legacy_node("/dev/sdb1", "part", devno)));
    auto r = legacy_merge(t, root_mount, header + (dir / "swapfile").string() + " file 4 0 -2\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE((*r)[0].holds_pagefile);
    EXPECT_TRUE((*r)[1].holds_pagefile);
    EXPECT_TRUE((*r)[1].protection_known);
}

TEST_F(LegacyMerge, AnythingUnprovableMarksEveryDiskUnknown) {
    struct Case {
        const char* name;
        std::string tree, mountinfo, swaps;
    };
    const Case cases[] = {
        {"root on an anonymous device", tree, "22 1 0:44 / / rw - btrfs /dev/sda2 rw\n", header},
        {"bad escape", tree, root_mount + "40 22 8:17 / /a\\041 rw - ext4 /dev/sdb1 rw\n", header},
        {"empty mount table", tree, "\n", header},
        {"other swaps header", tree, root_mount, "Filename Type Size Used\n"},
        {"short swaps line", tree, root_mount, header + "/dev/sdb1 partition 4\n"},
        {"swap path missing", tree, root_mount, header + "/nonexistent/swap file 4 0 -2\n"},
        {"swap device outside the tree", tree, root_mount, header + "/dev/null partition 4 0 -2\n"},
        {"node without maj:min", doc(R"({"name":"/dev/sda","type":"disk","mountpoint":null})"), root_mount, header},
        {"node without mountpoint", doc(R"({"name":"/dev/sda","type":"disk","maj:min":"8:0"})"), root_mount, header},
    };
    for (const Case& c : cases) {
        auto r = legacy_merge(c.tree, c.mountinfo, c.swaps);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        ASSERT_FALSE(r->empty()) << c.name;
        for (const auto& d : *r) {
            EXPECT_TRUE(d.is_system) << c.name;
            EXPECT_FALSE(d.protection_known) << c.name;
        }
    }
    auto header_only = legacy_merge(tree, root_mount, header);
    ASSERT_TRUE(header_only);
    EXPECT_TRUE(header_only->back().protection_known);
}

TEST(ExecutableHost, FindmntSourceNamesOneDiskOrNone) {
    struct Case {
        const char* source;
        const char* host;  // empty: mapping not known
    };
    const char* paths[] = {"/dev/sda", "/dev/sdb", "/dev/nvme0n1", "/dev/mmcblk0", "/dev/loop3", "/dev/xvda"};
    for (Case c : {Case{"/dev/nvme0n1p2[/root]\n", "/dev/nvme0n1"}, Case{"/dev/sdb10", "/dev/sdb"},
                   Case{"/dev/sdb1x", ""}, Case{"  /dev/sda \n", "/dev/sda"}, Case{"/dev/mmcblk0p1", "/dev/mmcblk0"},
                   Case{"/dev/mmcblk01", ""}, Case{"/dev/nvme0n12", ""}, Case{"/dev/xvda3", "/dev/xvda"},
                   Case{"/dev/loop3", "/dev/loop3"}, Case{"/dev/loop3p1", ""}, Case{"overlay", ""}, Case{"", ""}}) {
        std::vector<WindowsDisk> records;
        for (const char* p : paths) records.push_back(WindowsDisk{.path = p, .is_executable_host = true});
        mark_executable_host(records, c.source);
        for (const auto& d : records) {
            EXPECT_EQ(d.executable_host_mapping_known, *c.host != '\0') << c.source;
            EXPECT_EQ(d.is_executable_host, d.path == c.host) << c.source << " " << d.path;
        }
    }
}

TEST(ProtectionMetadata, BoundedAndUtf8) {
    test_support::TempDir dir("korvu-meta");
    write_file(dir / "exact", std::string(4'194'304, 'a'));
    write_file(dir / "over", std::string(4'194'305, 'a'));
    write_file(dir / "bad", "\xc3");
    EXPECT_TRUE(read_protection_metadata(dir / "exact"));
    EXPECT_EQ(read_protection_metadata(dir / "over").error().message(), "Linux protection metadata exceeds limit");
    EXPECT_EQ(read_protection_metadata(dir / "bad").error().message(), "Linux protection metadata is not UTF-8");
    EXPECT_EQ(read_protection_metadata(dir / "none").error().kind(), ErrorKind::not_found);
}

// The real lsblk, with the fixture's loop device turned into a USB disk (this kernel's lsblk reports
// loop devices as TYPE loop and knows USB serials only from udev).
class NativeInventoryTest : public test_support::LoopDiskTest {
protected:
    void SetUp() override {
        LoopDiskTest::SetUp();
        if (IsSkipped()) return;
        if (!test_support::have_tool("python3") || !test_support::have_tool("lsblk")) GTEST_SKIP() << "needs python3 and lsblk";
        bin_ = dir_ / "bin";
        std::filesystem::create_directories(bin_);
    }
    void fake_lsblk(const std::string& device, bool legacy = false) {
        std::string py = dir_ / "lsblk.py";
        write_file(py, R"(import json, subprocess, sys
args = sys.argv[1:]
if )" + std::string(legacy ? "True" : "False") + R"( and 'MOUNTPOINTS' in args[-1]:
    sys.stderr.write('lsblk: unknown column: MOUNTPOINTS\r\n')
    sys.exit(1)
out = subprocess.run(['/usr/bin/lsblk'] + args, capture_output=True, text=True)
if out.returncode != 0:
    sys.stderr.write(out.stderr)
    sys.exit(out.returncode)
doc = json.loads(out.stdout)
def quiet(n):
    if 'mountpoint' in n: n['mountpoint'] = None
    if 'mountpoints' in n: n['mountpoints'] = [None]
    for c in n.get('children', []): quiet(c)
def visit(nodes):
    for n in nodes:
        if n['name'] == ')" + device + R"(':
            n['type'] = 'disk'
            n['tran'] = 'usb'
            n['model'] = 'lsblk model'
        elif n['name'].startswith('/dev/loop'):
            # Other tests mount and swap their own loop devices meanwhile; a swap on a stacked device would
            # rightly mark every disk as system.
            quiet(n)
        visit(n.get('children', []))
visit(doc['blockdevices'])
doc['blockdevices'].append({'name': '/dev/sdfake', 'type': 'disk', 'size': 1024, 'tran': 'sata', 'log-sec': 512, 'maj:min': '8:240', 'mountpoint': None, 'mountpoints': [None]})
print(json.dumps(doc))
)");
        write_script(bin_ / "lsblk", "exec python3 " + py + " \"$@\"");
        host_.search_path = std::vector<std::filesystem::path>{bin_, "/usr/bin", "/bin"};
    }
    void fake_findmnt(const std::string& source) { write_script(bin_ / "findmnt", "echo '" + source + "'"); }
    std::filesystem::path bin_;
};

TEST_F(NativeInventoryTest, ListsTheFixtureDiskWithItsIdentityAndLeavesOtherLoopsOut) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "mountpoints");
        if (!loop_) {
            ASSERT_TRUE(attach());
        }
        fake_lsblk(loop_->device(), legacy);
        if (legacy) {
            // The machine's own mounts decide nothing here: a fixed table puts "/" on the fake disk.
            auto proc = dir_ / "proc";
            write_file(proc / "self/mountinfo", "22 1 8:240 / / rw - ext4 /dev/sdfake rw\n");
            write_file(proc / "swaps", "Filename Type Size Used Priority\n");
            std::filesystem::create_symlink("/proc/self/exe", proc / "self/exe");
            host_.proc_root = proc;
        }
        fake_findmnt("/dev/sdfake1[/]");
        auto r = collect_native_inventory(host_);
        ASSERT_TRUE(r) << r.error().message();
        const WindowsDisk* mine = nullptr;
        for (const auto& d : *r) {
            EXPECT_TRUE(!d.path.starts_with("/dev/loop") || d.path == loop_->device()) << d.path;
            if (d.path == loop_->device()) mine = &d;
        }
        ASSERT_TRUE(mine);
        EXPECT_EQ(mine->serial, "USBSERIAL01");
        EXPECT_EQ(mine->model, "Fixture Disk");
        EXPECT_EQ(mine->size_bytes, 4u << 20);
        EXPECT_EQ(mine->logical_sector_size, 512u);
        EXPECT_EQ(mine->transport_kind, TransportKind::usb);
        EXPECT_TRUE(mine->usb_ancestry_verified);
        ASSERT_TRUE(mine->connection);
        EXPECT_EQ(*mine->connection, (ConnectionInfo{.bus = ConnectionBus::usb, .usb_speed_kbps = 5000000,
                                                     .active_transport = protocol::UsbTransport::uas,
                                                     .vendor_id = 0x0bc2, .product_id = 0x2322}));
        EXPECT_FALSE(mine->is_executable_host);
        EXPECT_TRUE(mine->executable_host_mapping_known);
        EXPECT_TRUE(mine->protection_known);
        EXPECT_FALSE(mine->holds_pagefile);
        if (legacy) {
            EXPECT_FALSE(mine->is_system);
            EXPECT_TRUE(r->back().is_system);
        }
        EXPECT_TRUE(r->back().is_executable_host);
        EXPECT_FALSE(r->back().serial);  // no such device: its identity cannot be adopted
        EXPECT_FALSE(r->back().usb_ancestry_verified);
    }
}

TEST_F(NativeInventoryTest, LsblkFailuresAndAMissingFindmnt) {
    ASSERT_TRUE(attach());
    write_script(bin_ / "lsblk", "echo '  bad column ' >&2; exit 1");
    host_.search_path = std::vector<std::filesystem::path>{bin_};
    auto failed = collect_native_inventory(host_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::other);
    EXPECT_EQ(failed.error().message(), "lsblk failed: bad column");

    write_script(bin_ / "lsblk", "exit 2");
    EXPECT_EQ(collect_native_inventory(host_).error().message(), "lsblk failed: ");

    write_script(bin_ / "lsblk", R"(echo '{"blockdevices":[{"name":"/dev/sdq","type":"disk","mountpoints":[null]}]}')");
    auto no_findmnt = collect_native_inventory(host_);
    ASSERT_TRUE(no_findmnt) << no_findmnt.error().message();
    EXPECT_FALSE(no_findmnt->front().executable_host_mapping_known);

    std::filesystem::remove(bin_ / "lsblk");
    EXPECT_EQ(collect_native_inventory(host_).error().kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace korvu::linux_io
