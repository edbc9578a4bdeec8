#include "protocol/helper_records.hpp"

#include <gtest/gtest.h>

namespace korvu::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

const std::string kFingerprint(64, 'a');

RemoteDisk sample_disk() {
    RemoteDisk d;
    d.path = "/dev/sdb";
    d.size_bytes = 1048576;
    d.logical_sector_bytes = 512;
    d.serial = "S123";
    d.source_id = "linux:8:16:S123:Model";
    d.prefix_fingerprint = kFingerprint;
    return d;
}

template <class T>
std::string error_of(std::string_view text) {
    auto r = decode_json_payload<T>(bytes_of(text));
    if (r) return "accepted";
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
    return r.error().message();
}

TEST(HelperRecordsTest, RemoteDiskWritesNullModelAndLeavesOutConnection) {
    auto text = encode_json_payload(sample_disk());
    ASSERT_TRUE(text);
    EXPECT_EQ(text_of(*text),
              R"({"path":"/dev/sdb","size_bytes":1048576,"logical_sector_bytes":512,"model":null,"serial":"S123",)"
              R"("source_id":"linux:8:16:S123:Model","prefix_fingerprint":")" + kFingerprint + R"("})");
    RemoteDisk usb = sample_disk();
    usb.model = "Flash";
    usb.connection = ConnectionInfo{.bus = ConnectionBus::usb, .usb_speed_kbps = 480000,
                                    .active_transport = UsbTransport::uas, .vendor_id = 1, .product_id = 2};
    auto usb_text = encode_json_payload(usb);
    ASSERT_TRUE(usb_text);
    auto back = decode_json_payload<RemoteDisk>(*usb_text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, usb);
}

TEST(HelperRecordsTest, ReaderRules) {
    const std::string disk = text_of(*encode_json_payload(sample_disk()));
    struct Case {
        const char* name;
        std::string (*check)(std::string_view);
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"open request with an unknown member", error_of<OpenDeviceRequest>,
         R"({"disk":)" + disk + R"(,"extra":1})", "accepted"},
        {"USB request with an unknown member", error_of<PrepareUsbTransportRequest>,
         R"({"disk":)" + disk + R"(,"extra":1})", "unknown field `extra`, expected `disk` at line 1 column "},
        {"disk with an unknown member", error_of<RemoteDisk>, disk.substr(0, disk.size() - 1) + R"(,"vendor":"x"})",
         "accepted"},
        {"duplicate disk", error_of<OpenDeviceRequest>, R"({"disk":)" + disk + R"(,"disk":)" + disk + "}",
         "duplicate field `disk`"},
        {"missing disk", error_of<OpenDeviceRequest>, "{}", "missing field `disk`"},
        {"speed test with trailing white space", error_of<SpeedTestRequest>, "{\"duration_seconds\":5}  \n",
         "accepted"},
        {"speed test with trailing text", error_of<SpeedTestRequest>, R"({"duration_seconds":5}x)",
         "trailing characters"},
        {"speed test with an extra member", error_of<SpeedTestRequest>, R"({"duration_seconds":5,"x":1})",
         "unknown field `x`"},
        {"u8 above 255", error_of<SpeedTestRequest>, R"({"duration_seconds":256})",
         "invalid value: integer `256`, expected u8"},
        {"stream request with an extra member", error_of<StreamDeviceRequest>,
         R"({"read":{"handle_id":1,"source_id":"s","prefix_fingerprint":"f","offset":0,"length":512,"codec":0,)"
         R"("level":0,"checksum":true},"total_length":512,"x":null})",
         "unknown field `x`, expected one of `read`, `total_length`, `remote_buffer_mib`"},
        {"read request missing checksum", error_of<ReadDeviceRequest>,
         R"({"handle_id":1,"source_id":"s","prefix_fingerprint":"f","offset":0,"length":512,"codec":0,"level":0})",
         "missing field `checksum`"},
        {"capabilities without the features", error_of<HelperCapabilities>,
         R"({"architecture":"x86_64","aes_hardware":true})", "accepted"},
        {"capabilities without aes_hardware", error_of<HelperCapabilities>, R"({"architecture":"x86_64"})",
         "missing field `aes_hardware`"},
        {"disk array of wrong length", error_of<RemoteDisk>, R"(["/dev/sdb",1])",
         "invalid length 2, expected struct RemoteDisk with 8 elements"},
        {"error payload with an extra member", error_of<HelperErrorPayload>,
         R"({"code":"error","message":"m","x":1})", "unknown field `x`"},
    };
    for (const Case& c : cases) {
        const std::string got = c.check(c.text);
        if (c.expected == "accepted") {
            EXPECT_EQ(got, "accepted") << c.name;
        } else {
            EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
            EXPECT_NE(got.find(" at line "), std::string::npos) << c.name << ": " << got;
        }
    }
}

