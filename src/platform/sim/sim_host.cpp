/*
 * Implements the simulated Windows host: each method answers one Windows call from a
 * HostDescription instead of a real machine, and disk data goes to backing files or Linux block
 * devices. The methods that touch host state take the host's mutex, call take_fault to count the
 * call and pick up an injected answer, then look up the id they were given in the tables of
 * SimHost::State. Opening calls put an entry into those tables under a fresh id and closing calls
 * remove it, which is what the leak counters measure. Raw reads, writes and flushes drop the mutex
 * during the transfer and reach the device through a shared Backing, whose worker threads push
 * written data on and keep failures for the next flush.
 */
#include "platform/sim/sim_host.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/ascii.hpp"
#include "core/checked.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "core/thread_name.hpp"
#include "platform/file.hpp"
#include "platform/sim/disk_share.hpp"
#include "platform/win_bytes.hpp"

namespace korvu::sim {

using namespace korvu::platform;

namespace {

std::string narrow(std::u16string_view s) { return from_wide(s); }

// The cast keeps the bits, so a value with its top bit set comes out negative: 0xFFFFFFFF is
// stored as -1, and a reader has to cast back to std::uint32_t to see the original number.
Variant u32_variant(std::uint32_t v) { return Variant::i4(static_cast<std::int32_t>(v)); }
// A 64-bit number travels as decimal text, as WMI passes uint64 to automation clients: 1073741824
// becomes the string "1073741824", which the reader has to parse.
Variant u64_variant(std::uint64_t v) { return Variant::bstr(to_wide(std::to_string(v))); }
// A missing text becomes a null variant rather than an empty string, so a reader can tell "no
// value" from "empty value".
Variant text_variant(const std::optional<std::string>& v) {
    return v ? Variant::bstr(to_wide(*v)) : Variant::null();
}

// Named events are machine-wide: one registry per process, and an abstract socket per name so that
// another process sees the name taken for exactly as long as a holder lives.
struct EventEntry {
    // The bound socket that keeps the abstract name taken; it is closed when `refs` falls to zero.
    int fd = -1;
    // Counts the open handles of this process on the event, across all SimHost objects in it.
    int refs = 0;
};
// Guards the registry. Where both locks are needed, the host's mutex is taken first and this one
// second; keep that order in new code, or two threads can deadlock.
std::mutex g_event_mutex;
std::map<std::string, EventEntry>& event_registry() {
    static std::map<std::string, EventEntry> registry;
    return registry;
}

// One value per thread, as on Windows, shared by every SimHost the thread uses. Most calls return
// their error directly; event creation and the execution state call are the ones that report
// through it.
thread_local Win32Error t_last_error = 0;

// This and the next constant end the interface paths that State builds for disks and hubs whose
// description gives no path of its own.
constexpr const char* disk_interface_guid = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const char* hub_interface_guid = "{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// Turns a device id into the form used inside an interface path, where a backslash would read as a
// separator: "USB\ROOT\1" becomes "usb#root#1".
std::string path_component(std::string_view id) {
    std::string out(id);
    std::replace(out.begin(), out.end(), '\\', '#');
    return ascii_lower(out);
}

// Reads exactly four hex digits after the first occurrence of `key`. In "USB\VID_1234&PID_0001"
// the key "VID_" gives 1, 18, 291 and then 4660, which is 0x1234. The text must already be upper
// case, as the key is compared exactly. A missing key, too few characters or a character that is
// no hex digit gives nullopt.
std::optional<std::uint16_t> hex4_after(const std::string& upper, std::string_view key) {
    auto at = upper.find(key);
    if (at == std::string::npos || at + key.size() + 4 > upper.size()) return std::nullopt;
    std::uint16_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        char c = upper[at + key.size() + i];
        const int d = hex_digit_value(c);
        if (d < 0) return std::nullopt;
        v = static_cast<std::uint16_t>(v * 16 + d);
    }
    return v;
}

}  // namespace

// An open backing of a disk. A Windows raw disk has no large write-back cache: what is written reaches the
// device as it is written, and a flush only waits for the rest. So written data is pushed towards the device
// behind the writer: a worker starts the writeback of the written range of a regular file or of a loop
// device's backing file, and syncs a block device written through its page cache. A failure the worker meets
// is kept until a flush of the disk reports it (the worker's sync may be the one that consumed it).
//
// Nor does Windows cache raw disk reads and writes: a block device is also opened for direct I/O, which
// serves every transfer whose buffer, offset and length are aligned to the device's logical block; the
// rest go through the page cache, which the kernel keeps coherent with the direct transfers. A sync of a
// loop device would queue a flush before its next writes, so a direct write is pushed on through the
// backing file instead.
class Backing {
public:
    // What direct I/O needs beyond the plain descriptor. The Backing takes over both descriptors
    // here and closes them. `align` is zero only while `fd` is -1, which direct() relies on when
    // it divides by it.
    struct Direct {
        int fd = -1;  // -1: every transfer is buffered
        std::size_t align = 0;
        int behind_fd = -1;  // a loop device's backing file, or -1
        std::uint64_t behind_offset = 0;
    };

    // Takes ownership of `fd` and of the descriptors in `direct`. No thread is started here; the
    // worker comes with the first write that needs one, so a backing that is only read has none.
    Backing(int fd, bool block_device, Direct direct)
        : fd_(fd), block_device_(block_device), direct_(direct) {}
    ~Backing() {
        // The worker is stopped and joined first, because it is the thread that starts the data
        // syncer. The descriptors are closed only after both have ended, as both use them.
        for (std::jthread* thread : {&worker_, &data_syncer_}) {
            if (thread->joinable()) {
                // The stop does not discard work: the waits in run() and sync_data() return true
                // while something is still pending, so a range marked dirty before the stop is
                // still handed to the kernel before the thread leaves.
                thread->request_stop();
                thread->join();
            }
        }
        if (direct_.behind_fd >= 0) ::close(direct_.behind_fd);
        if (direct_.fd >= 0) ::close(direct_.fd);
        ::close(fd_);
    }
    // The threads capture `this` and the destructor closes the descriptors, so a copy would close
    // them twice.
    Backing(const Backing&) = delete;
    Backing& operator=(const Backing&) = delete;

    int fd() const { return fd_; }

    // One pread or pwrite, direct when the transfer is aligned (a refused direct transfer is retried buffered).
    ssize_t read_at(std::uint8_t* buffer, std::size_t length, std::uint64_t offset) const {
        // The path is chosen anew on each call. If a direct transfer stops short at a point that
        // is not aligned, the caller's next call for the remainder goes through the page cache.
        if (direct(buffer, offset, length)) {
            ssize_t r = ::pread(direct_.fd, buffer, length, static_cast<off_t>(offset));
            // EINVAL is how the kernel refuses an O_DIRECT transfer it cannot serve, and only that
            // falls through to the buffered call. Other errors go back to the caller with errno
            // untouched.
            if (r >= 0 || errno != EINVAL) return r;
        }
        return ::pread(fd_, buffer, length, static_cast<off_t>(offset));
    }
    // `*went_direct` tells whether the page cache was passed by.
    ssize_t write_at(const std::uint8_t* bytes, std::size_t length, std::uint64_t offset, bool* went_direct) const {
        *went_direct = false;
        if (direct(bytes, offset, length)) {
            ssize_t r = ::pwrite(direct_.fd, bytes, length, static_cast<off_t>(offset));
            // A direct attempt that fails with another error than EINVAL also counts as direct;
            // the callers look at the flag only after a positive result.
            if (r >= 0 || errno != EINVAL) {
                *went_direct = true;
                return r;
            }
        }
        return ::pwrite(fd_, bytes, length, static_cast<off_t>(offset));
    }

    // Records a finished write so that the worker pushes it on. There are three outcomes: a
    // regular file, or a direct write to a loop device with a known backing file, extends the
    // dirty range; a buffered write to a block device asks for a sync of the device; a direct
    // write to another block device needs nothing more. Call it after the bytes were written, with
    // the count that really went out.
    void written(std::uint64_t offset, std::uint64_t length, bool went_direct) {
        if (length == 0) return;
        std::lock_guard lock(mutex_);
        if (!block_device_ || (went_direct && direct_.behind_fd >= 0)) {
            // The range is kept in the coordinates of the file that is synced. With a loop device
            // that starts 1048576 bytes into its file, 4096 bytes written at 8192 become the range
            // [1056768, 1060864).
            if (block_device_) offset += direct_.behind_offset;
            if (!range_dirty_) {
                dirty_begin_ = offset;
                dirty_end_ = offset + length;
            } else {
                // One range covers all pending writes, gaps included: [0, 4096) and [8192, 12288)
                // merge to [0, 12288). Writeback of a gap costs little, since it only concerns
                // pages that are dirty.
                dirty_begin_ = std::min(dirty_begin_, offset);
                dirty_end_ = std::max(dirty_end_, offset + length);
            }
            range_dirty_ = true;
        } else if (!went_direct) {
            device_dirty_ = true;
        } else {
            return;  // on the device already
        }
        // Started under the lock, so two writers cannot both create it. The new thread then blocks
        // on the mutex until this call returns and finds the flag set.
        if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
        // All are woken because the worker, the data syncer, settle() and take_failure() wait on
        // the same condition variable for different things; waking one could pick the wrong
        // thread.
        wake_.notify_all();
    }

    // The errno of a write-behind failure not yet reported, or 0; waits for a sync in progress first.
    int take_failure() {
        std::unique_lock lock(mutex_);
        // Waits for syncs that are running, not for ranges still pending. A flush therefore calls
        // this after its own fsync, which covers the pending data itself.
        wake_.wait(lock, [&] { return !syncing_ && !data_syncing_; });
        // Reading the failure clears it, so one failure is reported by one flush and not by those
        // that follow.
        return std::exchange(failure_, 0);
    }

    // Until everything written so far went through the worker.
    void settle() {
        std::unique_lock lock(mutex_);
        // The dirty flags are cleared before a sync starts, so they alone do not show that the
        // work is finished; the two syncing flags cover the time in which it runs.
        wake_.wait(lock, [&] { return !range_dirty_ && !device_dirty_ && !syncing_ && !data_syncing_; });
    }

private:
    // Decides whether a transfer may use the direct descriptor. With an alignment of 4096, a
    // transfer of 8192 bytes at 12288 from an address divisible by 4096 qualifies, while one of
    // 512 bytes does not. The descriptor is tested first because the alignment may be zero without
    // it.
    bool direct(const void* buffer, std::uint64_t offset, std::size_t length) const {
        if (direct_.fd < 0) return false;
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(buffer);
        return address % direct_.align == 0 && offset % direct_.align == 0 && length % direct_.align == 0;
    }

    // The worker's loop: take over what is dirty under the lock, sync it without the lock so that
    // writers can go on marking new ranges, then record the result and wake those who wait.
    void run(std::stop_token stop) {
        set_current_thread_name("korvu-sim-wb");
        std::unique_lock lock(mutex_);
        while (wake_.wait(lock, stop, [&] { return range_dirty_ || device_dirty_; })) {
            // Cleared before the unlock, so a write that arrives during the sync sets them again
            // and gets another round instead of being taken for done.
            const bool range = std::exchange(range_dirty_, false), device = std::exchange(device_dirty_, false);
            const std::uint64_t begin = dirty_begin_, end = dirty_end_;
            // Set in the same locked section that clears the dirty flags. Otherwise settle() could
            // find neither dirty data nor a running sync while the work is still ahead.
            syncing_ = true;
            lock.unlock();
            int error = 0;
            // On a block device a range is recorded only when the loop's backing file is known, so
            // this descriptor is valid whenever `range` is set.
            const int range_fd = block_device_ ? direct_.behind_fd : fd_;
            if (range && ::sync_file_range(range_fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin),
                                           SYNC_FILE_RANGE_WRITE) != 0) {
                error = errno;
            }
            // Runs even if the range call failed, since the two cover different data. The first
            // error is the one kept.
            if (device && ::fdatasync(fd_) != 0 && error == 0) error = errno;
            lock.lock();
            syncing_ = false;
            // An older failure that no flush has reported yet is not overwritten by a later one.
            if (error != 0 && failure_ == 0) failure_ = error;
            // Started writeback alone leaves the file system's and the host disk's caches to the flush, which
            // then waits for a whole copy's worth of them: every so many bytes they are synced too, on a
            // thread of their own so that the writeback of what follows starts meanwhile.
            if (range && (unsynced_ += end - begin) >= kDataSyncBytes && !data_syncing_) {
                // Counting restarts when the sync is asked for, so bytes written while it runs
                // count towards the next.
                unsynced_ = 0;
                data_syncing_ = true;
                // Created once and then reused through `data_syncing_`. Capturing `range_fd` is
                // sound because both descriptors it can stand for are const for the life of the
                // Backing.
                if (!data_syncer_.joinable())
                    data_syncer_ = std::jthread([this, range_fd](std::stop_token s) { sync_data(s, range_fd); });
            }
            wake_.notify_all();
        }
    }

    // Waits for `data_syncing_`, syncs the file without the lock and clears the flag. The flag
    // serves both as the request and as the sign that a sync is running, so at most one is under
    // way and the worker does not queue a second.
    void sync_data(std::stop_token stop, int fd) {
        set_current_thread_name("korvu-sim-sync");
        std::unique_lock lock(mutex_);
        while (wake_.wait(lock, stop, [&] { return data_syncing_; })) {
            // The sync can take long; holding the mutex would stall writers in written() and the
            // worker with them.
            lock.unlock();
            const int error = ::fdatasync(fd) != 0 ? errno : 0;
            lock.lock();
            data_syncing_ = false;
            if (error != 0 && failure_ == 0) failure_ = error;
            wake_.notify_all();
        }
    }

    // This descriptor and the two in `direct_` do not change after construction, so the transfer
    // methods and the threads read them without the lock.
    const int fd_;
    const bool block_device_;
    const Direct direct_;
    // Guards the flags, the range, the counters and the failure below, as well as the start of the
    // two threads.
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool range_dirty_ = false;   // [dirty_begin_, dirty_end_) of the file or the loop's backing file
    bool device_dirty_ = false;  // a block device written through its page cache
    bool syncing_ = false;
    // The bounds mean something only while `range_dirty_` is set; the first write after a round
    // replaces them rather than extending them.
    std::uint64_t dirty_begin_ = 0;
    std::uint64_t dirty_end_ = 0;
    // 64 << 20 is 67108864 bytes, or 64 MiB. A smaller value syncs more often, a larger one leaves
    // more for the final flush to wait for.
    static constexpr std::uint64_t kDataSyncBytes = 64 << 20;
    std::uint64_t unsynced_ = 0;  // bytes handed to writeback since the last data sync began
    bool data_syncing_ = false;   // asked of, or running on, the data syncer
    // The errno of the first write-behind failure since the last take_failure(), or zero.
    int failure_ = 0;
    std::jthread worker_;
    std::jthread data_syncer_;
};

