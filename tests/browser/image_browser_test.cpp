/*
 * Builds small disk images byte by byte in memory and checks how they are read as partition tables
 * and filesystems, with no fixture files or outside tools. Disk writes MBR and EBR records, and
 * Gpt lays a GPT header and entry array on top of a Disk. The finished bytes go through browse
 * into read_image_partitions, and tests compare the resulting partitions or the exact error text.
 * For a GPT image the entries must be added before finish, which computes the checksums. The probe
 * helper wraps a filesystem in a one-partition disk, while a few tests call the device probe or
 * the formatting functions directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "browser/image_browser.hpp"
#include "core/crc32.hpp"

namespace korvu::browser {
namespace {

// The three writers store little-endian, as MBR, GPT, ext4 and NTFS fields require: 0xEF53 becomes
// 53 EF. The caller must leave room for the whole value after `at`.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Starts as all zeros in 512-byte sectors, so whatever a test does not write reads as an empty
// table slot or an unrecognized filesystem.
struct Disk {
    std::vector<std::uint8_t> bytes;
    explicit Disk(std::size_t sectors) : bytes(sectors * 512, 0) {}
    // Both the MBR in sector 0 and every EBR in a chain need this signature; an EBR without it is
    // an invalid record.
    void sign(std::size_t sector) {
        bytes[sector * 512 + 510] = 0x55;
        bytes[sector * 512 + 511] = 0xAA;
    }
    // An MBR-style entry in the record at `sector`.
    void entry(std::size_t sector, int slot, std::uint8_t type, std::uint32_t start, std::uint32_t count) {
        // Slot 0 is at offset 446 and slot 1 at 462. The start is written as given, and its
        // meaning depends on the record: absolute in the MBR, counted from the EBR itself for a
        // logical partition, and from the container's start for a link to the next EBR.
        std::size_t at = sector * 512 + 446 + 16 * static_cast<std::size_t>(slot);
        bytes[at + 4] = type;
        put32(bytes, at + 8, start);
        put32(bytes, at + 12, count);
    }
};

// The length is saved before the vector is moved. Without a sector size the reader works with
// 512-byte sectors.
Result<ImageBrowser> browse(std::vector<std::uint8_t> bytes, std::optional<std::uint32_t> sector = std::nullopt) {
    std::uint64_t size = bytes.size();
    return read_image_partitions(std::make_unique<MemoryImageReader>(std::move(bytes)), size, sector);
}

// Turns success into "ok", so one string comparison covers both an unexpected success and a wrong
// message.
std::string error_of(const Result<ImageBrowser>& r) { return r ? std::string("ok") : r.error().message(); }

// A GPT disk of `sectors` sectors with one entry array at LBA 2 (128 entries of 128 bytes); `edit`
// changes the header before its checksum is computed unless `after_crc` asks otherwise.
struct Gpt {
    Disk disk;
    // Writes a protective MBR entry of type 0xEE and a primary header at LBA 1. The header names
    // the last sector as the place of the backup, but no backup is written there.
    explicit Gpt(std::size_t sectors) : disk(sectors) {
        disk.sign(0);
        disk.entry(0, 0, 0xEE, 1, static_cast<std::uint32_t>(sectors - 1));
        auto& b = disk.bytes;
        std::memcpy(&b[512], "EFI PART", 8);
        put32(b, 512 + 8, 0x00010000);
        put32(b, 512 + 12, 92);
        put64(b, 512 + 24, 1);
        put64(b, 512 + 32, sectors - 1);
        // The array of 128 * 128 = 16384 bytes fills 32 sectors, LBA 2 to 33, so 34 is the first
        // usable one. At the other end 33 sectors are kept for the backup array and header: with
        // 400 sectors the last usable LBA is 366.
        put64(b, 512 + 40, 34);
        put64(b, 512 + 48, sectors - 34);
        put64(b, 512 + 72, 2);
        put32(b, 512 + 80, 128);
        put32(b, 512 + 84, 128);
    }
    // The array starts at LBA 2, which is byte 1024.
    std::size_t entry_at(int i) const { return 1024 + 128 * static_cast<std::size_t>(i); }
    // Only the first byte of the type GUID is set, which is enough to mark the slot as used.
    // `last` is inclusive, as GPT stores it. The name is UTF-16 in a field of 36 units, and a
    // longer one would run into the next entry.
    void add(int i, std::uint8_t type_byte, std::uint64_t first, std::uint64_t last, std::u16string name = u"") {
        auto& b = disk.bytes;
        std::size_t at = entry_at(i);
        b[at] = type_byte;
        put64(b, at + 32, first);
        put64(b, at + 40, last);
        for (std::size_t u = 0; u < name.size(); ++u) put16(b, at + 56 + 2 * u, name[u]);
    }
    // The GUID is given in disk order, where the first three fields are little-endian: 28 73 2a c1
    // is read as c12a7328.
    void add_efi(int i, std::uint64_t first, std::uint64_t last) {
        static const std::uint8_t efi[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                             0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
        std::memcpy(&disk.bytes[entry_at(i)], efi, 16);
        put64(disk.bytes, entry_at(i) + 32, first);
        put64(disk.bytes, entry_at(i) + 40, last);
    }
    // The order matters. The array checksum is a header field, so it is stored first; `edit` runs
    // next, and the header checksum comes last and covers its changes. An edit to the array itself
    // leaves the stored array checksum stale, which one refusal case uses. The bytes are returned
    // as a copy.
    std::vector<std::uint8_t> finish(const std::function<void(std::vector<std::uint8_t>&)>& edit = {}) {
        auto& b = disk.bytes;
        put32(b, 512 + 88, crc32(std::span(b).subspan(1024, 128 * 128)));
        if (edit) edit(b);
        // The header checksum is defined over a header whose own checksum field is zero.
        put32(b, 512 + 16, 0);
        // The stated size is clamped to 92..512, so a bad size written by `edit` still gives a
        // calculable checksum. A stated 91, for instance, is summed over 92 bytes.
        std::uint32_t header_size = std::min<std::uint32_t>(
            512, std::max<std::uint32_t>(92, b[512 + 12] | (b[512 + 13] << 8)));
        put32(b, 512 + 16, crc32(std::span(b).subspan(512, header_size)));
        return b;
    }
};

TEST(ImageGeometry, RefusesBadLengthsAndSectorSizes) {
    struct Case { std::size_t bytes; std::optional<std::uint32_t> sector; };
    // In order: an empty image, a length that is no multiple of 512, a sector size that is refused
    // although the length divides by it, and a valid sector size that the length does not divide
    // by.
    for (const Case& c : {Case{0, std::nullopt}, Case{1000, std::nullopt}, Case{4096, 2048u}, Case{4096 + 512, 4096u}}) {
        SCOPED_TRACE(c.bytes);
        auto r = browse(std::vector<std::uint8_t>(c.bytes, 0), c.sector);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(r.error().message(), "invalid image length or logical sector size");
    }
}

// The boot signature alone does not make an MBR: with no used slot the image is Raw, just like one
// full of zeros.
TEST(ImageGeometry, UnsignedOrEmptyTablesAreRaw) {
    Disk signed_empty(16);
    signed_empty.sign(0);
    for (auto bytes : {std::vector<std::uint8_t>(16 * 512, 0), signed_empty.bytes}) {
        auto r = browse(bytes);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->table, PartitionTableKind::Raw);
        EXPECT_TRUE(r->partitions.empty());
        EXPECT_EQ(r->image_size, 16u * 512);
        EXPECT_EQ(r->logical_sector_size, 512u);
    }
    auto big = browse(std::vector<std::uint8_t>(8 * 4096, 0), 4096u);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->logical_sector_size, 4096u);
}

TEST(MbrTable, NamesNumbersAndOrderOfPrimariesAndLogicals) {
    // Slot 1 is the extended container, sectors 40 to 139. The expected order is the primaries
    // first, under their slot numbers 1 and 3, and then the logicals from 5, although the
    // container's slot comes before the last primary.
    Disk d(200);
    d.sign(0);
    d.entry(0, 0, 0x83, 10, 10);
    d.entry(0, 1, 0x0F, 40, 100);
    d.entry(0, 2, 0x07, 20, 10);
    d.sign(40);
    d.entry(40, 0, 0x83, 2, 20);   // logical 1: 42..62
    d.entry(40, 1, 0x05, 30, 40);  // next EBR at 40 + 30
    d.sign(70);
    d.entry(70, 0, 0x0b, 5, 10);   // logical 2: 75..85
    auto r = browse(d.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->table, PartitionTableKind::Mbr);
    struct Want { const char* name; const char* type; std::uint64_t number, start, count; };
    const Want want[] = {{"Partition 1", "MBR 0x83", 1, 10, 10}, {"Partition 3", "MBR 0x07", 3, 20, 10},
                         {"Logical 1", "MBR 0x83", 5, 42, 20}, {"Logical 2", "MBR 0x0b", 6, 75, 10}};
    ASSERT_EQ(r->partitions.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& p = r->partitions[i];
        EXPECT_EQ(p.name, want[i].name);
        EXPECT_EQ(p.table_type, want[i].type);
        EXPECT_EQ(p.number, want[i].number);
        EXPECT_EQ(p.index, i);
        EXPECT_EQ(p.start_lba, want[i].start);
        EXPECT_EQ(p.sector_count, want[i].count);
        EXPECT_EQ(p.byte_offset, want[i].start * 512);
        EXPECT_EQ(p.byte_size, want[i].count * 512);
        // The partitions hold zeros, so they are listed with an unsupported filesystem rather than
        // dropped.
        EXPECT_EQ(filesystem_display(p.filesystem), "Unsupported(\"unrecognized filesystem\")");
    }
}

TEST(MbrTable, RefusalsEachWithItsMessage) {
    // `build` adds to a 200-sector disk whose sector 0 is already signed.
    struct Case {
        const char* want;
        std::function<void(Disk&)> build;
    };
    // Several cases sit one sector past a bound: 100 + 101 = 201 on a disk of 200, a logical
    // partition ending at 100 + 1 + 50 = 151 in a container ending at 150, and an EBR link to 100
    // + 50 = 150, the first sector after it. A primary at 10..19 meets another starting at 19. The
    // protective type 0xEE counts in slot 1 as well as in slot 0.
    const Case cases[] = {
        {"protective MBR present but GPT header is invalid", [](Disk& d) { d.entry(0, 1, 0xEE, 1, 10); }},
        {"MBR partition extends beyond image bounds", [](Disk& d) { d.entry(0, 0, 0x83, 0, 10); }},
        {"MBR partition extends beyond image bounds", [](Disk& d) { d.entry(0, 0, 0x83, 100, 101); }},
        {"multiple MBR extended containers are unsupported",
         [](Disk& d) { d.entry(0, 0, 0x05, 10, 10); d.entry(0, 1, 0x85, 30, 10); }},
        {"MBR primary partitions overlap", [](Disk& d) { d.entry(0, 0, 0x83, 10, 10); d.entry(0, 1, 0x83, 19, 5); }},
        {"MBR extended container overlaps a primary partition",
         [](Disk& d) { d.entry(0, 0, 0x83, 10, 10); d.entry(0, 1, 0x05, 15, 50); }},
        {"invalid MBR extended partition record", [](Disk& d) { d.entry(0, 0, 0x05, 100, 50); }},
        {"cyclic MBR extended partition chain",
         [](Disk& d) { d.entry(0, 0, 0x05, 100, 50); d.sign(100); d.entry(100, 1, 0x05, 10, 1);
                       // Offset 470 is 446 + 16 + 8, the start field of slot 1, so the put32
                       // replaces the start just written. The link becomes 100 + 10 = 110, which
                       // is this same record.
                       d.sign(110); d.entry(110, 1, 0x05, 0x7FFFFFFF, 0); put32(d.bytes, 110 * 512 + 470, 10); }},
        {"logical partition exceeds extended container",
         [](Disk& d) { d.entry(0, 0, 0x05, 100, 50); d.sign(100); d.entry(100, 0, 0x83, 1, 50); }},
        {"EBR link is outside extended container",
         [](Disk& d) { d.entry(0, 0, 0x05, 100, 50); d.sign(100); d.entry(100, 1, 0x05, 50, 1); }},
        {"MBR partitions overlap",
         [](Disk& d) { d.entry(0, 0, 0x05, 100, 50); d.sign(100); d.entry(100, 0, 0x83, 1, 10);
                       // The logical starts count from their own EBR, so the two cover 101..110
                       // and 106..115.
                       d.entry(100, 1, 0x05, 5, 1); d.sign(105); d.entry(105, 0, 0x83, 1, 10); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        Disk d(200);
        d.sign(0);
        c.build(d);
        auto r = browse(d.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(r.error().message(), c.want);
    }
}

TEST(MbrTable, SelfLinkIsCyclicAndLongChainsStopAtTheLimit) {
    Disk self(200);
    self.sign(0);
    self.entry(0, 0, 0x05, 100, 50);
    self.sign(100);
    self.entry(100, 1, 0x05, 0, 1);  // a zero link ends the chain, so point at the container start another way
    put32(self.bytes, 100 * 512 + 470, 0);
    // A link whose start is 0 ends the chain even with a nonzero count. It is not taken as a link
    // back to the first EBR at the container's start.
    EXPECT_TRUE(browse(self.bytes));

    // Links count from the container's start at 100, not from the record holding them. Start 1
    // therefore leads from 100 to 101 and, in 101, to 101 again.
    Disk cyclic(200);
    cyclic.sign(0);
    cyclic.entry(0, 0, 0x05, 100, 50);
    for (std::size_t s : {101u, 102u}) cyclic.sign(s);
    cyclic.sign(100);
    cyclic.entry(100, 1, 0x05, 1, 1);
    cyclic.entry(101, 1, 0x05, 1, 1);  // 101 links to itself
    EXPECT_EQ(error_of(browse(cyclic.bytes)), "cyclic MBR extended partition chain");

    // Each of the 5000 records links to the next sector and none is visited twice, so cycle
    // detection cannot stop this walk and only the length limit can. The container, 10 to 5014, is
    // large enough that the bounds check does not fire first.
    const std::size_t ebrs = 5000;
    Disk chain(ebrs + 20);
    chain.sign(0);
    chain.entry(0, 0, 0x05, 10, static_cast<std::uint32_t>(ebrs + 5));
    for (std::size_t i = 0; i < ebrs; ++i) {
        chain.sign(10 + i);
        if (i + 1 < ebrs) chain.entry(10 + i, 1, 0x05, static_cast<std::uint32_t>(i + 1), 1);
    }
    EXPECT_EQ(error_of(browse(chain.bytes)), "EBR chain exceeds traversal limit");
}

TEST(GptTable, EntriesNamesAndFallbackText) {
    Gpt g(400);
    g.add(0, 0x11, 40, 99, u"data");
    // Slot 3 becomes partition number 4, since empty slots keep their numbers, and with no name
    // stored it is shown as "Partition 4". Sectors 100 to 149 inclusive make 50.
    g.add(3, 0x22, 100, 149);
    g.add_efi(5, 200, 299);
    auto r = browse(g.finish());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->table, PartitionTableKind::Gpt);
    ASSERT_EQ(r->partitions.size(), 3u);
    EXPECT_EQ(r->partitions[0].name, "data");
    EXPECT_EQ(r->partitions[0].number, 1u);
    EXPECT_EQ(r->partitions[0].table_type, "GPT 00000011-0000-0000-0000-000000000000");
    EXPECT_EQ(r->partitions[1].name, "Partition 4");
    EXPECT_EQ(r->partitions[1].number, 4u);
    EXPECT_EQ(r->partitions[1].sector_count, 50u);
    EXPECT_EQ(r->partitions[2].table_type, "GPT c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
    // When the contents are not recognized, a known type GUID supplies the text; otherwise the
    // general message is used.
    EXPECT_EQ(filesystem_display(r->partitions[2].filesystem), "Unsupported(\"EFI System\")");
    EXPECT_EQ(filesystem_display(r->partitions[0].filesystem), "Unsupported(\"unrecognized filesystem\")");

    Gpt none(100);
    auto empty = browse(none.finish());
    ASSERT_TRUE(empty);
    // A valid header with no entries is still a GPT disk, unlike an empty MBR, which counts as
    // Raw.
    EXPECT_EQ(empty->table, PartitionTableKind::Gpt);
    EXPECT_TRUE(empty->partitions.empty());
}

TEST(GptTable, RefusalsEachWithItsMessage) {
    using Bytes = std::vector<std::uint8_t>;
    // The three hooks run at different times, and a case's result depends on which one it uses.
    // `entries` runs before both checksums, `header` between the array checksum and the header
    // checksum, and `after` once both are stored.
    struct Case {
        const char* want;
        std::function<void(Gpt&)> entries;
        std::function<void(Bytes&)> header;  // before the header checksum
        std::function<void(Bytes&)> after;   // after it
    };
    // The disk has 400 sectors, a usable range of 34..366 and the array at 2..33. An array at 390
    // would end at 422, past the image, and a backup header at 10 would fall inside the array.
    // Extents of 33..49 and 40..367 each leave the usable range by one sector. Ends are inclusive,
    // so 40..60 and 60..70 share sector 60. An extent of 0 to the largest 64-bit value has a
    // length that wraps to 0, while starting at 40 it is the end that overflows.
    const Case cases[] = {
        {"invalid GPT signature", {}, {}, [](Bytes& b) { b[512] = 'X'; }},
        {"GPT header checksum mismatch", {}, {}, [](Bytes& b) { b[512 + 40] ^= 1; }},
        {"invalid GPT header size", {}, [](Bytes& b) { put32(b, 512 + 12, 91); }, {}},
        {"invalid GPT header size", {}, {}, [](Bytes& b) { put32(b, 512 + 12, 513); }},
        {"unsupported GPT partition table dimensions", {}, [](Bytes& b) { put32(b, 512 + 80, 0); }, {}},
        {"unsupported GPT partition table dimensions", {}, [](Bytes& b) { put32(b, 512 + 80, 4097); }, {}},
        {"unsupported GPT partition table dimensions", {}, [](Bytes& b) { put32(b, 512 + 84, 120); }, {}},
        {"unsupported GPT partition table dimensions", {}, [](Bytes& b) { put32(b, 512 + 84, 132); }, {}},
        {"invalid GPT header LBA bounds", {}, [](Bytes& b) { put64(b, 512 + 48, 400); }, {}},
        {"invalid GPT header LBA bounds", {}, [](Bytes& b) { put64(b, 512 + 40, 367); }, {}},
        {"invalid GPT header LBA bounds", {}, [](Bytes& b) { put64(b, 512 + 24, 2); }, {}},
        {"invalid GPT header LBA bounds", {}, [](Bytes& b) { put64(b, 512 + 32, 1); }, {}},
        {"GPT entry table offset overflow", {}, [](Bytes& b) { put64(b, 512 + 72, ~0ull); }, {}},
        {"GPT entry table exceeds image bounds", {}, [](Bytes& b) { put64(b, 512 + 72, 390); }, {}},
        {"GPT entry table overlaps a header or exceeds GPT metadata bounds", {},
         [](Bytes& b) { put64(b, 512 + 72, 1); }, {}},
        {"GPT entry table overlaps a header or exceeds GPT metadata bounds", {},
         [](Bytes& b) { put64(b, 512 + 32, 10); }, {}},
        {"primary GPT entry table overlaps usable partitions", {}, [](Bytes& b) { put64(b, 512 + 40, 20); }, {}},
        {"GPT partition table checksum mismatch", {}, [](Bytes& b) { b[1024 + 127 * 128] = 1; }, {}},
        {"invalid GPT partition extent", [](Gpt& g) { g.add(0, 1, 50, 49); }, {}, {}},
        {"invalid GPT partition extent", [](Gpt& g) { g.add(0, 1, 0, ~0ull); }, {}, {}},
        {"GPT partition extent overflow", [](Gpt& g) { g.add(0, 1, 40, ~0ull); }, {}, {}},
        {"GPT partition extends beyond image bounds", [](Gpt& g) { g.add(0, 1, 33, 49); }, {}, {}},
        {"GPT partition extends beyond image bounds", [](Gpt& g) { g.add(0, 1, 40, 367); }, {}, {}},
        {"GPT partitions overlap", [](Gpt& g) { g.add(0, 1, 40, 60); g.add(1, 1, 60, 70); }, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        Gpt g(400);
        if (c.entries) c.entries(g);
        Bytes bytes = g.finish(c.header);
        // A change made here leaves the header checksum wrong. The cases that still expect the
        // signature or size message thus show that those checks come before the checksum.
        if (c.after) c.after(bytes);
        auto r = browse(bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(r.error().message(), c.want);
    }
}

TEST(GptTable, MbrIsNeverAFallback) {
    Gpt g(400);
    auto bytes = g.finish();
    bytes[512 + 40] ^= 1;  // header checksum now wrong
    Disk with_mbr(400);
    std::memcpy(with_mbr.bytes.data(), bytes.data(), bytes.size());
    // This has to follow the copy, which would overwrite it. The added entry is a usable MBR
    // partition, so the expected checksum error proves that it is not picked up in place of the
    // damaged GPT.
    with_mbr.entry(0, 1, 0x83, 100, 10);
    EXPECT_EQ(error_of(browse(with_mbr.bytes)), "GPT header checksum mismatch");
}

TEST(GptText, GuidFormatAndKnownNames) {
    std::array<std::uint8_t, 16> efi{0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                     0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
    EXPECT_EQ(format_gpt_type_guid(efi), "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
    EXPECT_EQ(known_gpt_type_name(efi), "EFI System");
    std::array<std::uint8_t, 16> other{0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                       0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
    // The first three fields are byte-swapped and the last eight bytes printed as stored: AF 3D C6
    // 0F becomes 0fc63daf, while 8E 79 stays 8e79.
    EXPECT_EQ(format_gpt_type_guid(other), "0fc63daf-8483-4772-8e79-3d69d8477de4");
    EXPECT_EQ(known_gpt_type_name(other), std::nullopt);
}

// One partition at LBA 8 holding `fs`, probed through the whole call.
Result<BrowsedFilesystem> probe(const std::vector<std::uint8_t>& fs, std::size_t partition_sectors = 64) {
    Disk d(8 + partition_sectors);
    d.sign(0);
    d.entry(0, 0, 0x83, 8, static_cast<std::uint32_t>(partition_sectors));
    // Copies no more than the partition holds, so a short partition cuts the filesystem off
    // instead of writing past the disk.
    std::copy(fs.begin(), fs.begin() + std::min(fs.size(), partition_sectors * 512), d.bytes.begin() + 8 * 512);
    auto r = browse(d.bytes);
    if (!r) return fail(r.error());
    return r->partitions.at(0).filesystem;
}

// The superblock starts at byte 1024. The magic is at offset 56 in it, the incompatible features
// at 96 and the read-only compatible ones at 100, which gives 1080, 1120 and 1124.
std::vector<std::uint8_t> ext_superblock(std::uint32_t incompat, std::uint32_t ro_compat) {
    std::vector<std::uint8_t> b(4096, 0);
    put16(b, 1080, 0xEF53);
    put32(b, 1120, incompat);
    put32(b, 1124, ro_compat);
    return b;
}

TEST(FilesystemProbe, ClassifiesBootSectorsAndSuperblocks) {
    std::vector<std::uint8_t> exfat(4096, 0);
    std::memcpy(&exfat[3], "EXFAT   ", 8);
    std::vector<std::uint8_t> fat32(4096, 0);
    std::memcpy(&fat32[82], "FAT32   ", 8);
    fat32[510] = 0x55;
    fat32[511] = 0xAA;
    std::vector<std::uint8_t> fat16(4096, 0);
    std::memcpy(&fat16[54], "FAT16   ", 8);
    fat16[510] = 0x55;
    fat16[511] = 0xAA;
    struct Case { const char* name; std::vector<std::uint8_t> bytes; const char* want; };
    // The ext4 values combine feature bits: 0x40 is extents, 0x04 a journal that needs recovery,
    // 0x08 an external journal, 0x01 compression and 0x10000 encryption. 0x10041 has both
    // compression and encryption and must report compression. Without the extents bit, as in 0x2,
    // the volume is not treated as ext4. The exFAT sector is recognized without a boot signature,
    // and the FAT16 one is not recognized even with it.
    const Case cases[] = {
        {"exfat", exfat, "Unsupported(\"exFAT\")"},
        {"fat32", fat32, "Fat32"},
        {"fat16", fat16, "Unsupported(\"unrecognized filesystem\")"},
        {"ext4", ext_superblock(0x40, 0), "Ext4"},
        {"needs recovery", ext_superblock(0x44, 0), "Ext4NeedsRecovery"},
        {"compression first", ext_superblock(0x10041, 0),
         "Unsupported(\"ext4: compression feature is unsupported for browsing\")"},
        {"external journal", ext_superblock(0x48, 0),
         "Unsupported(\"ext4: external journal is unsupported for browsing\")"},
        {"encryption", ext_superblock(0x10040, 0),
         "Unsupported(\"ext4: encryption feature is unsupported for browsing\")"},
        {"bigalloc", ext_superblock(0x40, 0x200), "Unsupported(\"ext4: bigalloc feature is unsupported for browsing\")"},
        {"no extents", ext_superblock(0x2, 0), "Unsupported(\"ext filesystem: only ext4 browsing is enabled\")"},
        {"zeros", std::vector<std::uint8_t>(4096, 0), "Unsupported(\"unrecognized filesystem\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = probe(c.bytes);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(filesystem_display(*r), c.want);
    }
}

TEST(FilesystemProbe, ShortExtSuperblock) {
    // Whole sectors never end between byte 1082 and 1124, so only a device of odd length shows the check.
    for (std::size_t length : {1100u, 1125u}) {
        SCOPED_TRACE(length);
        auto sb = ext_superblock(0x40, 0);
        sb.resize(length);
        auto image = share_image(std::make_unique<MemoryImageReader>(sb));
        // The device is opened directly on the image because a partition table can describe only
        // whole sectors. Length 1100 ends before the feature fields, and 1125 ends one byte into
        // the last of them; both include the magic, so the cut is an error and not an unknown
        // filesystem.
        auto device = PartitionDevice::open(image, 0, length);
        ASSERT_TRUE(device);
        auto r = probe_filesystem(*device, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
        EXPECT_EQ(r.error().message(), "truncated ext filesystem superblock");
    }
    // A partition of two 512-byte sectors ends before the magic and is simply not recognised.
    auto two = probe(ext_superblock(0x40, 0), 2);
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(filesystem_display(*two), "Unsupported(\"unrecognized filesystem\")");
}

TEST(FilesystemProbe, NtfsBootCodeByteDoesNotDecideDirtiness) {
    // Bit 0 of byte 426 is boot code; with no readable $Volume the volume is not refused on its account.
    std::vector<std::uint8_t> ntfs(4096, 0);
    std::memcpy(&ntfs[3], "NTFS    ", 8);
    ntfs[426] = 0x01;
    auto r = probe(ntfs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(filesystem_display(*r), "Ntfs");
}

TEST(FilesystemProbe, NtfsVolumeReadErrorFailsTheCall) {
    // An image whose reads fail from the MFT on: the $Volume check meets a device error, not a damaged volume.
    struct FailingFrom final : disk::SeekableReader {
        MemoryImageReader inner;
        // `pos` mirrors the position of the inner reader, so both read and seek must update it.
        // `from` is the first byte that cannot be read.
        std::uint64_t from, pos = 0;
        FailingFrom(std::vector<std::uint8_t> b, std::uint64_t f) : inner(std::move(b)), from(f) {}
        Result<std::size_t> read(std::span<std::uint8_t> out) override {
            // The whole requested span counts, not just its start. A read ending exactly at `from`
            // succeeds, and one reaching a byte further fails without touching the inner reader.
            if (pos + out.size() > from) return fail(ErrorKind::other, "image read failed");
            auto n = TRY(inner.read(out));
            pos += n;
            return n;
        }
        Result<std::uint64_t> seek(disk::StreamSeek to) override {
            pos = TRY(inner.seek(to));
            return pos;
        }
    };
    Disk d(8 + 64);
    d.sign(0);
    d.entry(0, 0, 0x07, 8, 64);
    auto& b = d.bytes;
    const std::size_t boot = 8 * 512;
    std::memcpy(&b[boot + 3], "NTFS    ", 8);
    put16(b, boot + 11, 512);
    b[boot + 13] = 8;
    // The MFT position is in clusters: 4 * (8 * 512) = 16384, which lies inside the 32 KiB
    // partition.
    put64(b, boot + 48, 4);  // MFT at 16 KiB into the partition
    // A negative value gives the size as a power of two: 0xF6 is -10 as a signed byte, and 2^10 is
    // 1024.
    b[boot + 64] = 0xF6;     // 1 KiB records
    b[boot + 68] = 1;
    std::uint64_t size = b.size();
    // The boot sector stays readable, so the volume is identified as NTFS before the first read of
    // the MFT fails.
    auto r = read_image_partitions(std::make_unique<FailingFrom>(b, boot + 16384), size, std::nullopt);
    ASSERT_FALSE(r);
    // The device's own error must come through unchanged. Treating it like an unreadable $Volume
    // would list the partition as plain Ntfs, as in the test above.
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
    EXPECT_EQ(r.error().message(), "image read failed");
}

TEST(Display, NamesAndEscapedUnsupportedText) {
    EXPECT_EQ(table_kind_name(PartitionTableKind::Raw), "Raw");
    EXPECT_EQ(table_kind_name(PartitionTableKind::Mbr), "Mbr");
    EXPECT_EQ(table_kind_name(PartitionTableKind::Gpt), "Gpt");
    EXPECT_EQ(filesystem_display({BrowsedFilesystem::Kind::Ext4NeedsRecovery, {}}), "Ext4NeedsRecovery");
    // Quotes and backslashes get a backslash, a newline becomes \n, and another control character
    // is written as its hexadecimal code in braces.
    EXPECT_EQ(filesystem_display(BrowsedFilesystem::unsupported("a \"b\"\\c\nd\x01")),
              "Unsupported(\"a \\\"b\\\"\\\\c\\nd\\u{1}\")");
}

TEST(SeekIndexError, OnlyNotFoundIsMapped) {
    auto mapped = map_missing_seek_index_error(Error(ErrorKind::not_found, "no such file"));
    EXPECT_EQ(mapped.kind(), ErrorKind::invalid_data);
    EXPECT_EQ(mapped.message(),
              "compressed image has no seek index; legacy images remain restorable; this browser requires "
              "independently framed images with a seek index");
    // Any other kind must pass through unaltered, or a denied access would be reported as a
    // missing index.
    Error other(ErrorKind::permission_denied, "denied");
    EXPECT_EQ(map_missing_seek_index_error(other), other);
}

}  // namespace
}  // namespace korvu::browser