TEST(HelperRecordsTest, CapabilitiesWriteEveryMemberInOrder) {
    HelperCapabilities caps{"x86_64", true, true, true, true};
    EXPECT_EQ(text_of(*encode_json_payload(caps)),
              R"({"architecture":"x86_64","aes_hardware":true,"device_streaming":true,)"
              R"("continuous_device_streaming":true,"configurable_stream_buffer":true})");
    auto minimal = decode_json_payload<HelperCapabilities>(bytes_of(R"({"architecture":"x86_64","aes_hardware":false})"));
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->device_streaming || minimal->continuous_device_streaming ||
                 minimal->configurable_stream_buffer);
}

TEST(HelperRecordsTest, StreamRequestEchoKeepsAbsentBuffer) {
    StreamDeviceRequest request;
    request.read = {7, "src", kFingerprint, 4096, 1048576, 2, 3, true};
    request.total_length = 1 << 26;
    const std::string text = text_of(*encode_json_payload(request));
    EXPECT_EQ(text.find("remote_buffer_mib"), std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"read":{"handle_id":7,"source_id":"src","prefix_fingerprint":")"));
    auto back = decode_json_payload<StreamDeviceRequest>(bytes_of(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, request);
    request.remote_buffer_mib = 64;
    EXPECT_TRUE(text_of(*encode_json_payload(request)).ends_with(R"("total_length":67108864,"remote_buffer_mib":64})"));
}

TEST(HelperRecordsTest, PayloadLimitIsCheckedBeforeParsing) {
    Bytes huge(kFramePayloadLimit + 1, ' ');
    auto r = decode_json_payload<SpeedTestRequest>(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "SSH helper JSON payload exceeds frame limit");
    RemoteDisk long_disk = sample_disk();
    long_disk.path = std::string(kFramePayloadLimit, 'p');
    auto w = encode_json_payload(long_disk);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(w.error().message(), "SSH helper JSON payload exceeds frame limit");
}

TEST(HelperRecordsTest, InventoryCountLimitOnBothSides) {
    std::vector<RemoteDisk> disks(128, sample_disk());
    auto payload = encode_remote_inventory(disks);
    ASSERT_TRUE(payload);
    auto back = decode_remote_disk_inventory(*payload);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 128u);
    disks.push_back(sample_disk());
    auto refused = encode_remote_inventory(disks);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(refused.error().message(), "remote disk inventory exceeds count limit");
    std::string many = "[";
    const std::string one = text_of(*encode_json_payload(sample_disk()));
    for (int i = 0; i < 129; ++i) many += (i ? "," : "") + one;
    many += "]";
    auto too_many = decode_remote_disk_inventory(bytes_of(many));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(too_many.error().message(), "remote disk inventory exceeds count limit");
    auto empty = decode_remote_disk_inventory(bytes_of("[]"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(HelperRecordsTest, ValidateRemoteDiskEachBound) {
    struct Case {
        const char* name;
        void (*change)(RemoteDisk&);
        bool valid;
    };
    const Case cases[] = {
        {"sample", [](RemoteDisk&) {}, true},
        {"upper-case fingerprint", [](RemoteDisk& d) { d.prefix_fingerprint = std::string(64, 'F'); }, true},
        {"empty model", [](RemoteDisk& d) { d.model = ""; }, true},
        {"4096-byte path", [](RemoteDisk& d) { d.path = std::string(4096, 'p'); }, true},
        {"4097-byte path", [](RemoteDisk& d) { d.path = std::string(4097, 'p'); }, false},
        {"empty path", [](RemoteDisk& d) { d.path.clear(); }, false},
        {"NUL in path", [](RemoteDisk& d) { d.path = std::string("/dev\0x", 6); }, false},
        {"empty serial", [](RemoteDisk& d) { d.serial.clear(); }, false},
        {"257-byte serial", [](RemoteDisk& d) { d.serial = std::string(257, 's'); }, false},
        {"257-byte model", [](RemoteDisk& d) { d.model = std::string(257, 'm'); }, false},
        {"empty source id", [](RemoteDisk& d) { d.source_id.clear(); }, false},
        {"513-byte source id", [](RemoteDisk& d) { d.source_id = std::string(513, 'i'); }, false},
        {"63 hex digits", [](RemoteDisk& d) { d.prefix_fingerprint = std::string(63, 'a'); }, false},
        {"a g among 64", [](RemoteDisk& d) { d.prefix_fingerprint[10] = 'g'; }, false},
        {"sector 0", [](RemoteDisk& d) { d.logical_sector_bytes = 0; }, false},
        {"sector 768", [](RemoteDisk& d) { d.logical_sector_bytes = 768; }, false},
        {"size 0", [](RemoteDisk& d) { d.size_bytes = 0; }, false},
        {"size 1000 on 512", [](RemoteDisk& d) { d.size_bytes = 1000; }, false},
    };
    for (const Case& c : cases) {
        RemoteDisk d = sample_disk();
        c.change(d);
        auto r = validate_remote_disk(d);
        EXPECT_EQ(r.has_value(), c.valid) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
            EXPECT_EQ(r.error().message(), "invalid remote disk identity");
        }
    }
}

TEST(HelperRecordsTest, DisksMatchOnlyWhenEveryMemberIsEqual) {
    RemoteDisk a = sample_disk();
    a.connection = ConnectionInfo{.bus = ConnectionBus::usb, .vendor_id = 1};
    RemoteDisk b = a;
    EXPECT_TRUE(remote_disk_matches(a, b));
    b.model = "";
    EXPECT_FALSE(remote_disk_matches(a, b));  // absent never equals present
    b = a;
    b.connection->product_id = 2;
    EXPECT_FALSE(remote_disk_matches(a, b));
    b = a;
    b.connection.reset();
    EXPECT_FALSE(remote_disk_matches(a, b));
}

TEST(HelperErrorTest, HelperPayloadCodesAndCleansMessages) {
    struct Case {
        Error error;
        std::string json;
    };
    const std::string long_text(300, 'x');
    const Case cases[] = {
        {Error(ErrorKind::permission_denied, "helper source must be a regular file"),
         R"({"code":"permission_denied","message":"helper source must be a regular file"})"},
        {Error::from_os(13), R"j({"code":"permission_denied","message":"Permission denied (os error 13)"})j"},
        {Error(ErrorKind::invalid_data, "line\none\ttwo\x7f"), R"({"code":"error","message":"lineonetwo"})"},
        {Error(ErrorKind::other, long_text), R"({"code":"error","message":")" + std::string(256, 'x') + "\"}"},
        {Error(ErrorKind::other, std::string(255, 'x') + "\xC3\xA9z"),
         R"({"code":"error","message":")" + std::string(255, 'x') + "\xC3\xA9\"}"},
        {Error(ErrorKind::other, "a\xC2\x85" "b"), R"({"code":"error","message":"ab"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(build_error_payload(c.error)), c.json);
}

TEST(HelperErrorTest, ClientTurnsErrorFramesIntoErrors) {
    struct Case {
        std::string payload;
        ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {R"({"code":"permission_denied","message":"no\nway\there"})", ErrorKind::permission_denied,
         "remote helper error: no way here"},
        {R"({"code":"error","message":"boom"})", ErrorKind::other, "remote helper error: boom"},
        {"plain text", ErrorKind::other, "remote helper error: plain text"},
        {R"({"code":"error","message":"a)" "\xC2\x85" R"(b"})", ErrorKind::other, "remote helper error: a b"},
        {R"({"code":"error","message":")" + std::string(300, 'm') + "\"}", ErrorKind::other,
         "remote helper error: " + std::string(256, 'm')},
        {std::string(1025, 'x'), ErrorKind::invalid_data, "remote helper error exceeds limit"},
        {std::string(1024, 'x'), ErrorKind::other, "remote helper error: " + std::string(256, 'x')},
    };
    for (const Case& c : cases) {
        const Error e = decode_helper_error(bytes_of(c.payload));
        EXPECT_EQ(e.kind(), c.kind) << c.payload.substr(0, 40);
        EXPECT_EQ(e.message(), c.message) << c.payload.substr(0, 40);
    }
}

}  // namespace
}  // namespace korvu::protocol
