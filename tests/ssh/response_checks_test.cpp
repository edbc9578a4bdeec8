/*
 * Feeds hand-built frames, payloads, disks and settings to the checks of the SSH remote source and
 * compares what comes back, down to the exact error text. No server takes part: payload(),
 * chunk_payload() and usb_disk() build input that passes, and the tests then alter details of it
 * to reach one refusal after another. Several tests run a table whose row name is printed when an
 * expectation fails. The transport tests fill in an SshTransport by hand without opening it, so
 * they stay with answers that need no helper. Messages are compared literally, so rewording one in
 * the checks means changing it here too.
 */
#include <gtest/gtest.h>

#include "protocol/data_payload.hpp"
#include "ssh/remote_source.hpp"

namespace korvu::ssh {
namespace {

using protocol::UsbTransportMode;
using image::TransportCodec;
using protocol::ConnectionBus;
using protocol::RemoteDisk;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Encodes n patterned bytes as a data payload at level 0. The pattern is i * 7 / 5 in integer
// arithmetic cut to a byte, so it starts 0, 1, 2, 4, 5, 7. The codec is given by number: the tests
// below decode number 0 as raw and number 2 as zstd. An encoder error is not handled here; value()
// expects success.
std::vector<std::uint8_t> payload(std::size_t n, std::uint8_t codec = 0, bool checksum = true) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 / 5);
    return protocol::encode_data_payload(data, codec, 0, checksum).value();
}

// Each row is decoded as the answer to an inventory request with id 2. The id is judged before the
// kind, so an error frame with id 3 is reported as a foreign response and its "need root" text is
// never shown. With the right id, an error frame is turned into the helper's own error even though
// its kind is not the expected one.
TEST(HelperResponse, IdKindAndErrorFrames) {
    const std::string denied = R"({"code":"permission_denied","message":"need root"})";
    // The expected kind and text come from the frame's JSON where it parses. The code
    // "permission_denied" maps to its own error kind, "error" maps to other, and a payload that is
    // not JSON is shown as plain text. Line feeds and tabs become spaces, so "a\nb\tc" reads "a b
    // c" and the message stays on one line.
    struct Row {
        const char* name;
        HelperFrame frame;
        ErrorKind kind;
        std::string message;
    } rows[] = {
        {"other id", {FrameKind::InventoryReply, 3, {}}, ErrorKind::invalid_data, "invalid remote helper response id"},
        {"error frame of another id", {FrameKind::Error, 3, bytes_of(denied)}, ErrorKind::invalid_data,
         "invalid remote helper response id"},
        {"other kind", {FrameKind::DataReply, 2, {}}, ErrorKind::invalid_data, "invalid remote helper response kind"},
        {"permission denied", {FrameKind::Error, 2, bytes_of(denied)}, ErrorKind::permission_denied,
         "remote helper error: need root"},
        {"code error", {FrameKind::Error, 2, bytes_of(R"({"code":"error","message":"x"})")}, ErrorKind::other,
         "remote helper error: x"},
        {"not JSON", {FrameKind::Error, 2, bytes_of("plain text")}, ErrorKind::other, "remote helper error: plain text"},
        {"control characters", {FrameKind::Error, 2, bytes_of(R"({"code":"error","message":"a\nb\tc"})")},
         ErrorKind::other, "remote helper error: a b c"},
        {"1025 bytes", {FrameKind::Error, 2, std::vector<std::uint8_t>(1025, 'x')}, ErrorKind::invalid_data,
         "remote helper error exceeds limit"},
    };
    for (auto& row : rows) {
        auto r = decode_helper_response(row.frame, FrameKind::InventoryReply, 2);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().kind(), row.kind) << row.name;
        EXPECT_EQ(r.error().message(), row.message) << row.name;
    }
    // 1024 bytes is the largest error payload still read, one less than the refused row above. Its
    // text is then cut to 256 characters, so a long helper message cannot fill the caller's error.
    auto long_message = decode_helper_response({FrameKind::Error, 2, std::vector<std::uint8_t>(1024, 'y')},
                                               FrameKind::InventoryReply, 2);
    EXPECT_EQ(long_message.error().message(), "remote helper error: " + std::string(256, 'y'));
    // An empty payload passes here: this step judges id, kind and error frames, and leaves the
    // content to the decoder of that reply.
    EXPECT_TRUE(decode_helper_response({FrameKind::InventoryReply, 2, {}}, FrameKind::InventoryReply, 2));
}

