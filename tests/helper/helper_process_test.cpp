// The built helper driven through its standard input and output, as korvu-clone drives it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/sha256.hpp"
#include "helper/helper_child.hpp"
#include "image/transport_frame.hpp"
#include "protocol/data_payload.hpp"
#include "protocol/helper_records.hpp"
#include "support/disk_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace korvu::helper {
namespace {

using namespace test_support;
using protocol::FrameKind;
using protocol::HelperFrame;

constexpr std::uint32_t MiB = 1048576;

std::string payload_text(const HelperFrame& f) { return std::string(f.payload.begin(), f.payload.end()); }

// Puts an error frame into the "code: message" form that the expected texts use. A payload that
// does not decode is shown as it is, so a failed comparison still says what arrived.
std::string error_message(const HelperFrame& f) {
    auto e = protocol::decode_json_payload<protocol::HelperErrorPayload>(f.payload);
    return e ? e->code + ": " + e->message : "not an error record: " + payload_text(f);
}

bool machine_has_aes() {
    std::ifstream cpu("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpu, line)) {
        // The leading space keeps longer names that end in the same letters, such as vaes, from
        // matching. The first flags line settles it; a machine without such a line counts as
        // having no AES.
        if (line.rfind("flags", 0) == 0) return line.find(" aes") != std::string::npos;
    }
    return false;
}

// The number of bytes need not agree with the length in the header, which lets a case announce 10
// bytes and send only 4.
Bytes with_prefix(const Bytes& header12, std::size_t payload_bytes) {
    Bytes b = header12;
    b.insert(b.end(), payload_bytes, 0);
    return b;
}

// Builds the header by hand, because frame() goes through the encoder and these cases need
// versions, kinds and flags that are refused. The request id is fixed at 1, and version and length
// are written highest byte first.
Bytes raw_header(std::uint16_t version, std::uint8_t kind, std::uint8_t flags, std::uint32_t length) {
    return {static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version), kind, flags, 0, 0, 0, 1,
            static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes json(const auto& record) { return *protocol::encode_json_payload(record); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A temporary directory with a patterned backing file described as one USB disk.
class DescribedDisks {
public:
    explicit DescribedDisks(std::uint64_t size = 8 * MiB, std::uint32_t sector = 512) {
        backing_ = (dir_ / "disk.img").string();
        std::ofstream f(backing_, std::ios::binary);
        bytes_.resize(size);
        // The value changes about every 132 bytes and again with each 8 KiB: byte 4096 is 31, byte
        // 8192 is 62 ^ 1 = 63. Neighbouring blocks therefore differ, while the short runs leave
        // something for the codecs to compress.
        for (std::uint64_t i = 0; i < size; ++i) bytes_[i] = static_cast<std::uint8_t>((i * 31 / 4096) ^ (i >> 13));
        f.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(size));
        add("/dev/sdx", backing_, sector, "SERIAL1");
    }

    // Adds a disk record with its backing path and rewrites the whole description, so the file
    // lists every disk added so far.
    void add(const std::string& path, const std::string& backing, std::uint32_t sector, const std::string& serial) {
        protocol::RemoteDisk d;
        d.path = path;
        d.size_bytes = test_support::read_file_range(backing, 0, 0).size() == 0 ? file_size(backing) : 0;
        d.logical_sector_bytes = sector;
        d.model = "Test Disk";
        d.serial = serial;
        // The number grows by 16 per entry, which keeps the ids apart even for equal serials: the
        // first disk is linux:8:0:SERIAL1:Test Disk, and a second one would get 16.
        d.source_id = "linux:8:" + std::to_string(16 * entries_.size()) + ":" + serial + ":Test Disk";
        // Completes the record; the tests open a disk with the record that the inventory returns,
        // not with this one.
        d.prefix_fingerprint = std::string(64, '0');
        d.connection = protocol::ConnectionInfo{.bus = protocol::ConnectionBus::usb, .usb_speed_kbps = 5000000,
                                                .active_transport = protocol::UsbTransport::uas,
                                                .vendor_id = 0x0781, .product_id = 0x5583};
        entries_.push_back({d, backing});
        write();
    }

    static std::uint64_t file_size(const std::string& path) {
        // Opened positioned at the end, so the first tellg is the size.
        std::ifstream f(path, std::ios::binary | std::ios::ate);
        return static_cast<std::uint64_t>(f.tellg());
    }

    // The helper finds the described disks through this variable, so every child that is to see
    // them must be started with these options.
    std::vector<std::string> env() const { return {"KORVU_HELPER_TEST_DISKS=" + description_}; }
    HelperChild::Options options() const { return {.args = {}, .env = env()}; }
    const Bytes& bytes() const { return bytes_; }
    const std::string& backing() const { return backing_; }
    const test_support::TempDir& dir() const { return dir_; }

private:
    void write() {
        description_ = (dir_ / "disks.json").string();
        std::string text = "[";
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (i) text += ",";
            const Bytes disk = json(entries_[i].first);
            // The backing path goes into the JSON text unescaped, so it must not contain a quote
            // or a backslash.
            text += "{\"disk\":" + std::string(disk.begin(), disk.end()) + ",\"backing\":\"" + entries_[i].second + "\"}";
        }
        text += "]";
        // The temporary stream is closed at the end of the statement, so the description is
        // complete on disk when write returns.
        std::ofstream(description_) << text;
    }

    test_support::TempDir dir_{"korvu-helper"};
    std::string backing_;
    std::string description_;
    Bytes bytes_;
    std::vector<std::pair<protocol::RemoteDisk, std::string>> entries_;
};

TEST(HelperCommandLineTest, ArgumentsOtherThanNoneOrThePreparationModeExitTwo) {
    // An empty string still counts as an argument, and the preparation mode is refused as soon as
    // another argument follows it.
    const std::vector<std::vector<std::string>> refused = {{"--help"}, {"--prepare-usb-transport", "x"}, {"a", "b"}, {""}};
    for (const auto& args : refused) {
        auto c = converse({}, {.args = args, .env = {}});
        EXPECT_EQ(c.status, 2);
        EXPECT_EQ(c.err, "korvu-ssh-helper accepts no arguments; it uses the versioned stdin/stdout protocol\n");
        EXPECT_TRUE(c.frames.empty() && c.stray.empty());
    }
}

// Input that ends between two frames is the normal way to stop the helper, so having had no
// request at all is no error.
TEST(HelperRequestLoopTest, EmptyInputEndsAtOnce) {
    auto c = converse({});
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(c.frames.empty() && c.stray.empty() && c.err.empty());
}

struct Expected {
    FrameKind kind;
    std::uint32_t id;
    std::string text;  // error frames: "code: message"; other JSON replies: the payload; empty: not compared
};

// Each row starts its own helper, sends its whole input and compares the frames, the exit status
// and the error text. The rows show two kinds of failure. A request that is refused gets an error
// frame under its own id, and the helper goes on to the next one. Broken framing or a bad speed
// test request ends the helper with status 1 and a line on standard error, without an error frame.
TEST(HelperRequestLoopTest, RequestTable) {
    test_support::TempDir dir("korvu-helper-files");
    const std::string file = (dir / "data.bin").string();
    Bytes content(10000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), 10000);
    // Serves the row that proves a link is not followed, even though it leads to a regular file.
    std::filesystem::create_symlink(file, dir / "link");
    auto path = [](const std::string& p) { return *protocol::encode_helper_path(p); };
    auto read_req = [&](const std::string& p, std::uint64_t offset, std::uint32_t length) {
        return *protocol::encode_file_read_request({p, offset, length, 0, 0, true});
    };
    // Compared as text, so the order of the members and the absence of spaces count. The doubled
    // braces are how fmt writes a single one. The AES value is looked up on the running machine,
    // but the architecture is fixed.
    const std::string caps = fmt::format(
        R"({{"architecture":"x86_64","aes_hardware":{},"device_streaming":true,"continuous_device_streaming":true,)"
        R"("configurable_stream_buffer":true}})",
        machine_has_aes());
    // The size reply is a bare 64-bit number, highest byte first: 10000 is 0x2710, so the last two
    // bytes are 27 10 and the six before them are 0.
    const Bytes size_reply = [] {
        Bytes b;
        protocol::append_u64_be(10000, b);
        return b;
    }();
    struct Case {
        const char* name;
        Bytes input;
        std::vector<Expected> frames;
        int status;
        std::string err;
    };
    const std::string failure = "korvu-ssh-helper protocol failure: ";
    // Rows that add a capabilities request after a refused one prove that the loop is still
    // running. The oversized row sends no payload at all, so the refusal must come from the
    // header. In the last row, column 25 is the closing quote of "x", the point at which the
    // unknown name has been read.
    const Case cases[] = {
        {"capabilities", frame(FrameKind::Capabilities, 7), {{FrameKind::CapabilitiesReply, 7, caps}}, 0, ""},
        {"capabilities with a payload, then capabilities",
         concat({frame(FrameKind::Capabilities, 1, {0}), frame(FrameKind::Capabilities, 2)}),
         {{FrameKind::Error, 1, "error: capabilities request must be empty"}, {FrameKind::CapabilitiesReply, 2, caps}},
         0, ""},
        {"inventory with a payload", concat({frame(FrameKind::Inventory, 3, {1}), frame(FrameKind::Capabilities, 4)}),
         {{FrameKind::Error, 3, "error: inventory request must be empty"}, {FrameKind::CapabilitiesReply, 4, caps}},
         0, ""},
        {"reply kind as a request", frame(FrameKind::InventoryReply, 0xFFFFFFFF),
         {{FrameKind::Error, 0xFFFFFFFF, "error: request frame kind required"}}, 0, ""},
        {"file size", frame(FrameKind::RemoteFileSize, 5, path(file)),
         {{FrameKind::RemoteFileSizeReply, 5, std::string(size_reply.begin(), size_reply.end())}}, 0, ""},
        {"file size of a directory", frame(FrameKind::RemoteFileSize, 6, path(dir.path().string())),
         {{FrameKind::Error, 6, "permission_denied: helper source must be a regular file"}}, 0, ""},
        {"file size through a symbolic link", frame(FrameKind::RemoteFileSize, 7, path((dir / "link").string())),
         {{FrameKind::Error, 7, "error: Too many levels of symbolic links (os error 40)"}}, 0, ""},
        {"file size of a missing file", frame(FrameKind::RemoteFileSize, 8, path((dir / "none").string())),
         {{FrameKind::Error, 8, "error: No such file or directory (os error 2)"}}, 0, ""},
        {"one-byte path field", frame(FrameKind::RemoteFileSize, 9, {0}), {{FrameKind::Error, 9, "error: truncated path"}},
         0, ""},
        {"file read of 19 bytes", frame(FrameKind::RemoteFileRead, 10, Bytes(19, 0)),
         {{FrameKind::Error, 10, "error: truncated read request"}}, 0, ""},
        {"file read", frame(FrameKind::RemoteFileRead, 11, read_req(file, 9900, 4096)), {{FrameKind::DataReply, 11, ""}},
         0, ""},
        {"protocol failure after a served request",
         concat({frame(FrameKind::Capabilities, 1), with_prefix(raw_header(2, 6, 0, 3), 3)}),
         {{FrameKind::CapabilitiesReply, 1, caps}}, 1, failure + "unsupported SSH helper protocol version\n"},
        {"nonzero flags", with_prefix(raw_header(1, 6, 1, 0), 0), {}, 1, failure + "nonzero reserved frame flags\n"},
        {"unknown kind", with_prefix(raw_header(1, 10, 0, 0), 0), {}, 1, failure + "unknown SSH helper frame kind\n"},
        {"truncated header", Bytes{0, 1, 6, 0, 0}, {}, 1, failure + "truncated helper command\n"},
        {"truncated payload", with_prefix(raw_header(1, 1, 0, 10), 4), {}, 1, failure + "truncated helper command\n"},
        {"oversized", with_prefix(raw_header(1, 6, 0, protocol::kFramePayloadLimit + 1), 0), {}, 1,
         failure + "incremental frame payload exceeds size limit\n"},
        {"speed test of 7 s", frame(FrameKind::SpeedTest, 12, text_bytes(R"({"duration_seconds":7})")), {}, 1,
         failure + "unsupported speed test duration\n"},
        {"speed test with an extra member",
         frame(FrameKind::SpeedTest, 13, text_bytes(R"({"duration_seconds":5,"x":1})")), {}, 1,
         failure + "unknown field `x`, expected `duration_seconds` at line 1 column 25\n"},
    };
    for (const Case& c : cases) {
        auto conv = converse(c.input);
        EXPECT_EQ(conv.status, c.status) << c.name;
        EXPECT_EQ(conv.err, c.err) << c.name;
        EXPECT_TRUE(conv.stray.empty()) << c.name;
        // Has to stop the test on a mismatch, because the loop below indexes conv.frames by the
        // expected count.
        ASSERT_EQ(conv.frames.size(), c.frames.size()) << c.name;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const HelperFrame& got = conv.frames[i];
            EXPECT_EQ(got.kind, c.frames[i].kind) << c.name << " frame " << i;
            EXPECT_EQ(got.request_id, c.frames[i].id) << c.name << " frame " << i;
            // For a row without a text, kind and id are enough; the contents of file reads are
            // checked in the next test.
            if (c.frames[i].text.empty()) continue;
            EXPECT_EQ(got.kind == FrameKind::Error ? error_message(got) : payload_text(got), c.frames[i].text)
                << c.name << " frame " << i;
        }
    }
}

