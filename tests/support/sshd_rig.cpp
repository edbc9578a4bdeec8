#include "support/sshd_rig.hpp"

#include <sched.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvu::test_support {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSudoersDir = "/etc/sudoers.d";
// The rigs' accounts, all in one drop-in that is rewritten whole and renamed in, and never removed: a sudo
// that lists the folder finds it, and finds it complete.
constexpr const char* kRigsDropIn = "korvu-test-rigs";
constexpr const char* kRigsEditLock = "/run/korvu-test-sudoers-edit.lock";
// Held shared by every rig for its life: who holds it exclusively knows that no rig's sudo is running, and
// may remove the per-account drop-ins that older rigs wrote.
constexpr const char* kSudoersLock = "/run/korvu-test-sudoers.lock";
// First line of each account's rules: the test process (pid and start time) and the rig's state directory.
constexpr std::string_view kDropInMark = "# korvu-test-rig ";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    fs::permissions(path, perms);
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void must(const std::string& command) {
    std::string output;
    if (run_shell(command, &output) != 0) throw std::runtime_error("rig command failed: " + command + ": " + output);
}

// The account tools fail at once while another process holds the password-file lock: try again a while.
void retrying(const std::string& command) {
    std::string output;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (run_shell(command, &output) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("rig command failed: " + command + ": " + output);
}

std::string random_hex(std::size_t digits) {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < digits; ++i) s += kHex[gen() % 16];
    return s;
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

pid_t parent_of(pid_t pid, std::string* cmdline) {
    std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = -1;
    rest >> state >> ppid;
    if (cmdline) {
        *cmdline = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
        for (char& c : *cmdline)
            if (c == '\0') c = ' ';
    }
    return ppid;
}

// Field 22 of /proc/PID/stat: with the pid, it names one process for as long as the machine runs.
std::string start_time_of(pid_t pid) {
    std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int n = 3; n <= 22 && rest >> field; ++n) {
    }
    return field;
}

struct RigMark {
    pid_t pid = -1;
    std::string started;
    std::string state_dir;
};

RigMark parse_mark(std::string_view line) {
    RigMark m;
    std::istringstream in(std::string(line.substr(kDropInMark.size())));
    in >> m.pid >> m.started >> m.state_dir;
    return m;
}

// The rig of a mark has ended: its process is gone or its state directory removed.
bool rig_gone(const RigMark& m) {
    std::error_code ec;
    return m.pid <= 0 || start_time_of(m.pid) != m.started || !fs::exists(m.state_dir, ec);
}

// Whether an older rig's own drop-in is orphaned: marked, by its mark; unmarked, with its account, its
// state directory or its server.
bool drop_in_orphaned(const fs::path& path, const std::string& user) {
    std::error_code ec;
    const std::string text = read_file(path);
    if (text.rfind(kDropInMark, 0) == 0) return rig_gone(parse_mark(text.substr(0, text.find('\n'))));
    const passwd* account = ::getpwnam(user.c_str());
    if (!account) return true;
    const fs::path state_dir = fs::path(account->pw_dir).parent_path().parent_path();
    const fs::path config = state_dir / "sshd_config";
    if (!fs::exists(config, ec)) return true;
    const std::string pid_text = read_file(state_dir / "sshd.pid");
    pid_t pid = 0;
    std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    std::string cmdline;
    if (pid <= 0 || parent_of(pid, &cmdline) <= 0) return true;
    return cmdline.find(config.string()) == std::string::npos;
}

// The per-account drop-ins (and their half-written ".korvu-test-*" files) that older rigs left behind.
// Only while the caller holds the lifetime lock exclusively: no sudo of a rig is reading the folder then.
void remove_orphaned_drop_ins() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kSudoersDir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(".")) name = name.substr(1, name.rfind('.') - 1);
        if (!name.starts_with("korvu-test-") || name == kRigsDropIn) continue;
        if (drop_in_orphaned(entry.path(), name.substr(std::string_view("korvu-test-").size()))) {
            fs::remove(entry.path(), ec);
        }
    }
}