// The file behind a loop device, checked to be the one the device maps, and where the device starts in it.
std::optional<std::pair<int, std::uint64_t>> open_loop_backing_file(int fd, const struct stat& device) {
    // The status gives the device and inode numbers of the mapped file and the offset; the path is
    // read from sysfs, where it is not limited to the short name field of this structure.
    loop_info64 info{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return std::nullopt;
    const std::string link =
        fmt::format("/sys/dev/block/{}:{}/loop/backing_file", major(device.st_rdev), minor(device.st_rdev));
    const int sys = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    // Each failure here gives nullopt, and the caller then works without the backing file: direct
    // writes to the loop device are simply not pushed on.
    if (sys < 0) return std::nullopt;
    char path[4096];
    const ssize_t n = ::read(sys, path, sizeof path - 1);
    ::close(sys);
    // One byte or less holds no path, only the newline at most.
    if (n <= 1) return std::nullopt;
    path[n - 1] = '\0';  // the trailing newline
    // Read-only access is enough, as the descriptor serves sync_file_range and fdatasync and no
    // data is written through it.
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    struct stat st {};
    // The path may by now lead to another file, for instance after a rename. Comparing device and
    // inode numbers with those the loop driver reports keeps the worker from syncing a file that
    // has nothing to do with the disk.
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != info.lo_device ||
        st.st_ino != info.lo_inode) {
        ::close(file);
        return std::nullopt;
    }
    // The caller owns the descriptor from here on; backing() passes it to the Backing, which
    // closes it.
    return std::pair(file, static_cast<std::uint64_t>(info.lo_offset));
}

// The kind decides how `target` in HandleObj is to be read and which calls accept the handle.
enum class HandleKind { disk, volume, hub, file, event, token };

struct HandleObj {
    HandleKind kind = HandleKind::file;
    // Names the object by its key in the description rather than by a pointer, so it is looked up
    // again on each call. An event handle has an empty target when it is unnamed or when another
    // process holds the name.
    std::string target{};  // disk id, volume name, hub device, file path, event key
    std::string path{};    // as opened
    std::uint32_t access = 0;
    std::uint32_t share = 0;
    // The byte position of a disk handle. It may lie beyond the end of the disk and need not be a
    // multiple of the sector size; the transfers check that.
    std::int64_t position = 0;
    // The lock lives in the handle, so closing the handle releases the volume as well.
    bool volume_locked = false;
    bool busy = false;  // a read or write runs outside the host's lock; the handle's next I/O waits for it
    std::shared_ptr<DiskShareClaim> claim{};  // a disk handle's share, as other processes see it
};

// One record type for every simulated COM object; `kind` says which of the fields are in use.
// There are no reference counts, so one release ends the object.
struct ComObj {
    enum Kind { locator, services, enumerator, object } kind = locator;
    std::string ns{};
    std::string cls{};
    // A copy made when the query ran. Later changes to the description do not show in it, and it
    // outlives the services object it came from.
    std::vector<std::map<std::string, Variant>> rows{};  // enumerator: lower-cased property names
    // Index of the next row to hand out; it only moves forward.
    std::size_t next = 0;
    std::map<std::string, Variant> props{};              // object
};

// The interfaces as they were when the set was created, so the indexes a caller walks through stay
// stable until it destroys the set.
struct DevInfoObj {
    DeviceInterfaceClass cls = DeviceInterfaceClass::disk;
    std::vector<std::pair<std::string, std::string>> interfaces{};  // path, device instance id
};

// The COM state of one thread: how often it is initialised, less the uninitialise calls, and the
// mode of the first initialisation. A negative count marks a surplus uninitialise call.
struct Apartment {
    int count = 0;
    std::uint32_t mode = 0;
};

// Everything the host keeps between calls. The methods take no lock of their own and expect the
// caller to hold the host's mutex; wait_until_idle is the one that gives it up for a while.
struct SimHost::State {
    HostDescription desc;
    // An entry here overrides the `offline` flag of the description, and a disk without one falls
    // back to that flag.
    std::map<std::string, bool> offline{};  // persisted offline state by disk id
#if KORVU_TEST_HOOKS
    std::vector<SimFault> faults{};
#endif
    // Indexed by SimOp, whose last member `count_` gives the size, so a new operation must be
    // added before it.
    std::array<std::uint64_t, static_cast<std::size_t>(SimOp::count_)> calls{};
    // Shared by handles, COM objects, device sets and volume searches, so an id of one table is
    // not reused in another. It starts at 1, which leaves 0 free to mean "no object".
    std::uint64_t next_id = 1;
    std::map<Handle, HandleObj> handles{};
    std::map<ComObject, ComObj> com{};
    std::map<DevInfoSet, DevInfoObj> devinfo{};
    // The value is the index of the volume that the next call returns.
    std::map<FindVolume, std::size_t> searches{};
    std::map<std::thread::id, Apartment> apartments{};
    // The flags of each thread that has a lasting execution state request; a thread without an
    // entry has none.
    std::map<std::thread::id, std::uint32_t> execution{};
    bool security_set = false;
    // Shared with reads and writes in progress outside the lock, so that closing a backing cannot pull the
    // descriptor from under them.
    std::map<std::string, std::shared_ptr<Backing>> backings{};
    // Write-behind failures of backings that were closed (the host was modified) before a flush reported them.
    std::map<std::string, int> backing_failures{};
    std::condition_variable io_done{};  // a handle's I/O outside the lock ended

    // Handles left open still count in the process-wide event registry. Their references are
    // dropped here, or the event names would stay taken after the host is gone.
    ~State() {
        backings.clear();
        std::lock_guard lock(g_event_mutex);
        for (auto& [_, h] : handles) {
            if (h.kind == HandleKind::event && !h.target.empty()) {
                auto it = event_registry().find(h.target);
                if (it != event_registry().end() && --it->second.refs == 0) {
                    ::close(it->second.fd);
                    event_registry().erase(it);
                }
            }
        }
    }

    std::uint64_t new_id() { return next_id++; }

    // Disk ids are compared exactly, while volume names and hub devices below ignore ASCII case as
    // Windows paths do. Each of the three returns nullptr for an unknown name, and the pointer is
    // good only until the description changes.
    SimDisk* disk_by_id(std::string_view id) {
        for (auto& d : desc.disks) {
            if (d.id == id) return &d;
        }
        return nullptr;
    }
    SimVolume* volume_by_name(std::string_view name) {
        for (auto& v : desc.volumes) {
            if (equal_ascii_case(v.name, name)) return &v;
        }
        return nullptr;
    }
    SimHub* hub_by_device(std::string_view device) {
        for (auto& h : desc.hubs) {
            if (equal_ascii_case(h.device, device)) return &h;
        }
        return nullptr;
    }

    bool is_offline(const SimDisk& d) const {
        auto it = offline.find(d.id);
        return it == offline.end() ? d.offline : it->second;
    }

    // A disk without a described device node gets a made-up id such as "SIM\DISK\d0" for the disk
    // "d0". nodes() adds a node under the same id, so the two must be kept alike.
    std::string disk_node_id(const SimDisk& d) const { return d.device.empty() ? "SIM\\DISK\\" + d.id : d.device; }
    std::string disk_interface(const SimDisk& d) const {
        return d.interface_path.empty()
                   ? "\\\\?\\sim#disk#" + path_component(d.id) + "#" + disk_interface_guid
                   : d.interface_path;
    }
    std::string hub_interface(const SimHub& h) const {
        return h.interface_path.empty()
                   ? "\\\\?\\usb#hub#" + path_component(h.device) + "#" + hub_interface_guid
                   : h.interface_path;
    }