// Adapts the image decoder to the callback that verify_data_response takes: the codec becomes a
// plain number, the bytes are moved out, and TRY hands a decoding error back to the caller.
Result<protocol::DecodedTransportPayload> image_decoder(std::span<const std::uint8_t> frame) {
    auto d = TRY(image::decode_transport_frame(frame));
    return protocol::DecodedTransportPayload{static_cast<std::uint8_t>(d.codec), std::move(d.bytes)};
}

TEST(HelperRequestLoopTest, FileReadsCoverOnlyWhatOneReadReturns) {
    test_support::TempDir dir("korvu-helper-files");
    const std::string file = (dir / "data.bin").string();
    Bytes content(10000, 0x5A);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), 10000);
    struct Case {
        std::uint64_t offset;
        std::uint32_t length;
        std::size_t expected;
    };
    // A read that reaches past the end of the file is cut short, not refused: from 9900 only 100
    // of the 4096 bytes exist, and at 10000 or at 2^62 the answer is an empty block.
    const Case cases[] = {{0, 0, 0}, {9900, 4096, 100}, {10000, 10, 0}, {1ull << 62, 10, 0}, {0, 10000, 10000}};
    Bytes input;
    // All requests go to one helper in a single input, with the row number as the request id, and
    // the replies are expected in the same order.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Bytes req = *protocol::encode_file_read_request({file, cases[i].offset, cases[i].length, 2, 1, true});
        input = concat({input, frame(FrameKind::RemoteFileRead, static_cast<std::uint32_t>(i), req)});
    }
    auto conv = converse(input);
    ASSERT_EQ(conv.status, 0);
    ASSERT_EQ(conv.frames.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const HelperFrame& f = conv.frames[i];
        ASSERT_EQ(f.kind, FrameKind::DataReply);
        // A data reply begins with a byte of 1 and the 32-byte SHA-256, so the transport frame
        // starts at 1 + 32 = 33.
        ASSERT_EQ(f.payload[0], 1);
        auto decoded = image::decode_transport_frame(std::span(f.payload).subspan(33));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->bytes.size(), cases[i].expected) << i;
        // The digest is taken over the decoded bytes, not the compressed ones, and it is present
        // for the empty blocks too.
        EXPECT_EQ(0, std::memcmp(f.payload.data() + 1, sha256(decoded->bytes).data(), 32));
    }
}

