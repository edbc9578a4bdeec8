// Remote disks read end to end: the real helper in a mount namespace where a loop device is a USB disk,
// behind a private sshd, read through every path and codec and checked against sha256sum.

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "ssh/remote_source.hpp"
#include "support/sshd_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/usb_namespace.hpp"

namespace korvu::ssh {
namespace {
namespace fs = std::filesystem;
using protocol::UsbTransportMode;
using test_support::SshdOptions;
using test_support::SshdRig;
using test_support::SshTestUser;
using test_support::SudoRule;
using test_support::TempDir;
using test_support::UsbDiskOptions;
using test_support::UsbNamespace;
using EventKind = SshSessionEvent::Kind;

// An empty string means the tests can run. Tests that build a RemoteRig call this first, because
// its constructor has no way to skip.
std::string skip_reason() {
    if (auto why = SshdRig::unavailable_reason(); !why.empty()) return why;
    return UsbNamespace::unavailable_reason();
}

// The namespace with its disk, an sshd inside it, a user with sudo, and a first session.
struct RemoteRig {
    // The order matters: the namespace must be running before its holder's pid can go into the
    // sshd's options, and the account must exist before it gets its sudo rule and before its name
    // and password go into the request.
    explicit RemoteRig(UsbDiskOptions disk = {}) : ns(std::move(disk)) {
        SshdOptions o;
        o.mount_namespace_of = ns.holder_pid();
        rig = std::make_unique<SshdRig>(o);
        user = rig->add_user();
        rig->allow_sudo(user, SudoRule::nopasswd);
        req.host = "127.0.0.1";
        req.port = rig->port();
        req.username = user.name;
        req.known_hosts_path = (dir / "known_hosts.json").string();
        req.auth = PasswordSecret{SecretText(user.password)};
        // Accepts a key that no known-hosts entry vouches for. It does not switch off the pin
        // taken on the first connection: RemoteRecoveryPin expects a reconnect that meets another
        // key to fail with this set.
        req.ignore_host_key_verification = true;
        // The callback holds a bare `this`, so the rig must outlive the transports that carry
        // `status`; the tests declare the rig first, so it is destroyed last. The lock lets events
        // arrive on another thread while count() reads the list.
        status = std::make_shared<std::function<void(const SshSessionEvent&)>>([this](const SshSessionEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        });
    }

    // Hands over the address of `req`, so a field changed between two calls applies to the next
    // connection; the slow USB test sets its question that way.
    Result<SshTransport> connect() {
        OpenTransportArgs args;
        args.request = &req;
        args.helper_path = KORVU_REAL_HELPER;
        args.status = status;
        return negotiate_cipher_and_start(args);
    }

    int count(EventKind kind) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; }));
    }

    // Declared ahead of `rig` so that it is built first and destroyed after it: the sshd goes
    // before the mount namespace it works in.
    UsbNamespace ns;
    TempDir dir{"korvu-remote-read"};
    std::unique_ptr<SshdRig> rig;
    SshTestUser user;
    SshConnectRequest req;
    std::mutex mutex;
    std::vector<SshSessionEvent> events;
    StatusChannel status;
};

enum class Path { positioned, bounded, continuous, pipelined };

const char* path_name(Path p) {
    switch (p) {
        case Path::positioned: return "positioned";
        case Path::bounded: return "bounded";
        case Path::continuous: return "continuous";
        case Path::pipelined: return "pipelined";
    }
    return "?";
}

// Device streaming is the base for the other modes: positioned leaves it off, bounded is that
// alone, and continuous and pipelined each add a switch of their own after it.
Result<void> configure(SshTransport& t, Path path) {
    if (path == Path::positioned) return {};
    TRY_V(t.enable_device_streaming(true));
    if (path == Path::continuous) TRY_V(t.enable_continuous_streaming(true));
    if (path == Path::pipelined) {
        TRY_V(t.enable_stream_pipelining(true));
        TRY_V(t.set_receive_buffer_mib(64));  // with a receive worker
    }
    return {};
}