    // Device nodes: the described ones, then one for each disk without a described node.
    std::vector<SimDevice> nodes() const {
        std::vector<SimDevice> out = desc.devices;
        for (const auto& d : desc.disks) {
            // Added after the described nodes, in disk order. With three described devices, the
            // first disk without a node is at index 3 and so has node number 4.
            if (d.device.empty()) out.push_back(SimDevice{.instance_id = disk_node_id(d)});
        }
        return out;
    }
    // Node numbers are positions in nodes() plus one, and 0 means there is no such node. They are
    // worked out on each call, so a number is valid only while the devices and disks of the
    // description stay as they are.
    DevInst node_of(std::string_view instance_id) const {
        auto all = nodes();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (equal_ascii_case(all[i].instance_id, instance_id)) return static_cast<DevInst>(i + 1);
        }
        return 0;
    }

    std::shared_ptr<Backing> backing(const SimDisk& d) {
        if (d.backing.empty()) return nullptr;
        // Opened once per disk and then shared by all handles on it, so that write-behind failures
        // gather in one place whichever handle wrote.
        auto it = backings.find(d.id);
        if (it != backings.end()) return it->second;
        int fd = ::open(d.backing.c_str(), O_RDWR | O_CLOEXEC);
        // A backing that cannot be written is opened for reading, so the disk can still be read
        // and identified; writes to it fail later, at the write itself.
        if (fd < 0) fd = ::open(d.backing.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat st {};
        const bool block_device = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
        Backing::Direct direct;
        int block = 0;
        // The size must be a power of two of at least 512. A device that reports something else,
        // or does not answer, is used through the page cache alone.
        if (block_device && ::ioctl(fd, BLKSSZGET, &block) == 0 && block >= 512 && (block & (block - 1)) == 0) {
            // Repeats the access mode that the first open ended up with, read-write or read-only.
            // If the device refuses O_DIRECT the descriptor stays -1 and each transfer is
            // buffered.
            direct.fd = ::open(d.backing.c_str(), (::fcntl(fd, F_GETFL) & O_ACCMODE) | O_DIRECT | O_CLOEXEC);
            direct.align = static_cast<std::size_t>(block);
            // The backing file matters only for direct writes, so it is not looked for when there
            // is no direct descriptor.
            if (direct.fd >= 0 && major(st.st_rdev) == LOOP_MAJOR) {
                if (auto file = open_loop_backing_file(fd, st)) std::tie(direct.behind_fd, direct.behind_offset) = *file;
            }
        }
        auto opened = std::make_shared<Backing>(fd, block_device, direct);
        backings[d.id] = opened;
        return opened;
    }
    int backing_fd(const SimDisk& d) {
        auto b = backing(d);
        return b ? b->fd() : -1;
    }
    // Closes every backing; a write-behind failure not yet reported stays with its disk.
    void close_backings() {
        for (auto& [id, b] : backings) {
            // emplace keeps a failure that is already stored for the disk, so the oldest one is
            // what the next flush finds.
            if (int failure = b->take_failure(); failure != 0) backing_failures.emplace(id, failure);
        }
        backings.clear();
    }
    // What a raw read or write of `length` bytes at the handle's position is refused with, or 0 (and its disk).
    Win32Error check_transfer(const HandleObj& h, std::uint32_t access, std::size_t length, SimDisk** disk) {
        // The order of the checks decides the error: a handle that is no disk gives "invalid
        // function" even if it also lacks the access right.
        if (h.kind != HandleKind::disk) return error_invalid_function;
        if (!(h.access & access)) return error_access_denied;
        SimDisk& d = *disk_by_id(h.target);
        // Raw disk transfers must start on a sector boundary and cover whole sectors. With
        // 512-byte sectors, 1024 bytes at position 512 pass, while 100 bytes or position 700 are
        // refused. A sector size of zero is refused before it is used as a divisor.
        if (d.sector_size == 0 || h.position % d.sector_size != 0 || length % d.sector_size != 0) {
            return error_invalid_parameter;
        }
        *disk = &d;
        return error_success;
    }
    // Under the lock again after a transfer outside it: the handle (if still open) moves on by `moved` bytes
    // and may start its next transfer.
    void end_transfer(Handle handle, std::size_t moved) {
        // The handle is looked up again because it may have been closed while the lock was
        // released; the transfer still ends normally then.
        if (auto it = handles.find(handle); it != handles.end()) {
            it->second.busy = false;
            it->second.position += static_cast<std::int64_t>(moved);
        }
        // Also needed when the handle is gone, so that a thread waiting for it wakes up and finds
        // that out.
        io_done.notify_all();
    }
    // A handle's reads and writes run one at a time, as on a synchronous Windows handle.
    void wait_until_idle(std::unique_lock<std::mutex>& lock, Handle handle) {
        // Returns as well when the handle does not exist or was closed during the wait. The lock
        // is released meanwhile, so callers must look the handle up after this and not before.
        io_done.wait(lock, [&] {
            auto it = handles.find(handle);
            return it == handles.end() || !it->second.busy;
        });
    }
    // A size in the description wins. Without one the backing is measured on each call, by
    // BLKGETSIZE64 for a block device and by the file size otherwise. Zero comes back when there
    // is no backing or it cannot be measured; reads then find the end of the disk at once.
    std::uint64_t disk_size(SimDisk& d) {
        if (d.size != 0 || d.backing.empty()) return d.size;
        int fd = backing_fd(d);
        if (fd < 0) return 0;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return 0;
        if (S_ISBLK(st.st_mode)) {
            std::uint64_t bytes = 0;
            if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) return bytes;
            return 0;
        }
        return static_cast<std::uint64_t>(st.st_size);
    }

    // Writes one line for each entry, "offline <id>" or "online <id>", into a temporary file and
    // renames it over the old one, so a reader finds either the old or the new state whole. If a
    // step fails before the rename, the method returns quietly and the old file stays.
    void save_offline_state() {
        if (desc.state_file.empty()) return;
        std::string text{};
        for (const auto& [id, off] : offline) text += (off ? "offline " : "online ") + id + "\n";
        auto tmp = desc.state_file;
        tmp += ".tmp";
        (void)remove_file(tmp);
        auto file = File::create_new(tmp);
        if (!file) return;
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        // The data is flushed before the rename, so the new name does not come to stand for a file
        // whose contents have not reached the disk.
        if (!file->write_all(bytes) || !file->flush()) return;
        file->close();
        (void)rename_replace(tmp, desc.state_file);
    }
    // Fills the override table from the file that save_offline_state wrote. A missing or
    // unreadable file leaves the table empty and the description's own flags apply. If an id
    // occurs twice, the later line wins, and an id no disk has is kept and written out again with
    // the rest.
    void load_offline_state() {
        if (desc.state_file.empty()) return;
        auto file = File::open_existing_regular(desc.state_file);
        if (!file) return;
        auto size = file->size();
        // A file over 1048576 bytes is ignored as a whole rather than read in part.
        if (!size || *size > (1u << 20)) return;
        std::string text(*size, '\0');
        if (!file->read_exact_at(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()))) return;
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto end = text.find('\n', pos);
            // Accepts a last line without a newline.
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + pos, end - pos);
            // The two prefixes are 8 and 7 characters long, blank included; what follows up to the
            // line end is the id, which may therefore contain blanks. Other lines are skipped.
            if (line.starts_with("offline ")) offline[std::string(line.substr(8))] = true;
            if (line.starts_with("online ")) offline[std::string(line.substr(7))] = false;
            pos = end + 1;
        }
    }

    // Builds the result rows of one class. The class name must be lower case, and property names
    // are stored in lower case because wbem_get looks them up that way. An unknown class gives no
    // rows.
    std::vector<std::map<std::string, Variant>> wmi_rows(const std::string& cls) {
        std::vector<std::map<std::string, Variant>> rows{};
        auto apply = [](std::map<std::string, Variant>& row, const WmiOverrides& o) {
            for (const auto& [k, v] : o) row[ascii_lower(k)] = v;
        };
        if (cls == "msft_disk") {
            // One row per disk in the order of the description; disk_property depends on row i
            // belonging to disk i.
            for (auto& d : desc.disks) {
                std::map<std::string, Variant> row{};
                row["number"] = u32_variant(d.number);
                row["friendlyname"] = text_variant(d.model);
                row["serialnumber"] = text_variant(d.serial);
                row["bustype"] = u32_variant(d.bus_type);
                row["size"] = u64_variant(disk_size(d));
                row["logicalsectorsize"] = u32_variant(d.sector_size);
                row["isboot"] = Variant::boolean_value(d.is_boot);
                row["issystem"] = Variant::boolean_value(d.is_system);
                row["isoffline"] = Variant::boolean_value(is_offline(d));
                // Applied last, so an override can replace a computed property or add one that is
                // not built here.
                apply(row, d.wmi);
                rows.push_back(std::move(row));
            }
        } else if (cls == "msft_partition") {
            for (const auto& d : desc.disks) {
                std::uint32_t n = 0;
                for (const auto& p : d.partitions) {
                    std::map<std::string, Variant> row{};
                    row["disknumber"] = u32_variant(d.number);
                    // Partitions are numbered from 1 within each disk, by their order in the
                    // description.
                    row["partitionnumber"] = u32_variant(++n);
                    std::vector<std::u16string> paths{};
                    for (const auto& a : p.access_paths) paths.push_back(to_wide(a));
                    row["accesspaths"] = Variant::bstr_array(std::move(paths));
                    apply(row, p.wmi);
                    rows.push_back(std::move(row));
                }
            }
        } else if (cls == "win32_pagefileusage") {
            // The list must be present here; wbem_exec_query refuses the query beforehand when the
            // description has none.
            for (const auto& name : *desc.page_files) {
                std::map<std::string, Variant> row{};
                row["name"] = Variant::bstr(to_wide(name));
                rows.push_back(std::move(row));
            }
        }
        return rows;
    }

    std::size_t live_execution_requests() const {
        std::size_t n = 0;
        for (const auto& [_, s] : execution) {
            // es_continuous on its own asks for nothing to be kept awake, so only threads with at
            // least one of these three flags count.
            if (s & (es_system_required | es_display_required | es_awaymode_required)) ++n;
        }
        return n;
    }
};

namespace {

// What a fault can be matched against besides the operation. A call fills in the fields it knows;
// a fault that asks for a field the call left empty does not match.
struct CallInfo {
    std::optional<std::uint32_t> ioctl{};
    std::string path{};
    std::string wmi_class{};
    std::optional<std::uint32_t> port{};
    std::optional<std::uint32_t> property{};
};

#if KORVU_TEST_HOOKS
// Counts the call and returns the fault that applies to it, if any (a copy; its `before` has run).
std::optional<SimFault> take_fault(SimHost::State& s, korvu::ManualClock& clock, SimOp op, const CallInfo& info) {
    s.calls[static_cast<std::size_t>(op)]++;
    for (auto& f : s.faults) {
        if (f.op != op) continue;
        if (f.ioctl && (!info.ioctl || *f.ioctl != *info.ioctl)) continue;
        if (f.path && !equal_ascii_case(*f.path, info.path)) continue;
        if (f.wmi_class && !equal_ascii_case(*f.wmi_class, info.wmi_class)) continue;
        if (f.port && (!info.port || *f.port != *info.port)) continue;
        if (f.property && (!info.property || *f.property != *info.property)) continue;
        // Each fault counts only the calls that pass all of its filters, not all calls of the
        // operation.
        ++f.matched;
        if (f.matched < f.nth) continue;
        // With nth = 3 and times = 2, matches 1 and 2 are skipped, 3 and 4 get the fault, and from
        // 5 on it is over, as 5 >= 3 + 2. With times = 0 it applies to every match from the third
        // on. A skipped fault lets the search go on to the next one in the list.
        if (f.times != 0 && f.matched >= f.nth + f.times) continue;
        // Runs under the host's mutex and may change the description, but not the handle tables.
        // That is why the calls may look up their handle before take_fault and go on using the
        // result after it.
        if (f.before) f.before(s.desc);
        if (f.delay.count() > 0) clock.advance(f.delay);
        // Only the first fault that applies is used; those after it in the list do not count this
        // call.
        return f;
    }
    return std::nullopt;
}
#else
// The shipped program: no fault is ever found and time is the real clock's, so the fault branches of the
// calls below fold away. Only the call counts remain.
struct NoFault {
    // The members carry the names of the real fault's fields that the calls use, so the same code
    // compiles in both builds. A call that reads a further field needs it added here.
    std::optional<std::uint32_t> status{};
    std::optional<std::vector<std::uint8_t>> bytes{};
    std::optional<std::uint32_t> returned{};
    bool null_object = false;
    std::optional<Variant> value{};
};
using SimFault = NoFault;
struct NoVirtualClock {
    void advance(std::chrono::nanoseconds) const {}
};
// Stands where the test build's virtual clock is named.
constexpr NoVirtualClock clock_{};

// Takes the same arguments as the test version so that the calls need no conditional code.
std::optional<NoFault> take_fault(SimHost::State& s, const NoVirtualClock&, SimOp op, const CallInfo&) {
    s.calls[static_cast<std::size_t>(op)]++;
    return std::nullopt;
}
#endif

}  // namespace

SimHost::SimHost(HostDescription description) : state_(std::make_unique<State>()) {
    state_->desc = std::move(description);
    // Must follow the move above, since the path of the state file comes from the description.
    state_->load_offline_state();
}

SimHost::~SimHost() = default;

#if KORVU_TEST_HOOKS
void SimHost::add_fault(SimFault fault) {
    std::lock_guard lock(mutex_);
    // A fault counts from the moment it is added, whatever count the caller's object carried.
    fault.matched = 0;
    state_->faults.push_back(std::move(fault));
}

void SimHost::clear_faults() {
    std::lock_guard lock(mutex_);
    state_->faults.clear();
}

// Runs the change under the host's mutex, so no other call sees a half-changed description. The
// callback must not call back into the host, which would lock the same mutex again.
void SimHost::modify(const std::function<void(HostDescription&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_->desc);
    // A backing that changed must be reopened.
    state_->close_backings();
}
#endif

void SimHost::settle_write_behind() {
    std::vector<std::shared_ptr<Backing>> open{};
    {
        // The pointers are copied under the lock and waited for without it, so other calls on the
        // host go on meanwhile. The copies keep each backing alive even if the host drops it
        // during the wait.
        std::lock_guard lock(mutex_);
        for (auto& [_, b] : state_->backings) open.push_back(b);
    }
    for (auto& b : open) b->settle();
}

HostDescription SimHost::description() const {
    std::lock_guard lock(mutex_);
    return state_->desc;
}

SimCounters SimHost::counters() const {
    std::lock_guard lock(mutex_);
    SimCounters c;
    c.handles = state_->handles.size();
    c.com_objects = state_->com.size();
    c.device_info_sets = state_->devinfo.size();
    c.volume_searches = state_->searches.size();
    // Adds up over all threads, so a surplus on one thread and a shortage on another can cancel
    // out; only a balanced run with no such pair proves zero by itself.
    for (const auto& [_, a] : state_->apartments) c.com_balance += a.count;
    c.execution_requests = state_->live_execution_requests();
    return c;
}

// Lists the counters that are not zero, for example "2 open handles, 1 volume searches", and is
// empty when nothing is left open. The counters are taken in one locked call, so they belong to
// the same moment.
std::string SimHost::leak_report() const {
    SimCounters c = counters();
    std::string out{};
    auto add = [&](std::string_view what, long n) {
        if (n != 0) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, what);
    };
    add("open handles", static_cast<long>(c.handles));
    add("COM objects", static_cast<long>(c.com_objects));
    add("device information sets", static_cast<long>(c.device_info_sets));
    add("volume searches", static_cast<long>(c.volume_searches));
    add("unbalanced COM initialisations", c.com_balance);
    add("execution state requests", static_cast<long>(c.execution_requests));
    return out;
}

// Counts calls that reached take_fault, including those that then failed or were given a fault.
std::uint64_t SimHost::calls(SimOp op) const {
    std::lock_guard lock(mutex_);
    return state_->calls[static_cast<std::size_t>(op)];
}

Variant SimHost::disk_property(const std::string& disk_id, const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto rows = state_->wmi_rows("msft_disk");
    for (std::size_t i = 0; i < state_->desc.disks.size(); ++i) {
        if (state_->desc.disks[i].id == disk_id) {
            // The name is matched without regard to case. An unknown property or an unknown disk
            // gives an empty Variant.
            auto it = rows[i].find(ascii_lower(name));
            return it == rows[i].end() ? Variant{} : it->second;
        }
    }
    return Variant{};
}

bool SimHost::disk_offline(const std::string& disk_id) const {
    std::lock_guard lock(mutex_);
    auto* d = state_->disk_by_id(disk_id);
    return d && state_->is_offline(*d);
}

std::uint32_t SimHost::thread_execution_state() const {
    std::lock_guard lock(mutex_);
    auto it = state_->execution.find(std::this_thread::get_id());
    return it == state_->execution.end() ? es_continuous : it->second;
}

// ---- COM and WMI ----

HResult SimHost::co_initialize_ex(std::uint32_t coinit) {
    std::lock_guard lock(mutex_);
    if (auto f = take_fault(*state_, clock_, SimOp::co_initialize_ex, {}); f && f->status) {
        return static_cast<HResult>(*f->status);
    }
    // Looked up after the fault check, so an initialisation that was made to fail leaves no entry
    // for the thread.
    auto& apt = state_->apartments[std::this_thread::get_id()];
    if (apt.count > 0) {
        // A thread keeps the mode of its first initialisation. The refused call is not counted, so
        // it must not be paired with an uninitialise call.
        if (apt.mode != coinit) return rpc_e_changed_mode;
        ++apt.count;
        // S_FALSE is a success: the call was counted and needs its own uninitialise.
        return s_false;
    }
    apt.count = 1;
    apt.mode = coinit;
    return s_ok;
}