TEST(HelperRequestLoopTest, ClosedStandardOutputIsAProtocolFailure) {
    HelperChild child({.args = {}, .env = {}, .close_stdout = true});
    child.write(frame(FrameKind::Capabilities, 1));
    child.close_input();
    const std::string err = child.read_err();
    // The failed write must come back as an error that the helper reports itself. Had SIGPIPE
    // ended it, wait() would give 128 + 13 = 141 and there would be no message.
    EXPECT_EQ(child.wait(), 1);
    // rfind with position 0 tests only the start of the text, so whatever follows the message does
    // not matter.
    EXPECT_EQ(err.rfind("korvu-ssh-helper protocol failure: Broken pipe (os error 32)", 0), 0u) << err;
}

// Each test gets its own 8 MiB disk. It starts a helper with disks.options(), gets a handle from
// open_first, builds requests with stream_of, and compares what read_stream collects with the
// matching slice of the file.
class HelperDiskTest : public ::testing::Test {
protected:
    DescribedDisks disks;

    // The inventory, then an open of its first disk: the record and the handle.
    std::pair<protocol::RemoteDisk, protocol::DeviceOpened> open_first(HelperChild& child) {
        // This uses up request ids 1 and 2, so the tests number their own requests from 3 on and
        // can tell the replies apart.
        child.write(frame(FrameKind::Inventory, 1));
        auto inv = child.read_frame();
        EXPECT_TRUE(inv && inv->kind == FrameKind::InventoryReply);
        auto list = protocol::decode_remote_disk_inventory(inv->payload);
        EXPECT_TRUE(list && list->size() == 1);
        // Sends the listed record back unchanged, because the open is refused when its fingerprint
        // no longer matches the disk.
        child.write(frame(FrameKind::OpenDevice, 2, json(protocol::OpenDeviceRequest{list->front()})));
        auto opened = child.read_frame();
        EXPECT_TRUE(opened && opened->kind == FrameKind::DeviceOpenedReply) << (opened ? error_message(*opened) : "");
        return {list->front(), *protocol::decode_json_payload<protocol::DeviceOpened>(opened->payload)};
    }

