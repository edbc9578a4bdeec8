/*
 * Checks how a disk's hardware data becomes the text that identifies it as a transfer destination.
 * One well-formed disk gives the reference text; each refusal case then edits one field in a fresh
 * copy of it, so the expected message can only come from that field.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "transfer/disk_job.hpp"

namespace korvu::transfer::test {
namespace {

TEST(DestinationHardwareIdentity, NormalisesAndRefuses) {
    storage::WindowsDisk d;
    d.serial = "  WX1ab \t";
    d.model = "  WD   Elements\t25A3 ";
    d.size_bytes = 1000;
    d.logical_sector_size = 512;
    // Letters are lower-cased, the ends are trimmed, and the three spaces and the tab inside the
    // model each shrink to one space.
    EXPECT_EQ(*destination_hardware_identity(d), "usb:wx1ab:wd elements 25a3:1000:512");
    struct Case {
        const char* name;
        std::function<void(storage::WindowsDisk&)> edit;
        std::string message;
    };
    // The control-byte literals are split because a hex escape swallows the hex digits after it,
    // so \x01B would be one value. C2 85 is U+0085 in UTF-8, which a check for bytes below 0x20
    // would miss.
    const Case cases[] = {
        {"no serial", [](storage::WindowsDisk& w) { w.serial.reset(); }, "destination has no safe portable hardware serial"},
        {"blank serial", [](storage::WindowsDisk& w) { w.serial = "   "; }, "destination has no safe portable hardware serial"},
        {"control in serial", [](storage::WindowsDisk& w) { w.serial = "A\x01" "B"; },
         "destination has no safe portable hardware serial"},
        {"C1 control in serial", [](storage::WindowsDisk& w) { w.serial = "A\xC2\x85" "B"; },
         "destination has no safe portable hardware serial"},
        {"serial of 257 bytes", [](storage::WindowsDisk& w) { w.serial = std::string(257, 's'); },
         "destination has no safe portable hardware serial"},
        {"model of 257 bytes", [](storage::WindowsDisk& w) { w.model = std::string(257, 'm'); },
         "destination model identity is oversized"},
        {"unknown sector size", [](storage::WindowsDisk& w) { w.logical_sector_size.reset(); },
         "destination sector size is unknown"},
    };
    for (const auto& c : cases) {
        storage::WindowsDisk w = d;
        c.edit(w);
        auto r = destination_hardware_identity(w);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // 256 bytes is still accepted for both fields, so the limit is inclusive.
    storage::WindowsDisk longest = d;
    longest.serial = std::string(256, 's');
    longest.model = std::string(256, 'm');
    EXPECT_TRUE(destination_hardware_identity(longest));
}

}  // namespace
}  // namespace korvu::transfer::test
