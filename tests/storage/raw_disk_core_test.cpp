#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "storage/raw_disk.hpp"
#include "support/storage_fake_disk.hpp"

namespace korvu::storage {
namespace {

using test_support::FakeDiskState;
using test_support::make_fake_raw_disk;

constexpr std::string_view alignment_message = "disk I/O must be sector aligned and remain within device capacity";

TEST(SectorTransfer, AlignmentAndCapacityBounds) {
    constexpr std::uint64_t cap = 64 * 4096;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t position, length;
        std::uint32_t sector;
        std::uint64_t capacity;
        bool ok;
    } cases[] = {
        {0, 4096, 4096, cap, true},
        {cap - 4096, 4096, 4096, cap, true},   // the last sector
        {cap, 4096, 4096, cap, false},         // one past it
        {cap - 4096, 8192, 4096, cap, false},  // runs over the end
        {512, 4096, 4096, cap, false},         // 512 into a 4096-byte sector
        {4096, 0, 4096, cap, true},            // nothing, at a boundary
        {cap, 0, 4096, cap, true},             // nothing, at the very end
        {0, 100, 512, cap, false},             // part of a sector
        {0, 512, 0, cap, false},               // no sector size
        {max - 511, 1024, 512, max, false},    // position + length overflows
    };
    for (const auto& c : cases) {
        auto r = check_sector_transfer(c.position, c.length, c.sector, c.capacity);
        EXPECT_EQ(r.has_value(), c.ok) << c.position << "+" << c.length << "/" << c.sector;
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
            EXPECT_EQ(r.error().message(), alignment_message);
        }
    }
}

TEST(SeekTarget, StaysInsideCapacity) {
    constexpr std::uint64_t cap = 1 << 20;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        SeekFrom target;
        std::uint64_t position;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {SeekFrom::start(cap), 0, cap},
        {SeekFrom::start(cap + 1), 0, std::nullopt},
        {SeekFrom::end(0), 0, cap},
        {SeekFrom::end(1), 0, std::nullopt},
        {SeekFrom::end(-static_cast<std::int64_t>(cap)), 0, 0},
        {SeekFrom::end(-static_cast<std::int64_t>(cap) - 1), 0, std::nullopt},
        {SeekFrom::end(min), 0, std::nullopt},
        {SeekFrom::current(512), 1024, 1536},
        {SeekFrom::current(-1024), 1024, 0},
        {SeekFrom::current(-1025), 1024, std::nullopt},
        {SeekFrom::current(max), 1024, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = resolve_seek_target(c.target, c.position, cap);
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << static_cast<int>(c.target.origin) << " " << c.target.offset;
        if (r) {
            EXPECT_EQ(*r, *c.expected);
        } else {
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
            EXPECT_EQ(r.error().message(), "seek is outside device capacity");
        }
    }
}

TEST(HeldIdentity, FormatsAndSplitsAtTheFirstColon) {
    EXPECT_EQ(format_held_identity("\\\\.\\PhysicalDrive2", "AB:CD"), "windows:\\\\.\\PhysicalDrive2:AB:CD");
    struct Case {
        std::string_view text;
        std::optional<std::pair<std::string_view, std::string_view>> parts;
    } cases[] = {
        {"windows:\\\\.\\PhysicalDrive2:AB:CD", std::pair{"\\\\.\\PhysicalDrive2", "AB:CD"}},
        {"windows:\\\\.\\PhysicalDrive17:", std::pair{"\\\\.\\PhysicalDrive17", ""}},
        {"windows:\\\\.\\PhysicalDrive:X", std::nullopt},    // no digits
        {"windows:\\\\.\\PhysicalDrive+1:X", std::nullopt},  // only digits in a held path
        {"windows:\\\\.\\PhysicalDrive1", std::nullopt},     // no serial separator
        {"linux:\\\\.\\PhysicalDrive1:X", std::nullopt},
        {"windows", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_held_identity(c.text);
        ASSERT_EQ(parsed.has_value(), c.parts.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->path, c.parts->first);
            EXPECT_EQ(parsed->serial, c.parts->second);
        }
    }
}

TEST(HeldDiskCheck, SerialAndGeometryMustBeUnchanged) {
    const HeldDiskFacts held{"SN:1", 1 << 20, 512};
    EXPECT_TRUE(check_held_disk(held, held));
    HeldDiskFacts changed[] = {{"SN:2", 1 << 20, 512}, {"sn:1", 1 << 20, 512}, {"SN:1 ", 1 << 20, 512},
                               {"SN:1", 2 << 20, 512}, {"SN:1", 1 << 20, 4096}};
    for (const auto& now : changed) {
        auto r = check_held_disk(held, now);
        ASSERT_FALSE(r) << now.serial;
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(r.error().message(), "held disk identity or geometry changed");
    }
}

