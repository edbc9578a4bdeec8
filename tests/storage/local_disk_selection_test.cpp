#include "storage/local_disk_selection.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "platform/sim/sim_host.hpp"
#include "support/sim_fixtures.hpp"
#include "support/sim_storage.hpp"

namespace korvu::storage {
namespace {

using sim::HostDescription;
using sim::SimHost;

TEST(LocalDiskSelectionJsonTest, MembersInOrderWithOptionalBus) {
    LocalDiskSelection s{.path = "\\\\.\\PhysicalDrive1", .size_bytes = 8388608, .logical_sector_bytes = 512,
                         .model = std::nullopt, .serial = "S1", .connection_bus = std::nullopt};
    EXPECT_EQ(json::to_text(local_disk_selection_to_json(s)),
              R"({"path":"\\\\.\\PhysicalDrive1","size_bytes":8388608,"logical_sector_bytes":512,"model":null,"serial":"S1"})");
    s.model = "M";
    s.connection_bus = ConnectionBus::usb;
    std::string text = json::to_text(local_disk_selection_to_json(s));
    EXPECT_TRUE(text.ends_with(R"("model":"M","serial":"S1","connection_bus":"usb"})")) << text;
    auto back = local_disk_selection_from_json(*json::parse(text));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);
    // A missing model reads as absent, as every optional member of a stored record does.
    auto no_model = local_disk_selection_from_json(*json::parse(R"({"path":"p","size_bytes":1,"logical_sector_bytes":512,"serial":"S"})"));
    ASSERT_TRUE(no_model);
    EXPECT_FALSE(no_model->model);
    for (const char* bad : {R"({"path":"p","size_bytes":1,"logical_sector_bytes":512,"model":null})",
                            R"({"path":"p","size_bytes":-1,"logical_sector_bytes":512,"model":null,"serial":"S"})",
                            R"({"path":"p","size_bytes":1,"logical_sector_bytes":512,"model":null,"serial":"S","x":1})",
                            R"({"path":"p","size_bytes":1,"logical_sector_bytes":512,"model":null,"serial":"S","connection_bus":"pci"})"}) {
        EXPECT_FALSE(local_disk_selection_from_json(*json::parse(bad))) << bad;
    }
}

class SelectionTest : public ::testing::Test {
protected:
    void SetUp() override { fresh_host(); }
    // A new host for the next case of a table; the one it replaces must not leak either.
    void fresh_host() {
        if (host_) {
            EXPECT_EQ(host_->leak_report(), "");
        }
        HostDescription d = test_support::usual_host(dir_);
        d.disks.push_back(test_support::usb_data_disk(d, dir_, "usb2", 2, 8 << 20, "F"));
        host_ = std::make_unique<SimHost>(d);
    }
    void TearDown() override { EXPECT_EQ(host_->leak_report(), ""); }
    std::optional<WindowsDisk> find(const LocalDiskSelection& s) {
        auto r = find_selected_local_disk(test_support::sim_inventory(*host_), s);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::nullopt;
    }
    static LocalDiskSelection usb1() {
        return LocalDiskSelection{.path = "\\\\.\\PhysicalDrive1", .size_bytes = 8 << 20, .logical_sector_bytes = 512,
                                  .model = "Sim USB Disk usb1", .serial = "USB-usb1",
                                  .connection_bus = ConnectionBus::usb};
    }

    test_support::TempDir dir_;
    std::unique_ptr<SimHost> host_;
};

TEST_F(SelectionTest, FindsTheEligibleDiskByIdentityAfterRenumbering) {
    auto found = find(usb1());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, "\\\\.\\PhysicalDrive1");
    host_->modify([](HostDescription& d) {
        d.disks[1].number = 5;
        d.disks[2].number = 1;
    });
    found = find(usb1());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, "\\\\.\\PhysicalDrive5");
    // Neither the path nor the saved bus takes part.
    LocalDiskSelection s = usb1();
    s.connection_bus = ConnectionBus::nvme;
    EXPECT_TRUE(find(s));
}

TEST_F(SelectionTest, NothingWhenTheDiskIsNotEligibleOrNotUnique) {
    struct Case {
        const char* what;
        std::function<void(HostDescription&)> host;
        std::function<void(LocalDiskSelection&)> selection;
    };
    const Case cases[] = {
        {"became a page-file disk", [](HostDescription& d) { d.page_files->push_back("E:\\pagefile.sys"); }, {}},
        {"facts no longer known", [](HostDescription& d) { d.page_files.reset(); }, {}},
        {"holds the program", [](HostDescription& d) { d.executable.volume = d.volumes[1].name; }, {}},
        {"two identical disks", [](HostDescription& d) {
             d.disks[2].serial = d.disks[1].serial;
             d.disks[2].model = d.disks[1].model;
         }, {}},
        {"serial case changed", [](HostDescription& d) { d.disks[1].serial = "usb-usb1"; }, {}},
        {"usb ancestry lost", [](HostDescription& d) { d.disks[1].device.clear(); }, {}},
        {"another capacity", {}, [](LocalDiskSelection& s) { s.size_bytes += 512; }},
        {"another sector size", {}, [](LocalDiskSelection& s) { s.logical_sector_bytes = 4096; }},
        {"another model", {}, [](LocalDiskSelection& s) { s.model = "sim usb disk usb1"; }},
        {"the system disk", {}, [](LocalDiskSelection& s) {
             s.size_bytes = 16 << 20;
             s.model = "Sim NVMe SSD";
             s.serial = "NVME-0001";
         }},
        // A saved selection without a serial must not match a disk that reports none.
        {"blank serial", [](HostDescription& d) { d.disks[1].serial.reset(); },
         [](LocalDiskSelection& s) { s.serial = "  "; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_host();
        if (c.host) host_->modify(c.host);
        LocalDiskSelection s = usb1();
        if (c.selection) c.selection(s);
        EXPECT_FALSE(find(s));
        EXPECT_EQ(host_->leak_report(), "");
    }
}

TEST_F(SelectionTest, SerialIsTrimmedAndAbsentModelMatchesEmpty) {
    LocalDiskSelection s = usb1();
    s.serial = "  USB-usb1 ";
    EXPECT_TRUE(find(s));

    // A SATA disk whose serial Windows pads (a USB disk's would no longer match its descriptor), without a model.
    host_->modify([](HostDescription& d) {
        d.disks[1].serial = " USB-usb1  ";
        d.disks[1].model.reset();
        d.disks[1].bus_type = 11;
        d.disks[1].device.clear();
    });
    s = usb1();
    s.model.reset();
    auto found = find(s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->serial, " USB-usb1  ");
    s.model = "";
    EXPECT_TRUE(find(s));
}

}  // namespace
}  // namespace korvu::storage