void SimHost::co_uninitialize() {
    std::lock_guard lock(mutex_);
    auto it = state_->apartments.find(std::this_thread::get_id());
    if (it == state_->apartments.end() || it->second.count == 0) {
        // An unbalanced call: recorded as a negative balance so that tests see it.
        state_->apartments[std::this_thread::get_id()].count -= 1;
        return;
    }
    // The entry goes away at zero, so the thread may be initialised again later in a different
    // mode.
    if (--it->second.count == 0) state_->apartments.erase(it);
}

HResult SimHost::co_initialize_security(std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    std::lock_guard lock(mutex_);
    if (auto f = take_fault(*state_, clock_, SimOp::co_initialize_security, {}); f && f->status) {
        return static_cast<HResult>(*f->status);
    }
    // Security can be set once for the life of the host, whichever thread asks; the flag is not
    // reset when COM is uninitialised.
    if (state_->security_set) return rpc_e_too_late;
    state_->security_set = true;
    return s_ok;
}

HResult SimHost::co_create_instance(ComClass clsid, std::uint32_t clsctx, ComInterface iid, ComObject* out) {
    std::lock_guard lock(mutex_);
    *out = 0;
    if (auto f = take_fault(*state_, clock_, SimOp::co_create_instance, {}); f && f->status) {
        return static_cast<HResult>(*f->status);
    }
    auto apt = state_->apartments.find(std::this_thread::get_id());
    // The calling thread itself must be initialised. Initialisation on another thread does not
    // help, because the table is kept by thread id.
    if (apt == state_->apartments.end() || apt->second.count <= 0) return hresult(0x800401F0);  // CO_E_NOTINITIALIZED
    if (clsid != ComClass::wbem_locator || iid != ComInterface::wbem_locator) return hresult(0x80040154);
    if ((clsctx & clsctx_inproc_server) == 0) return hresult(0x80040154);  // REGDB_E_CLASSNOTREG
    ComObject id = state_->new_id();
    state_->com[id] = ComObj{.kind = ComObj::locator};
    *out = id;
    return s_ok;
}

HResult SimHost::co_set_proxy_blanket(ComObject proxy, std::uint32_t, std::uint32_t,
                                      std::optional<std::u16string_view>, std::uint32_t, std::uint32_t,
                                      std::uint32_t) {
    std::lock_guard lock(mutex_);
    if (auto f = take_fault(*state_, clock_, SimOp::co_set_proxy_blanket, {}); f && f->status) {
        return static_cast<HResult>(*f->status);
    }
    auto it = state_->com.find(proxy);
    // Only the services object is accepted as a proxy. The blanket's settings are not stored, so
    // later calls do not depend on them.
    if (it == state_->com.end() || it->second.kind != ComObj::services) return e_invalidarg;
    return s_ok;
}

void SimHost::com_release(ComObject object) {
    std::lock_guard lock(mutex_);
    // Releasing an id that is unknown or already released has no effect. Objects obtained through
    // this one live on, since each keeps its own data.
    state_->com.erase(object);
}

HResult SimHost::wbem_connect_server(ComObject locator, std::u16string_view resource, std::int32_t,
                                     ComObject* services) {
    std::lock_guard lock(mutex_);
    *services = 0;
    std::string ns = narrow(resource);
    if (auto f = take_fault(*state_, clock_, SimOp::wbem_connect_server, {.path = ns}); f && f->status) {
        return static_cast<HResult>(*f->status);
    }
    auto it = state_->com.find(locator);
    if (it == state_->com.end() || it->second.kind != ComObj::locator) return e_invalidarg;
    if (!equal_ascii_case(ns, "ROOT\\Microsoft\\Windows\\Storage") && !equal_ascii_case(ns, "ROOT\\CIMV2")) {
        return wbem_e_invalid_namespace;
    }
    ComObject id = state_->new_id();
    // Stored in lower case so that wbem_exec_query can compare the namespace exactly.
    state_->com[id] = ComObj{.kind = ComObj::services, .ns = ascii_lower(ns)};
    *services = id;
    return s_ok;
}

HResult SimHost::wbem_exec_query(ComObject services, std::u16string_view language, std::u16string_view query,
                                 std::int32_t, ComObject* enumerator) {
    std::lock_guard lock(mutex_);
    *enumerator = 0;
    std::string q = ascii_lower(narrow(query));
    std::string cls{};
    // The class is what follows the last " from ", less trailing blanks: "SELECT * FROM MSFT_Disk"
    // gives "msft_disk". The selected columns are not evaluated, so the rows carry all properties.
    // A WHERE clause would become part of the class name, and the query is then refused as an
    // invalid class.
    if (auto at = q.rfind(" from "); at != std::string::npos) {
        cls = q.substr(at + 6);
        while (!cls.empty() && cls.back() == ' ') cls.pop_back();
    }
    if (auto f = take_fault(*state_, clock_, SimOp::wbem_exec_query, {.wmi_class = cls}); f && f->status) {
        return static_cast<HResult>(*f->status);
    }
    auto it = state_->com.find(services);
    if (it == state_->com.end() || it->second.kind != ComObj::services) return e_invalidarg;
    if (!equal_ascii_case(narrow(language), "WQL") || cls.empty()) return wbem_e_invalid_query;
    bool storage = it->second.ns == "root\\microsoft\\windows\\storage";
    // Each namespace knows its own classes: disks and partitions in the storage one, page file
    // usage in the other. Asking for a class in the wrong namespace fails as it would for an
    // unknown class.
    if (storage ? (cls != "msft_disk" && cls != "msft_partition") : cls != "win32_pagefileusage") {
        return wbem_e_invalid_class;
    }
    // Tells an unreadable list from an empty one: no list gives "access denied", while an empty
    // list gives an enumerator without rows. It also protects wmi_rows, which reads the list
    // without checking.
    if (cls == "win32_pagefileusage" && !state_->desc.page_files) return wbem_e_access_denied;
    ComObject id = state_->new_id();
    state_->com[id] = ComObj{.kind = ComObj::enumerator, .cls = cls, .rows = state_->wmi_rows(cls)};
    *enumerator = id;
    return s_ok;
}

HResult SimHost::wbem_enum_next(ComObject enumerator, std::int32_t timeout_ms, std::span<ComObject> objects,
                                std::uint32_t* returned) {
    std::lock_guard lock(mutex_);
    *returned = 0;
    auto it = state_->com.find(enumerator);
    // An unknown enumerator gives an empty class name, so a fault limited to a class does not
    // match it while one without that limit still does.
    std::string cls = it == state_->com.end() ? std::string() : it->second.cls;
    if (auto f = take_fault(*state_, clock_, SimOp::wbem_enum_next, {.wmi_class = cls})) {
        // Reports one returned object whose id is 0. This lets a caller meet a success that
        // carries no object, so it has to check the pointer as well as the result.
        if (f->null_object && !objects.empty()) {
            objects[0] = 0;
            *returned = 1;
            return s_ok;
        }
        if (f->status) {
            HResult hr = static_cast<HResult>(*f->status);
            // A provider that is still working makes the caller wait out its timeout.
            if (hr == wbem_s_timedout && timeout_ms > 0) clock_.advance(std::chrono::milliseconds(timeout_ms));
            return hr;
        }
    }
    if (it == state_->com.end() || it->second.kind != ComObj::enumerator) return e_invalidarg;
    // The reference stays valid while new objects are added below, because inserting into a
    // std::map moves no existing entries.
    auto& e = it->second;
    std::uint32_t n = 0;
    while (n < objects.size() && e.next < e.rows.size()) {
        ComObject id = state_->new_id();
        state_->com[id] = ComObj{.kind = ComObj::object, .cls = e.cls, .props = e.rows[e.next++]};
        objects[n++] = id;
    }
    *returned = n;
    // The end is reported by the call that cannot fill the span. With one row left and room for
    // one object the result is still "no error"; the next call returns no object and wbem_s_false.
    // With room for ten and three rows left, three objects come together with wbem_s_false.
    return n == objects.size() ? wbem_s_no_error : wbem_s_false;
}

HResult SimHost::wbem_get(ComObject object, std::u16string_view name, Variant* value) {
    std::lock_guard lock(mutex_);
    *value = Variant{};
    auto it = state_->com.find(object);
    std::string cls = it == state_->com.end() ? std::string() : it->second.cls;
    if (auto f = take_fault(*state_, clock_, SimOp::wbem_get, {.path = narrow(name), .wmi_class = cls})) {
        if (f->value) {
            *value = *f->value;
            return s_ok;
        }
        if (f->status) return static_cast<HResult>(*f->status);
    }
    if (it == state_->com.end() || it->second.kind != ComObj::object) return e_invalidarg;
    auto p = it->second.props.find(ascii_lower(narrow(name)));
    // A property that exists but is null succeeds with a null variant; only a name the row does
    // not have gives "not found".
    if (p == it->second.props.end()) return wbem_e_not_found;
    *value = p->second;
    return s_ok;
}

// ---- SetupAPI and the configuration manager ----

Win32Error SimHost::setup_di_get_class_devs(DeviceInterfaceClass cls, std::uint32_t, DevInfoSet* out) {
    std::lock_guard lock(mutex_);
    *out = 0;
    if (auto f = take_fault(*state_, clock_, SimOp::setup_di_get_class_devs,
                            {.path = cls == DeviceInterfaceClass::disk ? "disk" : "usb_hub"});
        f && f->status) {
        return *f->status;
    }
    // Taken as a snapshot, with each interface paired with its device id so that the detail call
    // can name the node later.
    DevInfoObj set{.cls = cls};
    if (cls == DeviceInterfaceClass::disk) {
        for (const auto& d : state_->desc.disks) {
            // A disk may exist without offering an interface; it is then absent from the
            // enumeration.
            if (d.has_interface) set.interfaces.emplace_back(state_->disk_interface(d), state_->disk_node_id(d));
        }
    } else {
        for (const auto& h : state_->desc.hubs) set.interfaces.emplace_back(state_->hub_interface(h), h.device);
    }
    DevInfoSet id = state_->new_id();
    state_->devinfo[id] = std::move(set);
    *out = id;
    return error_success;
}

Win32Error SimHost::setup_di_enum_device_interfaces(DevInfoSet set, DeviceInterfaceClass cls, std::uint32_t index,
                                                    DeviceInterfaceData* out) {
    std::lock_guard lock(mutex_);
    if (auto f = take_fault(*state_, clock_, SimOp::setup_di_enum_device_interfaces, {}); f && f->status) {
        return *f->status;
    }
    auto it = state_->devinfo.find(set);
    if (it == state_->devinfo.end()) return error_invalid_handle;
    // Also the answer when the class is not the one the set was made for. Callers count the index
    // up from zero until they get this result.
    if (it->second.cls != cls || index >= it->second.interfaces.size()) return error_no_more_items;
    // One more than the index, so that a zeroed DeviceInterfaceData is recognised as invalid by
    // the detail call.
    out->id = index + 1;
    return error_success;
}

Win32Error SimHost::setup_di_get_device_interface_detail(DevInfoSet set, const DeviceInterfaceData& iface,
                                                         std::span<std::uint8_t> buffer,
                                                         std::uint32_t* required_size, DevInst* devinst) {
    std::lock_guard lock(mutex_);
    auto it = state_->devinfo.find(set);
    std::string path{};
    // The path is found before the fault check so that a fault can be limited to one interface.
    // Bad arguments leave it empty here and are reported further down.
    if (it != state_->devinfo.end() && iface.id >= 1 && iface.id <= it->second.interfaces.size()) {
        path = it->second.interfaces[iface.id - 1].first;
    }
    if (auto f = take_fault(*state_, clock_, SimOp::setup_di_get_device_interface_detail, {.path = path})) {
        if (f->returned && required_size) *required_size = *f->returned;
        if (f->status) return *f->status;
    }
    if (it == state_->devinfo.end()) return error_invalid_handle;
    if (iface.id == 0 || iface.id > it->second.interfaces.size()) return error_invalid_parameter;
    std::u16string wide = to_wide(path);
    // The size in bytes covers the header and the UTF-16 path with its terminator: a path of 10
    // characters needs the header plus 22 bytes. A caller can ask with an empty buffer first, take
    // the size from the failed call and then ask again.
    auto need = static_cast<std::uint32_t>(sp_device_interface_detail_header + 2 * (wide.size() + 1));
    if (required_size) *required_size = need;
    // A fault may have asked for another size; the caller's bound check must catch it before this point.
    if (buffer.size() < need) return error_insufficient_buffer;
    if (get_u32le(buffer, 0) != 8) return 1784;  // ERROR_INVALID_USER_BUFFER: cbSize of the 64-bit structure
    put_utf16le(buffer, sp_device_interface_detail_header, wide);
    put_u16le(buffer, sp_device_interface_detail_header + 2 * wide.size(), 0);
    // Stays 0 when no node in the description has the interface's device id.
    if (devinst) *devinst = state_->node_of(it->second.interfaces[iface.id - 1].second);
    return error_success;
}

