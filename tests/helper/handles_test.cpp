/*
 * Checks the helper's disk handling without real devices: choosing handle ids, turning an
 * inventory record into a selection, validating stream requests, sizing the stream pipeline, and
 * opening and reading disks. The first tests call plain functions over tables of cases. The
 * fixture tests go through open_remote_disk and read_open_disk against MemoryStorage, whose disks
 * they alter between calls to imitate a disk that changed after the inventory was taken. Those
 * disks are reached by the order in which they were added.
 */
#include "helper/handles.hpp"

#include <gtest/gtest.h>

#include "helper/memory_storage.hpp"
#include "helper/stream_pipeline.hpp"

namespace korvu::helper {
namespace {

using protocol::ConnectionBus;
using protocol::RemoteDisk;
using test_support::MemoryStorage;

TEST(HandleIdTest, CountsUpWrapsPastTheTopSkipsIdsInUseAndStopsAtSixteen) {
    HandleTable t;
    EXPECT_EQ(*allocate_handle_id(t), 1u);
    EXPECT_EQ(*allocate_handle_id(t), 2u);
    HandleTable wrap;
    // A counter at the 32-bit maximum goes to 0 on its next step, so this one call covers the wrap
    // and both kinds of skipped id.
    wrap.last_id = 0xFFFFFFFF;
    wrap.entries.emplace(1, OpenDiskEntry{});
    EXPECT_EQ(*allocate_handle_id(wrap), 2u);  // 0 is never used, 1 is taken
    HandleTable full;
    // The limit is on live entries, not on ids: nearly the whole 32-bit range is still free when
    // the call is refused.
    for (std::uint32_t i = 1; i <= 16; ++i) full.entries.emplace(i, OpenDiskEntry{});
    auto r = allocate_handle_id(full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
    EXPECT_EQ(r.error().message(), "too many remote disk handles");
}

TEST(RemoteDiskSelectionTest, TransportKindsFromTheBus) {
    struct Case {
        // An empty bus with has_connection set means a connection record that lacks its bus; with
        // has_connection clear there is no record at all. Both must be refused in the same way as
        // an unknown bus.
        std::optional<ConnectionBus> bus;
        bool has_connection;
        std::optional<protocol::TransportKind> kind;  // nullopt: refused
    };
    const Case cases[] = {
        {ConnectionBus::usb, true, protocol::TransportKind::usb},
        {ConnectionBus::nvme, true, protocol::TransportKind::internal},
        {ConnectionBus::sata, true, protocol::TransportKind::internal},
        {ConnectionBus::scsi, true, protocol::TransportKind::internal},
        {ConnectionBus::other, true, protocol::TransportKind::other},
        {ConnectionBus::unknown, true, std::nullopt},
        {std::nullopt, true, std::nullopt},
        {std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        RemoteDisk d;
        d.path = "/dev/sdz";
        d.serial = "S";
        d.size_bytes = 4096;
        d.logical_sector_bytes = 512;
        if (c.has_connection) d.connection = protocol::ConnectionInfo{.bus = c.bus};
        auto r = remote_disk_to_selection(d);
        if (!c.kind) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
            EXPECT_EQ(r.error().message(), "remote disk transport identity is missing or unknown");
            // A refused row ends here, since r holds an error and there is no selection to look
            // at.
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->transport_kind, *c.kind);
        // The flag has to follow the bus: true for the usb row, false for nvme, sata, scsi and
        // other.
        EXPECT_EQ(r->usb_ancestry_verified, c.bus == ConnectionBus::usb);
        EXPECT_TRUE(r->protection_known && r->executable_host_mapping_known);
        EXPECT_FALSE(r->is_system || r->is_boot || r->holds_pagefile || r->is_executable_host);
        EXPECT_EQ(r->logical_sector_size, 512u);
    }
}

// Builds a request whose handle, source id and fingerprint are acceptable, so that a table row
// fails only for the value it changes. Leaving mib empty leaves the buffer size to the helper,
// which PipelineShapeTest shows to be 256 MiB.
protocol::StreamDeviceRequest stream(std::uint64_t offset, std::uint32_t chunk, std::uint64_t total,
                                     std::optional<std::uint32_t> mib = std::nullopt) {
    protocol::StreamDeviceRequest s;
    s.read = {1, "id", std::string(64, 'a'), offset, chunk, 0, 0, true};
    s.total_length = total;
    s.remote_buffer_mib = mib;
    return s;
}

// Runs each row in bounded and in continuous mode; the modes differ in the cap of 64 MiB and 64
// chunks. The row of 65 chunks of 512 KiB is only 32.5 MiB and so fails on the chunk count alone,
// while 64 MiB + 512 bytes goes over both limits, as it needs a 65th chunk.
TEST(StreamRequestRulesTest, BoundedCapsAndDeviceBounds) {
    constexpr std::uint64_t MiB = 1048576;
    // The last 1 MiB range that fits starts at 255 MiB; asking for 2 MiB from there must fail. The
    // overflow row starts 4096 bytes below 2^64, so offset + 8192 wraps round to 4096, which a
    // plain comparison of the sum with the capacity would accept.
    const std::uint64_t capacity = 256 * MiB;
    struct Case {
        const char* name;
        protocol::StreamDeviceRequest request;
        std::uint32_t sector;
        bool bounded_ok;
        bool continuous_ok;
    };
    // Takes the request by value, edits that copy and returns it, so a row can alter a field that
    // stream() has no parameter for.
    auto with = [](protocol::StreamDeviceRequest s, auto change) {
        change(s);
        return s;
    };
    const Case cases[] = {
        {"64 MiB in 1 MiB chunks", stream(0, MiB, 64 * MiB), 512, true, true},
        {"64 MiB + 512", stream(0, MiB, 64 * MiB + 512), 512, false, true},
        {"65 chunks", stream(0, 512 * 1024, 65 * 512 * 1024), 512, false, true},
        {"short last chunk", stream(4096, MiB, 3 * MiB + 4096), 4096, true, true},
        {"to the end", stream(capacity - MiB, MiB, MiB), 4096, true, true},
        {"past the end", stream(capacity - MiB, MiB, 2 * MiB), 512, false, false},
        {"offset not aligned", stream(512, MiB, MiB), 4096, false, false},
        {"total not aligned", stream(0, MiB, MiB + 100), 512, false, false},
        {"chunk not aligned", stream(0, 1000, 4000), 512, false, false},
        {"chunk 0", stream(0, 0, 512), 512, false, false},
        {"chunk above 16 MiB", stream(0, 16 * MiB + 512, 32 * MiB), 512, false, false},
        {"total 0", stream(0, MiB, 0), 512, false, false},
        {"overflow", stream(0xFFFFFFFFFFFFF000ull, 4096, 8192), 4096, false, false},
        {"buffer 63", stream(0, MiB, MiB, 63), 512, false, false},
        {"buffer 64", stream(0, MiB, MiB, 64), 512, true, true},
        {"buffer 512", stream(0, MiB, MiB, 512), 512, true, true},
        {"buffer 513", stream(0, MiB, MiB, 513), 512, false, false},
        {"sector 768", stream(0, 768 * 4, 768 * 4), 768, false, false},
        {"handle 0", with(stream(0, MiB, MiB), [](auto& s) { s.read.handle_id = 0; }), 512, false, false},
        {"empty source id", with(stream(0, MiB, MiB), [](auto& s) { s.read.source_id.clear(); }), 512, false, false},
        {"513-byte source id", with(stream(0, MiB, MiB), [](auto& s) { s.read.source_id = std::string(513, 'x'); }),
         512, false, false},
        {"upper-case fingerprint",
         with(stream(0, MiB, MiB), [](auto& s) { s.read.prefix_fingerprint = std::string(64, 'E'); }), 512, true, true},
        {"63-digit fingerprint",
         with(stream(0, MiB, MiB), [](auto& s) { s.read.prefix_fingerprint = std::string(63, 'e'); }), 512, false,
         false},
    };
    for (const Case& c : cases) {
        for (bool continuous : {false, true}) {
            // Every refusal carries the same kind and message, so the row's name in the failure
            // text is what tells which rule gave the wrong answer.
            auto r = helper_validate_stream_request(c.request, capacity, c.sector, stream_limits_from(continuous));
            EXPECT_EQ(r.has_value(), continuous ? c.continuous_ok : c.bounded_ok)
                << c.name << (continuous ? " (continuous)" : " (bounded)");
            if (!r) {
                EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
                EXPECT_EQ(r.error().message(), "invalid bounded device stream range or identity");
            }
        }
    }
}

// The expected depths equal budget / chunk / encoders, rounded down and capped at 512. For example
// 256 MiB / 4 MiB / 2 = 32, and 64 MiB with chunks of 16 MiB + 512 bytes leaves 3 whole chunks, so
// 3 / 2 = 1. The last row would give 524288 without the cap.
TEST(PipelineShapeTest, QueueDepthAndEncoderCount) {
    constexpr std::uint32_t MiB = 1048576;
    struct Case {
        std::optional<std::uint32_t> mib;
        std::uint32_t chunk;
        unsigned encoders;
        std::size_t depth;
    };
    const Case cases[] = {{std::nullopt, 4 * MiB, 2, 32}, {std::nullopt, 16 * MiB, 2, 8}, {512, MiB, 1, 512},
                          {64, 16 * MiB, 2, 2},          {64, 16 * MiB + 512, 2, 1},     {256, 512, 1, 512}};
    for (const Case& c : cases) {
        EXPECT_EQ(pipeline_shape(stream(0, c.chunk, c.chunk, c.mib), c.encoders).queue_depth, c.depth)
            << c.chunk << " " << c.encoders;
    }
    EXPECT_EQ(pipeline_shape(stream(0, 4096, 4096), 1).budget_bytes, 268435456u);
    EXPECT_EQ(pipeline_shape(stream(0, 4096, 4096, 64), 1).budget_bytes, 67108864u);
    // A first argument of 0 gives one encoder even when the second is 8; a nonzero one gives two
    // with 4 or 8 and one with 3.
    EXPECT_EQ(stream_encoder_count(0, 8), 1u);
    EXPECT_EQ(stream_encoder_count(2, 8), 2u);
    EXPECT_EQ(stream_encoder_count(3, 4), 2u);
    EXPECT_EQ(stream_encoder_count(1, 3), 1u);
}

// Each test gets new storage and an empty handle table, so its first handle is 1. Handles opened
// within one test stay in the table, because nothing here closes them.
class OpenDiskTest : public ::testing::Test {
protected:
    MemoryStorage storage;
    HandleTable table;

    Result<protocol::DeviceOpened> open(const RemoteDisk& d) {
        return open_remote_disk(storage, table, protocol::OpenDeviceRequest{d});
    }
    // ASSERT_FALSE returns from this helper only, so the calling test goes on with its later steps
    // after a failure.
    static void expect_error(const Result<protocol::DeviceOpened>& r, const char* message) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), message);
    }
};

