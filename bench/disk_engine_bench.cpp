// Clone and restore to disk between loop devices in the page cache, beside dd (and zstd | dd) on the same
// devices. Needs root and losetup, dd, zstd; prints figures, asserts nothing.
//   disk_engine_bench [MiB]     (default 1024)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "disk/disk_engine.hpp"
#include "image/image_format.hpp"
#include "platform/sim/sim_host.hpp"
#include "storage/windows_raw_disk.hpp"

namespace fs = std::filesystem;
using namespace korvu;

namespace {

// The command goes through the shell and its standard output comes back without trailing newlines
// and spaces, so losetup's "/dev/loop3\n" becomes "/dev/loop3" and can be pasted into the next
// command. The exit status is not reported, and a failed popen gives an empty string, so a caller
// that cares has to judge the text.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The host the program sees: a system disk in a file and two USB disks on one hub, backed by the two loop
// devices; the engine reaches them through the program's own raw disk layer on the simulated host.
void add_usb_disk(sim::HostDescription& host, const std::string& id, std::uint32_t number, const std::string& device,
                  bool offline) {
    const std::string hub = "USB\\ROOT_HUB30\\4&1&0&0";
    // The hub is made on the first call only; the second disk finds it there and becomes another
    // port of hubs[0].
    if (host.hubs.empty()) {
        host.devices.push_back(sim::SimDevice{.instance_id = hub, .service = "USBHUB3",
                                              .driver = "{36fc9e60-c465-11cf-8056-444553540000}\\0001"});
        host.hubs.push_back(sim::SimHub{.device = hub});
    }
    const std::string usb = fmt::format("USB\\VID_1A2B&PID_3C4D\\{}", id);
    const std::string node = fmt::format("SCSI\\DISK&VEN_SIM&PROD_{}\\7&1&0&000000", id);
    // The parent links form the chain disk, USB device, hub. Hub and USB devices share one driver
    // class, so the index is shifted by 10: disk 1 gets \0011, where the bare number would repeat
    // the hub's \0001.
    host.devices.push_back(sim::SimDevice{.instance_id = usb, .parent = hub, .service = "UASPStor",
                                          .driver = fmt::format("{{36fc9e60-c465-11cf-8056-444553540000}}\\{:04}",
                                                                10 + number)});
    host.devices.push_back(sim::SimDevice{.instance_id = node, .parent = usb, .service = "disk",
                                          .driver = fmt::format("{{4d36e967-e325-11ce-bfc1-08002be10318}}\\{:04}",
                                                                number)});
    host.hubs[0].ports.push_back(sim::SimPort{.port = number, .device = usb, .speed = 3,
                                              .v2_flags = platform::usb_v2_operating_at_superspeed});
    sim::SimDisk d;
    d.id = id;
    d.number = number;
    d.backing = device;
    d.model = "Bench USB Disk " + id;
    d.serial = "BENCH-" + id;
    d.bus_type = 7;
    d.device = node;
    d.offline = offline;
    host.disks.push_back(std::move(d));
}

// Builds the description main hands to the simulated host. The disk numbers given here, 0 for the
// system disk, 1 for the source and 2 for the destination, are the ones main later looks for in
// the PhysicalDrive paths.
sim::HostDescription bench_host(const fs::path& dir, const std::string& src, const std::string& dst) {
    sim::HostDescription host;
    host.event_scope = dir.string();
    // A sparse file is enough here: the benchmark neither clones nor restores the system disk.
    run(fmt::format("truncate -s 16M {}/system.img", dir.string()));
    sim::SimDisk system;
    system.id = "nvme";
    system.number = 0;
    system.backing = (dir / "system.img").string();
    system.model = "Bench NVMe SSD";
    system.serial = "NVME-0001";
    system.bus_type = 17;
    system.is_boot = true;
    system.is_system = true;
    // One string serves as the partition's access path, the volume's name and the executable's
    // volume, which ties the three records together; change it in one place only.
    const std::string volume = "\\\\?\\Volume{cccccccc-0000-0000-0000-000000000000}\\";
    system.partitions.push_back(sim::SimPartition{.access_paths = {"C:\\", volume}});
    host.disks.push_back(std::move(system));
    // The extent names its disk by the id set above and runs from 1 MiB for 15 MiB, so it ends
    // exactly at the end of the 16 MiB backing file.
    host.volumes.push_back(sim::SimVolume{.name = volume, .extents = {sim::SimExtent{.disk = "nvme", .offset = 1 << 20,
                                                                                      .length = 15 << 20}},
                                          .busy = true});
    host.executable.volume = volume;
    host.page_files = std::vector<std::string>{"C:\\pagefile.sys"};
    // The source starts online and the destination offline.
    add_usb_disk(host, "src", 1, src, false);
    add_usb_disk(host, "dst", 2, dst, true);
    return host;
}

// Where a run spends its time: until its first flush of the destination, and in that flush.
struct Phases {
    // A default-constructed time point means "not seen yet", which is how the callback records
    // just the first event of each kind.
    std::chrono::steady_clock::time_point start, flush_begin, flush_end;
    // Needed before each timed run, since marks that are already set are not overwritten and would
    // carry over from the run before.
    void reset() { start = flush_begin = flush_end = {}; }
    // The returned function captures this, so the object has to stay in place for as long as an
    // engine call may report progress.
    engine::ProgressCallback callback() {
        return [this](const engine::ProgressEvent& e) {
            const auto now = std::chrono::steady_clock::now();
            // The clock starts at the first progress event of any stage, not at the call itself,
            // so work done before that event is not in these figures.
            if (start == std::chrono::steady_clock::time_point{}) start = now;
            if (e.stage != engine::OperationStage::flush_destination) return;
            // Within the flush stage an event without finalizing marks the beginning and one with
            // it the end. Later flushes find both marks set and change nothing.
            if (!e.finalizing && flush_begin == std::chrono::steady_clock::time_point{}) flush_begin = now;
            if (e.finalizing && flush_end == std::chrono::steady_clock::time_point{}) flush_end = now;
        };
    }
    // Makes sense only after a run that set all three marks. With start at 10.0 s, flush_begin at
    // 12.5 s and flush_end at 13.0 s it gives 2.50 s and 0.50 s.
    std::string text() const {
        using D = std::chrono::duration<double>;
        return fmt::format("before the first flush {:.2f} s, the flush {:.2f} s", D(flush_begin - start).count(),
                           D(flush_end - flush_begin).count());
    }
};

// Wall time of one call, so whatever f waits for, such as an fsync or a child process, is counted.
template <typename F>
double seconds(F&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::puts("disk_engine_bench: skipped (needs root for loop devices)");
        // A skip returns 0, so running without root does not count as a failure.
        return 0;
    }
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::uint64_t size = mib << 20;
    // The process id in the name keeps two benchmarks running at once out of each other's files.
    const fs::path dir = fs::temp_directory_path() / fmt::format("korvu-disk-bench-{}", ::getpid());
    fs::create_directories(dir);
    // Half compressible text-like bytes, half random: a disk that is neither empty nor noise.
    run(fmt::format("head -c {} /dev/urandom > {}/src.img && (yes 'korvu disk bench line of text' | head -c {} >> "
                    "{}/src.img)",
                    size / 2, dir.string(), size - size / 2, dir.string()));
    run(fmt::format("truncate -s {} {}/dst.img", size, dir.string()));
    const std::string src = run(fmt::format("losetup -f --show {}/src.img", dir.string()));
    const std::string dst = run(fmt::format("losetup -f --show {}/dst.img", dir.string()));
    // Declared ahead of cleanup so that the lambda can release it; it stays null until both loop
    // devices are known to exist, and resetting a null pointer does nothing.
    std::unique_ptr<sim::SimHost> host;
    auto cleanup = [&] {
        host.reset();  // closes the backings before the loop devices go
        run("losetup -d " + src);
        run("losetup -d " + dst);
        fs::remove_all(dir);
    };
    // run hands back only text, so the device prefix is the test for whether losetup worked.
    if (!src.starts_with("/dev/loop") || !dst.starts_with("/dev/loop")) {
        std::puts("disk_engine_bench: no loop devices");
        cleanup();
        return 1;
    }
    host = std::make_unique<sim::SimHost>(bench_host(dir, src, dst));
    disk::WinHostDiskAccess access(*host);
    // An empty path stands for "not found". A failed inventory leaves both empty as well, so the
    // one check below covers both cases.
    storage::WindowsDisk source, destination;
    if (auto inventory = storage::fresh_windows_disk_inventory(*host)) {
        for (const auto& d : *inventory) {
            if (d.path == "\\\\.\\PhysicalDrive1") source = d;
            if (d.path == "\\\\.\\PhysicalDrive2") destination = d;
        }
    }
    if (source.path.empty() || destination.path.empty()) {
        std::puts("disk_engine_bench: the simulated host does not list both disks");
        cleanup();
        return 1;
    }
    // 4 MiB, the same block size as dd's bs=4M.
    const std::uint64_t block = 4 << 20;
    const double mb = static_cast<double>(size) / 1e6;
    // Reads the source into the page cache and writes the whole destination once, so the first
    // timed run does not pay for allocating the sparse dst.img.
    run(fmt::format("cat {} > /dev/null; dd if={} of={} bs=4M conv=fsync status=none", src, src, dst));  // warm up