    // Ties the request to an opened handle by repeating its source id and fingerprint, which the
    // helper checks again. The total need not be a multiple of the chunk, and without mib the
    // helper uses its default buffer.
    static protocol::StreamDeviceRequest stream_of(const protocol::DeviceOpened& h, std::uint64_t offset,
                                                   std::uint32_t chunk, std::uint64_t total, std::uint8_t codec = 0,
                                                   std::int32_t level = 0,
                                                   std::optional<std::uint32_t> mib = std::nullopt) {
        protocol::StreamDeviceRequest s;
        s.read = {h.handle_id, h.source_id, h.prefix_fingerprint, offset, chunk, codec, level, true};
        s.total_length = total;
        s.remote_buffer_mib = mib;
        return s;
    }

    // Reads one request's frames: 137, then 138s up to its end, then 139; returns the decoded bytes.
    Bytes read_stream(HelperChild& child, std::uint32_t id, const protocol::StreamDeviceRequest& s) {
        auto ack = child.read_frame();
        EXPECT_TRUE(ack && ack->kind == FrameKind::StreamAck && ack->request_id == id)
            << (ack ? error_message(*ack) : "no frame");
        // Without an acknowledgement no chunks will come, and waiting for them could take the full
        // 60 seconds of read_out. The expectation above has already recorded the error text.
        if (!ack || ack->kind != FrameKind::StreamAck) return {};
        // The acknowledgement repeats the request as JSON, byte for byte.
        EXPECT_EQ(ack->payload, json(s));
        Bytes data;
        std::uint64_t next = s.read.offset;
        const std::uint64_t end = s.read.offset + s.total_length;
        // Chunks must follow each other without a gap, each full except perhaps the last: 3 MiB +
        // 4096 bytes in chunks of 1 MiB arrive as three full chunks and one of 4096.
        while (next < end) {
            auto chunk = child.read_frame();
            EXPECT_TRUE(chunk && chunk->kind == FrameKind::StreamChunk && chunk->request_id == id);
            if (!chunk) return data;
            EXPECT_EQ(protocol::read_u64_be(chunk->payload), next);
            const std::uint64_t want = std::min<std::uint64_t>(end - next, s.read.length);
            // The first 8 bytes of a chunk are its offset on the disk; what follows has the same
            // form as the payload of a single data reply, so the same check serves both.
            auto block = protocol::verify_data_response(std::span(chunk->payload).subspan(8),
                                                        {s.read.codec, true, static_cast<std::size_t>(want), next, 0},
                                                        image_decoder);
            EXPECT_TRUE(block) << block.error().message();
            if (!block) return data;
            EXPECT_EQ(block->bytes->size(), want);
            data.insert(data.end(), block->bytes->begin(), block->bytes->end());
            next += want;
        }
        auto fin = child.read_frame();
        EXPECT_TRUE(fin && fin->kind == FrameKind::StreamEnd && fin->request_id == id);
        if (fin) {
            // The closing frame carries the offset just past the last byte, not the length: a
            // stream of 4 MiB from 4 MiB ends with 8 MiB.
            EXPECT_EQ(protocol::read_u64_be(fin->payload), end);
        }
        return data;
    }