Win32Error SimHost::setup_di_destroy_device_info_list(DevInfoSet set) {
    std::lock_guard lock(mutex_);
    return state_->devinfo.erase(set) ? error_success : error_invalid_handle;
}

ConfigRet SimHost::cm_get_parent(DevInst* parent, DevInst node, std::uint32_t) {
    std::lock_guard lock(mutex_);
    *parent = 0;
    auto all = state_->nodes();
    // A number outside 1 to the node count gives an empty id, which is turned into "invalid
    // devnode" after the fault check.
    std::string id = node >= 1 && node <= all.size() ? all[node - 1].instance_id : std::string();
    if (auto f = take_fault(*state_, clock_, SimOp::cm_get_parent, {.path = id}); f && f->status) return *f->status;
    if (id.empty()) return cr_invalid_devnode;
    const std::string& p = all[node - 1].parent;
    if (p.empty()) return cr_no_such_devnode;
    // The parent is stored as an instance id and has to be a node itself. A node without a parent,
    // or one whose parent is not described, ends the walk up the tree with the same error.
    DevInst pn = state_->node_of(p);
    if (pn == 0) return cr_no_such_devnode;
    *parent = pn;
    return cr_success;
}

ConfigRet SimHost::cm_get_device_id(DevInst node, std::span<char16_t> buffer, std::uint32_t) {
    std::lock_guard lock(mutex_);
    auto all = state_->nodes();
    std::string id = node >= 1 && node <= all.size() ? all[node - 1].instance_id : std::string();
    if (auto f = take_fault(*state_, clock_, SimOp::cm_get_device_id, {.path = id}); f && f->status) {
        return *f->status;
    }
    if (id.empty()) return cr_invalid_devnode;
    std::u16string wide = to_wide(id);
    // A buffer that holds exactly the id is accepted and then gets no terminator; the NUL is
    // written only if there is room for it.
    if (buffer.size() < wide.size()) return cr_buffer_small;
    std::copy(wide.begin(), wide.end(), buffer.begin());
    if (buffer.size() > wide.size()) buffer[wide.size()] = 0;
    return cr_success;
}

ConfigRet SimHost::cm_get_devnode_registry_property(DevInst node, std::uint32_t property, std::uint32_t* reg_type,
                                                    std::span<std::uint8_t> buffer, std::uint32_t* length,
                                                    std::uint32_t) {
    std::lock_guard lock(mutex_);
    auto all = state_->nodes();
    std::string id = node >= 1 && node <= all.size() ? all[node - 1].instance_id : std::string();
    if (auto f = take_fault(*state_, clock_, SimOp::cm_get_devnode_registry_property,
                            {.path = id, .property = property})) {
        if (f->bytes) {
            // The data is cut to the caller's buffer, but the reported length is the full size or
            // whatever the fault asks for. A test can thereby present a length that does not fit
            // the buffer.
            std::size_t n = std::min(f->bytes->size(), buffer.size());
            std::copy_n(f->bytes->begin(), n, buffer.begin());
            if (reg_type) *reg_type = reg_sz;
            *length = f->returned ? *f->returned : static_cast<std::uint32_t>(f->bytes->size());
            return f->status ? *f->status : cr_success;
        }
        if (f->status) return *f->status;
    }
    if (id.empty()) return cr_invalid_devnode;
    const SimDevice& d = all[node - 1];
    // The outer pointer is null for a property that is not simulated, and the inner optional is
    // empty for a node without that value. Both end in "no such value".
    const std::optional<std::string>* value = property == cm_drp_service  ? &d.service
                                              : property == cm_drp_driver ? &d.driver
                                                                          : nullptr;
    if (!value || !*value) return cr_no_such_value;
    std::u16string wide = to_wide(**value);
    // In bytes with the terminator: the value "disk" needs 2 * (4 + 1) = 10.
    auto need = static_cast<std::uint32_t>(2 * (wide.size() + 1));
    if (reg_type) *reg_type = reg_sz;
    // The caller's stated length and the real size of the span must both suffice. The needed size
    // goes back through `length`, so the caller can repeat the call with a larger buffer.
    if (*length < need || buffer.size() < need) {
        *length = need;
        return cr_buffer_small;
    }
    put_utf16le(buffer, 0, wide);
    put_u16le(buffer, 2 * wide.size(), 0);
    *length = need;
    return cr_success;
}

// ---- Handles ----

Win32Error SimHost::create_file(std::u16string_view wpath, std::uint32_t access, std::uint32_t share,
                                std::uint32_t disposition, std::uint32_t, Handle* out) {
    std::lock_guard lock(mutex_);
    *out = invalid_handle;
    std::string path = narrow(wpath);
    if (auto f = take_fault(*state_, clock_, SimOp::create_file, {.path = path}); f && f->status) return *f->status;
    // The simulated host creates and truncates nothing.
    if (disposition != open_existing) return error_access_denied;
    std::string lp = ascii_lower(path);
    // The object is built up locally and enters the table only after every check has passed, so a
    // refused open leaves no handle behind.
    HandleObj h{.path = path, .access = access, .share = share};
    bool found = false;
    constexpr std::string_view drive_prefix = "\\\\.\\physicaldrive";
    if (lp.starts_with(drive_prefix) && lp.size() > drive_prefix.size()) {
        std::string digits = lp.substr(drive_prefix.size());
        // At most ten digits hold any 32-bit number and keep std::stoull from overflowing;
        // 9999999999 still fits into 64 bits and simply matches no disk.
        if (is_ascii_digits(digits) && digits.size() <= 10) {
            auto n = std::stoull(digits);
            for (const auto& d : state_->desc.disks) {
                // A disk without a backing has nothing to read, so it cannot be opened and the
                // search ends in "file not found".
                if (d.number == n && !d.backing.empty()) {
                    h.kind = HandleKind::disk;
                    h.target = d.id;
                    found = true;
                    break;
                }
            }
        }
    }
    for (std::size_t i = 0; !found && i < state_->desc.disks.size(); ++i) {
        const auto& d = state_->desc.disks[i];
        // The same disk can be opened by number or by interface path. Both give the disk id as
        // target, so the sharing check sees the handles as handles on one object.
        if (d.has_interface && equal_ascii_case(state_->disk_interface(d), path) && !d.backing.empty()) {
            h.kind = HandleKind::disk;
            h.target = d.id;
            found = true;
        }
    }
    for (std::size_t i = 0; !found && i < state_->desc.hubs.size(); ++i) {
        if (equal_ascii_case(state_->hub_interface(state_->desc.hubs[i]), path)) {
            h.kind = HandleKind::hub;
            h.target = state_->desc.hubs[i].device;
            found = true;
        }
    }
    for (std::size_t i = 0; !found && i < state_->desc.volumes.size(); ++i) {
        std::string name = state_->desc.volumes[i].name;
        // Volume names end in a backslash, but the path that opens the volume itself does not. The
        // full name is kept as target, because volume_by_name compares with it.
        if (!name.empty() && name.back() == '\\') name.pop_back();
        if (equal_ascii_case(name, path)) {
            h.kind = HandleKind::volume;
            h.target = state_->desc.volumes[i].name;
            found = true;
        }
    }
    const auto& exe = state_->desc.executable;
    // The one file that can be opened is the program's own executable, by its path as started or
    // by its resolved path. The target is the resolved one, which get_final_path_name_by_handle
    // returns.
    if (!found && (equal_ascii_case(path, exe.path) || (exe.final_path && equal_ascii_case(path, *exe.final_path)))) {
        h.kind = HandleKind::file;
        h.target = exe.final_path.value_or(exe.path);
        found = true;
    }
    if (!found) return error_file_not_found;

    // An open without read or write access, good for queries only, does not need elevation and
    // passes the sharing check against handles that share everything or have no data access.
    bool data = (access & (generic_read | generic_write)) != 0;
    if ((h.kind == HandleKind::disk || h.kind == HandleKind::volume) && data && !state_->desc.elevated) {
        return error_access_denied;
    }
    // Sharing: an open must allow every existing open's data access and be allowed by each of theirs.
    for (const auto& [_, other] : state_->handles) {
        if (other.kind != h.kind || other.target != h.target) continue;
        bool other_read = other.access & generic_read, other_write = other.access & generic_write;
        bool want_read = access & generic_read, want_write = access & generic_write;
        // Both directions are tested. If a handle reads and shares only reading, a second open for
        // reading and writing fails because the first does not share writing. If a handle writes,
        // a second open that does not share writing fails even if it only wants to read.
        if ((want_read && !(other.share & file_share_read)) || (want_write && !(other.share & file_share_write)) ||
            (other_read && !(share & file_share_read)) || (other_write && !(share & file_share_write))) {
            return error_sharing_violation;
        }
    }
    if (h.kind == HandleKind::disk) {
        auto* d = state_->disk_by_id(h.target);
        // Opens the backing now, so a missing file shows as "not ready" at the open and not at the
        // first read.
        if (state_->backing_fd(*d) < 0) return error_not_ready;
        // The same rules against the handles of other processes on this disk.
        auto claim = std::make_shared<DiskShareClaim>();
        const DiskShareClaim::Access wanted{.read = (access & generic_read) != 0,
                                            .write = (access & generic_write) != 0,
                                            .share_read = (share & file_share_read) != 0,
                                            .share_write = (share & file_share_write) != 0};
        switch (DiskShareClaim::acquire(d->backing, wanted, *claim)) {
            // The claim is stored in the handle, so it lasts as long as the handle's entry in the
            // table.
            case DiskShareClaim::Outcome::claimed: h.claim = std::move(claim); break;
            case DiskShareClaim::Outcome::sharing_violation: return error_sharing_violation;
            case DiskShareClaim::Outcome::unavailable: return error_not_ready;
        }
    }
    Handle id = state_->new_id();
    state_->handles[id] = std::move(h);
    *out = id;
    return error_success;
}

// Does not wait for a transfer that is running on the handle. The transfer holds its own reference
// to the backing and looks the handle up again when it ends, so the entry can be removed under it.
Win32Error SimHost::close_handle(Handle handle) {
    std::lock_guard lock(mutex_);
    auto it = state_->handles.find(handle);
    if (it == state_->handles.end()) return error_invalid_handle;
    if (it->second.kind == HandleKind::event && !it->second.target.empty()) {
        std::lock_guard ev(g_event_mutex);
        // Taken while the host's mutex is held, in the same order as in create_event.
        auto e = event_registry().find(it->second.target);
        if (e != event_registry().end() && --e->second.refs == 0) {
            ::close(e->second.fd);
            event_registry().erase(e);
        }
    }
    state_->handles.erase(it);
    return error_success;
}