    int failures = 0;
    // Best of five, the two sides alternating, so that background writeback of one run burdens both alike.
    Phases phases, best_phases;
    // Returns the best time of each side, ours first. As a side effect best_phases describes our
    // fastest run of this call, so its text must be taken before the next call overwrites it.
    auto best_pair = [&](auto&& ours, auto&& theirs) {
        double a = 1e9, b = 1e9;
        for (int i = 0; i < 5; ++i) {
            b = std::min(b, seconds(theirs));
            phases.reset();
            const double t = seconds(ours);
            // Compared before a is updated; the other way round t < a could not hold and no phases
            // would be kept.
            if (t < a) best_phases = phases;
            a = std::min(a, t);
        }
        return std::pair(a, b);
    };
    auto [our_clone, dd_clone] = best_pair(
        [&] {
            auto r = disk::clone_disks(access, source, destination,
                                       {.block_size = block, .repair_gpt = true, .read_back = false},
                                       {{}, phases.callback()});
            if (!r) {
                std::printf("clone failed: %s\n", r.error().message().c_str());
                ++failures;
            }
        },
        [&] { run(fmt::format("dd if={} of={} bs=4M conv=fsync status=none", src, dst)); });
    // The ratio is their time over ours, so above 1 means korvu is faster. For 1024 MiB (1073.7
    // MB), 2 s against 3 s prints 537 and 358 MB/s, ratio 1.50.
    std::printf("clone %llu MiB:   korvu %.0f MB/s, dd bs=4M conv=fsync %.0f MB/s, ratio %.2f (%s)\n",
                static_cast<unsigned long long>(mib), mb / our_clone, mb / dd_clone, dd_clone / our_clone,
                best_phases.text().c_str());