// Reads the whole source in pieces that do not line up with the blocks; calls `at` after each piece.
Result<std::string> read_all(SshTransport& t, const std::function<void(std::uint64_t)>& at = {}) {
    Sha256 hash;
    // This is 1,052,672 bytes. If the reads fill it, the fourth piece ends at 4,210,688, which is
    // 16,384 past the 4 MiB mark, so a piece can straddle a block edge.
    std::vector<std::uint8_t> buf((1u << 20) + 4096);
    std::uint64_t total = 0;
    for (;;) {
        auto n = TRY(t.read(buf));
        if (n == 0) break;
        hash.update(std::span(buf.data(), n));
        total += n;
        if (at) at(total);
    }
    if (total != t.source_size()) return failf(ErrorKind::other, "read {} of {} bytes", total, t.source_size());
    return digest_hex(hash.finish());
}

struct Codec {
    const char* name;
    TransferCompression compression;
    std::int32_t level;
};
constexpr Codec kCodecs[] = {{"raw", TransferCompression::none, 0},
                             {"gzip", TransferCompression::gzip, 1},
                             {"zstd", TransferCompression::zstd, 3},
                             {"lz4", TransferCompression::lz4, 0}};

class RemoteDiskDigest : public ::testing::TestWithParam<std::uint32_t> {};

// One session serves all 16 combinations of path and codec, so state left behind by one read would
// show in the next. Each `t` is destroyed at the end of its pass, because an open source transport
// holds the remote operation lock, as RemoteForceBulk shows.
TEST_P(RemoteDiskDigest, EveryPathAndCodecGivesTheDevicesSha256) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    UsbDiskOptions disk;
    disk.sector_bytes = GetParam();
    // With 512-byte sectors this is 69,206,016 + 1,536 = 69,207,552 bytes: 16 times the 4 MiB set
    // in the options below, and a rest of 2 MiB + 1,536. The extra is three whole sectors, so the
    // size stays a multiple of the sector size.
    disk.size_bytes = (66ull << 20) + 3 * GetParam();  // past one 64 MiB window, with a short last block
    RemoteRig r(disk);
    const std::string expected = r.ns.device_sha256();
    auto first = r.connect();
    ASSERT_TRUE(first) << first.error().message();
    auto disks = list_remote_disks(first->session);
    ASSERT_TRUE(disks) << disks.error().message();
    ASSERT_EQ(disks->size(), 1u);
    const protocol::RemoteDisk target = disks->front();
    EXPECT_EQ(target.logical_sector_bytes, GetParam());
    ASSERT_TRUE(target.connection);
    EXPECT_EQ(target.connection->bus, protocol::ConnectionBus::usb);

    for (Path path : {Path::positioned, Path::bounded, Path::continuous, Path::pipelined}) {
        for (const Codec& codec : kCodecs) {
            SCOPED_TRACE(fmt::format("{} {}", path_name(path), codec.name));
            TransferOptions options{codec.compression, codec.level, 4u << 20, true};
            auto t = open_remote_disk(first->session, target, options, UsbTransportMode::automatic);
            ASSERT_TRUE(t) << t.error().message();
            ASSERT_TRUE(configure(*t, path));
            EXPECT_EQ(t->source_size(), disk.size_bytes);
            auto digest = read_all(*t);
            ASSERT_TRUE(digest) << digest.error().message();
            EXPECT_EQ(*digest, expected);
            EXPECT_GT(t->received_bytes(), 0u);
        }
    }
    // Hundreds of MiB read on one connection, and no key exchange after the first: a rekey limit the SSH
    // library misreads would renew the keys every few packets and hold the link to a fraction of its speed.
    const std::string log = r.rig->log_text();
    std::size_t rekeys = 0;
    for (std::size_t at = log.find("SSH2_MSG_KEXINIT received"); at != std::string::npos;
         at = log.find("SSH2_MSG_KEXINIT received", at + 1)) {
        // `at + 25` steps over the 25 characters of the matched text, and 10 is the length of the
        // suffix. The opening exchange is logged before authentication and carries that suffix, so
        // it is left out. A match at the very end of the log compares against an empty rest and is
        // counted.
        if (log.compare(at + 25, 10, " [preauth]") != 0) ++rekeys;
    }
    EXPECT_EQ(rekeys, 0u);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, RemoteDiskDigest, ::testing::Values(512u, 4096u));

struct KillPoint {
    Path path;
    std::uint64_t after_bytes;
};

