/*
 * Checks the rules around an SSH transport that need no server: cipher order, helper file checks,
 * input bounds, shell quoting, fingerprint text, error mapping, retry delays and the sorting of
 * USB preparation results. Most tests are tables whose rows go through one call and are compared
 * by value, or by error kind and message. Messages are compared word for word, so rewording one in
 * the library breaks a row here. Tests that need files make them in a temporary directory of their
 * own.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ssh/connection.hpp"
#include "ssh/helper_file.hpp"
#include "ssh/helper_io.hpp"
#include "ssh/session.hpp"
#include "ssh/usb_prepare.hpp"
#include "support/temp_dir.hpp"

namespace korvu::ssh {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;
using C = SshCipherChoice;

// The order of the vector is the order of preference, so the comparison is exact. An explicit
// choice gives a list of one with no fallback. The automatic choice always gives all three
// ciphers, and the flag only decides whether ChaCha20 comes last or first.
TEST(CipherAttempts, ExplicitChoiceAloneAndAutoByAesSupport) {
    EXPECT_EQ(cipher_attempts(C::aes256_gcm, true), std::vector<C>{C::aes256_gcm});
    EXPECT_EQ(cipher_attempts(C::cha_cha20_poly1305, true), std::vector<C>{C::cha_cha20_poly1305});
    EXPECT_EQ(cipher_attempts(C::automatic, true), (std::vector<C>{C::aes128_gcm, C::aes256_gcm, C::cha_cha20_poly1305}));
    EXPECT_EQ(cipher_attempts(C::automatic, false), (std::vector<C>{C::cha_cha20_poly1305, C::aes128_gcm, C::aes256_gcm}));
    EXPECT_EQ(cipher_name(C::aes128_gcm), "aes128-gcm@openssh.com");
    EXPECT_EQ(cipher_name(C::cha_cha20_poly1305), "chacha20-poly1305@openssh.com");
    // The automatic choice has no single name, so asking for one breaks a precondition and ends
    // the process. EXPECT_DEATH runs the call in a child process, which lets the remaining tests
    // go on.
    EXPECT_DEATH((void)cipher_name(C::automatic), "Auto must be expanded to single-cipher attempts");
}

TEST(HelperElf, HeaderRules) {
    TempDir dir("korvu-elf");
    // Builds a 64-byte ELF header with only the checked fields set: the magic, the class (1 for
    // 32-bit, 2 for 64-bit), the byte order (1 for little-endian) and the machine number at offset
    // 18, low byte first. Machine 183 is stored as 0xB7 0x00.
    auto header = [](std::uint8_t klass, std::uint8_t data, std::uint16_t machine) {
        std::vector<std::uint8_t> h(64, 0);
        h[0] = 0x7F, h[1] = 'E', h[2] = 'L', h[3] = 'F', h[4] = klass, h[5] = data;
        h[18] = static_cast<std::uint8_t>(machine), h[19] = static_cast<std::uint8_t>(machine >> 8);
        return h;
    };
    // Exactly one of `arch` and `message` is set, and a null `arch` marks a row that must be
    // refused. Class and machine are judged as a pair: machine 62 passes with class 2 but is
    // unsupported with class 1. The script row is padded to 20 bytes, enough to reach the end of
    // the machine field, so it fails on its content. The 10-byte row fails earlier, in the read
    // itself.
    struct Row {
        std::vector<std::uint8_t> bytes;
        const char* arch;
        const char* message;
    } rows[] = {
        {header(2, 1, 62), "x86_64", nullptr},
        {header(2, 1, 183), "aarch64", nullptr},
        {header(1, 1, 40), "armv7l", nullptr},
        {header(2, 2, 62), nullptr, "helper must be a little-endian Linux ELF executable"},
        {header(1, 1, 62), nullptr, "helper ELF architecture is unsupported"},
        {std::vector<std::uint8_t>{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         nullptr, "helper must be a little-endian Linux ELF executable"},
        {std::vector<std::uint8_t>(10, 0x7F), nullptr, "failed to fill whole buffer"},
    };
    int i = 0;
    for (const auto& row : rows) {
        fs::path p = dir / std::to_string(i++);
        // The temporary stream closes at the end of the statement, so the bytes are on file before
        // the check reads them.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(row.bytes.data()),
                                                 static_cast<std::streamsize>(row.bytes.size()));
        auto r = check_helper_elf(p);
        if (row.arch) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, row.arch);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), row.message);
        }
    }
    // From here on the size and file type rules are tested through check_helper_file, which does
    // not look at the header: a file of nothing but zero bytes passes below.
    fs::path empty = dir / "empty";
    std::ofstream(empty).close();
    EXPECT_EQ(check_helper_file(empty).error().message(), "helper binary must be a nonempty regular file under 32 MiB");
    fs::path big = dir / "big";
    std::ofstream(big).close();
    // Resizing sets the length without writing the content. The limit is inclusive, so one byte
    // more is refused and exactly kHelperMaxBytes is accepted.
    fs::resize_file(big, kHelperMaxBytes + 1);
    EXPECT_FALSE(check_helper_file(big));
    fs::resize_file(big, kHelperMaxBytes);
    EXPECT_TRUE(check_helper_file(big));
    // A directory is refused because the helper must be a regular file.
    EXPECT_FALSE(check_helper_file(dir.path()));
}

// Each row starts from a valid request and spoils one thing. The helper path is missing in every
// row, so getting a bounds message shows that the bounds are checked before the helper.
TEST(OpenTransport, InputBoundsInOrder) {
    TempDir dir("korvu-bounds");
    SshConnectRequest base;
    base.host = "example";
    base.username = "u";
    base.known_hosts_path = (dir / "kh.json").string();
    base.auth = PasswordSecret{SecretText("pw")};
    struct Row {
        const char* name;
        // Gets both structs because some limits apply to the request and others to the transfer
        // options in the arguments.
        std::function<void(SshConnectRequest&, OpenTransportArgs&)> change;
        // Null means that the row must fail but its kind and message are not compared.
        const char* message;
    } rows[] = {
        {"chunk 3 MiB", [](auto&, auto& a) { a.options.chunk_size = 3u << 20; }, "chunk size must be 1, 2, 4, 8, or 16 MiB"},
        {"chunk 32 MiB", [](auto&, auto& a) { a.options.chunk_size = 32u << 20; }, "chunk size must be 1, 2, 4, 8, or 16 MiB"},
        {"gzip 10",
         [](auto&, auto& a) {
             // The range depends on the codec: 10 is refused for gzip, while zstd accepts 22
             // further down.
             a.options.compression = TransferCompression::gzip;
             a.options.compression_level = 10;
         },
         "compression level is out of range for selected codec"},
        {"zstd -8",
         [](auto&, auto& a) {
             // One below the lowest zstd level, since -7 is accepted further down.
             a.options.compression = TransferCompression::zstd;
             a.options.compression_level = -8;
         },
         "compression level is out of range for selected codec"},
        {"host 256", [](auto& r, auto&) { r.host = std::string(256, 'h'); }, "SSH host is empty or exceeds its safe bound"},
        {"empty host", [](auto& r, auto&) { r.host.clear(); }, "SSH host is empty or exceeds its safe bound"},
        {"username with CR", [](auto& r, auto&) { r.username = "a\rb"; }, "SSH username is empty or exceeds its safe bound"},
        {"username 257", [](auto& r, auto&) { r.username = std::string(257, 'u'); },
         "SSH username is empty or exceeds its safe bound"},
        {"password 16385", [](auto& r, auto&) { r.auth = PasswordSecret{SecretText(std::string(16385, 'p'))}; },
         "SSH password exceeds the 16 KiB limit"},
        {"key path 4097", [](auto& r, auto&) { r.auth = KeySecret{std::string(4097, 'k'), std::nullopt}; },
         "SSH key path or passphrase exceeds its bound"},
        {"port 0 after the secrets", [](auto& r, auto&) { r.port = 0; }, "SSH port must be nonzero"},
        {"helper missing", [](auto&, auto& a) { a.helper_path = "/nonexistent/helper"; }, nullptr},
    };
    for (const auto& row : rows) {
        // A fresh copy for each row, so that one row's change cannot leak into the next. The
        // arguments hold only a pointer to it, so it has to live until the call returns.
        SshConnectRequest req = base;
        OpenTransportArgs args;
        args.helper_path = dir / "no-helper";
        row.change(req, args);
        args.request = &req;
        auto r = open_ssh_transport(args);
        ASSERT_FALSE(r) << row.name;
        if (row.message) {
            EXPECT_EQ(r.error().message(), row.message) << row.name;
            EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input) << row.name;
        }
    }
    // Passing edges: host of 255, username of 256, password of 16,384, zstd -7 and 22 reach the helper check.
    SshConnectRequest edge = base;
    edge.host = std::string(255, 'h');
    edge.username = std::string(256, 'u');
    edge.auth = PasswordSecret{SecretText(std::string(16384, 'p'))};
    for (int level : {-7, 22}) {
        OpenTransportArgs args;
        args.request = &edge;
        args.helper_path = dir / "no-helper";
        args.options.compression = TransferCompression::zstd;
        args.options.compression_level = level;
        auto r = open_ssh_transport(args);
        ASSERT_FALSE(r);
        // The kind tells the two stages apart: a broken bound gives invalid_input, whereas
        // not_found means the request got past the bounds to the missing helper.
        EXPECT_EQ(r.error().kind(), ErrorKind::not_found) << r.error().message();
    }
}

TEST(ShellQuote, SingleQuotesOnly) {
    EXPECT_EQ(shell_quote("abc"), "'abc'");
    // A single quote cannot be escaped inside single quotes. The result therefore closes the
    // quoted part, adds an escaped quote and opens a new part: 'a' then \' then 'b'.
    EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
    // Inside single quotes the shell expands nothing, so the dollar sign, backticks and double
    // quotes go through unchanged.
    EXPECT_EQ(shell_quote("$(rm -rf /) `x` \"y\""), "'$(rm -rf /) `x` \"y\"'");
}

// 32 bytes are 256 bits, which take 43 base64 characters without the padding sign. With the 7
// characters of the prefix that makes 50.
TEST(Fingerprint, FiftyCharactersWithoutPadding) {
    std::array<std::uint8_t, 32> zero{};
    auto fp = host_key_fingerprint(zero);
    EXPECT_EQ(fp, "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(fp.size(), 50u);
    std::array<std::uint8_t, 32> ff;
    ff.fill(0xFF);
    // The first 42 characters hold 252 one bits and come out as slashes. The last 4 bits are
    // filled up with two zeros to 111100, which is 60, the digit 8.
    EXPECT_EQ(host_key_fingerprint(ff), "SHA256://////////////////////////////////////////8");
}

// The kind is picked from the wording of the error text. Text that matches no rule, such as the
// kex error, becomes `other`, and the text itself is kept unchanged as the message.
TEST(SshErrors, MappedByTheOneRule) {
    struct Row {
        const char* text;
        ErrorKind kind;
    } rows[] = {
        {"Socket error: disconnected", ErrorKind::connection_reset},
        {"Remote channel is closed", ErrorKind::connection_reset},
        {"Connection refused", ErrorKind::connection_refused},
        {"Socket error: Connection reset by peer", ErrorKind::connection_reset},
        {"Timeout connecting to 10.0.0.1", ErrorKind::timed_out},
        {"kex error : no match for method encryption client->server", ErrorKind::other},
    };
    for (const auto& row : rows) {
        auto e = ssh_error_to_io(row.text);
        EXPECT_EQ(e.kind(), row.kind) << row.text;
        EXPECT_EQ(e.message(), row.text);
    }
    // These kinds count as a lost connection. An interrupted call or a denied permission does not.
    for (ErrorKind k : {ErrorKind::connection_refused, ErrorKind::connection_reset, ErrorKind::connection_aborted,
                        ErrorKind::not_connected, ErrorKind::pipe_broken, ErrorKind::timed_out, ErrorKind::unexpected_eof}) {
        EXPECT_TRUE(is_connection_loss(k));
    }
    EXPECT_FALSE(is_connection_loss(ErrorKind::permission_denied));
    EXPECT_FALSE(is_connection_loss(ErrorKind::interrupted));
    // An SFTP failure is never a connection loss to retry, whatever its text says.
    auto sftp = sftp_error_to_io("SFTP server: Connection closed");
    EXPECT_EQ(sftp.kind(), ErrorKind::other);
    EXPECT_EQ(sftp.message(), "SFTP server: Connection closed");
}

// The delay is 2 to the power n - 1 seconds, with 1 as the floor and 16 as the ceiling: n = 4
// gives 8, n = 5 gives 16, and n = 9 stays at 16. The input 0 gives 1, the same as 1.
TEST(Backoff, PowersOfTwoCappedAtSixteen) {
    std::vector<std::uint64_t> seen;
    auto status = std::make_shared<std::function<void(const SshSessionEvent&)>>([&](const SshSessionEvent& e) {
        EXPECT_EQ(e.kind, SshSessionEvent::Kind::retry_scheduled);
        seen.push_back(e.delay_seconds);
    });
    for (std::uint8_t n : {0, 1, 2, 3, 4, 5, 9}) wait_retry_backoff(status, n, 5);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 1, 2, 4, 8, 16, 16}));
    // The flag is already set when the call starts, so it must come back with the cancel error.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    auto r = retry_ssh_operation({}, 9, 5, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "SSH retry cancelled");
}

TEST(SudoPassword, Bounds) {
    EXPECT_TRUE(validate_sudo_password("x"));
    EXPECT_TRUE(validate_sudo_password(std::string(16384, 'x')));
    // Too short, too long and forbidden characters share one message. The last string is built
    // with an explicit length of 3, because otherwise it would end at the NUL and be the valid
    // password "a".
    for (std::string bad : {std::string(), std::string(16385, 'x'), std::string("a\rb"), std::string("a\nb"),
                            std::string("a\0b", 3)}) {
        auto r = validate_sudo_password(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "remote sudo password is empty or exceeds its bound");
    }
}

// The rules are tried in order and the first match wins. Exit status 0 is success whatever was
// printed, and a missing exit status is an ordinary failure.
TEST(UsbOutcome, ClassifiedInOrder) {
    struct Row {
        std::optional<int> status;
        std::string output;
        // Tells whether a password was supplied. The same sudo complaint gives index 1 without one
        // and index 2 with one.
        bool password;
        // The position of the expected alternative in the result variant, so reordering the
        // variant's types would break these numbers.
        int index;
        // The expected refusal text, which is the rest of the helper's line after its prefix. The
        // following line, "more", is dropped, and a reason of blanks alone does not count as a
        // refusal.
        std::string text;
    } rows[] = {
        {0, "sudo: a password is required", false, 0, ""},
        {1, "sudo: a password is required\n", false, 1, ""},
        {1, "sudo: a PASSWORD IS REQUIRED\n", false, 1, ""},
        {1, "sudo: a password is required\n", true, 2, ""},
        {1, "korvu-ssh-helper USB transport preparation failed: disk is busy\nmore", false, 3,
         "USB transport preparation refused: disk is busy"},
        {1, "korvu-ssh-helper USB transport preparation failed:   \n", false, 2, ""},
        {std::nullopt, "", false, 2, ""},
    };
    for (const auto& row : rows) {
        auto o = classify_usb_preparation_outcome(row.status, row.output, row.password);
        EXPECT_EQ(static_cast<int>(o.index()), row.index) << row.output;
        if (auto* r = std::get_if<UsbRefused>(&o)) {
            EXPECT_EQ(r->text, row.text);
        }
    }
    auto long_reason = classify_usb_preparation_outcome(
        1, "korvu-ssh-helper USB transport preparation failed: " + std::string(600, 'r'), false);
    // The reason is cut to 512 characters, so 600 come back as 512 after the fixed prefix.
    EXPECT_EQ(std::get<UsbRefused>(long_reason).text.size(), std::string("USB transport preparation refused: ").size() + 512);
}

}  // namespace
}  // namespace korvu::ssh