// Recognition needs both the permission_denied kind and the "remote helper error: " prefix with
// some text after it. The prefix alone is not enough, and neither is the kind alone: a declined
// slow-USB question has the same kind but comes from this side, so it must not be taken for the
// helper lacking rights.
TEST(HelperResponse, PermissionDeniedOfTheHelperOnly) {
    EXPECT_TRUE(is_helper_permission_denied(Error(ErrorKind::permission_denied, "remote helper error: no")));
    EXPECT_FALSE(is_helper_permission_denied(Error(ErrorKind::permission_denied, "remote helper error: ")));
    EXPECT_FALSE(is_helper_permission_denied(Error(ErrorKind::other, "remote helper error: no")));
    EXPECT_FALSE(is_helper_permission_denied(Error(ErrorKind::permission_denied, "USB 2.0-or-slower source was not confirmed")));
}

TEST(DataResponse, EnvelopeCodecLengthAndDigest) {
    // With the checksum on, the payload is a flag byte of 1, the 32-byte SHA-256 and then the
    // transport frame. The edits below rely on this layout: index 0 is the flag, index 5 lies in
    // the digest and the last byte belongs to the data.
    auto good = payload(1000);
    auto block = verify_data_response(good, TransportCodec::raw, true, 1000, 4096, 0);
    ASSERT_TRUE(block) << block.error().message();
    EXPECT_EQ(block->bytes->size(), 1000u);
    // The offset is the one passed in by the caller; a data response is matched to its place by
    // the request, not by anything in the payload.
    EXPECT_EQ(block->offset, 4096u);
    EXPECT_FALSE(block->reusable);

    auto flipped = good;
    flipped.back() ^= 1;
    auto bad_digest = good;
    bad_digest[5] ^= 1;
    auto flag2 = good;
    flag2[0] = 2;
    // The rows follow the layers of the check: presence, flag value, whether the flag agrees with
    // what was asked, length and codec, and last the digest. The 41-byte row is one short of the
    // smallest checksummed envelope: 10 bytes are enough without a digest, and a digest adds 32,
    // which makes 42. Changing either the data or the stored digest gives the same mismatch.
    struct Row {
        const char* name;
        std::vector<std::uint8_t> payload;
        TransportCodec codec;
        bool checksum;
        std::size_t max;
        std::string message;
    } rows[] = {
        {"empty", {}, TransportCodec::raw, true, 1000, "empty remote data response"},
        {"flag 2", flag2, TransportCodec::raw, true, 1000, "invalid response checksum flag"},
        {"checksum not asked", good, TransportCodec::raw, false, 1000, "remote checksum envelope mismatch"},
        {"flag 1, 41 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 41), TransportCodec::raw, true, 1000,
         "remote checksum envelope mismatch"},
        {"longer than asked", good, TransportCodec::raw, true, 999, "remote decoded block length or codec mismatch"},
        {"other codec", good, TransportCodec::lz4, true, 1000, "remote decoded block length or codec mismatch"},
        {"data changed", flipped, TransportCodec::raw, true, 1000, "remote block SHA-256 mismatch"},
        {"digest changed", bad_digest, TransportCodec::raw, true, 1000, "remote block SHA-256 mismatch"},
    };
    for (auto& row : rows) {
        auto r = verify_data_response(row.payload, row.codec, row.checksum, row.max, 0, 0);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().message(), row.message) << row.name;
    }
    // Flag 0 and exactly 10 bytes reach the frame decoder.
    std::vector<std::uint8_t> ten = {0, 'K', 'T', 'C', '1', 0, 0, 0, 0, 1};
    // The message comes from the raw frame decoder and not from the envelope check, which shows
    // that the lower bound of 10 bytes is inclusive when no digest is present.
    EXPECT_EQ(verify_data_response(ten, TransportCodec::raw, false, 10, 0, 0).error().message(),
              "raw transport frame length mismatch");
}