class RemoteRecovery : public ::testing::TestWithParam<KillPoint> {};

TEST_P(RemoteRecovery, AKilledConnectionIsRecoveredOnceAndTheDigestHolds) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    RemoteRig r;
    const std::string expected = r.ns.device_sha256();
    auto first = r.connect();
    ASSERT_TRUE(first) << first.error().message();
    auto disks = list_remote_disks(first->session);
    ASSERT_TRUE(disks) << disks.error().message();
    auto t = open_remote_disk(first->session, disks->front(), TransferOptions{}, UsbTransportMode::automatic);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(configure(*t, GetParam().path));
    bool killed = false;
    auto digest = read_all(*t, [&](std::uint64_t done) {
        // `killed` latches the kill. Later pieces are past the threshold too, so without it the
        // replacement session would be killed as well and the count of one reconnect would not
        // hold.
        if (!killed && done >= GetParam().after_bytes) {
            killed = true;
            EXPECT_GE(r.rig->signal_sessions(r.user.name, SIGKILL), 1);
        }
    });
    ASSERT_TRUE(digest) << digest.error().message();
    // Guards against a run that ends before its threshold, where the digest would match with no
    // break at all. The largest threshold, 64 MiB, needs the default disk to be at least that
    // long.
    EXPECT_TRUE(killed);
    EXPECT_EQ(*digest, expected);
    EXPECT_EQ(r.count(EventKind::reconnected), 1);
    EXPECT_GE(r.count(EventKind::connection_problem), 1);
    // Recovery replaces the session instead of reviving it. The transport moves to the new handle,
    // and current_session() leads from the old handle, still held by `first`, to the same new
    // session.
    EXPECT_NE(t->session, first->session);
    EXPECT_EQ(current_session(first->session), t->session);
}

// Bounded streaming gets two points: near the start of the first 64 MiB and right at its end,
// where one window gives way to the next. The other modes are broken somewhere in between.
INSTANTIATE_TEST_SUITE_P(KillPoints, RemoteRecovery,
                         ::testing::Values(KillPoint{Path::positioned, 9u << 20}, KillPoint{Path::bounded, 1u << 20},
                                           KillPoint{Path::bounded, 64u << 20}, KillPoint{Path::pipelined, 30u << 20},
                                           KillPoint{Path::continuous, 50u << 20}));

TEST(RemoteRecoveryPin, AReconnectThatMeetsAnotherHostKeyFails) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    RemoteRig r;
    auto first = r.connect();
    ASSERT_TRUE(first) << first.error().message();
    auto disks = list_remote_disks(first->session);
    ASSERT_TRUE(disks) << disks.error().message();
    auto t = open_remote_disk(first->session, disks->front(), TransferOptions{}, UsbTransportMode::automatic);
    ASSERT_TRUE(t) << t.error().message();
    {
        // As if the server's key had changed since the first connection accepted it.
        auto state = first->session->recovery();
        ASSERT_TRUE(state);
        ASSERT_TRUE(state->pinned);
        EXPECT_EQ(state->pinned->fingerprint, r.rig->host_key_fingerprint());
        // Writes through to the state that the reconnect checks the server's key against. An
        // unpadded base64 SHA-256 has 43 characters, so the value keeps the right form and differs
        // in content alone.
        state->pinned->fingerprint = "SHA256:" + std::string(43, 'A');
    }
    std::vector<std::uint8_t> buf(1 << 20);
    ASSERT_TRUE(t->read(buf));
    ASSERT_GE(r.rig->signal_sessions(r.user.name, SIGKILL), 1);
    // Seeded with 1 so that the loop starts. Data received before the kill may still be handed
    // out, so some reads can succeed before the break shows. Reaching the end of the disk would
    // leave a successful 0 in `n` and fail the assertion below.
    Result<std::size_t> n = std::size_t{1};
    while (n && *n > 0) n = t->read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(n.error().message(), "SSH host key was not verified");
    EXPECT_EQ(r.count(EventKind::reconnected), 0);
}