    // The caller has to keep offset + length within the 8 MiB of the disk, as the iterators are
    // not checked.
    Bytes slice(std::uint64_t offset, std::uint64_t length) const {
        return Bytes(disks.bytes().begin() + static_cast<std::ptrdiff_t>(offset),
                     disks.bytes().begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
};

// Runs a good read, a read with a wrong fingerprint and an open with a wrong fingerprint through
// one helper. The refusals must not end it, as the exit status of 0 shows.
TEST_F(HelperDiskTest, OpenAndReadsProveIdentity) {
    HelperChild child(disks.options());
    auto [disk, handle] = open_first(child);
    EXPECT_EQ(handle.handle_id, 1u);
    // Only the first MiB of the 8 MiB disk goes into the fingerprint.
    EXPECT_EQ(handle.prefix_fingerprint, sha256_hex(slice(0, MiB)));
    protocol::ReadDeviceRequest read{handle.handle_id, handle.source_id, handle.prefix_fingerprint, 4096, 8192, 3, 0, true};
    child.write(frame(FrameKind::ReadDevice, 3, json(read)));
    auto data = child.read_frame();
    ASSERT_TRUE(data && data->kind == FrameKind::DataReply);
    auto block = protocol::verify_data_response(data->payload, {3, true, 8192, 4096, 0}, image_decoder);
    ASSERT_TRUE(block);
    EXPECT_EQ(*block->bytes, slice(4096, 8192));
    // The rest of the request stays as in the read that worked, so the fingerprint is the only
    // possible cause of the refusal.
    read.prefix_fingerprint = std::string(64, 'f');
    child.write(frame(FrameKind::ReadDevice, 4, json(read)));
    auto refused = child.read_frame();
    ASSERT_TRUE(refused && refused->kind == FrameKind::Error && refused->request_id == 4);
    EXPECT_EQ(error_message(*refused), "error: remote disk source identity mismatch");
    protocol::RemoteDisk changed = disk;
    changed.prefix_fingerprint = std::string(64, 'a');
    child.write(frame(FrameKind::OpenDevice, 5, json(protocol::OpenDeviceRequest{changed})));
    auto ambiguous = child.read_frame();
    ASSERT_TRUE(ambiguous && ambiguous->kind == FrameKind::Error);
    EXPECT_EQ(error_message(*ambiguous),
              "error: selected disk identity or partition layout changed or is ambiguous; refresh inventory");
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

// All three requests are written before any reply is read, so the second stream and the
// capabilities request can reach the helper while it is still sending the first stream. The frames
// must still come out complete and in the order of the requests.
TEST_F(HelperDiskTest, StreamsFollowUpsAndAParkedRequestAreServedInOrder) {
    HelperChild child(disks.options());
    auto [disk, handle] = open_first(child);
    // This gives four chunks, the last of 4096 bytes. The second stream has eight chunks of 512
    // KiB and ends exactly at the end of the disk.
    const auto first = stream_of(handle, 0, MiB, 3 * MiB + 4096, 2, 3);       // bounded, short last chunk
    const auto second = stream_of(handle, 4 * MiB, 512 * 1024, 4 * MiB, 3);  // continuous, other codec and chunk
    child.write(concat({frame(FrameKind::BoundedStream, 10, json(first)),
                        frame(FrameKind::ContinuousStream, 11, json(second)), frame(FrameKind::Capabilities, 12)}));
    EXPECT_EQ(read_stream(child, 10, first), slice(0, 3 * MiB + 4096));
    EXPECT_EQ(read_stream(child, 11, second), slice(4 * MiB, 4 * MiB));
    // This reply comes after both streams have ended, which is what makes the thread count below
    // meaningful.
    auto caps = child.read_frame();
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->kind, FrameKind::CapabilitiesReply);
    EXPECT_EQ(caps->request_id, 12u);
    EXPECT_EQ(child.thread_count(), 1);  // every pipeline thread has been joined
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

// Sends a good stream, a faulty follow-up and a capabilities request in one go. The first stream
// must arrive whole, then the error under id 21, then the capabilities reply, so a bad follow-up
// harms neither its predecessor nor the requests after it.
TEST_F(HelperDiskTest, FailingFollowUpsAreReportedUnderTheirOwnIdAfterThePreviousFrames) {
    struct Case {
        const char* name;
        // A function and not a finished request, because the handle is known only once the helper
        // of that round has opened the disk.
        std::function<protocol::StreamDeviceRequest(const protocol::DeviceOpened&)> follow_up;
        std::string error;
    };
    // The first stream runs with the default buffer, so asking for 128 MiB would mean a change
    // while the pipeline is running. Handle 9 was never opened, since the only open gave 1. 65 MiB
    // is over the 64 MiB cap of a bounded stream.
    const Case cases[] = {
        {"another buffer", [](const auto& h) { return stream_of(h, 0, MiB, MiB, 0, 0, 128); },
         "error: remote buffer cannot change within a stream pipeline"},
        {"closed handle",
         [](const auto& h) {
             auto s = stream_of(h, 0, MiB, MiB);
             s.read.handle_id = 9;
             return s;
         },
         "error: remote disk handle is not open"},
        {"bounded cap", [](const auto& h) { return stream_of(h, 0, MiB, 65 * MiB / 1); },
         "error: invalid bounded device stream range or identity"},
    };
    for (const Case& c : cases) {
        HelperChild child(disks.options());
        auto [disk, handle] = open_first(child);
        const auto first = stream_of(handle, 0, MiB, 2 * MiB);
        child.write(concat({frame(FrameKind::BoundedStream, 20, json(first)),
                            frame(FrameKind::BoundedStream, 21, json(c.follow_up(handle))),
                            frame(FrameKind::Capabilities, 22)}));
        EXPECT_EQ(read_stream(child, 20, first), slice(0, 2 * MiB)) << c.name;
        auto err = child.read_frame();
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err->kind, FrameKind::Error) << c.name;
        EXPECT_EQ(err->request_id, 21u) << c.name;
        EXPECT_EQ(error_message(*err), c.error) << c.name;
        auto next = child.read_frame();
        ASSERT_TRUE(next) << c.name;
        EXPECT_EQ(next->kind, FrameKind::CapabilitiesReply) << c.name;
        child.close_input();
        EXPECT_EQ(child.wait(), 0) << c.name;
    }
}

// The error has to take the place of the acknowledgement, so that a client never sees a stream
// accepted that cannot start. The limit is no plain comparison of chunk and buffer: with 64 MiB of
// buffer a chunk of 8 MiB is refused, while one of 4 MiB streams. The second request shows that
// the helper can still stream afterwards.
TEST_F(HelperDiskTest, AChunkBeyondTheBudgetFailsBeforeItsAcknowledgement) {
    HelperChild child(disks.options());
    auto [disk, handle] = open_first(child);
    child.write(frame(FrameKind::ContinuousStream, 30, json(stream_of(handle, 0, 8 * MiB, 8 * MiB, 0, 0, 64))));
    auto err = child.read_frame();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, FrameKind::Error);
    EXPECT_EQ(err->request_id, 30u);
    EXPECT_EQ(error_message(*err), "error: chunk exceeds remote buffer budget");
    const auto ok = stream_of(handle, 0, 4 * MiB, 8 * MiB, 0, 0, 64);
    child.write(frame(FrameKind::ContinuousStream, 31, json(ok)));
    EXPECT_EQ(read_stream(child, 31, ok), slice(0, 8 * MiB));
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

// The input is closed right after the request, so its end can reach the helper while most of the 8
// MiB is still to be sent. The stream must be finished all the same, closing frame included, with
// nothing after it and status 0.
TEST_F(HelperDiskTest, InputEndingDuringAStreamEndsTheHelperNormally) {
    HelperChild child(disks.options());
    auto [disk, handle] = open_first(child);
    const auto s = stream_of(handle, 0, MiB, 8 * MiB, 2, 1);
    child.write(frame(FrameKind::ContinuousStream, 40, json(s)));
    child.close_input();
    EXPECT_EQ(read_stream(child, 40, s), slice(0, 8 * MiB));
    EXPECT_TRUE(child.read_rest().empty());
    EXPECT_EQ(child.wait(), 0);
}

// Decodes the body with the gzip, zstd and lz4 programs in place of the project's own decoder, so
// an encoder and a decoder that share a mistake cannot hide it.
TEST_F(HelperDiskTest, StreamedBodiesDecodeWithTheStandardTools) {
    struct Tool {
        std::uint8_t codec;
        std::int32_t level;
        const char* command;
    };
    for (const Tool& t : {Tool{1, 6, "gzip -dc"}, Tool{2, 3, "zstd -dc"}, Tool{3, 0, "lz4 -dc"}}) {
        // The program name is the part before the space, so "gzip -dc" gives "gzip".
        const std::string name = std::string(t.command).substr(0, std::string(t.command).find(' '));
        // The skip leaves the whole test, so the tools later in the list are not tried either.
        if (!test_support::tool_available(name)) GTEST_SKIP() << name << " is not installed";
        HelperChild child(disks.options());
        auto [disk, handle] = open_first(child);
        // The chunk is as large as the total, so the first chunk frame holds the whole range as
        // one complete compressed stream.
        const auto s = stream_of(handle, MiB, 2 * MiB, 2 * MiB, t.codec, t.level);
        child.write(frame(FrameKind::BoundedStream, 50, json(s)));
        ASSERT_TRUE(child.read_frame());  // the acknowledgement
        auto chunk = child.read_frame();
        ASSERT_TRUE(chunk && chunk->kind == FrameKind::StreamChunk);
        // Ahead of the compressed data come 8 bytes of offset, 33 bytes of marker and digest, and
        // the transport header, none of which the tools would understand.
        const std::size_t body = 8 + 33 + protocol::kTransportHeaderBytes;
        const std::string encoded(chunk->payload.begin() + static_cast<std::ptrdiff_t>(body), chunk->payload.end());
        auto r = test_support::run_tool(t.command, encoded);
        ASSERT_EQ(r.status, 0) << t.command;
        // Compared inside EXPECT_TRUE so that a failure does not print two strings of 2 MiB each.
        EXPECT_TRUE(r.output == std::string(disks.bytes().begin() + MiB, disks.bytes().begin() + 3 * MiB)) << t.command;
        child.close_input();
        EXPECT_EQ(child.wait(), 0);
    }
}

// Streams a real block device with 4096-byte sectors and compares the SHA-256 of the decoded
// chunks with what sha256sum reads from the same device. It needs root and a loop device, and is
// skipped without them.
TEST(HelperLoopDeviceTest, StreamedSha256EqualsSha256sumOfTheDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    test_support::TempDir dir("korvu-helper-loop");
    const auto image = dir / "loop.img";
    {
        // The inner block closes the file, so all its data is written before the loop device is
        // attached to it.
        std::ofstream f(image, std::ios::binary);
        Bytes block(MiB);
        for (int m = 0; m < 24; ++m) {
            // The m * 131 term makes the 24 blocks differ, so a swapped or repeated one changes
            // the digest.
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + m * 131 + (i >> 11));
            f.write(reinterpret_cast<const char*>(block.data()), MiB);
        }
    }
    std::string why;
    auto loop = test_support::SectorLoopDevice::attach(image, 4096, why);
    if (!loop) GTEST_SKIP() << why;
    // Wanted for its directory and its options(), not for its own small backing file. The
    // description is overwritten next, and a later add() would undo that.
    DescribedDisks disks(4096, 512);
    // The described disk now stands for the loop device.
    std::ofstream(disks.dir() / "disks.json")
        << "[{\"disk\":{\"path\":\"/dev/sdx\",\"size_bytes\":25165824,\"logical_sector_bytes\":4096,\"model\":null,"
           "\"serial\":\"LOOP\",\"source_id\":\"linux:7:0:LOOP:\",\"prefix_fingerprint\":\"" +
               std::string(64, '0') +
               "\",\"connection\":{\"bus\":\"usb\",\"usb_speed_kbps\":5000000,\"active_transport\":\"uas\","
               "\"vendor_id\":1,\"product_id\":2}},\"backing\":\"" +
               loop->path() + "\"}]";
    // Started after the description has been rewritten, so that the helper finds the loop device
    // in it.
    HelperChild child(disks.options());
    child.write(frame(FrameKind::Inventory, 1));
    auto inv = child.read_frame();
    ASSERT_TRUE(inv && inv->kind == FrameKind::InventoryReply) << (inv ? error_message(*inv) : "");
    auto list = *protocol::decode_remote_disk_inventory(inv->payload);
    child.write(frame(FrameKind::OpenDevice, 2, json(protocol::OpenDeviceRequest{list.front()})));
    auto opened = child.read_frame();
    ASSERT_TRUE(opened && opened->kind == FrameKind::DeviceOpenedReply) << error_message(*opened);
    auto h = *protocol::decode_json_payload<protocol::DeviceOpened>(opened->payload);
    protocol::StreamDeviceRequest s;
    s.read = {h.handle_id, h.source_id, h.prefix_fingerprint, 0, 4 * MiB, 2, 1, true};
    // 24 MiB is the 25165824 bytes given in the description; in chunks of 4 MiB it takes the six
    // rounds of the loop below.
    s.total_length = 24 * MiB;
    child.write(frame(FrameKind::ContinuousStream, 3, json(s)));
    Sha256 digest;
    ASSERT_TRUE(child.read_frame());
    for (int i = 0; i < 6; ++i) {
        auto chunk = child.read_frame();
        ASSERT_TRUE(chunk && chunk->kind == FrameKind::StreamChunk);
        auto block = protocol::verify_data_response(std::span(chunk->payload).subspan(8), {2, true, 4 * MiB, 0, 1},
                                                    image_decoder);
        ASSERT_TRUE(block) << block.error().message();
        // Chunks are hashed in the order in which they arrive, so one that is missing or out of
        // place shows in the final digest.
        digest.update(*block->bytes);
    }
    auto r = test_support::run_tool("sha256sum " + loop->path());
    // sha256sum prints 64 hexadecimal digits and then the file name, so the name is cut off.
    EXPECT_EQ(r.output.substr(0, 64), digest_hex(digest.finish()));
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace korvu::helper