// Rewrites the shared drop-in under the edit lock: the rules of rigs that have ended and of `leaving` (a
// state directory) go, `added` is appended. The new text is checked with visudo before it is renamed in.
// Returns visudo's complaint, empty on success.
std::string edit_rigs_drop_in(const std::string& leaving, const std::string& added) {
    const int lock = ::open(kRigsEditLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return "cannot open " + std::string(kRigsEditLock);
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    const fs::path path = fs::path(kSudoersDir) / kRigsDropIn;
    const std::string before = read_file(path);
    std::string after = "# Accounts of the SSH test rigs: rewritten whole and renamed in, never removed.\n";
    std::istringstream lines(before);
    bool keep = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(kDropInMark, 0) == 0) {
            const RigMark m = parse_mark(line);
            keep = m.state_dir != leaving && !rig_gone(m);
        }
        if (keep) after += line + "\n";
    }
    after += added;
    std::string complaint;
    if (after != before) {
        const fs::path staged = fs::path(kSudoersDir) / ("." + std::string(kRigsDropIn) + ".new");
        std::error_code ec;
        try {
            write_file(staged, after, fs::perms::owner_read | fs::perms::group_read);
            if (run_shell("/usr/sbin/visudo -q -c -f " + quote(staged.string()), &complaint) == 0) {
                complaint.clear();
                fs::rename(staged, path, ec);
                if (ec) complaint = "cannot rename " + staged.string() + ": " + ec.message();
            } else if (complaint.empty()) {
                complaint = "visudo refused the rules";
            }
        } catch (const std::exception& e) {
            complaint = e.what();
        }
        fs::remove(staged, ec);
    }
    ::close(lock);
    return complaint;
}

}  // namespace

SshdRig::SudoersLease::SudoersLease() {
    fd_ = ::open(kSudoersLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;  // not root: the rig is unavailable and writes no drop-in
    // Alone: the drop-ins that older rigs left behind go first.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) remove_orphaned_drop_ins();
    while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
}

SshdRig::SudoersLease::~SudoersLease() {
    if (fd_ >= 0) ::close(fd_);
}

void SshdRig::SudoersLease::release_and_sweep() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) remove_orphaned_drop_ins();
    ::close(fd_);
    fd_ = -1;
}

int run_shell(const std::string& command, std::string* output) {
    std::string full = command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    int status = ::pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SshdRig::unavailable_reason() {
    if (::geteuid() != 0) return "the sshd test rig needs root (it creates users and sudoers drop-ins)";
    for (const char* tool : {kSshd, "/usr/bin/ssh-keygen", "/usr/sbin/useradd", "/usr/sbin/userdel",
                             "/usr/sbin/chpasswd", "/usr/bin/sudo", "/usr/sbin/visudo"}) {
        if (::access(tool, X_OK) != 0) return std::string("the sshd test rig needs ") + tool;
    }
    return {};
}

SshdRig::SshdRig(SshdOptions options) : dir_("korvu-sshd"), options_(std::move(options)) {
    // The test accounts must reach their home directories and keys below the state directory.
    fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir() / "home");
    fs::create_directories(dir() / "authorized_keys");
    fs::create_directories("/run/sshd");  // sshd's privilege-separation directory; created only when missing
    must("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C korvu-rig -f " + quote((dir() / "host_ed25519").string()));
    std::string line;
    run_shell("/usr/bin/ssh-keygen -l -E sha256 -f " + quote((dir() / "host_ed25519.pub").string()), &line);
    // "256 SHA256:xxxx comment (ED25519)"
    auto begin = line.find("SHA256:");
    auto end = line.find(' ', begin);
    if (begin == std::string::npos) throw std::runtime_error("no host key fingerprint: " + line);
    fingerprint_ = line.substr(begin, end - begin);
    start();
}

