// Disk I/O of the simulated host beyond the sector rules: transfers run outside the host's lock, aligned
// transfers on a block device pass its page cache by, and written data is pushed towards the backing device
// behind the writer, with its failures kept for the next flush.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim_host.hpp"
#include "platform/win_bytes.hpp"
#include "support/sim_fixtures.hpp"
#include "support/storage_loop_device.hpp"

namespace korvu::sim {
namespace {

using namespace platform;
using test_support::TempDir;
using test_support::run_capture;

constexpr std::uint32_t rw = generic_read | generic_write;
constexpr std::uint32_t share_all = file_share_read | file_share_write | file_share_delete;

Handle open_disk(SimHost& host, std::uint32_t number, std::uint32_t access) {
    Handle h = 0;
    EXPECT_EQ(host.create_file(to_wide("\\\\.\\PhysicalDrive" + std::to_string(number)), access, share_all,
                               open_existing, 0, &h),
              0u);
    return h;
}

// The usual host with its USB data disk (disk 1) backed by `loop`.
HostDescription host_on_loop(const TempDir& dir, const test_support::LoopDevice& loop) {
    auto desc = test_support::usual_host(dir);
    desc.disks[1].backing = loop.device();
    desc.disks[1].size = 0;
    return desc;
}

std::vector<std::uint8_t> file_bytes(const std::string& path, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// Two threads write through one handle while a third reads another disk: each call moves the handle's
// position by exactly its own bytes, every block lands whole and once, and the reader gets the right bytes.
TEST(SimHostIo, ConcurrentHandlesTransferCorrectly) {
    TempDir dir;
    auto desc = test_support::usual_host(dir);
    desc.disks[0].backing = test_support::make_backing_file(dir, "system.img", 16 << 20, 16 << 20, 3).string();
    SimHost host(std::move(desc));
    constexpr std::size_t block = 64 << 10;
    constexpr std::uint32_t per_thread = 64;  // two writers fill the 8 MiB disk exactly
    Handle writer = open_disk(host, 1, rw);
    Handle reader = open_disk(host, 0, generic_read);

    auto write_blocks = [&](std::uint8_t tag) {
        std::vector<std::uint8_t> bytes(block);
        for (std::uint32_t i = 0; i < per_thread; ++i) {
            std::memset(bytes.data(), tag, block);
            std::memcpy(bytes.data() + 1, &i, sizeof i);
            std::uint32_t n = 0;
            EXPECT_EQ(host.write_file(writer, bytes, &n), 0u);
            EXPECT_EQ(n, block);
        }
    };
    std::vector<std::uint8_t> read(16 << 20);
    std::thread a(write_blocks, 0xA1), b(write_blocks, 0xB2);
    std::thread c([&] {
        for (std::size_t off = 0; off < read.size(); off += block) {
            std::uint32_t n = 0;
            EXPECT_EQ(host.read_file(reader, std::span(read).subspan(off, block), &n), 0u);
            EXPECT_EQ(n, block);
        }
    });
    a.join();
    b.join();
    c.join();

    std::int64_t position = 0;
    ASSERT_EQ(host.set_file_pointer_ex(writer, 0, file_current, &position), 0u);
    EXPECT_EQ(position, 8 << 20);
    EXPECT_EQ(host.flush_file_buffers(writer), 0u);
    const auto disk = file_bytes(host.description().disks[1].backing, 0, 8 << 20);
    ASSERT_EQ(disk.size(), std::size_t{8} << 20);
    std::map<std::uint8_t, std::set<std::uint32_t>> seen;
    for (std::size_t off = 0; off < disk.size(); off += block) {
        const std::uint8_t tag = disk[off];
        std::uint32_t index = 0;
        std::memcpy(&index, disk.data() + off + 1, sizeof index);
        EXPECT_TRUE(seen[tag].insert(index).second) << "block written twice at " << off;
        for (std::size_t i = 1 + sizeof index; i < block; ++i) {
            if (disk[off + i] != tag) {
                ADD_FAILURE() << "mixed block at " << off;
                break;
            }
        }
    }
    EXPECT_EQ(seen[0xA1].size(), per_thread);
    EXPECT_EQ(seen[0xB2].size(), per_thread);
    EXPECT_EQ(read, file_bytes(host.description().disks[0].backing, 0, 16 << 20));
    EXPECT_EQ(host.close_handle(writer), 0u);
    EXPECT_EQ(host.close_handle(reader), 0u);
    EXPECT_EQ(host.leak_report(), "");
}

// A buffer on a page boundary; `offset` shifts the span off it.
class AlignedBytes {
public:
    explicit AlignedBytes(std::size_t size, std::size_t offset = 0)
        : memory_(static_cast<std::uint8_t*>(std::aligned_alloc(4096, size + 4096)), &std::free),
          bytes_(memory_.get() + offset, size) {}
    std::span<std::uint8_t> span() { return bytes_; }

private:
    std::unique_ptr<std::uint8_t, decltype(&std::free)> memory_;
    std::span<std::uint8_t> bytes_;
};

// The write-behind's sync may be the call that sees the device fail; the next flush must still report it,
// also when the host was changed (its backings reopened) in between.
TEST(SimHostIo, WriteBehindFailureIsReportedByTheNextFlush) {
    for (bool modified : {false, true}) {
        SCOPED_TRACE(modified ? "host modified before the flush" : "flush after the write-behind");
        TempDir dir;
        test_support::FullLoopDevice loop(dir.path() / "small");
        if (loop.device().empty()) GTEST_SKIP() << "needs root, a tmpfs mount and a free loop device";
        auto desc = test_support::usual_host(dir);
        desc.disks[1].backing = loop.device();
        desc.disks[1].size = 0;
        {
            SimHost host(std::move(desc));
            Handle h = open_disk(host, 1, rw);
            // Off the block boundary, so the writes go through the page cache and on behind the writer.
            AlignedBytes bytes(512 << 10, 8);
            std::fill(bytes.span().begin(), bytes.span().end(), 0x6B);
            for (int i = 0; i < 8; ++i) {
                std::uint32_t n = 0;
                ASSERT_EQ(host.write_file(h, bytes.span(), &n), 0u);
            }
            host.settle_write_behind();
            if (modified) host.modify([](HostDescription&) {});
            EXPECT_EQ(host.flush_file_buffers(h), error_io_device);
            EXPECT_EQ(host.close_handle(h), 0u);
        }
    }
}

// Without a flush, what was written reaches the loop device's backing file once the write-behind ran.
TEST(SimHostIo, WrittenDataReachesTheLoopBackingBehindTheWriter) {
    auto loop = test_support::LoopDevice::create(4 << 20);
    if (!loop) GTEST_SKIP() << "needs root and a free loop device";
    TempDir dir;
    auto desc = host_on_loop(dir, *loop);
    {
        SimHost host(std::move(desc));
        Handle h = open_disk(host, 1, rw);
        std::int64_t pos = 0;
        ASSERT_EQ(host.set_file_pointer_ex(h, 1 << 20, file_begin, &pos), 0u);
        std::vector<std::uint8_t> bytes(64 << 10, 0xC3);
        std::uint32_t n = 0;
        ASSERT_EQ(host.write_file(h, bytes, &n), 0u);
        host.settle_write_behind();
        EXPECT_EQ(file_bytes(loop->file(), 1 << 20, bytes.size()), bytes);
        EXPECT_EQ(host.flush_file_buffers(h), 0u);
        EXPECT_EQ(host.close_handle(h), 0u);
    }
}

// Direct writes of more than the write-behind takes between two data syncs of the loop's backing file: the
// syncs run beside the writeback, and after the settle and the flush the file holds every block.
TEST(SimHostIo, LongDirectWritesReachTheLoopBackingBesideTheirDataSyncs) {
    constexpr std::size_t block = 4 << 20;
    constexpr int blocks = 40;  // 160 MiB, past two data syncs
    auto loop = test_support::LoopDevice::create(std::uint64_t{blocks} * block);
    if (!loop) GTEST_SKIP() << "needs root and a free loop device";
    TempDir dir;
    auto desc = host_on_loop(dir, *loop);
    {
        SimHost host(std::move(desc));
        Handle h = open_disk(host, 1, rw);
        AlignedBytes bytes(block);
        for (int k = 0; k < blocks; ++k) {
            std::fill(bytes.span().begin(), bytes.span().end(), static_cast<std::uint8_t>(k + 1));
            std::uint32_t n = 0;
            ASSERT_EQ(host.write_file(h, bytes.span(), &n), 0u);
            ASSERT_EQ(n, block);
        }
        host.settle_write_behind();
        EXPECT_EQ(host.flush_file_buffers(h), 0u);
        for (int k : {0, blocks / 2, blocks - 1}) {
            SCOPED_TRACE(k);
            EXPECT_EQ(file_bytes(loop->file(), std::uint64_t(k) * block, block),
                      std::vector<std::uint8_t>(block, static_cast<std::uint8_t>(k + 1)));
        }
        EXPECT_EQ(host.close_handle(h), 0u);
    }
}

// Pages of [offset, offset + length) of a block device held in its own page cache.
std::size_t cached_pages(const std::string& device, std::uint64_t offset, std::size_t length) {
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    ::close(fd);
    if (map == MAP_FAILED) return 0;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((length + page - 1) / page);
    std::size_t count = 0;
    if (::mincore(map, length, resident.data()) == 0) {
        for (unsigned char r : resident) count += r & 1;
    }
    ::munmap(map, length);
    return count;
}

void drop_cached_pages(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Windows does not cache raw disk I/O: a transfer whose buffer, offset and length are aligned to the device's
// block goes around the block device's page cache, any other one through it; either way a later transfer of
// the other kind sees the bytes, and they reach the backing file.
TEST(SimHostIo, AlignedTransfersOnABlockDevicePassItsPageCacheBy) {
    struct Case {
        const char* name;
        std::size_t write_shift;  // of the write's buffer from a page boundary
        std::size_t read_shift;
    };
    const Case cases[] = {
        {"direct write, direct read", 0, 0},
        {"direct write, buffered read", 0, 8},
        {"buffered write, direct read", 8, 0},
        {"buffered write, buffered read", 8, 8},
    };
    auto loop = test_support::LoopDevice::create(4 << 20);
    if (!loop) GTEST_SKIP() << "needs root and a free loop device";
    TempDir dir;
    auto desc = host_on_loop(dir, *loop);
    SimHost host(std::move(desc));
    Handle h = open_disk(host, 1, rw);
    constexpr std::uint64_t at = 1 << 20;
    constexpr std::size_t length = 256 << 10;
    std::uint8_t tag = 0x40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++tag;
        drop_cached_pages(loop->device());
        AlignedBytes bytes(length, c.write_shift);
        for (std::size_t i = 0; i < length; ++i) bytes.span()[i] = static_cast<std::uint8_t>(tag + i * 7);
        std::int64_t pos = 0;
        ASSERT_EQ(host.set_file_pointer_ex(h, at, file_begin, &pos), 0u);
        std::uint32_t n = 0;
        ASSERT_EQ(host.write_file(h, bytes.span(), &n), 0u);
        ASSERT_EQ(n, length);
        EXPECT_EQ(cached_pages(loop->device(), at, length) == 0, c.write_shift == 0);
        // The flush drops what the buffered write left in the cache.
        EXPECT_EQ(host.flush_file_buffers(h), 0u);
        ASSERT_EQ(cached_pages(loop->device(), at, length), 0u);

        AlignedBytes back(length, c.read_shift);
        ASSERT_EQ(host.set_file_pointer_ex(h, at, file_begin, &pos), 0u);
        ASSERT_EQ(host.read_file(h, back.span(), &n), 0u);
        ASSERT_EQ(n, length);
        EXPECT_TRUE(std::equal(back.span().begin(), back.span().end(), bytes.span().begin()));
        EXPECT_EQ(cached_pages(loop->device(), at, length) == 0, c.read_shift == 0);

        const auto file = file_bytes(loop->file(), at, length);
        EXPECT_TRUE(std::equal(file.begin(), file.end(), bytes.span().begin()) && file.size() == length);
    }
    EXPECT_EQ(host.close_handle(h), 0u);
    EXPECT_EQ(host.leak_report(), "");
}

// A direct write that the device cannot store fails at once, as an uncached write does.
TEST(SimHostIo, DirectWriteTheDeviceRefusesFailsAtOnce) {
    TempDir dir;
    test_support::FullLoopDevice loop(dir.path() / "small");
    if (loop.device().empty()) GTEST_SKIP() << "needs root, a tmpfs mount and a free loop device";
    auto desc = test_support::usual_host(dir);
    desc.disks[1].backing = loop.device();
    desc.disks[1].size = 0;
    SimHost host(std::move(desc));
    Handle h = open_disk(host, 1, rw);
    AlignedBytes bytes(512 << 10);
    std::fill(bytes.span().begin(), bytes.span().end(), 0x5A);
    std::uint32_t n = 0;
    Win32Error status = 0;
    for (int i = 0; i < 8 && status == 0; ++i) status = host.write_file(h, bytes.span(), &n);
    EXPECT_EQ(status, error_write_fault);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(host.close_handle(h), 0u);
}

}  // namespace
}  // namespace korvu::sim