TEST(PhysicalDriveNumber, DecimalThatFits32Bits) {
    struct Case {
        std::string_view path;
        std::optional<std::uint32_t> number;
    } cases[] = {
        {"\\\\.\\PhysicalDrive0", 0u},
        {"\\\\.\\PhysicalDrive+7", 7u},
        {"\\\\.\\PhysicalDrive4294967295", 4294967295u},
        {"\\\\.\\PhysicalDrive4294967296", std::nullopt},
        {"\\\\.\\PhysicalDrive", std::nullopt},
        {"\\\\.\\PhysicalDrive+", std::nullopt},
        {"\\\\.\\PhysicalDrive++1", std::nullopt},
        {"\\\\.\\PhysicalDrive-1", std::nullopt},
        {"\\\\.\\PhysicalDrive1 ", std::nullopt},
        {"\\\\.\\physicaldrive1", std::nullopt},
        {"<unknown disk>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(physical_drive_number(c.path), c.number) << c.path;
}

TEST(RawDiskCore, EveryReadRevalidatesAndStaysInBounds) {
    auto state = std::make_shared<FakeDiskState>();
    RawDisk disk = make_fake_raw_disk(state, 8 * 512, 512, false);
    std::vector<std::uint8_t> buf(512);

    ASSERT_EQ(disk.seek(SeekFrom::start(7 * 512)).value(), 7u * 512);
    ASSERT_EQ(disk.read(buf).value(), 512u);  // the last sector
    EXPECT_EQ(buf[0], state->bytes[7 * 512]);
    EXPECT_EQ(disk.stream_position().value(), 8u * 512);

    auto past = disk.read(buf);  // one past the last sector
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), alignment_message);
    EXPECT_EQ(state->revalidations, 2);
    EXPECT_EQ(state->reads, 1);

    std::vector<std::uint8_t> part(100);
    ASSERT_TRUE(disk.seek(SeekFrom::start(0)));
    EXPECT_EQ(disk.read(part).error().message(), alignment_message);
}

TEST(RawDiskCore, FailedRevalidationStopsTheReadAndNamesTheDisk) {
    auto state = std::make_shared<FakeDiskState>();
    RawDisk disk = make_fake_raw_disk(state, 4096, 512, false);
    state->revalidate_failures.push_back(
        Error(ErrorKind::permission_denied,
              "USB disk must remain offline for exclusive access; offline it in Disk Management and retry"));
    std::vector<std::uint8_t> buf(512);
    auto r = disk.read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(r.error().message(),
              "raw disk identity/state revalidation failed for \\\\.\\PhysicalDrive3: USB disk must remain offline "
              "for exclusive access; offline it in Disk Management and retry");
    EXPECT_EQ(state->reads, 0);
}

TEST(RawDiskCore, ReadFailureCarriesPositionAndKind) {
    auto state = std::make_shared<FakeDiskState>();
    RawDisk disk = make_fake_raw_disk(state, 4096, 512, false);
    state->read_failures.push_back(Error::from_os(EIO));
    ASSERT_TRUE(disk.seek(SeekFrom::start(1024)));
    std::vector<std::uint8_t> buf(1024);
    auto r = disk.read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("raw disk read failed for \\\\.\\PhysicalDrive3 at byte 1024 (1024 bytes requested): "))
        << r.error().message();
    EXPECT_EQ(r.error().os_code(), EIO);
}

TEST(RawDiskCore, OnlyTheFirstSuccessfulWriteIsRevalidated) {
    auto state = std::make_shared<FakeDiskState>();
    RawDisk disk = make_fake_raw_disk(state, 4096, 512, true, true);
    std::vector<std::uint8_t> data(512, 0xAB);
    state->revalidate_failures.push_back(Error(ErrorKind::invalid_data, "held disk identity or geometry changed"));

    auto first = disk.write(data);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ErrorKind::invalid_data);
    EXPECT_FALSE(disk.write_revalidated());
    EXPECT_EQ(state->writes, 0);

    ASSERT_EQ(disk.write(data).value(), 512u);  // revalidates again, then writes
    EXPECT_TRUE(disk.write_revalidated());
    ASSERT_EQ(disk.write(data).value(), 512u);
    EXPECT_EQ(state->revalidations, 2);
    EXPECT_EQ(state->writes, 2);
    EXPECT_EQ(state->bytes[1023], 0xAB);

    // The last sector is writable; one past it is not, and nothing reaches the device.
    ASSERT_TRUE(disk.seek(SeekFrom::end(-512)));
    EXPECT_TRUE(disk.write(data));
    EXPECT_EQ(disk.write(data).error().message(), alignment_message);
    EXPECT_EQ(state->writes, 3);
}

TEST(RawDiskCore, ReadOnlyHandleRefusesWritesBeforeTheDevice) {
    auto state = std::make_shared<FakeDiskState>();
    RawDisk disk = make_fake_raw_disk(state, 4096, 512, false);
    std::vector<std::uint8_t> data(512);
    auto r = disk.write(data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(r.error().message(), "device opened read-only");
    EXPECT_EQ(state->revalidations, 0);
    EXPECT_EQ(state->writes, 0);
}

TEST(RawDiskCore, SeeksAreNotRevalidatedAndPositionBeyondCapacityIsRefused) {
    auto state = std::make_shared<FakeDiskState>();
    RawDisk disk = make_fake_raw_disk(state, 4096, 512, false);
    EXPECT_EQ(disk.seek(SeekFrom::start(4096)).value(), 4096u);
    EXPECT_FALSE(disk.seek(SeekFrom::start(4097)));
    EXPECT_FALSE(disk.seek(SeekFrom::end(1)));
    EXPECT_EQ(disk.seek(SeekFrom::end(-4096)).value(), 0u);
    EXPECT_EQ(state->revalidations, 0);
    state->position = 5000;  // moved behind the handle's back
    auto pos = disk.stream_position();
    ASSERT_FALSE(pos);
    EXPECT_EQ(pos.error().message(), "seek is outside device capacity");
}

TEST(RawDiskCore, FlushPlainAndWithContext) {
    auto state = std::make_shared<FakeDiskState>();
    RawDisk disk = make_fake_raw_disk(state, 4096, 512, true, true);
    EXPECT_TRUE(disk.flush());
    state->flush_failure = Error::from_os(EIO);
    EXPECT_EQ(disk.flush().error(), *state->flush_failure);
    auto r = disk.flush_with_context();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("raw disk flush failed for \\\\.\\PhysicalDrive3: "));
    EXPECT_EQ(r.error().kind(), state->flush_failure->kind());
}

}  // namespace
}  // namespace korvu::storage