SshdRig::~SshdRig() {
    stop();
    if (allowed_sudo_) (void)edit_rigs_drop_in(dir().string(), {});
    sudoers_lease_.release_and_sweep();
    for (const auto& name : users_) {
        // What the client left on the "remote" side for these accounts (failed set-ups keep their directory).
        std::string uid_text;
        if (run_shell("/usr/bin/id -u " + quote(name), &uid_text) == 0) {
            const auto uid = static_cast<uid_t>(std::stoul(uid_text));
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
                struct stat st {};
                if (entry.path().filename().string().rfind("korvu-ssh-", 0) == 0 &&
                    ::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == uid) {
                    fs::remove_all(entry.path(), ec);
                }
            }
        }
        // The account tools give up at once when another process holds the password-file lock.
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::string out;
            if (run_shell("/usr/sbin/userdel -f " + quote(name), &out) == 0 || out.find("does not exist") != std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

fs::path SshdRig::log_path() const { return dir() / "sshd.log"; }
std::string SshdRig::log_text() const { return read_file(log_path()); }

void SshdRig::start() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        port_ = free_port();
        std::string config;
        config += "Port " + std::to_string(port_) + "\n";
        config += "ListenAddress 127.0.0.1\n";
        config += "HostKey " + (dir() / "host_ed25519").string() + "\n";
        config += "PidFile " + (dir() / "sshd.pid").string() + "\n";
        config += "AuthorizedKeysFile " + (dir() / "authorized_keys").string() + "/%u\n";
        config += "UsePAM no\nStrictModes no\nPermitRootLogin no\n";
        config += "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n";
        config += "LogLevel DEBUG\nMaxStartups 50\nMaxSessions 50\n";
        config += "Subsystem sftp internal-sftp\n";
        if (!options_.ciphers.empty()) config += "Ciphers " + options_.ciphers + "\n";
        for (const auto& extra : options_.extra_config) config += extra + "\n";
        write_file(dir() / "sshd_config", config, fs::perms::owner_read | fs::perms::owner_write);

        std::string config_path = (dir() / "sshd_config").string();
        std::string log = log_path().string();
        // Formed before the fork: the child of a threaded process may not allocate.
        const std::string mnt_ns = "/proc/" + std::to_string(options_.mount_namespace_of) + "/ns/mnt";
        const std::string pid_ns = "/proc/" + std::to_string(options_.mount_namespace_of) + "/ns/pid";
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (options_.mount_namespace_of > 0) {
                // Both namespaces are opened, and compared with ours, before /proc changes under the first.
                const int fd = ::open(mnt_ns.c_str(), O_RDONLY | O_CLOEXEC);
                const int pfd = ::open(pid_ns.c_str(), O_RDONLY | O_CLOEXEC);
                char theirs[64] = {}, mine[64] = {};
                const bool own_pid_ns = ::readlink(pid_ns.c_str(), theirs, sizeof theirs - 1) > 0 &&
                                        ::readlink("/proc/self/ns/pid", mine, sizeof mine - 1) > 0 &&
                                        std::strcmp(theirs, mine) != 0;
                if (fd < 0 || ::setns(fd, CLONE_NEWNS) != 0) ::_exit(126);
                // A PID namespace takes only the children of who joins it: the server runs one fork below.
                if (own_pid_ns) {
                    if (pfd < 0 || ::setns(pfd, CLONE_NEWPID) != 0) ::_exit(126);
                    const pid_t server = ::fork();
                    if (server < 0) ::_exit(126);
                    if (server > 0) {
                        int st = 0;
                        while (::waitpid(server, &st, 0) < 0 && errno == EINTR) {
                        }
                        ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 125);
                    }
                }
            }
            // The server must not hold the test's output open: a pipe reader would wait for it.
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::closefrom(3);
            ::execl(kSshd, kSshd, "-D", "-f", config_path.c_str(), "-E", log.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;  // probably lost the port; draw another
            }
            if (port_accepts(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
    }
    throw std::runtime_error("private sshd did not start: " + log_text());
}

std::vector<pid_t> SshdRig::descendants() const {
    std::vector<pid_t> found;
    if (pid_ <= 0) return found;
    std::vector<std::pair<pid_t, pid_t>> all;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        pid_t ppid = parent_of(pid, nullptr);
        if (ppid > 0) all.emplace_back(pid, ppid);
    }
    std::vector<pid_t> frontier{pid_};
    while (!frontier.empty()) {
        pid_t parent = frontier.back();
        frontier.pop_back();
        for (auto [pid, ppid] : all) {
            if (ppid == parent) {
                found.push_back(pid);
                frontier.push_back(pid);
            }
        }
    }
    return found;
}