TEST(RemoteSlowUsb, AUsb2DiskNeedsTheConsolesYes) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    UsbDiskOptions disk;
    disk.size_bytes = 8u << 20;
    disk.speed_mbps = "480";
    RemoteRig r(disk);
    std::vector<SlowUsbQuestion> asked;
    // The question's lambda reads this by reference when it is asked, so setting it to true later
    // changes the reply within the same session, with no new connection.
    bool answer = false;
    auto first = r.connect();
    ASSERT_TRUE(first) << first.error().message();
    auto disks = list_remote_disks(first->session);
    ASSERT_TRUE(disks) << disks.error().message();
    const auto target = disks->front();
    ASSERT_EQ(target.connection->usb_speed_kbps, 480'000u);

    auto without = open_remote_disk(first->session, target, TransferOptions{}, UsbTransportMode::automatic);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().message(), "USB 2.0-or-slower source requires explicit confirmation");

    r.req.slow_usb_question = std::make_shared<SlowUsbQuestionFn>([&](const SlowUsbQuestion& q) {
        asked.push_back(q);
        return answer;
    });
    { SshTransport drop = std::move(*first); }
    // The first connection was made from a request without the question, so a new one is needed.
    // The block above closes the old transport beforehand; the assignment alone would run
    // connect() while it was still open.
    first = r.connect();
    ASSERT_TRUE(first) << first.error().message();
    auto declined = open_remote_disk(first->session, target, TransferOptions{}, UsbTransportMode::automatic);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().kind(), ErrorKind::permission_denied);
    EXPECT_EQ(declined.error().message(), "USB 2.0-or-slower source was not confirmed");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].host, "127.0.0.1");
    EXPECT_EQ(asked[0].serial, target.serial);
    EXPECT_EQ(asked[0].usb_speed_kbps, 480'000u);
    EXPECT_EQ(asked[0].role, SlowUsbRole::remote_source);
    EXPECT_EQ(asked[0].active_transport, protocol::UsbTransport::uas);

    answer = true;
    auto accepted = open_remote_disk(first->session, target, TransferOptions{}, UsbTransportMode::automatic);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_GE(asked.size(), 2u);  // asked again by the helper restarted under sudo
}

}  // namespace
}  // namespace korvu::ssh

