/*
 * Pins down the limits, the order of checks and the exact error texts of image browsing. Path
 * rules are tested alone, then through whole browse calls on an all-zero image, where a reader
 * that gets to run fails with its own signature message. That difference shows whether a refusal
 * came before or after the filesystem was read. The last test drives the partition device
 * directly, with a generated stream in place of a large buffer.
 */
#include <gtest/gtest.h>

#include <string>

#include "browser/browse.hpp"
#include "browser/image_browser.hpp"

namespace korvu::browser {
namespace {

TEST(BrowsePath, Rules) {
    // Builds "a/a/.../a/", 256 characters with 128 components, which is the most allowed.
    // Appending "b" makes a 129th component, and that alone turns the path invalid.
    std::string many(128 * 2, 'a');
    for (std::size_t i = 0; i < many.size(); i += 2) many[i + 1] = '/';
    std::string too_many = many + "b";
    struct Case { std::string path; const char* want; };
    // Each entry pairs a path with its expected error, and a null pointer means the path is
    // accepted. The string holding a zero byte needs its explicit length, or it would end after
    // "a". The 4097 slashes contain no component at all, so their refusal shows that the size
    // limit counts raw bytes.
    const Case cases[] = {
        {"", nullptr},
        {"/", nullptr},
        {"\\", nullptr},
        {"//a//b/", nullptr},
        {"a\\b", nullptr},
        {"...", nullptr},
        {many, nullptr},
        {too_many, "directory path contains an unsupported component"},
        {"/a/../b", "directory path contains an unsupported component"},
        {"/./b", "directory path contains an unsupported component"},
        {"a\\..", "directory path contains an unsupported component"},
        {"C:/x", "directory path contains an unsupported component"},
        {std::string("a\0b", 3), "directory path contains an unsupported component"},
        {std::string(4096, 'a'), nullptr},
        {std::string(4097, 'a'), "directory path exceeds size limit"},
        {std::string(4097, '/'), "directory path exceeds size limit"},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters so that a failing case with thousands of bytes does not flood the
        // log.
        SCOPED_TRACE(c.path.substr(0, 40));
        auto r = validate_browse_path(c.path);
        if (c.want == nullptr) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            // The assertion ends the test here on an unexpected success, since there would be no
            // error to inspect below.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
            EXPECT_EQ(r.error().message(), c.want);
        }
    }
}

// A browser over a blank image whose partitions carry the given classifications.
ImageBrowser browser_with(std::vector<BrowsedFilesystem> filesystems) {
    // The image has 64 sectors of 512 bytes. Partitions take 8 sectors each from sector 8 on:
    // index 0 starts at byte 4096, index 3 at sector 32, byte 16384. Seven fit, the last one
    // ending at sector 64.
    ImageBrowser b;
    b.reader = share_image(std::make_unique<MemoryImageReader>(std::vector<std::uint8_t>(64 * 512, 0)));
    b.image_size = 64 * 512;
    b.table = PartitionTableKind::Mbr;
    for (std::size_t i = 0; i < filesystems.size(); ++i) {
        BrowsedPartition p;
        p.name = fmt::format("Partition {}", i + 1);
        p.filesystem = filesystems[i];
        p.index = i;
        // The number counts from one and the index from zero; browse calls take the index.
        p.number = i + 1;
        p.start_lba = 8 + 8 * i;
        p.sector_count = 8;
        p.byte_offset = p.start_lba * 512;
        p.byte_size = 4096;
        b.partitions.push_back(p);
    }
    return b;
}

TEST(BrowsePartition, RefusalsBeforeAnyFilesystemIsRead) {
    using Kind = BrowsedFilesystem::Kind;
    // Four partitions, so index 4 is the first one out of range.
    auto b = browser_with({BrowsedFilesystem::unsupported("exFAT"), BrowsedFilesystem::unsupported("unrecognized filesystem"),
                           {Kind::Ext4NeedsRecovery, {}}, {Kind::Fat32, {}}});
    struct Case { std::uint64_t index; std::string path; ErrorKind kind; const char* want; };
    // Entries with two faults fix the order of checks. Index 99 with a bad path reports the index,
    // and unsupported partition 0 with a bad path reports the path. So the index is checked first,
    // then the path, then the classification.
    const Case cases[] = {
        {4, "/", ErrorKind::invalid_data, "partition index is out of range"},
        {99, "/a/../b", ErrorKind::invalid_data, "partition index is out of range"},
        {0, "/", ErrorKind::unsupported, "filesystem is recognized as unsupported for read-only browsing"},
        {1, "/x", ErrorKind::unsupported, "filesystem is recognized as unsupported for read-only browsing"},
        {0, "/a/../b", ErrorKind::invalid_data, "directory path contains an unsupported component"},
        {2, "/", ErrorKind::permission_denied, "ext4 journal recovery is required; explicit as-is consent is required"},
        {3, std::string(4097, 'a'), ErrorKind::invalid_data, "directory path exceeds size limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto r = browse_partition(b, c.index, c.path, AsIsConsent::withheld);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.want);
    }
    // The short form never consents.
    auto r = browse_partition_entry(b, 2, "/");
    // Partition 2 needs recovery, so permission_denied shows that the call without a consent
    // argument acts as if consent were withheld.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::permission_denied);
}

TEST(BrowsePartition, ReaderErrorsBecomeInvalidDataWithTheirText) {
    using Kind = BrowsedFilesystem::Kind;
    // Zeroed partitions: each reader fails on its own terms, and the browse reports that as invalid data.
    auto b = browser_with({{Kind::Fat32, {}}, {Kind::Ntfs, {}}, {Kind::Ext4, {}}, {Kind::Ext4NeedsRecovery, {}}});
    // Listed in partition order. The last two match because both ext4 classifications end in the
    // same reader.
    const char* want[] = {"FAT boot sector signature is missing", "NTFS boot sector signature is missing",
                          "ext4: superblock magic is missing", "ext4: superblock magic is missing"};
    for (std::uint64_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Consent is given so that partition 3 gets past the recovery refusal and reaches its
        // reader.
        auto r = browse_partition(b, i, "/", AsIsConsent::given);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(r.error().message(), want[i]);
    }
}

TEST(PartitionDevice, BudgetBoundsAndReadOnlyUse) {
    // A stream of zeros larger than the budget, without holding it in memory.
    struct Zeros final : disk::SeekableReader {
        std::uint64_t size, pos = 0;
        explicit Zeros(std::uint64_t s) : size(s) {}
        Result<std::size_t> read(std::span<std::uint8_t> out) override {
            // At the end of the stream the remaining size is zero, so the read returns 0 bytes.
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - pos));
            std::fill_n(out.begin(), n, 0);
            pos += n;
            return n;
        }
        Result<std::uint64_t> seek(disk::StreamSeek to) override {
            // With an origin other than start, the offset is added to the size: size 4096 and
            // relative -10 give 4086.
            pos = to.origin == disk::SeekOrigin::start ? to.from_start
                                                        : static_cast<std::uint64_t>(static_cast<std::int64_t>(size) + to.relative);
            return pos;
        }
    };
    // The extra 1 MiB keeps the image larger than the budget, so the refusal below cannot come
    // from the image's end.
    const std::uint64_t size = browse_read_budget + (1u << 20);
    auto image = share_image(std::make_unique<Zeros>(size));
    auto device = PartitionDevice::open(image, 0, size);
    ASSERT_TRUE(device);
    std::vector<std::uint8_t> chunk(16u << 20);
    // Reads 16 MiB at a time until the budget is used up. Every read must succeed, which needs a
    // budget that is a multiple of 16 MiB; otherwise the last read would overshoot it.
    for (std::uint64_t at = 0; at < browse_read_budget; at += chunk.size()) ASSERT_TRUE(device->read_exact_at(at, chunk));
    std::uint8_t one = 0;
    // One byte at offset 0 lies well within bounds and was read before, so only the running total
    // can cause this refusal.
    auto over = device->read_exact_at(0, std::span(&one, 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "filesystem read exceeds its bounded safety budget");

    // A new device over the same image starts with its own budget, so the errors below concern
    // bounds alone.
    auto fresh = PartitionDevice::open(image, 0, 4096);
    ASSERT_TRUE(fresh);
    auto past = fresh->read_exact_at(4097, std::span(&one, 1));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "seek outside partition bounds");
    // Offset 4095 is valid but has one byte left of the two requested. That is an early end of
    // data, not a seek error.
    auto short_read = fresh->read_exact_at(4095, std::span(chunk).first(2));
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind(), ErrorKind::unexpected_eof);
    // Ten bytes remain from this start, so a length of 11 passes the image's end by one and the
    // open itself fails.
    auto beyond = PartitionDevice::open(image, size - 10, 11);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(), "partition reader range exceeds image bounds");
}

}  // namespace
}  // namespace korvu::browser
