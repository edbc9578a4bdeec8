// The helper's one-shot USB preparation mode: ready line, length-prefixed request, exit status.
#include <gtest/gtest.h>

#include <fstream>

#include "core/sha256.hpp"
#include "helper/helper_child.hpp"
#include "protocol/helper_records.hpp"
#include "support/temp_dir.hpp"

namespace korvu::helper {
namespace {

using namespace test_support;

// Expected as the whole of stdout in every row of the table below, so the line has to be out
// before the request is judged, and nothing may follow it.
constexpr std::string_view kReady = "KORVU_USB_PREPARE_READY_V1\n";
constexpr std::string_view kFailed = "korvu-ssh-helper USB transport preparation failed: ";

// The fixture keeps one fake USB disk in a temporary directory: an image file holds its bytes, and
// disks.json tells the helper about it. A test may call describe() again to replace that list
// before it calls run().
class UsbModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        backing_ = (dir_ / "usb.img").string();
        std::vector<std::uint8_t> bytes(2 * 1048576);
        // The product repeats every 256 bytes; the shifted term adds one more for each 4096-byte
        // step, so neighbouring 4 KiB pieces differ.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 3 + (i >> 12));
        std::ofstream(backing_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
        disk_.path = "/dev/sdu";
        disk_.size_bytes = bytes.size();
        disk_.logical_sector_bytes = 512;
        disk_.model = "Stick";
        disk_.serial = "USB123";
        disk_.source_id = "linux:8:32:USB123:Stick";
        // Covers the first 1 MiB of the 2 MiB image. It has to be computed from the same bytes
        // that were written, or the described disk would not match its backing file.
        disk_.prefix_fingerprint = sha256_hex(std::span(bytes.data(), 1048576));
        disk_.connection = protocol::ConnectionInfo{.bus = protocol::ConnectionBus::usb, .usb_speed_kbps = 5000000,
                                                    .active_transport = protocol::UsbTransport::uas,
                                                    .vendor_id = 0x0781, .product_id = 0x5583};
        describe({disk_});
    }

    // Each call truncates disks.json and writes a new array. All entries share the one backing
    // file, so two disks described here differ in their records alone. The backing path is pasted
    // in without JSON escaping and must hold no quotes or backslashes.
    void describe(const std::vector<protocol::RemoteDisk>& disks) {
        std::string text = "[";
        for (std::size_t i = 0; i < disks.size(); ++i) {
            const auto d = *protocol::encode_json_payload(disks[i]);
            text += std::string(i ? "," : "") + "{\"disk\":" + std::string(d.begin(), d.end()) + ",\"backing\":\"" +
                    backing_ + "\"}";
        }
        std::ofstream(dir_ / "disks.json") << text << "]";
    }

    struct Outcome {
        int status;
        std::string out;
        std::string err;
    };
    // Runs one helper process from start to exit. The input is sent without waiting for the ready
    // line, and stdout is drained to its end before stderr is collected and the exit status is
    // taken.
    Outcome run(const Bytes& input) {
        HelperChild child({.args = {"--prepare-usb-transport"},
                           .env = {"KORVU_HELPER_TEST_DISKS=" + (dir_ / "disks.json").string()}});
        child.write(input);
        // The truncated cases depend on this: without end of input the helper would go on waiting
        // for the missing bytes.
        child.close_input();
        const Bytes out = child.read_rest();
        Outcome o{0, std::string(out.begin(), out.end()), child.read_err()};
        o.status = child.wait();
        return o;
    }
    // The length is a separate argument so that a test can announce a size the body does not have.
    // It goes out big-endian: 65537 becomes 00 01 00 01.
    static Bytes request(std::uint32_t length, const Bytes& body) {
        Bytes b{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }
    static Bytes body_for(const protocol::RemoteDisk& d) {
        return *protocol::encode_json_payload(protocol::PrepareUsbTransportRequest{d});
    }

    test_support::TempDir dir_{"korvu-usb-mode"};
    std::string backing_;
    protocol::RemoteDisk disk_;
};

TEST_F(UsbModeTest, ReadyLineThenOnePreparation) {
    Bytes padded = body_for(disk_);
    // Spaces after a JSON value are insignificant, so this reaches the largest accepted length
    // while still naming the same disk.
    padded.resize(65536, ' ');
    protocol::RemoteDisk unknown = disk_;
    unknown.serial = "OTHER";
    Bytes extra = body_for(disk_);
    // Drops the closing brace so that another member can be appended, which leaves valid JSON with
    // one field the request does not define.
    extra.pop_back();
    const std::string more = ",\"x\":1}";
    extra.insert(extra.end(), more.begin(), more.end());
    struct Case {
        const char* name;
        Bytes input;
        int status;
        std::string err;
    };
    // The lengths 0 and 65537 lie just outside the accepted range of 1 to 65536. "length 0" sends
    // no body, while "input ends in the body" promises 100 bytes and delivers 10.
    const Case cases[] = {
        {"the disk", request(static_cast<std::uint32_t>(body_for(disk_).size()), body_for(disk_)), 0, ""},
        {"a 65536-byte request", request(65536, padded), 0, ""},
        {"length 0", request(0, {}), 1, std::string(kFailed) + "invalid USB preparation request length\n"},
        {"length 65537", request(65537, Bytes(65537, ' ')), 1,
         std::string(kFailed) + "invalid USB preparation request length\n"},
        {"input ends in the length", Bytes{0, 0}, 1, std::string(kFailed) + "failed to fill whole buffer\n"},
        {"input ends in the body", request(100, Bytes(10, ' ')), 1, std::string(kFailed) + "failed to fill whole buffer\n"},
        {"no such disk", request(static_cast<std::uint32_t>(body_for(unknown).size()), body_for(unknown)), 1,
         std::string(kFailed) + "selected USB identity changed; refresh inventory\n"},
        {"unknown member", request(static_cast<std::uint32_t>(extra.size()), extra), 1, ""},
    };
    for (const Case& c : cases) {
        const Outcome o = run(c.input);
        EXPECT_EQ(o.out, kReady) << c.name;
        EXPECT_EQ(o.status, c.status) << c.name;
        // An empty expected text with a failing status marks the unknown-member row. Just the
        // start of its message is compared, as the rest of the wording is left open.
        if (c.err.empty() && c.status != 0) {
            EXPECT_TRUE(o.err.starts_with(std::string(kFailed) + "unknown field `x`")) << c.name << ": " << o.err;
        } else {
            EXPECT_EQ(o.err, c.err) << c.name;
        }
    }
}

// The twin has another path and source id but the same serial, vendor and product. The request
// carries the first disk's path, yet that does not break the tie: the helper must refuse rather
// than pick one.
TEST_F(UsbModeTest, TwoDisksWithTheSameUsbIdentityAreAmbiguous) {
    protocol::RemoteDisk twin = disk_;
    twin.path = "/dev/sdv";
    twin.source_id = "linux:8:48:USB123:Stick";
    describe({disk_, twin});
    const Outcome o = run(request(static_cast<std::uint32_t>(body_for(disk_).size()), body_for(disk_)));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, std::string(kFailed) + "selected USB identity is ambiguous; refresh inventory\n");
}

}  // namespace
}  // namespace korvu::helper