namespace korvu::ssh {
namespace {

// Reads a speed test to its end; would-block results (idle, restarted) are read again.
struct SpeedRun {
    std::uint64_t bytes = 0;
    int restarted = 0;
    std::optional<Error> error;
};
// Ends at a zero read or at an error other than would_block. Would-block results are retried at
// once and without limit, so any waiting is left to read().
SpeedRun run_speed_test(SshTransport& t, const std::function<void(std::uint64_t)>& at = {}) {
    SpeedRun run;
    std::vector<std::uint8_t> buf(70000);
    for (;;) {
        auto n = t.read(buf);
        if (!n) {
            if (n.error().kind() == ErrorKind::would_block) {
                // Both would-block cases share one kind, so the text alone tells a restart from an
                // idle wait. A change of wording in the transport would leave this count at 0.
                if (n.error().message() == "speed test restarted after reconnect") ++run.restarted;
                continue;
            }
            run.error = n.error();
            return run;
        }
        if (*n == 0) return run;
        run.bytes += *n;
        if (at) at(run.bytes);
    }
}

TEST(RemoteSpeedTest, ReadsTheTestDataAndRestartsItAfterAReconnect) {
    if (auto why = SshdRig::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    SshdRig rig;
    auto user = rig.add_user();
    TempDir dir("korvu-speed");
    SshConnectRequest req;
    req.host = "127.0.0.1";
    req.port = rig.port();
    req.username = user.name;
    req.known_hosts_path = (dir / "kh.json").string();
    req.auth = PasswordSecret{SecretText(user.password)};
    req.ignore_host_key_verification = true;
    std::mutex mutex;
    int reconnected = 0;
    auto status = std::make_shared<std::function<void(const SshSessionEvent&)>>([&](const SshSessionEvent& e) {
        std::lock_guard lock(mutex);
        if (e.kind == EventKind::reconnected) ++reconnected;
    });
    OpenTransportArgs args;
    args.request = &req;
    args.helper_path = KORVU_REAL_HELPER;
    args.speed_test = 5;
    args.status = status;
    auto t = open_ssh_transport(args);
    ASSERT_TRUE(t) << t.error().message();
    auto whole = run_speed_test(*t);
    ASSERT_FALSE(whole.error) << whole.error->message();
    EXPECT_GT(whole.bytes, 1u << 20);
    EXPECT_GE(t->received_bytes(), whole.bytes);

    // Reuses `args` with its status callback, so `reconnected` counts events from both transports.
    // The final value of 1 therefore also says that the undisturbed run did not reconnect.
    auto again = open_ssh_transport(args);
    ASSERT_TRUE(again) << again.error().message();
    bool killed = false;
    auto broken = run_speed_test(*again, [&](std::uint64_t done) {
        if (!killed && done > (1u << 20)) {
            killed = true;
            EXPECT_GE(rig.signal_sessions(user.name, SIGKILL), 1);
        }
    });
    ASSERT_FALSE(broken.error) << broken.error->message();
    EXPECT_TRUE(killed);
    EXPECT_EQ(broken.restarted, 1);
    EXPECT_EQ(reconnected, 1);
}

}  // namespace
}  // namespace korvu::ssh

namespace korvu::ssh {
namespace {

TEST(RemoteForceBulk, AUasDiskIsSwitchedToBulkOnlyFoundAgainAndOpened) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    UsbDiskOptions disk;
    disk.size_bytes = 8u << 20;
    disk.rebind_responder = true;
    RemoteRig r(disk);
    const std::string expected = r.ns.device_sha256();
    auto first = r.connect();
    ASSERT_TRUE(first) << first.error().message();
    auto disks = list_remote_disks(first->session);
    ASSERT_TRUE(disks) << disks.error().message();
    ASSERT_EQ(disks->front().connection->active_transport, protocol::UsbTransport::uas);
    auto t = open_remote_disk(first->session, disks->front(), TransferOptions{}, UsbTransportMode::force_bulk);
    ASSERT_TRUE(t) << t.error().message();
    // This is the record found after the rebind. The one in `disks` was read before the switch and
    // still says UAS.
    ASSERT_TRUE(t->disk_record);
    EXPECT_EQ(t->disk_record->connection->active_transport, protocol::UsbTransport::bulk_only);
    auto digest = read_all(*t);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, expected);
    EXPECT_EQ(r.ns.quirks(), "1234:5678:u");  // the quirk was added for the rebind only
    auto again = list_remote_disks(first->session);
    ASSERT_FALSE(again);  // the source transport still holds the operation lock
    EXPECT_EQ(again.error().message(), "SSH operation timed out");
    EXPECT_EQ(r.count(EventKind::reconnected), 0);  // a busy lock is no reason to reconnect
    EXPECT_TRUE(t->session->is_connected());
}

}  // namespace
}  // namespace korvu::ssh

namespace korvu::ssh {
namespace {

TEST(RemoteSelectedDisk, TheFirstConnectionReidentifiesAndOpensTheSelectedDisk) {
    if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
    UsbDiskOptions disk;
    disk.size_bytes = 12u << 20;
    RemoteRig r(disk);
    const std::string expected = r.ns.device_sha256();
    // Outlives the block below, so the selected disk is carried over while the first transport is
    // closed before the second connection starts.
    protocol::RemoteDisk target;
    {
        auto first = r.connect();
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_EQ(first->inventory.size(), 1u);
        target = first->inventory.front();
    }
    OpenTransportArgs args;
    args.request = &r.req;
    args.helper_path = KORVU_REAL_HELPER;
    args.remote_disk = target;
    auto t = negotiate_cipher_and_start(args);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_TRUE(t->opened_disk);
    EXPECT_EQ(t->opened_disk->source_id, target.source_id);
    // Pins the number of requests spent on connecting and opening the disk; one more round trip in
    // that sequence would raise it.
    EXPECT_EQ(t->next_request_id, 4u);
    auto digest = read_all(*t);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, expected);

    // The serial is the one field changed and the real disk is still present, so the refusal comes
    // from comparing identities, not from a missing device. `t` is still open here, yet the
    // expected error is not a lock timeout.
    protocol::RemoteDisk gone = target;
    gone.serial = "OTHER";
    args.remote_disk = gone;
    auto refused = negotiate_cipher_and_start(args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "remote disk hardware identity changed since inventory; refresh inventory");
}

}  // namespace
}  // namespace korvu::ssh