namespace {

// Copies as much of the reply as fits and reports that count as success. The controls check their
// own minimum size first, so a reply cut here still has the fields a caller needs to learn the
// full size.
Win32Error copy_reply(std::span<const std::uint8_t> reply, std::span<std::uint8_t> out, std::uint32_t* returned) {
    std::size_t n = std::min(reply.size(), out.size());
    std::copy_n(reply.begin(), n, out.begin());
    *returned = static_cast<std::uint32_t>(n);
    return error_success;
}

// Byte offsets of the structures the simulated controls read and write, as Windows lays them out.
namespace property_query {  // STORAGE_PROPERTY_QUERY
constexpr std::size_t property_id = 0, query_type = 4, size = 8;
}
namespace device_number {  // STORAGE_DEVICE_NUMBER
constexpr std::size_t device_type = 0, number = 4, partition_number = 8;
}
namespace device_descriptor {  // STORAGE_DEVICE_DESCRIPTOR, strings after the fixed part
constexpr std::size_t version = 0, size = 4, removable_media = 10, vendor_id_offset = 12, product_id_offset = 16,
                      product_revision_offset = 20, serial_number_offset = 24, bus_type = 28, min_reply = 8;
}
namespace access_alignment {  // STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR
constexpr std::size_t version = 0, size = 4, bytes_per_cache_line = 8, bytes_per_logical_sector = 16,
                      bytes_per_physical_sector = 20;
}
namespace length_info {  // GET_LENGTH_INFORMATION
constexpr std::size_t length = 0, size = 8;
}
namespace geometry_ex {  // DISK_GEOMETRY_EX with its DISK_PARTITION_INFO
constexpr std::size_t cylinders = 0, media_type = 8, tracks_per_cylinder = 12, sectors_per_track = 16,
                      bytes_per_sector = 20, disk_size = 24, partition_info_size = 32, partition_style = 36,
                      size = 40, min_reply = 24;
constexpr std::uint32_t fixed_media = 12, partition_info_bytes = 8, partition_style_raw = 2;
// 64-bit, so that the product with the sector size is computed without overflow.
constexpr std::uint64_t tracks = 255, sectors = 63;
}
namespace disk_attributes {  // GET_DISK_ATTRIBUTES and SET_DISK_ATTRIBUTES
constexpr std::size_t version = 0, get_attributes = 8;
constexpr std::size_t set_persist = 4, set_attributes = 8, set_mask = 16;
}
namespace disk_extents {  // VOLUME_DISK_EXTENTS and each DISK_EXTENT
constexpr std::size_t count = 0, disk_number = 0, starting_offset = 8, extent_length = 16;
}
namespace hub_information {  // USB_HUB_INFORMATION_EX
constexpr std::size_t hub_type = 0, highest_port_number = 4;
constexpr std::uint32_t usb30_hub = 3;
}
namespace driverkey_name {  // USB_NODE_CONNECTION_DRIVERKEY_NAME
constexpr std::size_t connection_index = 0, actual_length = 4, name = 8, min_reply = 10;
}
namespace connection_information {  // USB_NODE_CONNECTION_INFORMATION_EX with its USB_DEVICE_DESCRIPTOR
constexpr std::size_t connection_index = 0, descriptor_length = 4, descriptor_type = 5, bcd_usb = 6, id_vendor = 12,
                      id_product = 14, current_configuration = 22, speed = 23, device_address = 25,
                      open_pipes = 27, connection_status = 31;
constexpr std::uint8_t device_descriptor_bytes = 18, device_descriptor_type = 1;
constexpr std::uint16_t usb_320 = 0x0320, usb_210 = 0x0210;
constexpr std::uint8_t speed_super = 3;
}
namespace connection_information_v2 {  // USB_NODE_CONNECTION_INFORMATION_EX_V2
constexpr std::size_t connection_index = 0, length = 4, supported_protocols = 8, flags = 12;
}

constexpr Win32Error error_not_locked = 158;

bool read_write(const HandleObj& h) {
    return (h.access & (generic_read | generic_write)) == (generic_read | generic_write);
}

Win32Error storage_property(const SimDisk& d, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                            std::uint32_t* returned) {
    if (in.size() < property_query::size) return error_invalid_parameter;
    std::uint32_t prop = get_u32le(in, property_query::property_id), type = get_u32le(in, property_query::query_type);
    if (type != property_standard_query) return error_invalid_function;
    if (prop == storage_device_property) {
        // Eight bytes cover the version and size fields. A caller reads the size from such a short
        // answer and asks again with a buffer that holds the strings.
        if (out.size() < device_descriptor::min_reply) return error_insufficient_buffer;
        std::string vendor = "SIM", product = d.model.value_or("");
        // The descriptor can be described with a serial number or a bus type of its own, so that
        // what the disk answers differs from what WMI reports for it.
        std::optional<std::string> serial = d.descriptor_serial ? d.descriptor_serial : d.serial;
        std::vector<std::uint8_t> r(storage_device_descriptor_header);
        // Appends the text with its terminator and returns where it starts, counted from the
        // beginning of the reply. After a header of H bytes, "SIM" starts at H and the product at
        // H + 4.
        auto add_text = [&](const std::string& t) {
            auto at = static_cast<std::uint32_t>(r.size());
            r.insert(r.end(), t.begin(), t.end());
            r.push_back(0);
            return at;
        };
        std::uint32_t vendor_at = add_text(vendor), product_at = add_text(product);
        // An offset of 0 means that the field is absent, so a missing serial differs from an empty
        // one, which gets a real offset to a lone NUL. The product revision below is reported as
        // absent in the same way.
        std::uint32_t serial_at = serial ? add_text(*serial) : 0;
        put_u32le(r, device_descriptor::version, static_cast<std::uint32_t>(storage_device_descriptor_header));
        // Filled in after all strings were added. It states the full size even when copy_reply
        // cuts the answer.
        put_u32le(r, device_descriptor::size, static_cast<std::uint32_t>(r.size()));
        r[device_descriptor::removable_media] = d.bus_type == 7 ? 1 : 0;  // BusTypeUsb
        put_u32le(r, device_descriptor::vendor_id_offset, vendor_at);
        put_u32le(r, device_descriptor::product_id_offset, product_at);
        put_u32le(r, device_descriptor::product_revision_offset, 0);
        put_u32le(r, device_descriptor::serial_number_offset, serial_at);
        put_u32le(r, device_descriptor::bus_type, d.descriptor_bus_type.value_or(d.bus_type));
        return copy_reply(r, out, returned);
    }
    if (prop == storage_access_alignment_property) {
        // Lets a description play a device that does not support the alignment query, so that
        // callers have to fall back to the logical sector size.
        if (!d.alignment_query) return error_invalid_function;
        if (out.size() < storage_access_alignment_size) return error_insufficient_buffer;
        std::array<std::uint8_t, storage_access_alignment_size> r{};
        put_u32le(r, access_alignment::version, storage_access_alignment_size);
        put_u32le(r, access_alignment::size, storage_access_alignment_size);
        put_u32le(r, access_alignment::bytes_per_cache_line, 64);
        put_u32le(r, access_alignment::bytes_per_logical_sector, d.sector_size);
        put_u32le(r, access_alignment::bytes_per_physical_sector,
                  d.physical_sector_size ? d.physical_sector_size : d.sector_size);
        return copy_reply(r, out, returned);
    }
    return error_invalid_function;
}

// A USB hub's ports as the hub controls see them.
struct HubPorts {
    // A reference into the description, so a HubPorts must not outlive the call that made it. The
    // nodes are its own copy, and the pointers that device() returns point into that copy.
    const SimHub& hub;
    std::vector<SimDevice> nodes;
    std::uint16_t highest = 0;

    HubPorts(const SimHub& h, std::vector<SimDevice> all) : hub(h), nodes(std::move(all)) {
        for (const auto& p : hub.ports) highest = std::max<std::uint16_t>(highest, static_cast<std::uint16_t>(p.port));
        // A stated highest port replaces the computed one. If it is lower than a listed port,
        // valid() refuses that port; if it is higher, the additional numbers are valid ports
        // without anything attached.
        if (hub.highest_port) highest = *hub.highest_port;
    }
    // Ports are numbered from 1.
    bool valid(std::uint32_t index) const { return index != 0 && index <= highest; }
    // nullptr for a number without a listed port. That can happen for a valid number too, for
    // example port 2 when only ports 1 and 3 are listed; callers treat such a port as empty.
    const SimPort* port(std::uint32_t index) const {
        for (const auto& p : hub.ports) {
            if (p.port == index) return &p;
        }
        return nullptr;
    }
    // Accepts the null result of port(), so the two can be chained. A port that names a device
    // without a node counts as empty.
    const SimDevice* device(const SimPort* p) const {
        if (!p || p->device.empty()) return nullptr;
        for (const auto& n : nodes) {
            if (equal_ascii_case(n.instance_id, p->device)) return &n;
        }
        return nullptr;
    }
};

Win32Error hub_driverkey_name(const HubPorts& ports, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                              std::uint32_t* returned) {
    if (in.size() < 4 || out.size() < driverkey_name::min_reply) return error_insufficient_buffer;
    std::uint32_t index = get_u32le(in, driverkey_name::connection_index);
    if (!ports.valid(index)) return error_invalid_parameter;
    const SimDevice* dev = ports.device(ports.port(index));
    // An empty port and a device without a driver key give the same error.
    if (!dev || !dev->driver) return error_no_such_device;
    std::u16string name = to_wide(*dev->driver);
    std::vector<std::uint8_t> r(driverkey_name::name + 2 * (name.size() + 1));
    put_u32le(r, driverkey_name::connection_index, index);
    // The full size, even if the caller's buffer took only part of the reply. With a key of 40
    // characters it is 8 + 2 * 41 = 90, so a first call with the minimum of 10 bytes tells the
    // caller to come back with 90.
    put_u32le(r, driverkey_name::actual_length, static_cast<std::uint32_t>(r.size()));
    put_utf16le(r, driverkey_name::name, name);
    return copy_reply(r, out, returned);
}

Win32Error hub_connection_information(const HubPorts& ports, std::span<const std::uint8_t> in,
                                      std::span<std::uint8_t> out, std::uint32_t* returned) {
    namespace info = connection_information;
    if (in.size() < 4 || out.size() < usb_node_connection_information_ex_min) return error_insufficient_buffer;
    std::uint32_t index = get_u32le(in, info::connection_index);
    if (!ports.valid(index)) return error_invalid_parameter;
    const SimPort* p = ports.port(index);
    const SimDevice* dev = ports.device(p);
    // An attached device is given two pipe entries after the fixed part, to match the pipe count
    // set below. A caller with a buffer of the minimum size gets the fixed part alone.
    std::vector<std::uint8_t> r(usb_node_connection_information_ex_min + (dev ? 2 * usb_pipe_info_size : 0));
    put_u32le(r, info::connection_index, index);
    if (dev) {
        // hex4_after compares exactly, while an instance id may be written in either case.
        const std::string upper = ascii_upper(dev->instance_id);
        r[info::descriptor_length] = info::device_descriptor_bytes;
        r[info::descriptor_type] = info::device_descriptor_type;
        put_u16le(r, info::bcd_usb, p->speed >= info::speed_super ? info::usb_320 : info::usb_210);
        // The description has no separate vendor and product numbers; they are read from the
        // instance id and become 0 when it does not hold them.
        put_u16le(r, info::id_vendor, hex4_after(upper, "VID_").value_or(0));
        put_u16le(r, info::id_product, hex4_after(upper, "PID_").value_or(0));
        r[info::current_configuration] = 1;
        r[info::speed] = p->speed;
        put_u16le(r, info::device_address, 1);
        put_u32le(r, info::open_pipes, 2);
    }
    // Without a device the status is 0, whatever status the port's description gives.
    put_u32le(r, info::connection_status, dev ? p->connection_status : 0);
    return copy_reply(r, out, returned);
}

Win32Error hub_connection_information_v2(const HubPorts& ports, std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out, std::uint32_t* returned) {
    namespace info = connection_information_v2;
    // This control also takes input: the caller must state the structure's length in it, and a
    // wrong length is refused before the port is looked at.
    if (in.size() < usb_node_connection_information_ex_v2_size ||
        get_u32le(in, info::length) != usb_node_connection_information_ex_v2_size) {
        return error_invalid_parameter;
    }
    if (out.size() < usb_node_connection_information_ex_v2_size) return error_insufficient_buffer;
    std::uint32_t index = get_u32le(in, info::connection_index);
    if (!ports.valid(index)) return error_invalid_parameter;
    const SimPort* p = ports.port(index);
    // Plays a hub that does not know this request for the port. A valid port that is not listed
    // answers normally, with no flags set.
    if (p && !p->v2_supported) return error_invalid_function;
    std::array<std::uint8_t, usb_node_connection_information_ex_v2_size> r{};
    put_u32le(r, info::connection_index, index);
    put_u32le(r, info::length, usb_node_connection_information_ex_v2_size);
    // Answers with the part of the caller's requested protocols that the simulation knows, so a
    // caller that does not ask for USB 3.0 gets 0.
    put_u32le(r, info::supported_protocols, get_u32le(in, info::supported_protocols) & usb_protocol_usb300);
    put_u32le(r, info::flags, p ? p->v2_flags : 0);
    return copy_reply(r, out, returned);
}

Win32Error disk_io_control(SimHost::State& state, HandleObj& h, std::uint32_t code, std::span<const std::uint8_t> in,
                           std::span<std::uint8_t> out, std::uint32_t* returned) {
    SimDisk& d = *state.disk_by_id(h.target);
    // Worked out for every control, which can open the backing when the description gives no size.
    std::uint64_t size = state.disk_size(d);
    switch (code) {
        case ioctl_storage_get_device_number: {
            if (out.size() < storage_device_number_size) return error_insufficient_buffer;
            std::array<std::uint8_t, storage_device_number_size> r{};
            put_u32le(r, device_number::device_type, file_device_disk);
            put_u32le(r, device_number::number, d.number);
            put_u32le(r, device_number::partition_number, 0);
            return copy_reply(r, out, returned);
        }
        case ioctl_storage_query_property:
            return storage_property(d, in, out, returned);
        case ioctl_disk_get_length_info: {
            // The length needs a handle opened for reading. The geometry query below gives the
            // size without that right, so it also works on a handle opened for queries only.
            if (!(h.access & generic_read)) return error_access_denied;
            if (out.size() < length_info::size) return error_insufficient_buffer;
            std::array<std::uint8_t, length_info::size> r{};
            put_u64le(r, length_info::length, size);
            return copy_reply(r, out, returned);
        }
        case ioctl_disk_get_drive_geometry_ex: {
            if (out.size() < geometry_ex::min_reply) return error_insufficient_buffer;
            std::array<std::uint8_t, geometry_ex::size> r{};
            // 255 * 63 * 512 = 8225280 bytes for 512-byte sectors. A disk of 1073741824 bytes has
            // 130 whole cylinders; the remainder is dropped, so the exact size is to be taken from
            // the disk size field.
            std::uint64_t per_cylinder = geometry_ex::tracks * geometry_ex::sectors * d.sector_size;
            put_u64le(r, geometry_ex::cylinders, per_cylinder ? size / per_cylinder : 0);
            put_u32le(r, geometry_ex::media_type, geometry_ex::fixed_media);
            put_u32le(r, geometry_ex::tracks_per_cylinder, static_cast<std::uint32_t>(geometry_ex::tracks));
            put_u32le(r, geometry_ex::sectors_per_track, static_cast<std::uint32_t>(geometry_ex::sectors));
            put_u32le(r, geometry_ex::bytes_per_sector, d.sector_size);
            put_u64le(r, geometry_ex::disk_size, size);
            put_u32le(r, geometry_ex::partition_info_size, geometry_ex::partition_info_bytes);
            put_u32le(r, geometry_ex::partition_style, geometry_ex::partition_style_raw);
            return copy_reply(r, out, returned);
        }
        case ioctl_disk_get_disk_attributes: {
            if (out.size() < get_disk_attributes_size) return error_insufficient_buffer;
            std::array<std::uint8_t, get_disk_attributes_size> r{};
            put_u32le(r, disk_attributes::version, get_disk_attributes_size);
            put_u64le(r, disk_attributes::get_attributes, state.is_offline(d) ? disk_attribute_offline : 0);
            return copy_reply(r, out, returned);
        }
        case ioctl_disk_set_disk_attributes: {
            if (!read_write(h)) return error_access_denied;
            if (in.size() < set_disk_attributes_size ||
                get_u32le(in, disk_attributes::version) != set_disk_attributes_size) {
                return error_invalid_parameter;
            }
            bool persist = in[disk_attributes::set_persist] != 0;
            std::uint64_t attributes = get_u64le(in, disk_attributes::set_attributes);
            std::uint64_t mask = get_u64le(in, disk_attributes::set_mask);
            // The mask selects which attributes change. With the offline bit in the mask and 0 in
            // the attributes the disk goes online; without the bit in the mask the attributes are
            // ignored and the call still succeeds.
            if (mask & disk_attribute_offline) {
                state.offline[d.id] = (attributes & disk_attribute_offline) != 0;
                if (persist) state.save_offline_state();
            }
            return error_success;
        }
        default:
            return error_invalid_function;
    }
}

Win32Error volume_io_control(SimHost::State& state, Handle handle, HandleObj& h, std::uint32_t code,
                             std::span<std::uint8_t> out, std::uint32_t* returned) {
    SimVolume* v = state.volume_by_name(h.target);
    if (!v) return error_invalid_handle;
    switch (code) {
        case ioctl_volume_get_volume_disk_extents: {
            if (out.size() < volume_disk_extents_header) return error_insufficient_buffer;
            // Builds the complete reply first and decides afterwards how much of it fits.
            std::vector<std::uint8_t> r(volume_disk_extents_header + disk_extent_size * v->extents.size());
            put_u32le(r, disk_extents::count, static_cast<std::uint32_t>(v->extents.size()));
            for (std::size_t i = 0; i < v->extents.size(); ++i) {
                const SimDisk* d = state.disk_by_id(v->extents[i].disk);
                std::size_t at = volume_disk_extents_header + disk_extent_size * i;
                // Marks an extent whose disk is not in the description.
                put_u32le(r, at + disk_extents::disk_number, d ? d->number : 0xFFFFFFFFu);
                put_u64le(r, at + disk_extents::starting_offset, v->extents[i].offset);
                put_u64le(r, at + disk_extents::extent_length, v->extents[i].length);
            }
            if (out.size() < r.size()) {
                // Only whole extents are copied, while the count at the start still gives the
                // total. With three extents and room for one, the caller gets count 3, one extent
                // and "more data", and can work out the size for the next call.
                std::size_t fit = (out.size() - volume_disk_extents_header) / disk_extent_size;
                copy_reply(std::span(r).first(volume_disk_extents_header + fit * disk_extent_size), out, returned);
                return error_more_data;
            }
            return copy_reply(r, out, returned);
        }
        case ioctl_storage_get_device_number: {
            if (out.size() < storage_device_number_size) return error_insufficient_buffer;
            std::array<std::uint8_t, storage_device_number_size> r{};
            // A volume reports the disk of its first extent; one that spans several disks shows
            // the others only through the extents control.
            const SimDisk* d = v->extents.empty() ? nullptr : state.disk_by_id(v->extents[0].disk);
            put_u32le(r, device_number::device_type, file_device_disk);
            put_u32le(r, device_number::number, d ? d->number : 0xFFFFFFFFu);
            put_u32le(r, device_number::partition_number, 1);
            return copy_reply(r, out, returned);
        }
        case fsctl_lock_volume: {
            if (!read_write(h)) return error_access_denied;
            // `busy` in the description stands for a volume in use that cannot be locked.
            if (v->busy) return error_access_denied;
            for (const auto& [id, other] : state.handles) {
                // The handle's own lock is no obstacle, so locking twice through the same handle
                // succeeds, and one unlock then releases it.
                if (id != handle && other.kind == HandleKind::volume && other.target == h.target &&
                    other.volume_locked) {
                    return error_access_denied;
                }
            }
            h.volume_locked = true;
            return error_success;
        }
        case fsctl_unlock_volume:
            if (!h.volume_locked) return error_not_locked;
            h.volume_locked = false;
            return error_success;
        case fsctl_dismount_volume:
            return error_success;
        default:
            return error_invalid_function;
    }
}

Win32Error hub_io_control(SimHost::State& state, const HandleObj& h, std::uint32_t code,
                          std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::uint32_t* returned) {
    SimHub* hub = state.hub_by_device(h.target);
    if (!hub) return error_invalid_handle;
    // Built for each control, with the nodes as they are at this moment.
    const HubPorts ports(*hub, state.nodes());
    switch (code) {
        case ioctl_usb_get_hub_information_ex: {
            if (out.size() < usb_hub_information_ex_size) return error_insufficient_buffer;
            std::array<std::uint8_t, usb_hub_information_ex_size> r{};
            put_u32le(r, hub_information::hub_type, hub_information::usb30_hub);
            put_u16le(r, hub_information::highest_port_number, ports.highest);
            return copy_reply(r, out, returned);
        }
        case ioctl_usb_get_node_connection_driverkey_name:
            return hub_driverkey_name(ports, in, out, returned);
        case ioctl_usb_get_node_connection_information_ex:
            return hub_connection_information(ports, in, out, returned);
        case ioctl_usb_get_node_connection_information_ex_v2:
            return hub_connection_information_v2(ports, in, out, returned);
        default:
            return error_invalid_function;
    }
}

}  // namespace

