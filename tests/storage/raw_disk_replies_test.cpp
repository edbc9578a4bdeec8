#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win_bytes.hpp"
#include "storage/windows_disk_replies.hpp"

namespace korvu::storage {
namespace {

// A device descriptor of `size` bytes whose serial text sits at `offset`.
std::vector<std::uint8_t> descriptor(std::uint32_t size, std::uint32_t offset, std::string_view serial,
                                     std::uint32_t bus = 7, bool terminate = true) {
    std::vector<std::uint8_t> b(storage_descriptor_buffer_bytes, 0);
    platform::put_u32le(b, 0, 1);
    platform::put_u32le(b, 4, size);
    platform::put_u32le(b, 24, offset);
    platform::put_u32le(b, 28, bus);
    if (offset + serial.size() < b.size()) std::memcpy(b.data() + offset, serial.data(), serial.size());
    if (!terminate) std::fill(b.begin() + offset + serial.size(), b.end(), std::uint8_t{'x'});
    return b;
}

TEST(StorageDescriptor, SerialChecksInOrder) {
    struct Case {
        std::vector<std::uint8_t> reply;
        std::size_t returned;
        std::optional<std::string> serial;
        ErrorKind kind;
        std::string_view message;
    } cases[] = {
        {descriptor(64, 40, "  SN:01 \t"), 64, "SN:01", {}, {}},
        {descriptor(64, 40, "SN"), 35, std::nullopt, ErrorKind::other, "incomplete Windows storage descriptor"},
        {descriptor(64, 40, "SN"), 4097, std::nullopt, ErrorKind::other, "incomplete Windows storage descriptor"},
        {descriptor(35, 40, "SN"), 64, std::nullopt, ErrorKind::other, "invalid Windows storage descriptor size"},
        {descriptor(65, 40, "SN"), 64, std::nullopt, ErrorKind::other, "invalid Windows storage descriptor size"},
        {descriptor(64, 35, "SN"), 64, std::nullopt, ErrorKind::permission_denied, "USB disk has no valid stable serial number"},
        {descriptor(64, 64, "SN"), 64, std::nullopt, ErrorKind::permission_denied, "USB disk has no valid stable serial number"},
        {descriptor(44, 40, "SERIAL"), 64, std::nullopt, ErrorKind::permission_denied,
         "USB disk serial is not terminated within the descriptor"},
        {descriptor(64, 40, "\xc3(", 7), 64, std::nullopt, ErrorKind::permission_denied, "USB disk serial is not valid UTF-8"},
        {descriptor(64, 40, "    "), 64, std::nullopt, ErrorKind::permission_denied, "USB disk has empty serial number"},
        {descriptor(64, 40, ""), 64, std::nullopt, ErrorKind::permission_denied, "USB disk has empty serial number"},
    };
    for (const auto& c : cases) {
        auto r = read_storage_descriptor_serial(c.reply, c.returned);
        ASSERT_EQ(r.has_value(), c.serial.has_value()) << c.message;
        if (r) {
            EXPECT_EQ(r->serial, *c.serial);
            EXPECT_EQ(r->bus_type, 7u);
        } else {
            EXPECT_EQ(r.error().kind(), c.kind);
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

TEST(DeviceNumberReply, WholeDiskOnly) {
    auto reply = [](std::uint32_t type, std::uint32_t number, std::uint32_t partition) {
        std::vector<std::uint8_t> b(12);
        platform::put_u32le(b, 0, type);
        platform::put_u32le(b, 4, number);
        platform::put_u32le(b, 8, partition);
        return b;
    };
    EXPECT_TRUE(device_number_names_whole_disk(reply(7, 3, 0), 12, 3));
    EXPECT_TRUE(device_number_names_whole_disk(reply(7, 3, 0xFFFFFFFF), 12, 3));
    EXPECT_FALSE(device_number_names_whole_disk(reply(7, 3, 1), 12, 3));   // a partition
    EXPECT_FALSE(device_number_names_whole_disk(reply(7, 4, 0), 12, 3));   // another disk
    EXPECT_FALSE(device_number_names_whole_disk(reply(2, 3, 0), 12, 3));   // not a disk
    EXPECT_FALSE(device_number_names_whole_disk(reply(7, 3, 0), 11, 3));   // short reply
}

TEST(AlignmentReply, Acceptance) {
    auto reply = [](std::uint32_t version, std::uint32_t size, std::uint32_t sector) {
        std::vector<std::uint8_t> b(28);
        platform::put_u32le(b, 0, version);
        platform::put_u32le(b, 4, size);
        platform::put_u32le(b, 16, sector);
        return b;
    };
    struct Case {
        std::vector<std::uint8_t> reply;
        std::size_t returned;
        std::uint64_t length;
        std::optional<std::uint32_t> sector;
    } cases[] = {
        {reply(28, 28, 512), 28, 1 << 20, 512u},
        {reply(28, 28, 4096), 28, 1 << 20, 4096u},
        {reply(28, 28, 4096), 27, 1 << 20, std::nullopt},
        {reply(27, 28, 512), 28, 1 << 20, std::nullopt},
        {reply(28, 27, 512), 28, 1 << 20, std::nullopt},
        {reply(28, 29, 512), 28, 1 << 20, std::nullopt},  // claims more than came back
        {reply(28, 28, 0), 28, 1 << 20, std::nullopt},
        {reply(28, 28, 768), 28, 768 * 4, std::nullopt},
        {reply(28, 28, 4096), 28, 4096 * 3 + 512, std::nullopt},  // length not a multiple
    };
    for (const auto& c : cases) {
        auto r = alignment_sector_size(c.reply, c.returned, c.length);
        ASSERT_EQ(r.has_value(), c.sector.has_value());
        if (r) {
            EXPECT_EQ(*r, *c.sector);
        } else {
            EXPECT_EQ(r.error().message(), "Windows returned invalid storage alignment data");
        }
    }
}

TEST(ExtendedGeometry, MustMatchTheLength) {
    auto reply = [](std::uint32_t sector, std::uint64_t size) {
        std::vector<std::uint8_t> b(64);
        platform::put_u32le(b, 20, sector);
        platform::put_u64le(b, 24, size);
        return b;
    };
    constexpr std::string_view incomplete = "incomplete Windows extended disk geometry response";
    constexpr std::string_view mismatch = "Windows extended disk geometry does not match queried capacity";
    struct Case {
        std::vector<std::uint8_t> reply;
        std::size_t returned;
        std::uint64_t length;
        std::optional<std::uint32_t> sector;
        std::string_view message;
    } cases[] = {
        {reply(512, 1 << 20), 32, 1 << 20, 512u, {}},
        {reply(512, 1 << 20), 64, 1 << 20, 512u, {}},
        {reply(512, 1 << 20), 31, 1 << 20, std::nullopt, incomplete},
        {reply(512, 1 << 20), 65, 1 << 20, std::nullopt, incomplete},
        {reply(512, 1 << 19), 40, 1 << 20, std::nullopt, mismatch},
        {reply(0, 1 << 20), 40, 1 << 20, std::nullopt, mismatch},
        {reply(512, 0), 40, 0, std::nullopt, mismatch},
        {reply(4096, 4096 + 512), 40, 4096 + 512, std::nullopt, mismatch},
    };
    for (const auto& c : cases) {
        auto r = check_extended_geometry(c.reply, c.returned, c.length);
        ASSERT_EQ(r.has_value(), c.sector.has_value()) << c.returned;
        if (r) {
            EXPECT_EQ(*r, *c.sector);
        } else {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

TEST(DiskAttributes, OfflineBitAndRequest) {
    auto reply = [](std::uint32_t version, std::uint64_t attributes) {
        std::vector<std::uint8_t> b(16);
        platform::put_u32le(b, 0, version);
        platform::put_u64le(b, 8, attributes);
        return b;
    };
    EXPECT_TRUE(disk_attributes_say_offline(reply(16, 1), 16));
    EXPECT_TRUE(disk_attributes_say_offline(reply(16, 3), 16));
    EXPECT_FALSE(disk_attributes_say_offline(reply(16, 2), 16));
    EXPECT_FALSE(disk_attributes_say_offline(reply(15, 1), 16));
    EXPECT_FALSE(disk_attributes_say_offline(reply(16, 1), 15));
    EXPECT_EQ(platform::get_u32le(disk_attributes_query_buffer(), 0), 16u);

    auto request = set_disk_offline_request();
    EXPECT_EQ(platform::get_u32le(request, 0), 40u);
    EXPECT_EQ(request[4], 1);
    EXPECT_EQ(platform::get_u64le(request, 8), 1u);
    EXPECT_EQ(platform::get_u64le(request, 16), 1u);
    for (std::size_t i : {5, 6, 7}) EXPECT_EQ(request[i], 0);
    for (std::size_t i = 24; i < 40; ++i) EXPECT_EQ(request[i], 0);
}

TEST(VolumeExtents, ExactlyOneExtent) {
    auto reply = [](std::uint32_t count, std::uint32_t disk) {
        std::vector<std::uint8_t> b(32);
        platform::put_u32le(b, 0, count);
        platform::put_u32le(b, 8, disk);
        return b;
    };
    EXPECT_EQ(single_extent_disk_number(reply(1, 5), 32), 5u);
    EXPECT_EQ(single_extent_disk_number(reply(2, 5), 32), std::nullopt);
    EXPECT_EQ(single_extent_disk_number(reply(0, 5), 32), std::nullopt);
    EXPECT_EQ(single_extent_disk_number(reply(1, 5), 31), std::nullopt);
}

}  // namespace
}  // namespace korvu::storage