// Opening the same disk again gives a new handle each time, so one disk is enough to fill the
// table. The refused seventeenth open must leave the 16 entries as they were.
TEST_F(OpenDiskTest, OpensGivesHandlesAndRefusesTheSeventeenth) {
    const RemoteDisk disk = storage.add("/dev/sdb", 2 * 1048576);
    for (std::uint32_t i = 1; i <= 16; ++i) {
        auto r = open(disk);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->handle_id, i);
        EXPECT_EQ(r->source_id, disk.source_id);
        EXPECT_EQ(r->size_bytes, disk.size_bytes);
        EXPECT_EQ(r->prefix_fingerprint, disk.prefix_fingerprint);
    }
    expect_error(open(disk), "too many remote disk handles");
    EXPECT_EQ(table.entries.size(), 16u);
}

// Each step breaks one thing, checks the error and puts the thing back, since the next step relies
// on the first disk matching its record again. A step added here must restore what it changes, or
// later steps fail for the wrong reason.
TEST_F(OpenDiskTest, IdentityFailures) {
    RemoteDisk disk = storage.add("/dev/sdb", 1048576);
    RemoteDisk other = storage.add("/dev/sdc", 1048576, 512, 9);
    const char* ambiguous = "selected disk identity or partition layout changed or is ambiguous; refresh inventory";

    RemoteDisk changed = disk;
    storage.disks[0].state->bytes[100] ^= 0xFF;  // the partition table changed since the inventory
    expect_error(open(changed), ambiguous);
    // The same XOR applied twice gives back the original byte.
    storage.disks[0].state->bytes[100] ^= 0xFF;

    RemoteDisk shared = other;
    storage.disks[1].record.source_id = disk.source_id;  // another path with the requested source id
    expect_error(open(disk), ambiguous);
    storage.disks[1].record.source_id = other.source_id;

    RemoteDisk invalid = disk;
    // The message differs from the ambiguous one: the record itself is malformed, which is told
    // apart from a good record that no longer matches.
    invalid.logical_sector_bytes = 768;
    expect_error(open(invalid), "invalid remote disk identity");

    // The listed record stays as it was and only the identity of the opened disk differs, as when
    // a path leads to another device between the listing and the open.
    storage.disks[0].state->identity = "linux:8:99:other:Model";
    expect_error(open(disk), "opened disk identity changed");
    storage.disks[0].state->identity = disk.source_id;

    // The hook flips a bit of the first byte during the open, after the request has matched the
    // inventory. It is then removed and the bit flipped back, or the next step would fail for this
    // reason as well.
    storage.disks[0].state->after_open = [](test_support::MemoryDiskState& s) { s.bytes[0] ^= 1; };
    expect_error(open(disk), "disk partition layout changed while opening; refresh inventory");
    storage.disks[0].state->after_open = nullptr;
    storage.disks[0].state->bytes[0] ^= 1;

    RemoteDisk no_bus = disk;
    // The request and the stored record are changed alike, so they still agree and the refusal can
    // come only from the unknown transport.
    no_bus.connection->bus = ConnectionBus::unknown;
    storage.disks[0].record.connection->bus = ConnectionBus::unknown;
    auto r = open(no_bus);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
    // None of the failed opens above may leave an entry behind.
    EXPECT_TRUE(table.entries.empty());
}