Win32Error SimHost::device_io_control(Handle handle, std::uint32_t code, std::span<const std::uint8_t> in,
                                      std::span<std::uint8_t> out, std::uint32_t* returned) {
    std::lock_guard lock(mutex_);
    *returned = 0;
    auto hit = state_->handles.find(handle);
    CallInfo info{.ioctl = code};
    // Faults are matched by the path the handle was opened with. An unknown handle leaves it
    // empty.
    if (hit != state_->handles.end()) info.path = hit->second.path;
    if (in.size() >= 4 && (code == ioctl_usb_get_node_connection_driverkey_name ||
                           code == ioctl_usb_get_node_connection_information_ex ||
                           code == ioctl_usb_get_node_connection_information_ex_v2)) {
        // These three requests begin with the port number, so a fault can be aimed at a single
        // port.
        info.port = get_u32le(in, 0);
    }
    std::optional<SimFault> fault = take_fault(*state_, clock_, SimOp::device_io_control, info);
    // An injected reply replaces the whole call, including the check of the handle. Its byte count
    // can be overridden separately, so that a caller meets a count that does not match the data.
    if (fault && fault->bytes) {
        copy_reply(*fault->bytes, out, returned);
        if (fault->returned) *returned = *fault->returned;
        return fault->status.value_or(error_success);
    }
    if (fault && fault->status) return *fault->status;
    if (hit == state_->handles.end()) return error_invalid_handle;
    HandleObj& h = hit->second;
    Win32Error result = error_invalid_function;
    switch (h.kind) {
        case HandleKind::disk: result = disk_io_control(*state_, h, code, in, out, returned); break;
        case HandleKind::volume: result = volume_io_control(*state_, handle, h, code, out, returned); break;
        case HandleKind::hub: result = hub_io_control(*state_, h, code, in, out, returned); break;
        default: return error_invalid_function;
    }
    // A fault's byte count stands for what a completed call returned; failures keep their own.
    if (result == error_success && fault && fault->returned) *returned = *fault->returned;
    return result;
}

Win32Error SimHost::set_file_pointer_ex(Handle handle, std::int64_t distance, std::uint32_t method,
                                        std::int64_t* new_position) {
    std::unique_lock lock(mutex_);
    // Waits so that a move relative to the current position starts from where a running transfer
    // ends.
    state_->wait_until_idle(lock, handle);
    auto it = state_->handles.find(handle);
    CallInfo info;
    if (it != state_->handles.end()) info.path = it->second.path;
    if (auto f = take_fault(*state_, clock_, SimOp::set_file_pointer_ex, info); f && f->status) return *f->status;
    if (it == state_->handles.end()) return error_invalid_handle;
    HandleObj& h = it->second;
    if (h.kind != HandleKind::disk) return error_invalid_function;
    std::int64_t base = 0;
    if (method == file_current) base = h.position;
    else if (method == file_end) base = static_cast<std::int64_t>(state_->disk_size(*state_->disk_by_id(h.target)));
    else if (method != file_begin) return error_invalid_parameter;
    // A sum outside the 64-bit range is refused instead of wrapping round. From the end of a
    // 1048576-byte disk, a distance of -512 gives 1048064.
    const auto sum = checked_add(base, distance);
    if (!sum) return error_invalid_parameter;
    const std::int64_t target = *sum;
    // Positions beyond the end are allowed here; a read there returns no bytes and a write is
    // refused.
    if (target < 0) return 131;  // ERROR_NEGATIVE_SEEK
    h.position = target;
    if (new_position) *new_position = target;
    return error_success;
}

