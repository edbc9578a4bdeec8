// The USB preparation mode over the Linux layer itself: the helper's entry with the machine's storage, its
// real inventory (lsblk and findmnt from a private search path over a loop device) and the real transport
// preparation, against a fake sysfs whose fake kernel rebinds the disk's interface the way the USB core
// does. Standard input, output and error are the process's own descriptors, redirected for the call.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "helper/helper_main.hpp"
#include "helper/helper_storage.hpp"
#include "linux/linux_fixtures.hpp"
#include "linux/remote_inventory.hpp"
#include "protocol/helper_records.hpp"

namespace korvu::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FakeSysfs;
using test_support::read_file;
using test_support::write_file;
using test_support::write_script;

constexpr std::string_view kReady = "KORVU_USB_PREPARE_READY_V1\n";
constexpr std::string_view kFailed = "korvu-ssh-helper USB transport preparation failed: ";
constexpr std::string_view kOriginalQuirks = "1234:5678:u";

struct Captured {
    int status = -1;
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Runs `body` with standard input reading `input` and standard output and error captured.
Captured with_standard_streams(const std::string& input, const std::function<int()>& body) {
    int in[2];
    if (::pipe(in) != 0 || ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return {};
    ::close(in[1]);
    const int out = ::memfd_create("helper-stdout", MFD_CLOEXEC);
    const int err = ::memfd_create("helper-stderr", MFD_CLOEXEC);
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
    ::dup2(in[0], 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(in[0]);
    Captured c;
    c.status = body();
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    c.out = drain(out);
    c.err = drain(err);
    return c;
}

std::string request_bytes(const protocol::RemoteDisk& disk) {
    const auto body = *protocol::encode_json_payload(protocol::PrepareUsbTransportRequest{disk});
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + std::string(body.begin(), body.end());
}

// The fixture's loop device, listed by lsblk as a USB disk and described in the fake sysfs as a UAS disk.
class UsbModeKernelTest : public test_support::LoopDiskTest {
protected:
    enum class Kernel { rebinds, keeps_uas };

    void SetUp() override {
        LoopDiskTest::SetUp();
        if (IsSkipped()) return;
        if (!test_support::have_tool("python3") || !test_support::have_tool("lsblk"))
            GTEST_SKIP() << "needs python3 and lsblk";
        ASSERT_TRUE(attach());
        const fs::path bin = dir_.path() / "bin";
        write_file(dir_.path() / "lsblk.py", R"(import json, subprocess, sys
out = subprocess.run(['/usr/bin/lsblk'] + sys.argv[1:], capture_output=True, text=True)
if out.returncode != 0:
    sys.stderr.write(out.stderr)
    sys.exit(out.returncode)
doc = json.loads(out.stdout)
doc['blockdevices'] = [n for n in doc['blockdevices'] if n['name'] == ')" + loop_->device() + R"(']
for n in doc['blockdevices']:
    n['type'] = 'disk'
    n['tran'] = 'usb'
# The disk that holds the helper itself, so that where the executable lives is known.
doc['blockdevices'].append({'name': '/dev/sdfake', 'type': 'disk', 'size': 1024, 'tran': 'sata', 'log-sec': 512,
                            'maj:min': '8:240', 'mountpoint': None, 'mountpoints': [None]})
print(json.dumps(doc))
)");
        write_script(bin / "lsblk", "exec python3 " + (dir_.path() / "lsblk.py").string() + " \"$@\"");
        write_script(bin / "findmnt", "echo '/dev/sdfake1[/]'");
        host_.search_path = std::vector<fs::path>{bin, "/usr/bin", "/bin"};
        // A process table of one process that holds nothing (the machine's own may hide descriptors).
        const fs::path proc = dir_.path() / "proc";
        for (const char* pid : {"1", "self"}) {
            write_file(proc / pid / "mountinfo", "22 1 8:240 / / rw - ext4 /dev/sdfake1 rw\n");
            fs::create_directories(proc / pid / "fd");
        }
        write_file(proc / "swaps", "Filename Type Size Used Priority\n");
        fs::create_symlink("/proc/self/exe", proc / "self/exe");
        host_.proc_root = proc;
        iface_ = fs::canonical(sysfs_.root() / "bus/usb/devices/2-1:1.0");
        write_file(sysfs_.root() / "bus/usb/drivers/uas/unbind", "");
        write_file(sysfs_.root() / "bus/usb/drivers_probe", "");
    }
    void TearDown() override { stop_kernel(); }

    fs::path quirks() const { return sysfs_.root() / "module/usb_storage/parameters/quirks"; }

    void start_kernel(Kernel mode) {
        kernel_ = std::jthread([this, mode](std::stop_token stop) {
            const fs::path unbind = sysfs_.root() / "bus/usb/drivers/uas/unbind";
            const fs::path probe = sysfs_.root() / "bus/usb/drivers_probe";
            while (!stop.stop_requested()) {
                // A probe seen here was written after its unbind, so the unbind is handled first.
                const bool probed = !read_file(probe).empty();
                if (!read_file(unbind).empty()) {
                    write_file(unbind, "");
                    fs::remove(iface_ / "driver");
                }
                if (probed) {
                    write_file(probe, "");
                    const bool ignore_uas =
                        mode == Kernel::rebinds && read_file(quirks()).find("0bc2:2322:u") != std::string::npos;
                    write_file(iface_ / "bInterfaceProtocol", ignore_uas ? "50\n" : "62\n");
                    FakeSysfs::relink(iface_ / "driver",
                                      sysfs_.root() / "bus/usb/drivers" / (ignore_uas ? "usb-storage" : "uas"));
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void stop_kernel() {
        if (kernel_.joinable()) {
            kernel_.request_stop();
            kernel_.join();
        }
    }

    // What the client would send: the disk as the helper's inventory lists it.
    protocol::RemoteDisk listed_disk() {
        auto inventory = linux_io::build_remote_inventory(host_);
        EXPECT_TRUE(inventory) << inventory.error().message();
        if (!inventory || inventory->size() != 1) return {};
        return inventory->front();
    }

    Captured prepare(const std::string& input) {
        auto storage = make_linux_storage(host_);
        HelperEnvironment env{*storage, 1, false};
        const std::string_view args[] = {"--prepare-usb-transport"};
        return with_standard_streams(input, [&] { return helper_main(args, env); });
    }

    fs::path iface_;
    std::jthread kernel_;
};

TEST_F(UsbModeKernelTest, ReadyLineRequestAndRebindOverTheLinuxLayer) {
    const protocol::RemoteDisk disk = listed_disk();
    ASSERT_FALSE(disk.path.empty());
    ASSERT_TRUE(disk.connection);
    EXPECT_EQ(disk.connection->active_transport, protocol::UsbTransport::uas);
    protocol::RemoteDisk other = disk;
    other.serial = "ANOTHER";
    protocol::RemoteDisk relabelled = disk;
    relabelled.prefix_fingerprint = std::string(64, 'f');
    struct Case {
        const char* name;
        Kernel kernel;
        std::string input;
        int status;
        std::string err;      // empty: nothing
        std::string driver;   // the interface's driver afterwards
        std::string quirks;   // the parameter afterwards: given back as it was, or never written
    };
    const std::string restored(kOriginalQuirks), untouched = std::string(kOriginalQuirks) + "\n";
    const Case cases[] = {
        {"rebinds to usb-storage", Kernel::rebinds, request_bytes(disk), 0, "", "usb-storage", restored},
        // Waits out the real five-second rebind limit.
        {"stays on uas", Kernel::keeps_uas, request_bytes(disk), 1,
         std::string(kFailed) + "USB interface did not rebind to usb-storage\n", "uas", restored},
        {"another serial", Kernel::rebinds, request_bytes(other), 1,
         std::string(kFailed) + "selected USB identity changed; refresh inventory\n", "uas", untouched},
        {"another prefix", Kernel::rebinds, request_bytes(relabelled), 1,
         std::string(kFailed) + "selected USB identity changed; refresh inventory\n", "uas", untouched},
        {"length 0", Kernel::rebinds, std::string(4, '\0'), 1,
         std::string(kFailed) + "invalid USB preparation request length\n", "uas", untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSysfs::relink(iface_ / "driver", sysfs_.root() / "bus/usb/drivers/uas");
        write_file(iface_ / "bInterfaceProtocol", "62\n");
        write_file(quirks(), untouched);
        start_kernel(c.kernel);
        const Captured r = prepare(c.input);
        stop_kernel();
        EXPECT_EQ(r.out, kReady);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(fs::canonical(iface_ / "driver").filename(), c.driver);
        EXPECT_EQ(read_file(quirks()), c.quirks);
    }
}

}  // namespace
}  // namespace korvu::helper
