/*
 * Checks how a connection is shown to people and how it travels as JSON. The text tests fix the
 * exact wording, the JSON tests fix the written form and what the reader tolerates, and the last
 * test ties enumerators to their names. Tables of cases drive most of it, so a new speed, bus or
 * transport usually means a new row.
 */
#include "protocol/connection_info.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace korvu::protocol {
namespace {

// The largest unit that divides the value without remainder is used, so no fraction is ever shown:
// 2500000 kbps is not a whole number of Gbps and becomes 2500 Mbps, and 1001 stays in kbps.
TEST(ConnectionTextTest, SpeedsRenderInTheirUnit) {
    struct Case {
        std::uint64_t kbps;
        bool lower_bound;
        const char* text;
    };
    // Zero divides evenly by the largest unit, which is why it reads 0 Gbps.
    const Case cases[] = {
        {0, false, "0 Gbps"},          {1'500, false, "1500 kbps"},       {12'000, false, "12 Mbps"},
        {480'000, false, "480 Mbps"},  {2'500'000, false, "2500 Mbps"},   {10'000'000, false, "10 Gbps"},
        {5'000'000, true, "≥5 Gbps"},  {1'001, false, "1001 kbps"},       {20'000'000, true, "≥20 Gbps"},
    };
    for (const Case& c : cases) EXPECT_EQ(usb_speed_text(c.kbps, c.lower_bound), c.text);
}

// For USB, a missing speed or transport is spelled out as unknown. For other buses both are left
// out even when set, as the nvme row shows.
TEST(ConnectionTextTest, DescriptionShowsSpeedAndTransportOnlyForUsb) {
    using B = ConnectionBus;
    using T = UsbTransport;
    struct Case {
        ConnectionInfo info;
        const char* text;
    };
    const Case cases[] = {
        {{.bus = B::usb, .usb_speed_kbps = 5'000'000, .usb_speed_is_lower_bound = true, .active_transport = T::uas},
         "USB · ≥5 Gbps · UAS"},
        {{.bus = B::usb, .usb_speed_kbps = 480'000, .active_transport = T::bulk_only}, "USB · 480 Mbps · Bulk Only"},
        {{.bus = B::usb, .usb_speed_kbps = 12'000}, "USB · 12 Mbps · transport unknown"},
        {{.bus = B::usb, .usb_speed_kbps = 1'500, .active_transport = T::bulk_only}, "USB · 1500 kbps · Bulk Only"},
        {{.bus = B::usb, .active_transport = T::uas}, "USB · speed unknown · UAS"},
        {{.bus = B::usb, .usb_speed_kbps = 12'000, .active_transport = T::unknown}, "USB · 12 Mbps · transport unknown"},
        {{.bus = B::nvme, .usb_speed_kbps = 480'000, .active_transport = T::uas}, "NVMe"},
        {{.bus = B::sata}, "SATA"},
        {{.bus = B::scsi}, "SCSI"},
        {{.bus = B::other}, "Other"},
        {{.bus = B::unknown}, "Unknown interface"},
        {{}, "Unknown interface"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_connection(c.info), c.text);
}

// The text is compared exactly, so member order is part of the format. Absent values are written
// as null, but the lower-bound flag appears only when true.
TEST(ConnectionJsonTest, RoundTripsWithOptionalMembersAndLowerBound) {
    using B = ConnectionBus;
    using T = UsbTransport;
    struct Case {
        ConnectionInfo info;
        const char* text;
    };
    const Case cases[] = {
        {{}, R"({"bus":null,"usb_speed_kbps":null,"active_transport":null,"vendor_id":null,"product_id":null})"},
        {{.bus = B::usb, .usb_speed_kbps = 480'000, .active_transport = T::bulk_only, .vendor_id = 0x1A2B,
          .product_id = 0xFFFF},
         R"({"bus":"usb","usb_speed_kbps":480000,"active_transport":"bulk_only","vendor_id":6699,"product_id":65535})"},
        {{.bus = B::usb, .usb_speed_kbps = 10'000'000, .usb_speed_is_lower_bound = true, .active_transport = T::uas},
         R"({"bus":"usb","usb_speed_kbps":10000000,"usb_speed_is_lower_bound":true,"active_transport":"uas",)"
         R"("vendor_id":null,"product_id":null})"},
        {{.bus = B::nvme}, R"({"bus":"nvme","usb_speed_kbps":null,"active_transport":null,"vendor_id":null,"product_id":null})"},
        {{.bus = B::unknown, .active_transport = T::unknown},
         R"({"bus":"unknown","usb_speed_kbps":null,"active_transport":"unknown","vendor_id":null,"product_id":null})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connection_info_json_text(c.info), c.text);
        // Reading the same text back must restore an equal value, including members that were
        // null.
        auto back = parse_connection_info(c.text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, c.info) << c.text;
    }
}

// The reader is wider than the writer: members may be missing, and a name may come as a string or
// as an object with that one name and a null value.
TEST(ConnectionJsonTest, ReaderAcceptsMissingMembersAndNamedObjects) {
    struct Case {
        const char* text;
        ConnectionInfo info;
    };
    const Case cases[] = {
        {"{}", {}},
        {R"({"bus":{"sata":null}})", {.bus = ConnectionBus::sata}},
        {R"({"active_transport":{"uas":null},"usb_speed_is_lower_bound":false})", {.active_transport = UsbTransport::uas}},
        {R"({"usb_speed_kbps":5000000,"usb_speed_is_lower_bound":true})",
         {.usb_speed_kbps = 5'000'000, .usb_speed_is_lower_bound = true}},
    };
    for (const Case& c : cases) {
        auto info = parse_connection_info(c.text);
        ASSERT_TRUE(info) << c.text << ": " << info.error().message();
        EXPECT_EQ(*info, c.info) << c.text;
    }
    // Refused are names in the wrong case, objects with a value or with two names, ids outside 16
    // bits (65536 is one too many), numbers as text, null for the flag, unknown members and
    // anything but an object at the top.
    for (const char* bad : {R"({"bus":"firewire"})", R"({"bus":"USB"})", R"({"bus":{"usb":1}})",
                            R"({"bus":{"usb":null,"sata":null}})", R"({"vendor_id":65536})", R"({"vendor_id":-1})",
                            R"({"usb_speed_kbps":"480"})", R"({"usb_speed_is_lower_bound":null})",
                            R"({"speed":1})", "[]", "null"}) {
        auto info = parse_connection_info(bad);
        ASSERT_FALSE(info) << bad;
        EXPECT_EQ(info.error().kind(), ErrorKind::invalid_data) << bad;
    }
}

TEST(ConnectionNamesTest, ModesAndTransportsByName) {
    // The wire name is auto, not the enumerator's name, so automatic must not be accepted when
    // reading.
    EXPECT_EQ(usb_transport_mode_name(UsbTransportMode::automatic), "auto");
    EXPECT_EQ(usb_transport_mode_from_name("force_bulk"), UsbTransportMode::force_bulk);
    EXPECT_FALSE(usb_transport_mode_from_name("automatic"));
    auto mode = usb_transport_mode_from_json(*json::parse(R"({"auto":null})"));
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode, UsbTransportMode::automatic);
    // Going to the name and back must give the same bus, which also means that no two of them
    // share a name.
    for (ConnectionBus b : {ConnectionBus::usb, ConnectionBus::nvme, ConnectionBus::sata, ConnectionBus::scsi,
                            ConnectionBus::other, ConnectionBus::unknown}) {
        EXPECT_EQ(connection_bus_from_name(connection_bus_name(b)), b);
    }
}

}  // namespace
}  // namespace korvu::protocol