Win32Error SimHost::read_file(Handle handle, std::span<std::uint8_t> buffer, std::uint32_t* read) {
    std::unique_lock lock(mutex_);
    *read = 0;
    state_->wait_until_idle(lock, handle);
    auto it = state_->handles.find(handle);
    CallInfo info;
    if (it != state_->handles.end()) info.path = it->second.path;
    if (auto f = take_fault(*state_, clock_, SimOp::read_file, info)) {
        if (f->bytes) {
            std::size_t n = std::min(f->bytes->size(), buffer.size());
            std::copy_n(f->bytes->begin(), n, buffer.begin());
            *read = static_cast<std::uint32_t>(n);
            // The position moves on as after a real read, so a following read continues behind the
            // injected bytes.
            if (it != state_->handles.end()) it->second.position += static_cast<std::int64_t>(n);
            return f->status.value_or(error_success);
        }
        if (f->status) return *f->status;
    }
    if (it == state_->handles.end()) return error_invalid_handle;
    HandleObj& h = it->second;
    SimDisk* disk = nullptr;
    if (auto refused = state_->check_transfer(h, generic_read, buffer.size(), &disk)) return refused;
    SimDisk& d = *disk;
    std::uint64_t size = state_->disk_size(d);
    auto pos = static_cast<std::uint64_t>(h.position);
    // The end of the disk is a success with zero bytes, not an error.
    if (pos >= size) return error_success;
    // A read across the end is shortened. With 1024 bytes left, a request for 4096 returns 1024.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - pos));
    auto backing = state_->backing(d);
    if (!backing) return error_not_ready;
    // The transfer runs outside the lock, so that other handles (the other disk of a copy) are not held up.
    h.busy = true;
    lock.unlock();
    std::size_t done = 0;
    bool failed = false;
    while (done < n) {
        ssize_t r = backing->read_at(buffer.data() + done, n - done, pos + done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            failed = true;
            break;
        }
        // The backing ended before the described size; the caller gets the shorter count as a
        // success.
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    backing.reset();  // the last reference (the host was modified meanwhile) closes it outside the lock
    lock.lock();
    // A failed read leaves the position where it was, even if some bytes had arrived already.
    state_->end_transfer(handle, failed ? 0 : done);
    if (failed) return error_io_device;
    *read = static_cast<std::uint32_t>(done);
    return error_success;
}

Win32Error SimHost::write_file(Handle handle, std::span<const std::uint8_t> bytes, std::uint32_t* written) {
    std::unique_lock lock(mutex_);
    *written = 0;
    state_->wait_until_idle(lock, handle);
    auto it = state_->handles.find(handle);
    CallInfo info;
    if (it != state_->handles.end()) info.path = it->second.path;
    if (auto f = take_fault(*state_, clock_, SimOp::write_file, info)) {
        if (f->returned) {
            // A short write: only the first bytes reach the device.
            std::size_t n = std::min<std::size_t>(*f->returned, bytes.size());
            // The shortened length still passes through check_transfer, so a fault that cuts 4096
            // bytes to 512 writes one sector, while a cut to 100 is refused as misaligned.
            bytes = bytes.first(n);
        } else if (f->status) {
            return *f->status;
        }
    }
    if (it == state_->handles.end()) return error_invalid_handle;
    HandleObj& h = it->second;
    SimDisk* disk = nullptr;
    if (auto refused = state_->check_transfer(h, generic_write, bytes.size(), &disk)) return refused;
    SimDisk& d = *disk;
    std::uint64_t size = state_->disk_size(d);
    auto pos = static_cast<std::uint64_t>(h.position);
    // A write that would cross the end is refused as a whole and writes nothing. The comparison is
    // a subtraction after the first test, so a large length cannot overflow the sum.
    if (pos > size || bytes.size() > size - pos) return error_sector_not_found;
    auto backing = state_->backing(d);
    if (!backing) return error_not_ready;
    h.busy = true;
    lock.unlock();
    std::size_t done = 0;
    bool failed = false;
    while (done < bytes.size()) {
        bool went_direct = false;
        ssize_t r = backing->write_at(bytes.data() + done, bytes.size() - done, pos + done, &went_direct);
        if (r < 0 && errno == EINTR) continue;
        // Zero bytes written counts as a failure too; otherwise the loop would repeat the same
        // call without end.
        if (r <= 0) {
            failed = true;
            break;
        }
        // Reported piece by piece, so the worker can start on the first bytes while later ones are
        // still being written.
        backing->written(pos + done, static_cast<std::uint64_t>(r), went_direct);
        done += static_cast<std::size_t>(r);
    }
    // If the host has dropped the backing meanwhile, this closes it and joins its threads, which
    // can wait on the device. It is done before the lock is taken again so that other calls are
    // not held up.
    backing.reset();
    lock.lock();
    // After a failure the position stays, although earlier pieces of the write may be on the
    // device.
    state_->end_transfer(handle, failed ? 0 : done);
    if (failed) return error_write_fault;
    *written = static_cast<std::uint32_t>(done);
    return error_success;
}

Win32Error SimHost::flush_file_buffers(Handle handle) {
    std::unique_lock lock(mutex_);
    auto it = state_->handles.find(handle);
    CallInfo info;
    if (it != state_->handles.end()) info.path = it->second.path;
    if (auto f = take_fault(*state_, clock_, SimOp::flush_file_buffers, info); f && f->status) return *f->status;
    if (it == state_->handles.end()) return error_invalid_handle;
    if (it->second.kind != HandleKind::disk) return error_invalid_function;
    if (!(it->second.access & generic_write)) return error_access_denied;
    const std::string disk_id = it->second.target;
    auto backing = state_->backing(*state_->disk_by_id(disk_id));
    int earlier = 0;
    // A failure left by a backing that was closed since is taken out and reported once by this
    // flush, even when the disk's current backing has none.
    if (auto f = state_->backing_failures.find(disk_id); f != state_->backing_failures.end()) {
        earlier = f->second;
        state_->backing_failures.erase(f);
    }
    // The fsync can take long; other handles go on meanwhile. The reference in `backing` keeps the
    // descriptor open.
    lock.unlock();
    if (!backing) return earlier != 0 ? error_io_device : error_success;
    const bool synced = ::fsync(backing->fd()) == 0;
    // After the fsync: a write-behind sync that ran beside it may have been the one to see a failure.
    const int behind = backing->take_failure();
    // Any of the three sources makes the flush fail: this fsync, the worker threads, or a backing
    // closed earlier. Success therefore means that none of them has an unreported error.
    if (!synced || behind != 0 || earlier != 0) return error_io_device;
    // Windows reads a raw disk from the device; dropping the cached pages makes a read-back after a flush do so too.
    ::posix_fadvise(backing->fd(), 0, 0, POSIX_FADV_DONTNEED);
    return error_success;
}

Win32Error SimHost::get_final_path_name_by_handle(Handle handle, std::uint32_t flags, std::u16string* path) {
    std::lock_guard lock(mutex_);
    auto it = state_->handles.find(handle);
    CallInfo info;
    if (it != state_->handles.end()) info.path = it->second.path;
    if (auto f = take_fault(*state_, clock_, SimOp::get_final_path_name_by_handle, info); f && f->status) {
        return *f->status;
    }
    if (it == state_->handles.end()) return error_invalid_handle;
    if (it->second.kind != HandleKind::file) return error_invalid_function;
    std::string final_path = it->second.target;
    // The low two bits of the flags choose the form of the volume name; every choice except the
    // GUID form gets the drive letter form below.
    if ((flags & 0x3) == volume_name_guid) {
        const std::string& volume = state_->desc.executable.volume;
        if (volume.empty()) return error_path_not_found;
        // "X:\dir\file" on volume "\\?\Volume{...}\" is "\\?\Volume{...}\dir\file".
        std::string rest = final_path.size() >= 3 && final_path[1] == ':' ? final_path.substr(3) : final_path;
        *path = to_wide(volume + rest);
        return error_success;
    }
    *path = to_wide("\\\\?\\" + final_path);
    return error_success;
}

// ---- Volumes ----

Win32Error SimHost::find_first_volume(std::span<char16_t> name, FindVolume* out) {
    std::lock_guard lock(mutex_);
    *out = 0;
    if (auto f = take_fault(*state_, clock_, SimOp::find_first_volume, {}); f && f->status) return *f->status;
    if (state_->desc.volumes.empty()) return error_no_more_files;
    std::u16string wide = to_wide(state_->desc.volumes[0].name);
    // Room for the terminator is required as well. No search is opened on this failure, so there
    // is nothing to close.
    if (name.size() < wide.size() + 1) return error_insufficient_buffer;
    std::copy(wide.begin(), wide.end(), name.begin());
    name[wide.size()] = 0;
    FindVolume id = state_->new_id();
    // Volume 0 has just been returned, so the search goes on with index 1. The volumes are read
    // from the description on each call and are not copied.
    state_->searches[id] = 1;
    *out = id;
    return error_success;
}

Win32Error SimHost::find_next_volume(FindVolume search, std::span<char16_t> name) {
    std::lock_guard lock(mutex_);
    if (auto f = take_fault(*state_, clock_, SimOp::find_next_volume, {}); f && f->status) return *f->status;
    auto it = state_->searches.find(search);
    if (it == state_->searches.end()) return error_invalid_handle;
    if (it->second >= state_->desc.volumes.size()) return error_no_more_files;
    std::u16string wide = to_wide(state_->desc.volumes[it->second].name);
    // The index has not moved yet, so the caller can repeat the call with a larger buffer and gets
    // the same volume.
    if (name.size() < wide.size() + 1) return 206;  // ERROR_FILENAME_EXCED_RANGE
    std::copy(wide.begin(), wide.end(), name.begin());
    name[wide.size()] = 0;
    ++it->second;
    return error_success;
}

Win32Error SimHost::find_volume_close(FindVolume search) {
    std::lock_guard lock(mutex_);
    return state_->searches.erase(search) ? error_success : error_invalid_handle;
}

// ---- Named events ----

Handle SimHost::create_event(std::optional<std::u16string_view> name, bool, bool) {
    std::lock_guard lock(mutex_);
    std::string text = name ? narrow(*name) : std::string();
    if (auto f = take_fault(*state_, clock_, SimOp::create_event, {.path = text}); f && f->status) {
        t_last_error = *f->status;
        return invalid_handle;
    }
    // The target stays empty unless this process holds the name, and closing the handle then
    // leaves the registry alone.
    HandleObj h{.kind = HandleKind::event, .path = text};
    Win32Error last = error_success;
    if (name) {
        // Hashing gives names of every length a fixed size: 16 characters of prefix and 48 of hash
        // make 64, which fits the socket address with its leading NUL. The separator keeps the
        // scope "a" with the name "bc" apart from "ab" with "c". The scope lets separate simulated
        // hosts use the same event name side by side.
        std::string key = "korvu-sim-event-" +
                          sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(
                                                   (state_->desc.event_scope + '\x1f' + text).data()),
                                               state_->desc.event_scope.size() + 1 + text.size()))
                              .substr(0, 48);
        std::lock_guard ev(g_event_mutex);
        auto& registry = event_registry();
        auto it = registry.find(key);
        // The registry has to be asked first, as a second bind from this process would fail just
        // as one from another process does. Counting references keeps the socket open until the
        // last handle here is closed.
        if (it != registry.end()) {
            ++it->second.refs;
            h.target = key;
            last = error_already_exists;
        } else {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                t_last_error = error_not_enough_memory;
                return invalid_handle;
            }
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // Abstract name: a leading NUL, then the key; it vanishes when the last holder's socket closes.
            std::memcpy(addr.sun_path + 1, key.data(), key.size());
            // An abstract name covers every byte of the given length, so the length must end with
            // the key; passing the whole structure would make the zero bytes after it part of the
            // name.
            auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
                registry[key] = EventEntry{.fd = fd, .refs = 1};
                h.target = key;
            } else {
                int err = errno;
                ::close(fd);
                // Only an address in use means that the event exists elsewhere; other errors make
                // the creation fail.
                if (err != EADDRINUSE) {
                    t_last_error = error_access_denied;
                    return invalid_handle;
                }
                // Held by another process: Windows still opens the existing event.
                last = error_already_exists;
            }
        }
    }
    Handle id = state_->new_id();
    state_->handles[id] = std::move(h);
    // Written on success as well, so a caller tells a new event from an existing one by the last
    // error and not by the handle, which is valid in both cases.
    t_last_error = last;
    return id;
}

void SimHost::set_last_error(Win32Error code) { t_last_error = code; }
Win32Error SimHost::get_last_error() { return t_last_error; }

// ---- The process ----

Win32Error SimHost::get_module_file_name(std::u16string* path) {
    std::lock_guard lock(mutex_);
    if (auto f = take_fault(*state_, clock_, SimOp::get_module_file_name, {}); f && f->status) return *f->status;
    *path = to_wide(state_->desc.executable.path);
    return error_success;
}

Win32Error SimHost::open_process_token(std::uint32_t access, Handle* token) {
    std::lock_guard lock(mutex_);
    *token = invalid_handle;
    if (auto f = take_fault(*state_, clock_, SimOp::open_process_token, {}); f && f->status) return *f->status;
    Handle id = state_->new_id();
    // The token shares the handle table, so it is closed with close_handle and counts as an open
    // handle until then.
    state_->handles[id] = HandleObj{.kind = HandleKind::token, .access = access};
    *token = id;
    return error_success;
}

Win32Error SimHost::get_token_information(Handle token, std::uint32_t info_class, std::span<std::uint8_t> buffer,
                                          std::uint32_t* returned) {
    std::lock_guard lock(mutex_);
    *returned = 0;
    if (auto f = take_fault(*state_, clock_, SimOp::get_token_information, {})) {
        if (f->bytes) {
            copy_reply(*f->bytes, buffer, returned);
            if (f->returned) *returned = *f->returned;
            return f->status.value_or(error_success);
        }
        if (f->status) return *f->status;
    }
    auto it = state_->handles.find(token);
    if (it == state_->handles.end() || it->second.kind != HandleKind::token) return error_invalid_handle;
    if (!(it->second.access & token_query)) return error_access_denied;
    if (info_class != token_elevation_class) return error_invalid_parameter;
    *returned = 4;
    if (buffer.size() < 4) return error_insufficient_buffer;
    // The same flag that decides in create_file whether disks and volumes may be opened for data.
    put_u32le(buffer, 0, state_->desc.elevated ? 1 : 0);
    return error_success;
}

std::uint32_t SimHost::set_thread_execution_state(std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    if (auto f = take_fault(*state_, clock_, SimOp::set_thread_execution_state, {}); f && f->status) {
        // The status is returned in place of the previous state, so a test makes the call fail
        // with a status of 0, as the Windows function reports failure.
        return *f->status;
    }
    if (state_->desc.keep_awake_refused) {
        t_last_error = error_access_denied;
        return 0;
    }
    auto id = std::this_thread::get_id();
    auto it = state_->execution.find(id);
    // A thread without a request reports es_continuous, so the result of a successful call is not
    // 0 and cannot be taken for a failure.
    std::uint32_t previous = it == state_->execution.end() ? es_continuous : it->second;
    // Without es_continuous the call is a one-time signal and changes nothing that lasts. With it,
    // es_continuous alone ends the thread's request, and further flags replace the earlier ones
    // rather than adding to them.
    if (flags & es_continuous) {
        if (flags == es_continuous) state_->execution.erase(id);
        else state_->execution[id] = flags;
    }
    return previous;
}

std::u16string SimHost::format_message(std::uint32_t code) {
    // Holds codes of both kinds, plain Win32 errors and HRESULTs. It is built once, at the first
    // call, and only read after that, so it needs no lock.
    static const std::map<std::uint32_t, std::string_view> messages = {
        {0, "The operation completed successfully."},
        {1, "Incorrect function."},
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {5, "Access is denied."},
        {6, "The handle is invalid."},
        {8, "Not enough memory resources are available to process this command."},
        {18, "There are no more files."},
        {21, "The device is not ready."},
        {27, "The drive cannot find the sector requested."},
        {29, "The system cannot write to the specified device."},
        {30, "The system cannot read from the specified device."},
        {31, "A device attached to the system is not functioning."},
        {32, "The process cannot access the file because it is being used by another process."},
        {50, "The request is not supported."},
        {87, "The parameter is incorrect."},
        {122, "The data area passed to a system call is too small."},
        {131, "An attempt was made to move the file pointer before the beginning of the file."},
        {158, "The segment is already unlocked."},
        {183, "Cannot create a file when that file already exists."},
        {206, "The filename or extension is too long."},
        {234, "More data is available."},
        {259, "No more data is available."},
        {433, "A device which does not exist was specified."},
        {1117, "The request could not be performed because of an I/O device error."},
        {1460, "This operation returned because the timeout period expired."},
        {0x80004001u, "Not implemented"},
        {0x80004005u, "Unspecified error"},
        {0x80070005u, "Access is denied."},
        {0x80070057u, "The parameter is incorrect."},
        {0x800705B4u, "This operation returned because the timeout period expired."},
        {0x80010106u, "Cannot change thread mode after it is set."},
        {0x80010119u,
         "Security must be initialized before any interfaces are marshalled or unmarshalled. It cannot be "
         "changed once initialized."},
        {0x8001011Fu, "This operation returned because the timeout period expired."},
        {0x800401F0u, "CoInitialize has not been called."},
        {0x80040154u, "Class not registered"},
    };
    auto it = messages.find(code);
    // An unknown code gives an empty text, and the caller has to show the number itself.
    if (it == messages.end()) return {};
    // Windows ends its system messages with a line break; it is added here so that callers have to
    // trim it as they would there.
    return to_wide(std::string(it->second) + "\r\n");
}

}  // namespace korvu::sim