// Reusable facts are expected for a zstd block that decodes to the full 4 MiB (4u << 20 =
// 4,194,304 bytes). A raw block of that size has none, nor has a 1 MiB zstd block read with a 4
// MiB maximum.
TEST(DataResponse, WholeCompressedBlocksCarryReusableFacts) {
    auto zstd = verify_data_response(payload(4u << 20, 2), TransportCodec::zstd, true, 4u << 20, 0, 0);
    ASSERT_TRUE(zstd) << zstd.error().message();
    ASSERT_TRUE(zstd->reusable);
    // The recorded digest covers the compressed body as it was received, not the decoded bytes, so
    // it has to be compared with encoded_body.
    EXPECT_EQ(zstd->reusable->body_sha256, sha256(zstd->encoded_body));
    EXPECT_FALSE(verify_data_response(payload(4u << 20, 0), TransportCodec::raw, true, 4u << 20, 0, 0)->reusable);
    EXPECT_FALSE(verify_data_response(payload(1u << 20, 2), TransportCodec::zstd, true, 4u << 20, 0, 0)->reusable);
}

// A stream chunk is the 8-byte big-endian offset followed by an ordinary data payload with its own
// checksum envelope. That gives each chunk a position the receiver can compare with its plan.
std::vector<std::uint8_t> chunk_payload(std::uint64_t offset, std::size_t n) {
    std::vector<std::uint8_t> p;
    protocol::append_u64_be(offset, p);
    auto body = payload(n);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

TEST(StreamChecks, ChunksEndsAndAcknowledgements) {
    // 3000 bytes are left and a chunk holds 2048, so the next chunk must carry min(2048, 3000) =
    // 2048 bytes at offset 8192. The stream ends at 8192 + 3000 = 11192.
    StreamPlan plan{.next = 8192, .end = 8192 + 3000, .chunk_length = 2048, .request_id = 9,
                    .codec = TransportCodec::raw, .level = 0, .checksum = true};
    auto block = decode_stream_chunk({FrameKind::StreamChunk, 9, chunk_payload(8192, 2048)}, plan);
    ASSERT_TRUE(block) << block.error().message();
    EXPECT_EQ(block->offset, 8192u);
    // Decoding does not advance the plan. The plan still expects 8192 after the good chunk, which
    // is why 8704 is refused here and why the 1024-byte chunk at 8192 below fails for its length
    // rather than its offset.
    EXPECT_EQ(decode_stream_chunk({FrameKind::StreamChunk, 9, chunk_payload(8192 + 512, 2048)}, plan).error().message(),
              "invalid device stream offset or frame bound");
    EXPECT_EQ(decode_stream_chunk({FrameKind::StreamChunk, 9, chunk_payload(8192, 1024)}, plan).error().message(),
              "short device stream chunk");
    // The end marker is the end offset alone, again 8 bytes big-endian.
    std::vector<std::uint8_t> end;
    protocol::append_u64_be(8192 + 3000, end);
    EXPECT_TRUE(check_stream_end_frame({FrameKind::StreamEnd, 9, end}, plan));
    // Seven bytes cut the last byte off and nine append a zero. Neither is accepted: the marker
    // must have exactly eight bytes, so trailing data is not ignored.
    for (std::size_t size : {7u, 9u}) {
        auto e = end;
        e.resize(size);
        EXPECT_EQ(check_stream_end_frame({FrameKind::StreamEnd, 9, e}, plan).error().message(),
                  "invalid device stream end marker");
    }

    // The helper acknowledges a stream by sending the request back, and the two must agree in
    // full. The variants below change one field each, the remote buffer and then the read offset,
    // and both are refused, so a stream never starts on terms that differ from those sent.
    protocol::StreamDeviceRequest sent;
    sent.read = {1, "linux:7:0:S:", std::string(64, 'a'), 0, 4096, 3, 0, true};
    sent.total_length = 8192;
    auto echo = protocol::encode_json_payload(sent).value();
    EXPECT_TRUE(check_stream_acknowledgement({FrameKind::StreamAck, 5, echo}, 5, sent));
    auto with_buffer = sent;
    with_buffer.remote_buffer_mib = 256;
    auto echoed_buffer = protocol::encode_json_payload(with_buffer).value();
    EXPECT_EQ(check_stream_acknowledgement({FrameKind::StreamAck, 5, echoed_buffer}, 5, sent).error().message(),
              "device stream acknowledgement mismatch");
    auto other_offset = sent;
    other_offset.read.offset = 4096;
    EXPECT_EQ(check_stream_acknowledgement({FrameKind::StreamAck, 5, protocol::encode_json_payload(other_offset).value()},
                                           5, sent)
                  .error()
                  .message(),
              "device stream acknowledgement mismatch");
}

// A complete USB disk that the identity, selection and slow-link tests copy and alter. Its
// 5,000,000 kbps lies well above the 480,000 limit and its active transport is UAS, so neither the
// slow-link question nor a Bulk-Only match arises unless a test changes these fields.
RemoteDisk usb_disk() {
    RemoteDisk d;
    d.path = "/dev/sdb";
    d.size_bytes = 1ull << 30;
    d.logical_sector_bytes = 512;
    d.model = "Disk";
    d.serial = "S1";
    d.source_id = "linux:8:16:S1:Disk";
    d.prefix_fingerprint = std::string(64, 'f');
    protocol::ConnectionInfo c;
    c.bus = ConnectionBus::usb;
    c.usb_speed_kbps = 5'000'000;
    c.active_transport = protocol::UsbTransport::uas;
    c.vendor_id = 0x0781;
    c.product_id = 0x5581;
    d.connection = c;
    return d;
}

TEST(DiskIdentity, WhatMayAndMayNotChange) {
    const RemoteDisk target = usb_disk();
    // Each change is applied to a copy of the target. What describes the hardware must stay equal:
    // serial, model, size, sector size, fingerprint, bus and USB ids. A missing value does not
    // count as a match when the target has one, as the rows with reset() show.
    struct Row {
        const char* name;
        std::function<void(RemoteDisk&)> change;
        bool same;
    } rows[] = {
        {"unchanged", [](RemoteDisk&) {}, true},
        {"path, source id, speed and transport after a USB preparation",
         [](RemoteDisk& d) {
             // These fields depend on how the disk is attached at the moment. When it is attached
             // again, /dev/sdb may return as /dev/sdc, the device numbers in the source id move
             // from 8:16 to 8:32, and the link may be slower and Bulk-Only. Comparing them would
             // lose the disk after its transport was changed.
             d.path = "/dev/sdc";
             d.source_id = "linux:8:32:S1:Disk";
             d.connection->usb_speed_kbps = 480'000;
             d.connection->usb_speed_is_lower_bound = true;
             d.connection->active_transport = protocol::UsbTransport::bulk_only;
         },
         true},
        {"serial", [](RemoteDisk& d) { d.serial = "S2"; }, false},
        {"fingerprint", [](RemoteDisk& d) { d.prefix_fingerprint[0] = 'e'; }, false},
        {"model", [](RemoteDisk& d) { d.model.reset(); }, false},
        {"size", [](RemoteDisk& d) { d.size_bytes += 512; }, false},
        {"sector size", [](RemoteDisk& d) { d.logical_sector_bytes = 4096; }, false},
        {"no connection", [](RemoteDisk& d) { d.connection.reset(); }, false},
        {"bus unknown", [](RemoteDisk& d) { d.connection->bus = ConnectionBus::unknown; }, false},
        {"bus differs", [](RemoteDisk& d) { d.connection->bus = ConnectionBus::sata; }, false},
        {"vendor differs", [](RemoteDisk& d) { d.connection->vendor_id = 1; }, false},
        {"product missing", [](RemoteDisk& d) { d.connection->product_id.reset(); }, false},
    };
    for (auto& row : rows) {
        // The order of the arguments matters: the candidate comes first and the target second, and
        // the target decides which ids are compared.
        RemoteDisk candidate = target;
        row.change(candidate);
        EXPECT_EQ(same_remote_disk_identity(candidate, target), row.same) << row.name;
    }
    RemoteDisk no_ids = target;
    no_ids.connection->vendor_id.reset();
    no_ids.connection->product_id.reset();
    EXPECT_TRUE(same_remote_disk_identity(target, no_ids));  // ids are compared only when the target has them
}

// Exactly one listed disk may match the target. No match is reported as a changed identity and two
// matches as ambiguous, since choosing between equal candidates could read the wrong disk.
TEST(DiskIdentity, SelectionAndBulkOnly) {
    const RemoteDisk target = usb_disk();
    RemoteDisk other = target;
    other.serial = "S9";
    EXPECT_EQ(select_remote_disk({other}, target, UsbTransportMode::automatic).error().message(),
              "remote disk hardware identity changed since inventory; refresh inventory");
    RemoteDisk moved = target;
    moved.path = "/dev/sdz";
    EXPECT_EQ(select_remote_disk({target, moved}, target, UsbTransportMode::automatic).error().message(),
              "remote disk hardware identity is ambiguous after inventory refresh");
    // The listed entry is returned, not the target, so the caller continues with the current path
    // /dev/sdz instead of the old /dev/sdb.
    EXPECT_EQ(select_remote_disk({other, moved}, target, UsbTransportMode::automatic)->path, "/dev/sdz");
    // force_bulk also demands that the match is running Bulk-Only now. The same hardware still on
    // UAS is therefore refused, and passes below once its active transport is changed.
    EXPECT_EQ(select_remote_disk({target}, target, UsbTransportMode::force_bulk).error().message(),
              "remote USB disk did not return as the same uniquely identified Bulk-Only device");
    moved.connection->active_transport = protocol::UsbTransport::bulk_only;
    EXPECT_EQ(select_remote_disk({moved}, target, UsbTransportMode::force_bulk)->path, "/dev/sdz");
}

TEST(SlowUsbGate, AsksAtUsb2SpeedOnly) {
    // Both questions count their calls, so a row can tell "passed without asking" from "asked and
    // agreed". Rows that must pass unasked use the refusing question: if it were called by
    // mistake, the result would fail as well as the count.
    int asked = 0;
    auto yes = std::make_shared<SlowUsbQuestionFn>([&](const SlowUsbQuestion&) { return ++asked, true; });
    auto no = std::make_shared<SlowUsbQuestionFn>([&](const SlowUsbQuestion&) { return ++asked, false; });
    // 480,000 kbps still counts as USB 2.0 and 480,001 does not. An unknown speed passes unasked.
    // With a slow link and no question to put, the answer is a refusal, so a run without a prompt
    // does not go ahead silently.
    struct Row {
        const char* name;
        std::optional<std::uint64_t> speed;
        std::shared_ptr<SlowUsbQuestionFn> question;
        int asks;
        std::string message;
    } rows[] = {
        {"480,000 asks", 480'000, yes, 1, ""},
        {"480,001 passes", 480'001, no, 0, ""},
        {"unknown speed passes", std::nullopt, no, 0, ""},
        {"no", 480'000, no, 1, "USB 2.0-or-slower source was not confirmed"},
        {"no question", 12'000, nullptr, 0, "USB 2.0-or-slower source requires explicit confirmation"},
    };
    for (auto& row : rows) {
        asked = 0;
        RemoteDisk d = usb_disk();
        d.connection->usb_speed_kbps = row.speed;
        auto r = confirm_slow_usb(d, "host", row.question);
        EXPECT_EQ(asked, row.asks) << row.name;
        // An empty message in the row stands for success.
        if (row.message.empty()) {
            EXPECT_TRUE(r) << row.name;
        } else {
            ASSERT_FALSE(r) << row.name;
            EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied) << row.name;
            EXPECT_EQ(r.error().message(), row.message) << row.name;
        }
    }
    // The speed matters for the USB bus alone: a SATA disk reporting 1 kbps passes even though
    // there is nobody to ask.
    RemoteDisk sata = usb_disk();
    sata.connection->bus = ConnectionBus::sata;
    sata.connection->usb_speed_kbps = 1;
    EXPECT_TRUE(confirm_slow_usb(sata, "host", nullptr));
}

TEST(DeviceOpenedReply, Geometry) {
    auto opened = [](std::uint64_t size, std::uint32_t sector) {
        protocol::DeviceOpened o{1, "id", size, sector, std::string(64, 'a')};
        return protocol::encode_json_payload(o).value();
    };
    EXPECT_TRUE(decode_device_opened(opened(1 << 20, 4096)));
    // Each pair breaks the geometry in one way: no size, a sector size of 520, which is neither a
    // power of two nor a divisor of 1 MiB, and a sector size of 0, which could not be divided by.
    for (auto [size, sector] : {std::pair<std::uint64_t, std::uint32_t>{0, 512}, {1 << 20, 520}, {1 << 20, 0}}) {
        EXPECT_EQ(decode_device_opened(opened(size, sector)).error().message(),
                  "remote helper returned invalid device geometry");
    }
}

TEST(ConnectionProblem, TextKindOsCodeAndBound) {
    std::vector<SshSessionEvent> seen;
    // The events are read straight after the calls without waiting, so the callback must have run
    // before post_connection_problem returns.
    auto status = std::make_shared<std::function<void(const SshSessionEvent&)>>(
        [&](const SshSessionEvent& e) { seen.push_back(e); });
    post_connection_problem(status, Error(ErrorKind::timed_out, "SSH operation timed out"));
    post_connection_problem(status, Error(ErrorKind::connection_reset, "reset").with_os_code(104));
    // The bound of 4096 applies to the finished text. With 5000 characters of message, the kind
    // and OS code at the end are cut away entirely.
    post_connection_problem(status, Error(ErrorKind::other, std::string(5000, 'z')));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, SshSessionEvent::Kind::connection_problem);
    EXPECT_EQ(seen[0].text, "SSH operation timed out (kind TimedOut, OS code None)");
    EXPECT_EQ(seen[1].text, "reset (kind ConnectionReset, OS code Some(104))");
    EXPECT_EQ(seen[2].text, std::string(4096, 'z'));
}

TEST(TransportSettings, BoundsAndCapabilities) {
    SshTransport t;
    t.opened_disk = protocol::DeviceOpened{1, "id", 100u << 20, 4096, std::string(64, 'a')};
    // A boundary must be above zero, must not pass the end of the 100 MiB disk and must fall on a
    // 4096-byte sector; 5000 lies inside the disk but is not a multiple of 4096. The end of the
    // disk itself is accepted below.
    for (std::uint64_t bad : std::initializer_list<std::uint64_t>{0, (100ull << 20) + 1, 5000}) {
        EXPECT_EQ(t.set_stream_boundary(bad).error().message(), "invalid stream copy boundary") << bad;
    }
    EXPECT_TRUE(t.set_stream_boundary(100u << 20));
    for (std::uint32_t mib : {63u, 513u}) {
        EXPECT_EQ(t.set_remote_buffer_mib(mib).error().message(), "remote buffer must be 64\u2013512 MiB");
    }
    // 256 MiB is accepted before the helper has announced adjustable buffers, while 300 is within
    // the range and still refused. The range is checked first: 63 and 513 give the range message,
    // not the one about the helper.
    EXPECT_TRUE(t.set_remote_buffer_mib(256));
    EXPECT_EQ(t.set_remote_buffer_mib(300).error().message(),
              "helper does not support adjustable remote buffers; update the helper");
    t.capabilities.configurable_stream_buffer = true;
    EXPECT_TRUE(t.set_remote_buffer_mib(64));
    EXPECT_TRUE(t.set_remote_buffer_mib(512));
    EXPECT_TRUE(t.set_receive_buffer_mib(500));
    EXPECT_EQ(t.set_receive_buffer_mib(501).error().message(), "receive buffer exceeds 500 MiB");
    // Device and continuous streaming depend on capabilities that were not set here, whereas
    // pipelining can be turned on without one.
    EXPECT_EQ(t.enable_device_streaming(true).error().message(), "helper does not support device streaming");
    EXPECT_EQ(t.enable_continuous_streaming(true).error().message(), "helper does not support continuous streaming");
    EXPECT_TRUE(t.enable_stream_pipelining(true));
}

TEST(TransportSeek, RangeAndEnd) {
    SshTransport t;
    // The position starts at 0, so one step back is refused. Seeking beyond the end is allowed:
    // 1000 + 10 = 1010.
    t.file_size = 1000;
    EXPECT_EQ(t.seek(SeekFrom::current, -1).error().message(), "remote seek is outside the supported range");
    EXPECT_EQ(t.seek(SeekFrom::end, 10).value(), 1010u);
    std::vector<std::uint8_t> buf(16);
    EXPECT_EQ(t.read(buf).value(), 0u);  // past the end, nothing is asked of the helper
    // A start offset is taken as unsigned, so -1 becomes the highest 64-bit position, 2^64 - 1.
    // One step further would overflow and is refused instead of wrapping to 0.
    EXPECT_EQ(t.seek(SeekFrom::start, -1).value(), ~std::uint64_t{0});
    EXPECT_EQ(t.seek(SeekFrom::current, 1).error().message(), "remote seek is outside the supported range");
    EXPECT_EQ(t.seek(SeekFrom::end, -1000).value(), 0u);
    EXPECT_EQ(t.read(std::span<std::uint8_t>()).value(), 0u);
}

// What a failed "sudo -n" launch shows: sudo's own request for a password is its last line, whatever
// warnings sudo printed before it (the launch shows line feeds as spaces).
TEST(SudoOutput, AsksForAPasswordOnlyOnItsLastLine) {
    struct Case {
        const char* message;
        bool asks;
    };
    // The launch error must carry a prefix such as "invalid helper output: " or "remote helper: ";
    // sudo's bare line does not count. The request must also stand as a word of its own, so
    // "pseudo:" fails, and nothing but white space may follow it.
    for (Case c : {Case{"invalid helper output: sudo: a password is required", true},
                   Case{"invalid helper output: sudo: a password is required \n", true},
                   Case{"remote helper: sudo: a password is required", true},
                   Case{"invalid helper output: sudo: unable to resolve host h1: Name or service not known "
                        "sudo: a password is required ",
                        true},
                   Case{"invalid helper output: sudo: unable to open /etc/sudoers.d/x: No such file or directory "
                        "sudo: unable to open /etc/sudoers.d/y: No such file or directory sudo: a password is required",
                        true},
                   Case{"invalid helper output: sudo: a password is required\tsudo: a password is required", true},
                   Case{"sudo: a password is required", false},
                   Case{"invalid helper output: pseudo: a password is required", false},
                   Case{"invalid helper output: sudo: a password is required for root", false},
                   Case{"invalid helper output: sudo: a password is required sudo: unable to open x", false},
                   Case{"invalid helper output: sudo: 1 incorrect password attempt", false},
                   Case{"   ", false}, Case{"", false}}) {
        EXPECT_EQ(sudo_asks_for_password(c.message), c.asks) << c.message;
    }
}

}  // namespace
}  // namespace korvu::ssh
