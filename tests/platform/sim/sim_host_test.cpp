/*
 * Drives the simulated Windows host through its Win32-shaped calls and checks the status, the byte
 * count and the position of fields in the answers. The fixture gives each test a fresh host built
 * from a shared description and a temporary directory. Tests reshape that host through modify,
 * which edits the description in place, or through add_fault, which alters a chosen call. Handles,
 * searches and COM objects have to be given back before a test ends, because teardown compares the
 * host's leak report with an empty text.
 */
#include "platform/sim/sim_host.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win_bytes.hpp"
#include "support/sim_fixtures.hpp"
#include "support/storage_loop_device.hpp"

namespace korvu::sim {
namespace {

using namespace platform;
using test_support::TempDir;

// Shared setup for the host tests. The two helpers wrap the calls repeated most here, so that a
// test names just the path, access, sharing and expected status.
class SimHostTest : public ::testing::Test {
protected:
    void SetUp() override { host_ = std::make_unique<SimHost>(test_support::usual_host(dir_)); }
    void TearDown() override {
        // host_ is still null if building it in SetUp did not finish; there is then nothing to ask
        // for a report.
        if (host_) {
            EXPECT_EQ(host_->leak_report(), "");
        }
    }
    // Checks the status itself and names the path on a mismatch, but does not stop the test. h
    // starts at 0, so callers that expect a refusal can drop the result, while the others must
    // close it.
    Handle open(const std::string& path, std::uint32_t access, std::uint32_t share, Win32Error expect = 0) {
        Handle h = 0;
        EXPECT_EQ(host_->create_file(to_wide(path), access, share, open_existing, 0, &h), expect) << path;
        return h;
    }
    // The size of out is the buffer length the host sees, so a test picks the size to provoke a
    // short-buffer answer. The count of bytes produced comes back in returned; out keeps its size.
    Win32Error ioctl(Handle h, std::uint32_t code, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
                     std::uint32_t* returned) {
        return host_->device_io_control(h, code, in, out, returned);
    }

