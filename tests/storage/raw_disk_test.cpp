#include <gtest/gtest.h>

#include <vector>

#include "platform/sim/sim_host.hpp"
#include "platform/win_bytes.hpp"
#include "storage/windows_disk_handle.hpp"
#include "support/sim_fixtures.hpp"

namespace korvu::storage {
namespace {

namespace pf = platform;
using sim::SimFault;
using sim::SimOp;

class DiskQueryTest : public ::testing::Test {
protected:
    void SetUp() override { host = std::make_unique<sim::SimHost>(simtest::usual_host(dir)); }
    void TearDown() override {
        handle.close();
        EXPECT_EQ(host->leak_report(), "");
    }
    void open_usb() {
        pf::Handle h = 0;
        ASSERT_EQ(host->create_file(pf::to_wide("\\\\.\\PhysicalDrive1"), pf::generic_read,
                                    pf::file_share_read | pf::file_share_write | pf::file_share_delete,
                                    pf::open_existing, 0, &h),
                  0u);
        handle = HostHandle(*host, h);
    }
    void fail_ioctl(std::uint32_t code, std::optional<std::vector<std::uint8_t>> bytes,
                    std::optional<std::uint32_t> returned = std::nullopt, std::optional<std::uint32_t> status = std::nullopt,
                    std::uint64_t nth = 1) {
        SimFault f;
        f.op = SimOp::device_io_control;
        f.ioctl = code;
        f.bytes = std::move(bytes);
        f.returned = returned;
        f.status = status;
        f.nth = nth;
        host->add_fault(std::move(f));
    }

    simtest::TempDir dir;
    std::unique_ptr<sim::SimHost> host;
    HostHandle handle;
};

TEST_F(DiskQueryTest, DeviceNumberMustNameTheWholeDiskOfThePath) {
    open_usb();
    EXPECT_TRUE(verify_handle_device_number(*host, handle.get(), "\\\\.\\PhysicalDrive1"));
    auto other = verify_handle_device_number(*host, handle.get(), "\\\\.\\PhysicalDrive0");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), ErrorKind::other);
    EXPECT_EQ(other.error().message(), "native handle does not identify the selected whole physical disk");
    auto bad = verify_handle_device_number(*host, handle.get(), "\\\\.\\PhysicalDriveX");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::other);
    EXPECT_EQ(bad.error().message(), "invalid Windows physical disk path");

    std::vector<std::uint8_t> partition(12);
    pf::put_u32le(partition, 0, 7);
    pf::put_u32le(partition, 4, 1);
    pf::put_u32le(partition, 8, 2);
    fail_ioctl(pf::ioctl_storage_get_device_number, partition);
    EXPECT_FALSE(verify_handle_device_number(*host, handle.get(), "\\\\.\\PhysicalDrive1"));
    fail_ioctl(pf::ioctl_storage_get_device_number, std::nullopt, std::nullopt, pf::error_gen_failure);
    auto failed = verify_handle_device_number(*host, handle.get(), "\\\\.\\PhysicalDrive1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_code(), static_cast<int>(pf::error_gen_failure));
}

TEST_F(DiskQueryTest, GeometryFromDescriptorLengthAndAlignment) {
    open_usb();
    auto g = query_disk_geometry(*host, handle.get());
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->serial, "USB-usb1");
    EXPECT_EQ(g->bus_type, 7u);
    EXPECT_EQ(g->capacity_bytes, 8u << 20);
    EXPECT_EQ(g->logical_sector_size, 512u);

    // Without the alignment property the extended geometry answers.
    host->modify([](sim::HostDescription& d) { d.disks[1].alignment_query = false; });
    g = query_disk_geometry(*host, handle.get());
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->logical_sector_size, 512u);
}

TEST_F(DiskQueryTest, GeometryFailures) {
    std::vector<std::uint8_t> wrong_size(64);
    pf::put_u32le(wrong_size, 20, 512);
    pf::put_u64le(wrong_size, 24, 4 << 20);
    std::vector<std::uint8_t> zero_length(8);
    struct Case {
        const char* name;
        bool alignment;
        std::uint32_t code;
        std::optional<std::vector<std::uint8_t>> bytes;
        std::optional<std::uint32_t> returned;
        std::optional<std::uint32_t> status;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {"short length", true, pf::ioctl_disk_get_length_info, std::nullopt, 4u, std::nullopt, ErrorKind::other,
         "incomplete Windows disk length response"},
        {"zero length", true, pf::ioctl_disk_get_length_info, zero_length, std::nullopt, std::nullopt, ErrorKind::other,
         "Windows returned invalid disk capacity"},
        {"zero length, fallback", false, pf::ioctl_disk_get_length_info, zero_length, std::nullopt, std::nullopt,
         ErrorKind::other, "Windows returned invalid disk capacity"},
        {"fallback disagrees", false, pf::ioctl_disk_get_drive_geometry_ex, wrong_size, 40u, std::nullopt,
         ErrorKind::other,
         "storage alignment query was unsupported ({}); extended disk geometry fallback failed validation (Windows "
         "extended disk geometry does not match queried capacity)"},
        {"fallback short", false, pf::ioctl_disk_get_drive_geometry_ex, wrong_size, 24u, std::nullopt,
         ErrorKind::other,
         "storage alignment query was unsupported ({}); extended disk geometry fallback failed validation "
         "(incomplete Windows extended disk geometry response)"},
        {"both fail", false, pf::ioctl_disk_get_drive_geometry_ex, std::nullopt, std::nullopt, pf::error_access_denied,
         ErrorKind::permission_denied,
         "storage alignment query failed ({}); extended disk geometry fallback failed ({})"},
    };
    for (const auto& c : cases) {
        SetUp();
        open_usb();
        host->modify([&](sim::HostDescription& d) { d.disks[1].alignment_query = c.alignment; });
        fail_ioctl(c.code, c.bytes, c.returned, c.status);
        auto g = query_disk_geometry(*host, handle.get());
        ASSERT_FALSE(g) << c.name;
        EXPECT_EQ(g.error().kind(), c.kind) << c.name;
        std::string alignment_text = pf::win32_error(*host, pf::error_invalid_function).message();
        std::string expected = c.message;
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, alignment_text);
        if (auto at = expected.find("{}"); at != std::string::npos) {
            expected.replace(at, 2, pf::win32_error(*host, pf::error_access_denied).message());
        }
        EXPECT_EQ(g.error().message(), expected) << c.name;
        handle.close();
        EXPECT_EQ(host->leak_report(), "") << c.name;
    }
}

TEST_F(DiskQueryTest, OfflineAttribute) {
    open_usb();
    auto online = require_disk_offline(*host, handle.get());
    ASSERT_FALSE(online);
    EXPECT_EQ(online.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(online.error().message(),
              "USB disk must remain offline for exclusive access; offline it in Disk Management and retry");
    handle.close();
    SetUp();
    host->modify([](sim::HostDescription& d) { d.disks[1].offline = true; });
    open_usb();
    EXPECT_TRUE(require_disk_offline(*host, handle.get()));
}

}  // namespace
}  // namespace korvu::storage
