/*
 * Checks how a JSON text becomes a simulated host description: which values are filled in or
 * converted, and which texts are refused. One test parses a description that touches every section
 * and inspects the result; the other feeds faulty texts and compares the exact messages, which
 * name the place of the mistake. The second argument of the parser is the directory against which
 * relative backing paths are resolved.
 */
#include "platform/sim/sim_description.hpp"

#include <gtest/gtest.h>

namespace korvu::sim {
namespace {

using platform::Variant;

TEST(SimDescriptionTest, ReadsEveryPartWithDefaults) {
    auto h = parse_host_description(R"({
      "elevated": false, "page_files": null, "event_scope": "s",
      "executable": {"path": "C:\\x.exe", "final_path": "D:\\x.exe", "volume": "\\\\?\\Volume{d}\\"},
      "disks": [{"id": "a", "number": 3, "backing": "a.img", "serial": "S", "bus_type": 7, "offline": true,
                 "wmi": {"Size": 1099511627776, "Number": 4294967295, "FriendlyName": null, "IsBoot": true,
                         "SerialNumber": " S ", "Odd": {"vt": 0}},
                 "partitions": [{"access_paths": ["E:\\"], "wmi": {"AccessPaths": null}}]},
                {"id": "b", "backing": "/dev/loop9"}],
      "devices": [{"instance_id": "USB\\VID_0001&PID_0002\\1", "service": "USBSTOR"}],
      "hubs": [{"device": "HUB", "ports": [{"port": 3, "device": "USB\\VID_0001&PID_0002\\1", "v2": false}]}],
      "volumes": [{"name": "\\\\?\\Volume{d}\\", "busy": true, "extents": [{"disk": "a", "offset": 0, "length": 5}]}]
    })", "/base");
    // The fields below may be read only if parsing succeeded, so a failure stops the test here and
    // prints the parser's message.
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_FALSE(h->elevated);
    EXPECT_FALSE(h->page_files);
    EXPECT_EQ(h->executable.final_path, "D:\\x.exe");
    ASSERT_EQ(h->disks.size(), 2u);
    const SimDisk& a = h->disks[0];
    EXPECT_EQ(a.number, 3u);
    // The relative "a.img" is joined to "/base", while the absolute "/dev/loop9" of the second
    // disk stays as written.
    EXPECT_EQ(a.backing, "/base/a.img");
    EXPECT_EQ(h->disks[1].backing, "/dev/loop9");
    // The text gives no sector_size, so this is the default; the same goes for the port speed of 2
    // below.
    EXPECT_EQ(a.sector_size, 512u);
    EXPECT_TRUE(a.offline);
    // Size arrives as a JSON number but is kept as decimal text, and so may exceed 32 bits.
    EXPECT_EQ(a.wmi.at("Size"), Variant::bstr(u"1099511627776"));
    // Number is held as a signed 32-bit value: 4294967295 is 0xFFFFFFFF, whose bits read as -1.
    EXPECT_EQ(a.wmi.at("Number"), Variant::i4(-1));
    EXPECT_EQ(a.wmi.at("FriendlyName"), Variant::null());
    EXPECT_EQ(a.wmi.at("IsBoot"), Variant::boolean_value(true));
    EXPECT_EQ(a.wmi.at("SerialNumber"), Variant::bstr(u" S "));
    // An explicit vt of 0 gives an empty variant, which is distinct from the null variant that a
    // JSON null produces.
    EXPECT_EQ(a.wmi.at("Odd").vt, platform::vt_empty);
    EXPECT_EQ(a.partitions[0].access_paths, std::vector<std::string>{"E:\\"});
    EXPECT_EQ(a.partitions[0].wmi.at("AccessPaths"), Variant::null());
    EXPECT_FALSE(h->hubs[0].ports[0].v2_supported);
    EXPECT_EQ(h->hubs[0].ports[0].speed, 2u);
    EXPECT_TRUE(h->volumes[0].busy);
}

// A misspelt member, a repeated disk id or an extent on an unlisted disk is an error and is not
// ignored, since the simulation would otherwise run on a host that differs from the one written
// down.
TEST(SimDescriptionTest, RefusesWhatWouldDescribeAnotherMachine) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The Number case, 99999999999, is smaller than the Size accepted above. The member's name
    // therefore decides whether a large number turns into text or is refused.
    const Case cases[] = {
        {R"({"disk": []})", "simulated host description: host: unknown member \"disk\""},
        {R"({"disks": [{"number": 1}]})", "simulated host description: disks[0]: \"id\" is required"},
        {R"({"disks": [{"id": "a", "sector_size": "512"}]})",
         "simulated host description: disks[0]: \"sector_size\" must be a number"},
        {R"({"disks": [{"id": "a"}, {"id": "a"}]})", "simulated host description: disks: disk id \"a\" is used twice"},
        {R"({"volumes": [{"name": "v", "extents": [{"disk": "z"}]}]})",
         "simulated host description: volumes: extent names unknown disk \"z\""},
        {R"({"hubs": [{"ports": [{"port": 1, "sped": 2}]}]})",
         "simulated host description: hubs[0].ports[0]: unknown member \"sped\""},
        {R"({"disks": [{"id": "a", "wmi": {"Number": 99999999999}}]})",
         "simulated host description: disks[0].wmi: \"Number\" does not fit a 32-bit WMI integer; give it as text"},
        {"[", nullptr},
    };
    for (const Case& c : cases) {
        auto h = parse_host_description(c.text, "/");
        ASSERT_FALSE(h) << c.text;
        EXPECT_EQ(h.error().kind(), ErrorKind::invalid_data);
        // The unfinished "[" has no expected message; for it only the error kind is checked.
        if (c.message) {
            EXPECT_EQ(h.error().message(), c.message);
        }
    }
}

}  // namespace
}  // namespace korvu::sim
