/*
 * Builds a fake USB disk out of a loop device and takes it down again. The constructor works in a
 * fixed order: fill the backing file, attach it, start a holder process in new mount and PID
 * namespaces, find that process's child, then run the set-up script inside through nsenter. Later
 * commands enter the same namespaces by the child's process id, so none can run before it is
 * known. Teardown goes the other way: processes first, then the loop device that they may still
 * have open.
 */
#include "support/usb_namespace.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/sshd_rig.hpp"

namespace korvu::test_support {
namespace fs = std::filesystem;
namespace {

// Runs inside the namespace with: work dir, loop name, serial, vendor, product, speed, protocol, driver.
constexpr const char* kSetupScript = R"SH(
set -eu
W=$1 LOOP=$2 SERIAL=$3 VID=$4 PID=$5 SPEED=$6 PROTO=$7 DRIVER=$8
N=$W/ns
mount -t tmpfs -o mode=0755 korvu-usbns "$N"
MAJMIN=$(cat /sys/block/$LOOP/dev)
DEV=$N/devices/pci0000:00/0000:00:14.0/usb9/9-1
IF=$DEV/9-1:1.0
BLK=$IF/host90/target90:0:0/90:0:0:0/block/$LOOP
mkdir -p "$BLK" "$N/bus/usb/devices" "$N/bus/usb/drivers/uas" "$N/bus/usb/drivers/usb-storage"
printf '9\n' >"$DEV/busnum"; printf '2\n' >"$DEV/devnum"; printf '%s\n' "$SERIAL" >"$DEV/serial"
printf '%s\n' "$VID" >"$DEV/idVendor"; printf '%s\n' "$PID" >"$DEV/idProduct"; printf '%s\n' "$SPEED" >"$DEV/speed"
printf '%s\n' "$PROTO" >"$IF/bInterfaceProtocol"
ln -s "/sys/bus/usb/drivers/$DRIVER" "$IF/driver"
: >"$N/bus/usb/drivers/uas/unbind"; : >"$N/bus/usb/drivers_probe"
ln -s "$DEV" "$N/bus/usb/devices/9-1"; ln -s "$IF" "$N/bus/usb/devices/9-1:1.0"
for a in dev removable range ext_range capability; do
  if [ -r /sys/block/$LOOP/$a ]; then cat /sys/block/$LOOP/$a >"$BLK/$a"; fi
done
for a in size ro; do : >"$BLK/$a"; mount --bind /sys/block/$LOOP/$a "$BLK/$a"; done
mkdir "$BLK/queue" "$BLK/holders" "$BLK/slaves"; mount --bind /sys/block/$LOOP/queue "$BLK/queue"
for d in block class/block dev/block; do
  C=$N/sys-$(echo $d | tr / -)
  mkdir -p "$C"; cp -a /sys/$d/. "$C/"
done
ln -sfn "$BLK" "$N/sys-block/$LOOP"; ln -sfn "$BLK" "$N/sys-class-block/$LOOP"; ln -sfn "$BLK" "$N/sys-dev-block/$MAJMIN"
mkdir "$N/sys-bus"
for e in /sys/bus/*; do mkdir "$N/sys-bus/${e##*/}"; mount --bind "$e" "$N/sys-bus/${e##*/}"; done
mkdir -p "$N/sys-bus/usb"; mount --bind "$N/bus/usb" "$N/sys-bus/usb"
# The usb-storage quirks parameter (another device's quirk in it, as the helper must keep it).
mkdir "$N/sys-module"
for e in /sys/module/*; do
  n=${e##*/}
  [ "$n" = usb_storage ] && continue
  mkdir "$N/sys-module/$n"; mount --bind "$e" "$N/sys-module/$n"
done
mkdir -p "$N/sys-module/usb_storage/parameters"
printf '1234:5678:u\n' >"$N/sys-module/usb_storage/parameters/quirks"
mkdir "$N/bin"; cp /usr/bin/lsblk "$N/bin/lsblk.real"
# The disk that holds the root filesystem stays listed: the helper proves which disk runs it (findmnt) before
# it lets a disk be prepared.
ROOT=$(findmnt -n -o SOURCE --target / | sed 's/\[.*//')
case "$ROOT" in /dev/*) [ -b "$ROOT" ] || ROOT= ;; *) ROOT= ;; esac
cat >"$N/bin/lsblk" <<WRAP
#!/bin/sh
# Only the fixture's disk (other loop devices of the machine would leak in), reported as a USB disk.
out=\$("$N/bin/lsblk.real" "\$@" /dev/$LOOP $ROOT) || exit \$?
printf '%s\n' "\$out" | sed -e 's/"type": *"loop"/"type":"disk"/' -e 's/"serial": *null/"serial":"$SERIAL"/' \
  -e 's/"tran": *null/"tran":"usb"/'
WRAP
chmod 755 "$N/bin/lsblk"
printf '%s\n' "$IF" >"$N/interface"
mount --bind "$N/sys-block" /sys/block
mount --bind "$N/sys-class-block" /sys/class/block
mount --bind "$N/sys-dev-block" /sys/dev/block
mount --rbind "$N/sys-bus" /sys/bus
mount --rbind "$N/sys-module" /sys/module
mount --bind "$N/bin/lsblk" /usr/bin/lsblk
# The test accounts read the disk without sudo: a readable copy of its node, in this namespace only.
mknod -m 0644 "$N/node" b "${MAJMIN%%:*}" "${MAJMIN##*:}"
mount --bind "$N/node" "/dev/$LOOP"
)SH";

// The kernel would rebind the interface after a write to unbind and drivers_probe; here the fake driver
// link and protocol are switched to Bulk-Only once both files were written.
constexpr const char* kResponderScript = R"SH(
N=$1/ns
IF=$(cat "$N/interface")
while :; do
  if [ -s "$N/bus/usb/drivers/uas/unbind" ] && [ -s "$N/bus/usb/drivers_probe" ]; then
    printf '50\n' >"$IF/bInterfaceProtocol"
    ln -sfn /sys/bus/usb/drivers/usb-storage "$IF/driver"
    : >"$N/bus/usb/drivers/uas/unbind"; : >"$N/bus/usb/drivers_probe"
  fi
  sleep 0.05
done
)SH";

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Quotes a string as one shell word. A single quote cannot be escaped inside single quotes, so
// each one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_arg(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The child dies with the thread that started it (a killed test too), so that nothing it runs outlives it.
pid_t spawn(const std::vector<std::string>& argv) {
    // Taken before the fork so that the child can compare it with getppid(). If the parent died
    // before prctl took effect, no death signal would come, and the child sees another parent and
    // exits by itself.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        ::setsid();
        // The child gets /dev/null for its standard streams and closes every other descriptor, so
        // it keeps no file of the test process open.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::closefrom(3);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // A failed exec is not reported here: the child ends with status 127 and its pid is returned
    // all the same. For the holder, the constructor notices this when its wait for the inner
    // process runs out.
    return pid;
}

// Kills and also reaps the child, so no zombie is left. The pid is then set to -1, which makes a
// second call do nothing and keeps a reused process id from being signalled.
void end_process(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

std::string read_proc_file(const fs::path& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    // Reads to the end instead of asking for the size first, because files in /proc commonly
    // report a size of 0. An error ends the loop too, and what was read up to then is returned.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

namespace {

// The file a loop device reads, empty when the device is free.
std::string loop_backing_file(const std::string& device) {
    // For "/dev/loop7" this reads /sys/block/loop7/loop/backing_file. The attribute exists only
    // while a file is attached, so a free device gives an empty string.
    std::string text = read_proc_file("/sys/block/" + device.substr(device.rfind('/') + 1) + "/loop/backing_file");
    return text.substr(0, text.find('\n'));
}

// Opens the device and marks it to detach itself when its last user closes it: this process's descriptor
// keeps it until the fixture ends, or until the process dies. -1 when the kernel refuses.
int hold_with_autoclear(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    loop_info64 info{};
    // The current status is read first because the set call replaces the whole record: only the
    // flag is added and the rest goes back as it was. If the status cannot be read, the descriptor
    // is still returned, without auto-clear, and release_loop() detaches the device explicitly.
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return fd;
    info.lo_flags |= LO_FLAGS_AUTOCLEAR;
    (void)::ioctl(fd, LOOP_SET_STATUS64, &info);
    return fd;
}

}  // namespace

std::string UsbNamespace::unavailable_reason() {
    if (::geteuid() != 0) return "the USB namespace fixture needs root (loop devices, mount namespaces)";
    // The tools are checked by the absolute paths that the fixture runs them with, and the first
    // one missing is the one named.
    for (const char* tool : {"/usr/sbin/losetup", "/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/lsblk"}) {
        if (::access(tool, X_OK) != 0) return std::string("the USB namespace fixture needs ") + tool;
    }
    return {};
}

UsbNamespace::UsbNamespace(UsbDiskOptions options) : dir_("korvu-usbns"), options_(std::move(options)) {
    // Sets mode 0755 whatever the umask, so that accounts other than root can reach the files
    // below.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // The set-up script mounts its tmpfs here, so the directory must exist before the script runs.
    fs::create_directory(dir_ / "ns");
    backing_ = dir_ / "disk.img";
    {
        // Runs of zeros, text-like and random bytes, so that every codec has something to do.
        std::mt19937_64 rng(options_.size_bytes ^ options_.sector_bytes);
        std::ofstream out(backing_, std::ios::binary | std::ios::trunc);
        std::vector<char> block(1 << 20);
        for (std::uint64_t done = 0; done < options_.size_bytes; done += block.size()) {
            // The kind changes with every MiB: block 0 is zeros, block 1 text-like, block 2
            // random, block 3 zeros again. The generator is seeded from the options, so equal
            // sizes give equal contents.
            const std::uint64_t kind = (done >> 20) % 3;
            for (std::size_t i = 0; i < block.size(); i += 8) {
                // In text-like blocks the added i >> 9 changes once per 512 bytes, so one 8-byte
                // value repeats 64 times before the next begins.
                std::uint64_t v = kind == 0 ? 0 : kind == 1 ? 0x2020656e696c2061ull + (i >> 9) : rng();
                std::memcpy(block.data() + i, &v, 8);
            }
            // The last write is cut to the requested size: with 1 MiB + 512 bytes, the second
            // block writes only 512.
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), options_.size_bytes - done)));
        }
    }
    std::string out;
    if (run_shell("/usr/sbin/losetup --find --show --sector-size " + std::to_string(options_.sector_bytes) + " " +
                      shell_arg(backing_.string()),
                  &out) != 0) {
        throw std::runtime_error("losetup failed: " + out);
    }
    // losetup --show prints the device path followed by a newline, which must not end up in later
    // commands.
    loop_ = out.substr(0, out.find('\n'));
    loop_fd_ = hold_with_autoclear(loop_);
    // A PID namespace too: the helper's proof that a disk is unused reads every process's descriptors, and
    // the machine's own init keeps its descriptors from root.
    // --kill-child: the namespace's first process, and with it every process inside, ends with the holder.
    holder_ = spawn({"/usr/bin/unshare", "-m", "-p", "-f", "--kill-child", "--mount-proc", "--propagation", "private",
                     "sleep", "infinity"});
    const std::string my_pid_ns = fs::read_symlink("/proc/self/ns/pid").string();
    // Looks for the holder's child that has entered the new PID namespace. Its command name must
    // be "sleep", because before that exec the child is still unshare, which may not have mounted
    // the new /proc yet.
    auto find_inner = [&]() -> pid_t {
        // Processes come and go during the walk, so errors end it quietly and the next round
        // starts afresh.
        std::error_code walk;
        for (fs::directory_iterator it("/proc", walk), end; !walk && it != end; it.increment(walk)) {
            const auto& entry = *it;
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string text = read_proc_file(entry.path() / "stat");
            // The command name in parentheses may itself contain spaces and parentheses, so the
            // fields are counted from the last one. From "42 (a) b) S 7" the state S and parent 7
            // are read.
            auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid != holder_) continue;
            std::error_code ec;
            auto ns = fs::read_symlink(entry.path() / "ns/pid", ec);
            std::string command = read_proc_file(entry.path() / "comm");
            command = command.substr(0, command.find('\n'));
            if (!ec && ns.string() != my_pid_ns && command == "sleep") return std::stoi(name);
        }
        return -1;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((inner_ = find_inner()) <= 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // A constructor that throws does not get its own destructor run, so the holder and the
            // loop device are given up by hand. dir_ is already a complete member and cleans up
            // after itself.
            end_process(holder_);
            release_loop();
            throw std::runtime_error("the namespace holder did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    write_text(dir_ / "setup.sh", kSetupScript);
    write_text(dir_ / "responder.sh", kResponderScript);
    const std::string name = loop_.substr(loop_.rfind('/') + 1);
    // The order must match the positional parameters of the set-up script. The last string
    // supplies two of them, the protocol and the driver name.
    const std::string args = shell_arg(dir_.path().string()) + " " + name + " " + shell_arg(options_.serial) + " " +
                             options_.vendor_id + " " + options_.product_id + " " + options_.speed_mbps + " " +
                             (options_.uas ? "62 uas" : "50 usb-storage");
    // The script runs under set -eu, so the first failing simple command normally ends it with a
    // nonzero status, and its output goes into the exception.
    if (int rc = run_inside("sh " + shell_arg((dir_ / "setup.sh").string()) + " " + args, &out); rc != 0) {
        end_process(holder_);
        release_loop();
        throw std::runtime_error("USB namespace set-up failed: " + out);
    }
    if (options_.rebind_responder) {
        // Started only after set-up, because the responder reads the interface path once, at its
        // start, from a file that the set-up script writes. It has to enter the mount namespace to
        // see that tmpfs.
        responder_ = spawn({"/usr/bin/nsenter", "-t", std::to_string(inner_), "-m", "-p", "--", "sh",
                            (dir_ / "responder.sh").string(), dir_.path().string()});
    }
}

UsbNamespace::~UsbNamespace() {
    end_process(responder_);
    // The namespaces, their mounts and tmpfs go with the last process in them; the end of the PID namespace's
    // first process ends every other process in it.
    if (inner_ > 0) ::kill(inner_, SIGKILL);
    // The inner process is the holder's child, not ours, so it was only signalled above; the
    // holder is our own child and is reaped here.
    end_process(holder_);
    release_loop();
}

// Detaches the device once; the cleared name makes a further call return at once. Closing our
// descriptor normally suffices through auto-clear, and the explicit detach covers a device that is
// still attached after the wait or was never opened.
void UsbNamespace::release_loop() {
    if (loop_.empty()) return;
    if (loop_fd_ >= 0) {
        ::close(loop_fd_);
        loop_fd_ = -1;
        // The namespace's last processes may still hold the device for a moment.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The wait ends as soon as the device is free or reads another file, and after five
        // seconds at the latest.
        while (loop_backing_file(loop_) == backing_.string() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Only while the device still reads this fixture's file: its number may already serve someone else.
    if (loop_backing_file(loop_) == backing_.string()) run_shell("/usr/sbin/losetup -d " + loop_);
    loop_.clear();
}

// Undoes what the responder script does: protocol back to 62 and the driver link back to uas. The
// -n option makes ln replace the old link itself instead of creating a new one inside the
// directory it points to.
void UsbNamespace::set_uas_transport() const {
    run_inside("IF=$(cat " + shell_arg((dir_ / "ns/interface").string()) +
               ") && printf '62\\n' >\"$IF/bInterfaceProtocol\" && ln -sfn /sys/bus/usb/drivers/uas \"$IF/driver\"");
}

// The command is quoted once for the outer shell and then interpreted by the inner sh, so callers
// quote its arguments for a single shell only.
int UsbNamespace::run_inside(const std::string& command, std::string* output) const {
    return run_shell("/usr/bin/nsenter -t " + std::to_string(inner_) + " -m -p -- sh -c " + shell_arg(command), output);
}

std::string UsbNamespace::quirks() const {
    std::string out;
    // Has to be read inside the namespace, since the same path outside it is the machine's real
    // parameter.
    run_inside("cat /sys/module/usb_storage/parameters/quirks", &out);
    return out;
}

// Reads through the loop device from outside the namespace. sha256sum prints the file name after
// the digest, so only the first 64 characters are kept.
std::string UsbNamespace::device_sha256() const {
    std::string out;
    if (run_shell("sha256sum " + loop_, &out) != 0) throw std::runtime_error("sha256sum failed: " + out);
    return out.substr(0, 64);
}

}  // namespace korvu::test_support