    // Declared before host_ so that it is destroyed after it: members go in reverse order, and the
    // host is built from this directory.
    TempDir dir_;
    std::unique_ptr<SimHost> host_;
};

constexpr std::uint32_t rw = generic_read | generic_write;
constexpr std::uint32_t share_all = file_share_read | file_share_write | file_share_delete;

TEST_F(SimHostTest, DiskReadsAndWritesWholeSectorsOfItsBacking) {
    Handle h = open("\\\\.\\PhysicalDrive1", rw, 0);
    std::vector<std::uint8_t> sector(512, 0xA5), back(512);
    std::int64_t pos = 0;
    // 4096 is 8 sectors of 512 bytes, so the transfer that follows is aligned.
    ASSERT_EQ(host_->set_file_pointer_ex(h, 4096, file_begin, &pos), 0u);
    std::uint32_t n = 0;
    ASSERT_EQ(host_->write_file(h, sector, &n), 0u);
    EXPECT_EQ(n, 512u);
    // The write moved the position from 4096 to 4608; stepping back 512 must land on 4096 again,
    // which proves that transfers advance it.
    ASSERT_EQ(host_->set_file_pointer_ex(h, -512, file_current, &pos), 0u);
    EXPECT_EQ(pos, 4096);
    ASSERT_EQ(host_->read_file(h, back, &n), 0u);
    EXPECT_EQ(back, sector);
    EXPECT_EQ(host_->flush_file_buffers(h), 0u);

    // Misaligned position or length: ERROR_INVALID_PARAMETER, as a raw disk answers.
    std::vector<std::uint8_t> odd(100);
    // The position is 4608 here, a sector boundary, so the length of 100 bytes is the sole reason
    // for the refusal.
    EXPECT_EQ(host_->read_file(h, odd, &n), error_invalid_parameter);
    // Seeking to an unaligned position succeeds; it is the read from there that fails, this time
    // with a valid length of 512.
    ASSERT_EQ(host_->set_file_pointer_ex(h, 100, file_begin, &pos), 0u);
    EXPECT_EQ(host_->read_file(h, back, &n), error_invalid_parameter);

    // At the end a read delivers nothing; a write past it fails.
    ASSERT_EQ(host_->set_file_pointer_ex(h, 0, file_end, &pos), 0u);
    // Disk 1 of the usual host holds 8 MiB, 8388608 bytes.
    EXPECT_EQ(pos, 8 << 20);
    EXPECT_EQ(host_->read_file(h, back, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(host_->write_file(h, sector, &n), 0u);
    // A seek to before the first byte is refused with its own status, 131, and not with the
    // invalid-parameter one.
    EXPECT_EQ(host_->set_file_pointer_ex(h, -1, file_begin, &pos), 131u);
    EXPECT_EQ(host_->close_handle(h), 0u);
    // The second close must find the handle gone, so closing twice is an error and not a silent
    // success.
    EXPECT_EQ(host_->close_handle(h), error_invalid_handle);
}

// Shows that a block device can stand behind a simulated disk, and that writes through the host
// reach the file under that device.
TEST_F(SimHostTest, DiskBackedByALoopDeviceTakesItsSizeAndBytes) {
    auto loop = test_support::LoopDevice::create(4 << 20);
    if (!loop) GTEST_SKIP() << "needs root and a free loop device";
    host_->modify([&](HostDescription& d) {
        d.disks[1].backing = loop->device();
        // With size 0 the host takes the size from the backing device: 4 << 20 gives the 4194304
        // expected below.
        d.disks[1].size = 0;
    });
    // The size arrives as decimal text, since WMI hands 64-bit integers over as strings.
    EXPECT_EQ(host_->disk_property("usb1", "Size"), Variant::bstr(u"4194304"));
    Handle h = open("\\\\.\\PhysicalDrive1", rw, 0);
    std::vector<std::uint8_t> sector(512, 0x5A), back(512);
    std::uint32_t n = 0;
    std::int64_t pos = 0;
    ASSERT_EQ(host_->set_file_pointer_ex(h, 1 << 20, file_begin, &pos), 0u);
    ASSERT_EQ(host_->write_file(h, sector, &n), 0u);
    ASSERT_EQ(host_->flush_file_buffers(h), 0u);
    host_->close_handle(h);
    host_->modify([](HostDescription&) {});  // drops the cached device descriptor
    // Reads the file under the loop device and not the host, so a write held back inside the host
    // would show up as a difference.
    std::FILE* f = std::fopen(loop->file().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 1 << 20, SEEK_SET);
    ASSERT_EQ(std::fread(back.data(), 1, back.size(), f), back.size());
    std::fclose(f);
    EXPECT_EQ(back, sector);
}

// Sharing is checked in both directions: a new open must be allowed by the handles already there,
// and must itself allow what they are doing.
TEST_F(SimHostTest, OpenWithoutSharingExcludesOtherDataOpens) {
    Handle excl = open("\\\\.\\PhysicalDrive1", rw, 0);
    // This open shares everything, yet it fails because the first handle shares nothing.
    open("\\\\.\\PhysicalDrive1", generic_read, share_all, error_sharing_violation);
    // A query handle without data access does not conflict.
    Handle probe = open("\\\\.\\PhysicalDrive1", 0, file_share_read | file_share_write);
    host_->close_handle(probe);
    host_->close_handle(excl);
    Handle a = open("\\\\.\\PhysicalDrive1", generic_read, share_all);
    Handle b = open("\\\\.\\PhysicalDrive1", generic_read, share_all);
    // The reverse case: both readers share everything, but the newcomer with share mode 0 does not
    // tolerate them.
    open("\\\\.\\PhysicalDrive1", rw, 0, error_sharing_violation);
    host_->close_handle(a);
    host_->close_handle(b);
    open("\\\\.\\PhysicalDrive9", generic_read, share_all, error_file_not_found);
}

// Without elevation the same path refuses read access but still opens with access 0, which is
// enough for queries.
TEST_F(SimHostTest, DataAccessNeedsElevation) {
    host_->modify([](HostDescription& d) { d.elevated = false; });
    open("\\\\.\\PhysicalDrive1", generic_read, share_all, error_access_denied);
    Handle probe = open("\\\\.\\PhysicalDrive1", 0, share_all);
    host_->close_handle(probe);
}

// Checks the answers against the Windows structure layouts, by byte offset and total size, because
// callers read them as raw little-endian bytes.
TEST_F(SimHostTest, DiskQueriesAnswerWithTheirStructureSizes) {
    Handle h = open("\\\\.\\PhysicalDrive1", generic_read, share_all);
    std::vector<std::uint8_t> out(4096);
    std::uint32_t n = 0;
    ASSERT_EQ(ioctl(h, ioctl_storage_get_device_number, {}, out, &n), 0u);
    // Three 32-bit fields make 12 bytes: device type at 0, device number at 4, partition number at
    // 8. The number 1 matches PhysicalDrive1.
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(get_u32le(out, 0), 7u);
    EXPECT_EQ(get_u32le(out, 4), 1u);

    // Zero in the first two fields asks for the device descriptor with a standard query.
    std::array<std::uint8_t, 12> query{};
    ASSERT_EQ(ioctl(h, ioctl_storage_query_property, query, out, &n), 0u);
    // The descriptor holds the serial number as an offset from its own start, with the text placed
    // after the fixed fields. Its total size is at offset 4 and the bus type at 28.
    std::uint32_t serial_at = get_u32le(out, 24);
    EXPECT_EQ(get_u32le(out, 4), n);
    EXPECT_EQ(get_u32le(out, 28), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + serial_at)), "USB-usb1");

    // The same query buffer is reused with another property id; the answer is a fixed structure of
    // 28 bytes with the logical sector size at offset 16.
    put_u32le(query, 0, storage_access_alignment_property);
    ASSERT_EQ(ioctl(h, ioctl_storage_query_property, query, out, &n), 0u);
    EXPECT_EQ(n, 28u);
    EXPECT_EQ(get_u32le(out, 16), 512u);

    ASSERT_EQ(ioctl(h, ioctl_disk_get_length_info, {}, out, &n), 0u);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(get_u64le(out, 0), 8u << 20);
    std::vector<std::uint8_t> geometry(64);
    ASSERT_EQ(ioctl(h, ioctl_disk_get_drive_geometry_ex, {}, geometry, &n), 0u);
    // A lower bound, because the geometry structure may carry further data after its first 32
    // bytes. Sector size sits at 20 and disk size at 24.
    EXPECT_GE(n, 32u);
    EXPECT_EQ(get_u32le(geometry, 20), 512u);
    EXPECT_EQ(get_u64le(geometry, 24), 8u << 20);
    // 8 bytes cannot hold the 12-byte device number, so the call must fail.
    std::vector<std::uint8_t> small(8);
    EXPECT_EQ(ioctl(h, ioctl_storage_get_device_number, {}, small, &n), error_insufficient_buffer);

    // The handle was opened before this change and still sees it: queries are answered from the
    // current description.
    host_->modify([](HostDescription& d) { d.disks[1].alignment_query = false; });
    put_u32le(query, 0, storage_access_alignment_property);
    EXPECT_NE(ioctl(h, ioctl_storage_query_property, query, out, &n), 0u);
    host_->close_handle(h);
}

// Takes a disk offline through one host, then checks the state through the control code, through
// WMI and through a second host that shares the state file.
TEST_F(SimHostTest, OfflineStatePersistsInTheStateFileAndShowsInWmi) {
    auto desc = test_support::usual_host(dir_);
    desc.state_file = dir_.path() / "host.state";
    // Replaces the fixture's host before anything is opened, so teardown checks this one for
    // leaks.
    host_ = std::make_unique<SimHost>(desc);
    Handle h = open("\\\\.\\PhysicalDrive1", rw, file_share_read | file_share_write);
    // Layout of the 40-byte request: its own size at 0, the persist flag at 4, the new attribute
    // values at 8 and the mask of attributes to change at 16. A bit has to be in the mask for its
    // value to count.
    std::array<std::uint8_t, 40> set{};
    put_u32le(set, 0, 40);
    set[4] = 1;
    put_u64le(set, 8, disk_attribute_offline);
    put_u64le(set, 16, disk_attribute_offline);
    std::vector<std::uint8_t> out(16);
    std::uint32_t n = 0;
    ASSERT_EQ(ioctl(h, ioctl_disk_set_disk_attributes, set, out, &n), 0u);
    ASSERT_EQ(ioctl(h, ioctl_disk_get_disk_attributes, {}, out, &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(get_u64le(out, 8) & 1, 1u);
    host_->close_handle(h);
    EXPECT_TRUE(host_->disk_property("usb1", "IsOffline").boolean);

    // desc was not changed by the call above, so this host can know of the offline disk just from
    // the state file. The nvme disk stays online, which shows that the state is kept per disk.
    SimHost again(desc);
    EXPECT_TRUE(again.disk_offline("usb1"));
    EXPECT_FALSE(again.disk_offline("nvme"));

    // Setting attributes needs a read-write handle.
    Handle ro = open("\\\\.\\PhysicalDrive1", generic_read, share_all);
    // The request is the one that succeeded before; the missing write access alone makes it fail.
    EXPECT_EQ(ioctl(ro, ioctl_disk_set_disk_attributes, set, out, &n), error_access_denied);
    host_->close_handle(ro);
}

TEST_F(SimHostTest, VolumeLocksFailOnBusyOrLockedVolumesAndEndWithTheirHandle) {
    std::array<char16_t, 1024> name{};
    FindVolume search = 0;
    ASSERT_EQ(host_->find_first_volume(name, &search), 0u);
    std::vector<std::string> names{from_wide(wide_until_nul(name))};
    while (host_->find_next_volume(search, name) == 0) names.push_back(from_wide(wide_until_nul(name)));
    // The loop stops on any nonzero status, so the call is repeated to make sure the end of the
    // list was the reason.
    EXPECT_EQ(host_->find_next_volume(search, name), error_no_more_files);
    host_->find_volume_close(search);
    ASSERT_EQ(names.size(), 2u);
    for (auto& v : names) {
        // Volume names are listed with a trailing backslash. It has to go before opening, since on
        // Windows the name with it means the root directory and not the volume device.
        ASSERT_EQ(v.back(), '\\');
        v.pop_back();
    }

    // Room for exactly one extent: 8 bytes up to the first entry plus 24 for the entry. The extent
    // count is at offset 0 and the first disk number at 8.
    std::vector<std::uint8_t> out(32);
    std::uint32_t n = 0;
    Handle sys = open(names[0], rw, file_share_read | file_share_write);
    ASSERT_EQ(ioctl(sys, ioctl_volume_get_volume_disk_extents, {}, out, &n), 0u);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(get_u32le(out, 0), 1u);
    EXPECT_EQ(get_u32le(out, 8), 0u);
    EXPECT_EQ(ioctl(sys, fsctl_lock_volume, {}, out, &n), error_access_denied);  // busy
    host_->close_handle(sys);

    // Both handles stay open together, which their read and write sharing permits, so that the
    // lock is the one thing they compete for.
    Handle a = open(names[1], rw, file_share_read | file_share_write);
    Handle b = open(names[1], rw, file_share_read | file_share_write);
    EXPECT_EQ(ioctl(a, fsctl_lock_volume, {}, out, &n), 0u);
    EXPECT_EQ(ioctl(b, fsctl_lock_volume, {}, out, &n), error_access_denied);
    // There is no unlock call: closing the handle must release the lock, or the next request
    // through b would be refused.
    host_->close_handle(a);
    EXPECT_EQ(ioctl(b, fsctl_lock_volume, {}, out, &n), 0u);
    host_->close_handle(b);

    // Two extents do not fit the one-extent buffer.
    host_->modify([](HostDescription& d) { d.volumes[1].extents.push_back(d.volumes[1].extents[0]); });
    Handle c = open(names[1], 0, file_share_read | file_share_write);
    EXPECT_EQ(ioctl(c, ioctl_volume_get_volume_disk_extents, {}, out, &n), error_more_data);
    // The full count is given although one entry fits, so a caller can work out the size to retry
    // with: 8 + 2 * 24 = 56 bytes.
    EXPECT_EQ(get_u32le(out, 0), 2u);
    host_->close_handle(c);
}

// Event names are shared between processes of one scope, so parts of this test run in forked
// children with a host of their own.
TEST_F(SimHostTest, NamedEventsAreExclusiveAcrossProcessesAndVanishWithTheirHolder) {
    const std::u16string name = u"Global\\korvu-test-event";
    // Asks from a second process whether the name is taken. The child answers by exit code, 10 for
    // yes and 20 for no, since a test assertion there would not reach the parent. It leaves
    // through _exit, which skips the destructors of the copied fixture.
    auto child_sees_existing = [&]() {
        pid_t pid = ::fork();
        if (pid == 0) {
            SimHost other(test_support::usual_host(dir_));
            auto desc = other.description();
            Handle h = other.create_event(name, true, false);
            bool existing = h != 0 && other.get_last_error() == error_already_exists;
            ::_exit(existing ? 10 : 20);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) == 10 : false;
    };
    // The child builds its host from the same scope as ours.
    host_->modify([&](HostDescription& d) { d.event_scope = dir_.path().string(); });

    Handle mine = host_->create_event(name, true, false);
    ASSERT_NE(mine, 0u);
    // Creating an event that exists also yields a handle on Windows, so the last error is what
    // tells the cases apart. It must be read right after the call.
    EXPECT_EQ(host_->get_last_error(), 0u);
    Handle second = host_->create_event(name, true, false);
    EXPECT_EQ(host_->get_last_error(), error_already_exists);
    // The extra handle is closed first, so that closing mine later leaves no holder and frees the
    // name.
    host_->close_handle(second);
    EXPECT_TRUE(child_sees_existing());
    host_->close_handle(mine);
    EXPECT_FALSE(child_sees_existing());

    // A holder that dies without closing frees the name.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        auto* other = new SimHost(test_support::usual_host(dir_));  // never released: the process just ends
        other->create_event(name, true, false);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child holds the event; without this the next create could win the race and
    // find the name free.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    Handle while_held = host_->create_event(name, true, false);
    EXPECT_EQ(host_->get_last_error(), error_already_exists);
    // Our own handle must go as well, or it would keep the name taken after the child has died.
    host_->close_handle(while_held);
    (void)!::write(go[1], &c, 1);
    // The child must have ended before the name is tried again, because its end is what frees it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    Handle after = host_->create_event(name, true, false);
    EXPECT_EQ(host_->get_last_error(), 0u);
    host_->close_handle(after);

    // Another scope is another machine.
    host_->modify([](HostDescription& d) { d.event_scope = "elsewhere"; });
    Handle a = host_->create_event(name, true, false);
    // Handle a remains open while the scope changes back. The same name counts as new for b, so
    // events in different scopes do not meet.
    host_->modify([&](HostDescription& d) { d.event_scope = dir_.path().string(); });
    Handle b = host_->create_event(name, true, false);
    EXPECT_EQ(host_->get_last_error(), 0u);
    host_->close_handle(a);
    host_->close_handle(b);
}

// Follows the COM rules for repeated initialisation, for process-wide security and for use after
// the last uninitialise.
TEST_F(SimHostTest, ComApartmentsAndSecurityBehaveAsOnWindows) {
    EXPECT_EQ(host_->co_initialize_ex(coinit_apartmentthreaded), s_ok);
    EXPECT_EQ(host_->co_initialize_ex(coinit_multithreaded), rpc_e_changed_mode);
    EXPECT_EQ(host_->co_initialize_ex(coinit_apartmentthreaded), s_false);
    // Two of the three calls count: s_ok and s_false each need a matching uninitialise, while the
    // refused change of mode does not.
    EXPECT_EQ(host_->counters().com_balance, 2);
    host_->co_uninitialize();
    host_->co_uninitialize();
    EXPECT_EQ(host_->co_initialize_security(-1, 0, 3, 0), s_ok);
    // Security can be set once per process, so even identical arguments are refused the second
    // time.
    EXPECT_EQ(host_->co_initialize_security(-1, 0, 3, 0), rpc_e_too_late);
    ComObject locator = 0;
    // The balance is back at 0, so creating an object must fail as not initialised.
    EXPECT_EQ(host_->co_create_instance(ComClass::wbem_locator, clsctx_inproc_server, ComInterface::wbem_locator,
                                        &locator),
              hresult(0x800401F0));
}

// Walks the usual WMI chain of locator, services, enumerator and row object, where each step needs
// the object from the one before.
TEST_F(SimHostTest, WmiHandsValuesOverAsVariants) {
    ASSERT_EQ(host_->co_initialize_ex(coinit_multithreaded), s_ok);
    ComObject locator = 0, services = 0, en = 0;
    ASSERT_EQ(host_->co_create_instance(ComClass::wbem_locator, clsctx_inproc_server, ComInterface::wbem_locator,
                                        &locator),
              s_ok);
    ASSERT_EQ(host_->wbem_connect_server(locator, u"ROOT\\Microsoft\\Windows\\Storage", 128, &services), s_ok);
    ASSERT_EQ(host_->wbem_exec_query(services, u"WQL", u"SELECT Number,Size FROM MSFT_Disk", 48, &en), s_ok);
    // One slot asks for one row per call; n says how many were delivered.
    std::array<ComObject, 1> obj{};
    std::uint32_t n = 0;
    ASSERT_EQ(host_->wbem_enum_next(en, 250, obj, &n), s_ok);
    ASSERT_EQ(n, 1u);
    Variant v;
    ASSERT_EQ(host_->wbem_get(obj[0], u"Size", &v), s_ok);
    // 64-bit values come as text and smaller integers as 32-bit ones, so Size and BusType differ
    // in variant type.
    EXPECT_EQ(v, Variant::bstr(u"16777216"));
    ASSERT_EQ(host_->wbem_get(obj[0], u"BusType", &v), s_ok);
    EXPECT_EQ(v, Variant::i4(17));
    EXPECT_EQ(host_->wbem_get(obj[0], u"NoSuchProperty", &v), wbem_e_not_found);
    host_->com_release(obj[0]);
    ASSERT_EQ(host_->wbem_enum_next(en, 250, obj, &n), s_ok);
    host_->com_release(obj[0]);
    // The third request finds no row after the two disks. That is a success code, not an error, so
    // a caller has to look at n or the exact status.
    EXPECT_EQ(host_->wbem_enum_next(en, 250, obj, &n), wbem_s_false);
    EXPECT_EQ(n, 0u);
    ComObject wrong = 0;
    // This class belongs to another namespace than the one connected to. The output stays 0, which
    // leaves nothing to release.
    EXPECT_EQ(host_->wbem_exec_query(services, u"WQL", u"SELECT Name FROM Win32_PageFileUsage", 48, &wrong),
              wbem_e_invalid_class);
    EXPECT_EQ(wrong, 0u);
    // Three objects are left, namely locator, services and enumerator, because both rows were
    // released. The report also counts the one initialisation not yet undone.
    EXPECT_EQ(host_->leak_report(), "3 COM objects, 1 unbalanced COM initialisations");
    for (ComObject o : {locator, services}) host_->com_release(o);
    host_->com_release(en);
    host_->co_uninitialize();
}

TEST_F(SimHostTest, FaultsFailTheNthCallHandBackBytesAndChangeTheHost) {
    // Hits just the second create_file: the opens before and after it succeed.
    host_->add_fault(SimFault{.op = SimOp::create_file, .nth = 2, .status = error_not_ready});
    Handle a = open("\\\\.\\PhysicalDrive1", generic_read, share_all);
    open("\\\\.\\PhysicalDrive1", generic_read, share_all, error_not_ready);
    Handle b = open("\\\\.\\PhysicalDrive1", generic_read, share_all);
    host_->close_handle(b);

    // A fault without a status still succeeds but delivers its own bytes, here 4 instead of 12. It
    // is used up by one call, as the full answer to the next one shows.
    host_->add_fault(SimFault{.op = SimOp::device_io_control, .ioctl = ioctl_storage_get_device_number,
                              .bytes = std::vector<std::uint8_t>{7, 0, 0, 0}});
    std::vector<std::uint8_t> out(12);
    std::uint32_t n = 0;
    EXPECT_EQ(ioctl(a, ioctl_storage_get_device_number, {}, out, &n), 0u);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(ioctl(a, ioctl_storage_get_device_number, {}, out, &n), 0u);
    EXPECT_EQ(n, 12u);

    // Renumbered between two calls.
    host_->add_fault(SimFault{.op = SimOp::device_io_control, .ioctl = ioctl_storage_get_device_number,
                              .before = [](HostDescription& d) { d.disks[1].number = 5; }});
    // The hook runs before the answer is built, so this very call reports the new number 5 through
    // a handle opened under the old one.
    EXPECT_EQ(ioctl(a, ioctl_storage_get_device_number, {}, out, &n), 0u);
    EXPECT_EQ(get_u32le(out, 4), 5u);
    host_->close_handle(a);
    // The refused open is counted too: two successes and one fault make 3.
    EXPECT_EQ(host_->calls(SimOp::create_file), 3u);

    // A slow call moves the virtual clock only.
    auto before = host_->clock().monotonic();
    host_->add_fault(SimFault{.op = SimOp::find_first_volume, .delay = std::chrono::milliseconds(2500)});
    std::array<char16_t, 1024> name{};
    FindVolume s = 0;
    ASSERT_EQ(host_->find_first_volume(name, &s), 0u);
    host_->find_volume_close(s);
    // Exact equality holds because the clock moves by the configured delay and not with real time;
    // the test does not wait 2.5 seconds.
    EXPECT_EQ(host_->clock().monotonic() - before, std::chrono::milliseconds(2500));
}

// Goes from a disk interface to its device node and then up through the parents: disk, storage
// driver, hub.
TEST_F(SimHostTest, DeviceTreeAndHubPortsDescribeTheUsbChain) {
    DevInfoSet set = 0;
    ASSERT_EQ(host_->setup_di_get_class_devs(DeviceInterfaceClass::disk, digcf_present | digcf_deviceinterface, &set),
              0u);
    DeviceInterfaceData iface;
    // Indexes start at 0, so 1 is the second disk, and the failure at 2 marks the end of the list.
    ASSERT_EQ(host_->setup_di_enum_device_interfaces(set, DeviceInterfaceClass::disk, 1, &iface), 0u);
    EXPECT_EQ(host_->setup_di_enum_device_interfaces(set, DeviceInterfaceClass::disk, 2, &iface), error_no_more_items);
    std::uint32_t need = 0;
    DevInst node = 0;
    // The first call has no buffer and is made for the needed size alone; the second one passes a
    // buffer of that size.
    EXPECT_EQ(host_->setup_di_get_device_interface_detail(set, iface, {}, &need, nullptr), error_insufficient_buffer);
    std::vector<std::uint8_t> detail(need);
    // Windows expects the size of the fixed part in the first field before the call, 8 in a 64-bit
    // process, not the size of the whole buffer.
    put_u32le(detail, 0, 8);
    ASSERT_EQ(host_->setup_di_get_device_interface_detail(set, iface, detail, &need, &node), 0u);
    host_->setup_di_destroy_device_info_list(set);

    std::array<char16_t, 2048> id{};
    // The node is used after its device set was destroyed, so it must not depend on the set.
    ASSERT_EQ(host_->cm_get_device_id(node, id, 0), cr_success);
    EXPECT_EQ(from_wide(wide_until_nul(id)), "SCSI\\DISK&VEN_SIM&PROD_usb1\\7&1&0&000000");
    DevInst parent = 0;
    ASSERT_EQ(host_->cm_get_parent(&parent, node, 0), cr_success);
    std::vector<std::uint8_t> prop(8192);
    // len goes in as the capacity in bytes and comes back as the bytes written, hence len / 2 for
    // the UTF-16 units below.
    std::uint32_t type = 0, len = 8192;
    ASSERT_EQ(host_->cm_get_devnode_registry_property(parent, cm_drp_service, &type, prop, &len, 0), cr_success);
    EXPECT_EQ(from_wide(get_utf16le_until_nul(prop, 0, len / 2)), "UASPStor");
    DevInst hub = 0, root = 0;
    ASSERT_EQ(host_->cm_get_parent(&hub, parent, 0), cr_success);
    // The chain ends at the hub: asking for its parent reports that there is no such node.
    EXPECT_EQ(host_->cm_get_parent(&root, hub, 0), cr_no_such_devnode);
}

}  // namespace
}  // namespace korvu::sim