    const fs::path image = dir / "disk.img.zst";
    // Captured once and untimed; both sides of the restore comparisons read this one image.
    auto captured = disk::create_disk_image(access, source, image, image::ImageFormat::zstandard, block, {});
    if (!captured) {
        std::printf("capture failed: %s\n", captured.error().message().c_str());
        cleanup();
        return 1;
    }
    // Reads from a pipe can come back short; iflag=fullblock makes dd gather full 4 MiB blocks
    // before writing.
    auto zstd_dd = [&] {
        run(fmt::format("zstd -q -dc {} | dd of={} bs=4M iflag=fullblock conv=fsync status=none", image.string(), dst));
    };
    // Makes a body for best_pair. mode and full are copied because they are gone once this outer
    // lambda returns, while the captured locals of main outlive the runs.
    auto restore = [&](image::VerificationMode mode, bool full) {
        return [&, mode, full] {
            auto r = disk::restore_image_to_disk(access, image, destination,
                                                 {.block_size = block, .mode = mode, .repair_gpt = true,
                                                  .read_back = false, .full_validation = full},
                                                 {{}, phases.callback()});
            if (!r) {
                std::printf("restore failed: %s\n", r.error().message().c_str());
                ++failures;
            }
        };
    };
    auto [write_only, zstd_dd_a] = best_pair(restore(image::VerificationMode::skip, false), zstd_dd);
    // Saved now, because the next best_pair call replaces best_phases.
    const std::string write_phases = best_phases.text();
    // zstd | dd is measured again so that each restore mode is compared with runs that alternated
    // with its own.
    auto [verified, zstd_dd_b] = best_pair(restore(image::VerificationMode::require, true), zstd_dd);
    std::printf("restore zstd %llu MiB (write pass, verification skipped): korvu %.0f MB/s, zstd -dc | dd %.0f MB/s, "
                "ratio %.2f (%s)\n",
                static_cast<unsigned long long>(mib), mb / write_only, mb / zstd_dd_a, zstd_dd_a / write_only,
                write_phases.c_str());
    std::printf("restore zstd %llu MiB (validation decode + stored SHA-256 + write, as the front end runs it): "
                "korvu %.0f MB/s, ratio %.2f\n",
                static_cast<unsigned long long>(mib), mb / verified, zstd_dd_b / verified);
    cleanup();
    return failures ? 1 : 0;
}
