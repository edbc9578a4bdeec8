// Every way a helper's answer can be wrong, one row each, against a stand-in helper that tampers with
// exactly one thing of its answer.

#include <gtest/gtest.h>

#include <fstream>

#include "ssh/remote_source.hpp"
#include "support/sshd_rig.hpp"
#include "support/temp_dir.hpp"

namespace korvu::ssh {
namespace {
namespace fs = std::filesystem;
using protocol::UsbTransportMode;
using test_support::SshdRig;
using test_support::TempDir;

// One way of tampering and the refusal it must cause. The same struct serves all three request
// types, and `what` picks the branch that the loop takes.
struct Row {
    // Written into the copied helper as its mode. The disk rows carry two words joined by a
    // semicolon, so the string is passed on whole and never split here.
    const char* mode;
    // file: a stat and one positioned read of a remote file; disk: one streamed read of the fake disk
    enum { stat, file, disk } what;
    // Goes into TransferOptions for the row. The two badsum rows differ only in this flag: with it
    // on, the hash comparison must fail, and with it off, the mere presence of a checksum must be
    // refused.
    bool checksum;
    ErrorKind kind;
    // An empty message means that only the kind is compared, as in the stattruncated row.
    std::string message;
};

TEST(TamperedResponses, EachIsRefusedWithItsMessage) {
    if (auto why = SshdRig::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    SshdRig rig;
    auto user = rig.add_user();
    TempDir dir("korvu-tamper");
    // This replaces the directory's mode with 0711, so other accounts can pass through it to a
    // path they know but cannot list it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const Row rows[] = {
        {"statid", Row::stat, false, ErrorKind::invalid_data, "invalid remote helper response id"},
        {"statkind", Row::stat, false, ErrorKind::invalid_data, "invalid remote helper response kind"},
        {"stat9", Row::stat, false, ErrorKind::invalid_data, "invalid remote source stat response"},
        {"stattruncated", Row::stat, false, ErrorKind::unexpected_eof, ""},
        {"wrongid", Row::file, false, ErrorKind::invalid_data, "remote response ID mismatch"},
        {"wrongkind", Row::file, false, ErrorKind::invalid_data, "invalid remote data response"},
        {"oversized", Row::file, false, ErrorKind::invalid_data, "remote decoded block length or codec mismatch"},
        {"badsum", Row::file, true, ErrorKind::invalid_data, "remote block SHA-256 mismatch"},
        {"badsum", Row::file, false, ErrorKind::invalid_data, "remote checksum envelope mismatch"},
        {"bigerror", Row::file, false, ErrorKind::invalid_data, "remote helper error exceeds limit"},
        {"ctlerror", Row::file, false, ErrorKind::other, "remote helper error: bad disk "},
        {"fakedisk;badoffset", Row::disk, false, ErrorKind::invalid_data, "invalid device stream offset or frame bound"},
        {"fakedisk;badend", Row::disk, false, ErrorKind::invalid_data, "invalid device stream end marker"},
        {"fakedisk;badack", Row::disk, false, ErrorKind::invalid_data, "device stream acknowledgement mismatch"},
    };
    // Numbers the helper copies. The mode could not serve as the file name, because badsum occurs
    // twice and copy_file refuses a target that already exists.
    int index = 0;
    for (const Row& row : rows) {
        // All rows fail on the same source lines, so the trace is what names the row. It includes
        // the checksum flag to tell the badsum rows apart.
        SCOPED_TRACE(fmt::format("{} (checksum {})", row.mode, row.checksum));
        const fs::path helper = dir / ("helper-" + std::to_string(index++));
        fs::copy_file(KORVU_FAKE_HELPER, helper);
        // The mode is appended to this row's own copy, which leaves the built helper unchanged for
        // the next row. The stream is a temporary, so the file is flushed and closed before the
        // transport opens it.
        std::ofstream(helper, std::ios::binary | std::ios::app) << "\nKORVU-FAKE-MODE:" << row.mode << "\n";
        SshConnectRequest req;
        req.host = "127.0.0.1";
        req.port = rig.port();
        req.username = user.name;
        req.known_hosts_path = (dir / "kh.json").string();
        req.auth = PasswordSecret{SecretText(user.password)};
        req.ignore_host_key_verification = true;
        OpenTransportArgs args;
        args.request = &req;
        args.helper_path = helper;
        auto first = open_ssh_transport(args);
        ASSERT_TRUE(first) << first.error().message();
        TransferOptions options{TransferCompression::none, 0, 1u << 20, row.checksum};
        // A starting value that both branches overwrite. The ctlerror row expects the same kind,
        // so there only the message shows that a real failure was stored.
        Error error(ErrorKind::other, "no failure");
        std::vector<std::uint8_t> buf(4096);
        if (row.what == Row::disk) {
            auto disks = list_remote_disks(first->session);
            ASSERT_TRUE(disks) << disks.error().message();
            ASSERT_EQ(disks->size(), 1u);
            auto t = open_remote_disk(first->session, disks->front(), options, UsbTransportMode::automatic);
            ASSERT_TRUE(t) << t.error().message();
            // Streaming has to be switched on before the first read, since the disk rows check
            // errors of the stream protocol.
            ASSERT_TRUE(t->enable_device_streaming(true));
            auto r = t->read(buf);
            ASSERT_FALSE(r);
            error = r.error();
            // A failed stream stays failed until the transport is replaced.
            EXPECT_EQ(t->read(buf).error().message(), "device stream failed; reconnect before reading");
        } else {
            auto t = stat_remote_file(first->session, "/etc/hostname", options);
            // Stat rows must fail in this first call. File rows must get through it and fail only
            // in the read, which shows that the tampering hit the data answer and not the stat.
            if (row.what == Row::stat) {
                ASSERT_FALSE(t);
                error = t.error();
            } else {
                ASSERT_TRUE(t) << t.error().message();
                auto r = t->read(buf);
                ASSERT_FALSE(r);
                error = r.error();
                EXPECT_EQ(t->position(), 0u);  // a failed read leaves the position
            }
        }
        // The message is printed with the kind, since a wrong kind alone would not say which check
        // refused the answer.
        EXPECT_EQ(error.kind(), row.kind) << error.message();
        if (!row.message.empty()) {
            EXPECT_EQ(error.message(), row.message);
        }
    }
}

}  // namespace
}  // namespace korvu::ssh