// The disk has 32 KiB, less than the 1 MiB prefix that is hashed on a larger disk, so the
// fingerprint must cover all its bytes and no more.
TEST_F(OpenDiskTest, SmallDiskIsFingerprintedWhole) {
    const RemoteDisk disk = storage.add("/dev/sdb", 8 * 4096, 4096);
    EXPECT_EQ(disk.prefix_fingerprint, sha256_hex(storage.disks[0].state->bytes));
    EXPECT_TRUE(open(disk));
}

TEST_F(OpenDiskTest, ReadsCheckIdentityAndAlignmentAndRevalidateAroundTheRead) {
    const RemoteDisk disk = storage.add("/dev/sdb", 64 * 4096, 4096);
    const std::uint32_t id = open(disk)->handle_id;
    auto read = [&](std::uint32_t handle, std::string fingerprint, std::uint64_t offset, std::uint32_t length) {
        protocol::ReadDeviceRequest r{handle, disk.source_id, std::move(fingerprint), offset, length, 0, 0, false};
        std::vector<std::uint8_t> out(length);
        return read_open_disk(table, r, out);
    };
    // Taken as a difference, so that checks made while opening do not count. One successful read
    // must add two, one on each side of the read.
    const int before = storage.disks[0].state->revalidations;
    // Sector 63 is the last of 64, so this read ends exactly at the end of the disk.
    auto at_end = read(id, disk.prefix_fingerprint, 63 * 4096, 4096);
    ASSERT_TRUE(at_end);
    EXPECT_EQ(*at_end, 4096u);
    EXPECT_EQ(storage.disks[0].state->revalidations - before, 2);
    struct Case {
        std::uint32_t handle;
        std::string fingerprint;
        std::uint64_t offset;
        std::uint32_t length;
        const char* error;
    };
    // With 4096-byte sectors, 512 is misaligned as an offset and as a length. 8192 bytes from
    // sector 63 would reach one sector past the end. A length of 0 is refused too, unlike in the
    // file reads of the helper.
    const Case cases[] = {
        {99, disk.prefix_fingerprint, 0, 4096, "remote disk handle is not open"},
        {id, std::string(64, 'b'), 0, 4096, "remote disk source identity mismatch"},
        {id, disk.prefix_fingerprint, 512, 4096, "remote disk read is out of bounds or not sector aligned"},
        {id, disk.prefix_fingerprint, 0, 512, "remote disk read is out of bounds or not sector aligned"},
        {id, disk.prefix_fingerprint, 63 * 4096, 8192, "remote disk read is out of bounds or not sector aligned"},
        {id, disk.prefix_fingerprint, 0, 0, "remote disk read is out of bounds or not sector aligned"},
    };
    for (const Case& c : cases) {
        auto r = read(c.handle, c.fingerprint, c.offset, c.length);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

}  // namespace
}  // namespace korvu::helper