void SshdRig::stop() {
    if (pid_ <= 0) return;
    // Connections first (by id, below this server only), then the listener; the accounts can only be removed
    // once none of their processes is left.
    for (int round = 0; round < 3; ++round) {
        auto below = descendants();
        if (below.empty()) break;
        for (pid_t pid : below) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGKILL);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (pid_t pid : below) {
            while (std::chrono::steady_clock::now() < until && fs::exists(fs::path("/proc") / std::to_string(pid))) {
                std::string cmd;
                if (parent_of(pid, &cmd) <= 0) break;
                // A killed child of the listener stays a zombie until the listener reaps it.
                if (read_file(fs::path("/proc") / std::to_string(pid) / "stat").find(") Z") != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

SshTestUser SshdRig::add_user() {
    SshTestUser user;
    user.name = "kvs" + random_hex(10);
    user.password = "pw-" + random_hex(16);
    user.key_passphrase = "pp-" + random_hex(16);
    user.home = dir() / "home" / user.name;
    users_.push_back(user.name);
    retrying("/usr/sbin/useradd -M -s /bin/sh -d " + quote(user.home.string()) + " " + user.name);
    retrying("echo " + quote(user.name + ":" + user.password) + " | /usr/sbin/chpasswd");
    fs::create_directories(user.home);
    must("chown " + user.name + ": " + quote(user.home.string()));
    user.key = dir() / (user.name + "_key");
    user.encrypted_key = dir() / (user.name + "_key_enc");
    must("/usr/bin/ssh-keygen -q -t ed25519 -N '' -C plain -f " + quote(user.key.string()));
    must("/usr/bin/ssh-keygen -q -t ed25519 -N " + quote(user.key_passphrase) + " -C enc -f " +
         quote(user.encrypted_key.string()));
    std::string keys = read_file(user.key.string() + ".pub") + read_file(user.encrypted_key.string() + ".pub");
    write_file(dir() / "authorized_keys" / user.name, keys,
               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    return user;
}

void SshdRig::allow_sudo(const SshTestUser& user, SudoRule rule) {
    // The lecture would land on the helper's joined output; the test accounts never see it.
    std::string text = "Defaults:" + user.name + " lecture=never\n" + user.name + " ALL=(root) " +
                       (rule == SudoRule::nopasswd ? "NOPASSWD: " : "") + "ALL\n";
    const pid_t self = ::getpid();
    text = std::string(kDropInMark) + std::to_string(self) + " " + start_time_of(self) + " " + dir().string() + "\n" + text;
    allowed_sudo_ = true;
    if (std::string complaint = edit_rigs_drop_in({}, text); !complaint.empty()) {
        throw std::runtime_error("rig sudoers rule refused: " + complaint);
    }
}

std::vector<pid_t> SshdRig::session_processes(const std::string& user) const {
    std::vector<pid_t> found;
    const std::string title = "sshd: " + user + "@notty";
    for (pid_t pid : descendants()) {
        std::string cmdline;
        if (parent_of(pid, &cmdline) > 0 && cmdline.rfind(title, 0) == 0) found.push_back(pid);
    }
    return found;
}

int SshdRig::signal_sessions(const std::string& user, int signal) const {
    int n = 0;
    for (pid_t pid : session_processes(user))
        if (::kill(pid, signal) == 0) ++n;
    return n;
}

}  // namespace korvu::test_support
