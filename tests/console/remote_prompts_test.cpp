/*
 * Checks the line reader and the questions built on it, from yes/no and numbers up to the full SSH
 * connection dialogue, and the parsing of the SSH commands. Input comes from a pipe, and results
 * are turned into short strings so that one table can hold values, cancels and errors side by
 * side. The prompts differ on purpose in trimming, letter case and what a blank line means, so
 * each has its own table. Where a session is read more than once, the second read shows what the
 * first one left in the reader.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "console/remote_commands.hpp"
#include "console/remote_flows.hpp"
#include "console/remote_prompts.hpp"
#include "support/console_pipe_input.hpp"
#include "support/temp_dir.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;
using test_support::PipeInput;

struct Session {
    // The capacity goes to the piped reader. The default is larger than the 4096-byte line limit;
    // the wiping test passes a small one.
    explicit Session(const std::string& input, std::size_t capacity = 8192)
        : pipe(input, capacity), console{*pipe.reader, out} {}
    PipeInput pipe;
    StringOutput out;
    MenuConsole console;
};

// Tells the three results apart: an error, an empty optional for a cancel or end of input, and a
// line. The prefix keeps a typed word "cancel" distinct from a real cancel.
std::string show(const PromptAnswer& r) {
    if (!r) return "error: " + r.error().message();
    return *r ? "line:" + **r : "cancel";
}

TEST(RemoteLineReader, BoundsEndsAndEncoding) {
    const std::string a4094(4094, 'a');
    // Just one \r before the line break is dropped, so x\r\r\n keeps the other. A refused line is
    // still consumed, and reading past the end gives a cancel again and again.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        // 4096 bytes with the "\r\n"; one more byte is refused and the next line still read.
        {a4094 + "\r\n", {"line:" + a4094, "cancel"}},
        {a4094 + "a\r\n1\n", {"error: input line exceeds 4096 bytes", "line:1"}},
        {"x\r\r\n", {"line:x\r", "cancel"}},
        {"\xFF\n", {"error: input must be UTF-8", "cancel"}},
        {"", {"cancel", "cancel"}},
    };
    for (const auto& [input, want] : cases) {
        Session s(input);
        std::vector<std::string> got;
        for (std::size_t i = 0; i < want.size(); ++i) got.push_back(show(read_remote_line(s.console, "> ")));
        EXPECT_EQ(got, want) << input.substr(0, 12);
    }
}

TEST(RemotePrompts, DefaultsCancelWordsAndNumbers) {
    // Input is trimmed before it is compared, so "  Q " cancels, but q must stand alone: qq is an
    // ordinary answer. A blank line takes the default while end of input cancels.
    const std::pair<std::string, std::string> defaults[] = {
        {"  Q \n", "cancel"}, {"\n", "line:dflt"}, {" x \n", "line:x"}, {"", "cancel"}, {"qq\n", "line:qq"}};
    for (const auto& [input, want] : defaults) {
        Session s(input);
        EXPECT_EQ(show(prompt_with_default(s.console, "P: ", "dflt")), want) << input;
    }
    // This prompt does not trim, so q with spaces around it is a line and not a cancel.
    Session raw(" q \n");
    EXPECT_EQ(show(prompt_line_or_cancel(raw.console, "P: ")), "line: q ");

    // 0, 4 and x are refused and the question is asked again; +2 is accepted as 2. That makes four
    // prompts and three refusals in the output. The result is the number as typed, counted from 1.
    Session numbers("0\n4\nx\n+2\n");
    auto n = prompt_line_or_return(numbers.console, "N: ", 3);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, 2u);
    EXPECT_EQ(numbers.out.text, "N: Choose a number from 1 to 3, or q.\nN: Choose a number from 1 to 3, or q.\nN: "
                                "Choose a number from 1 to 3, or q.\nN: ");
    Session cancel("Q\n");
    auto c = prompt_line_or_return(cancel.console, "N: ", 3);
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c);
}

TEST(RemotePrompts, StrictAndLenientYesNo) {
    struct Case {
        std::string input;
        bool strict;
        std::optional<bool> lenient;  // default no
    };
    // The strict form takes y, yes and YES but not Yes, and anything else, q and end of input
    // included, is a plain no. The lenient form ignores case, reports q and end of input as
    // nullopt, and falls back to its default for words it does not know.
    const Case cases[] = {
        {"y\n", true, true},      {"YES\n", true, true},  {"Yes\n", false, true}, {"yes\n", true, true},
        {"n\n", false, false},    {"maybe\n", false, false}, {"q\n", false, std::nullopt},
        {"", false, std::nullopt}, {"\n", false, false},
    };
    for (const auto& c : cases) {
        // Reading uses up the input, so each form gets a session of its own.
        Session a(c.input), b(c.input);
        EXPECT_EQ(parse_yes_no(a.console, "? ").value(), c.strict) << c.input;
        EXPECT_EQ(prompt_yes_no(b.console, "? ", DefaultAnswer::no).value(), c.lenient) << c.input;
    }
    // The unknown word gives yes here, because the fallback follows the default answer.
    Session d("whatever\n");
    EXPECT_EQ(prompt_yes_no(d.console, "? ", DefaultAnswer::yes).value(), std::optional<bool>(true));
}

TEST(RemotePrompts, HiddenLineIsReturnedAsTypedAndWipedFromTheReader) {
    // Piped input is read unchanged; the reader keeps the following line for the next prompt.
    Session s(" secret pass \nnext\n");
    auto secret = read_hidden_line(s.console, "Password: ");
    ASSERT_TRUE(secret && *secret);
    EXPECT_EQ((*secret)->view(), " secret pass ");
    EXPECT_EQ(s.out.text, "Password: \n");
    EXPECT_EQ(show(read_remote_line(s.console, "> ")), "line:next");

    // The reader's buffer no longer holds the secret, while the bytes of the next line stay readable.
    Session t("before\nhunter2\nafter\n", 64);
    ASSERT_EQ(show(read_remote_line(t.console, "> ")), "line:before");
    // The input is 21 bytes and fits the 64-byte buffer, so reading the first line has already
    // pulled in the secret. Without this check the later one could pass simply because the secret
    // had never been there.
    ASSERT_TRUE(t.pipe.reader->buffer_contains("hunter2"));
    auto pw = read_hidden_line(t.console, "P: ");
    ASSERT_TRUE(pw && *pw);
    EXPECT_EQ((*pw)->view(), "hunter2");
    EXPECT_FALSE(t.pipe.reader->buffer_contains("hunter2"));
    // Bytes of lines read earlier are wiped as well, not just those of the secret.
    EXPECT_FALSE(t.pipe.reader->buffer_contains("before"));
    EXPECT_EQ(show(read_remote_line(t.console, "> ")), "line:after");
    Session end("");
    auto none = read_hidden_line(end.console, "P: ");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(RemotePrompts, ConnectionPrompts) {
    // Used only to form the path of the known hosts file, so the directory need not exist.
    const fs::path dir = "/opt/korvu";
    struct Case {
        std::string input;
        std::string expect;  // "cancel", "error: ...", or a summary
    };
    const Case cases[] = {
        {"host\n\nuser\n\n\n\npw\n", "host:22 user password auto ignore=0 pw=pw"},
        {" host \n+22\n user \npassword\nN\naes-gcm\n\n", "host:22 user password aes256_gcm ignore=0 pw="},
        {"h\n2222\nu\nkey\nkeys/id_ed25519\ny\nchacha\n\n", "h:2222 u key:CWD/keys/id_ed25519 cha_cha20_poly1305 ignore=1 pp=none"},
        {"h\n22\nu\nkey\n/k\nn\naes128-gcm\nphrase\n", "h:22 u key:/k aes128_gcm ignore=0 pp=phrase"},
        {"h\n0\n", "error: SSH port must be 1\u201365535"},
        {"h\n70000\n", "error: SSH port must be 1\u201365535"},
        {"h\n-1\n", "error: SSH port must be 1\u201365535"},
        {"h\n22a\n", "error: SSH port must be 1\u201365535"},
        {"h\n22\nu\nPassword\n", "cancel"},
        {"h\n22\nu\n\n\nchacha20\n", "cancel"},
        {"\n", "cancel"},
        {"q\n", "cancel"},
        {"h\nq\n", "cancel"},
        {"h\n22\n\n", "cancel"},
        {"h\n22\nu\nkey\n \n", "cancel"},
        {"h\n22\nu\n\n\n\n", "cancel"},  // input ends at the password prompt
    };
    // A relative key path comes back absolute. Replacing the current directory with CWD keeps the
    // expected text the same wherever the test runs.
    const std::string cwd = fs::current_path().string();
    for (const auto& c : cases) {
        Session s(c.input);
        auto r = prompt_ssh_connection(s.console, dir);
        std::string got;
        if (!r) {
            got = "error: " + r.error().message();
        } else if (!*r) {
            got = "cancel";
        } else {
            const auto& e = (*r)->endpoint;
            const auto& secrets = (*r)->secrets;
            std::string auth = "password";
            if (const auto* key = std::get_if<ssh::PrivateKeyAuth>(&e.auth)) {
                std::string path = key->key_path;
                if (path.starts_with(cwd)) path = "CWD" + path.substr(cwd.size());
                auth = "key:" + path;
            }
            got = fmt::format("{}:{} {} {} {} ignore={}", e.host, e.port, e.username, auth,
                              ssh::ssh_cipher_choice_name(e.cipher), e.ignore_host_key_verification ? 1 : 0);
            if (secrets.password) got += " pw=" + secrets.password->view();
            // A blank passphrase is stored as none, whereas a blank password is kept as an empty
            // one.
            if (ssh::is_private_key(e.auth))
                got += " pp=" + (secrets.passphrase ? secrets.passphrase->view() : std::string("none"));
            EXPECT_EQ(e.known_hosts_path, "/opt/korvu/work/known_hosts.json");
        }
        EXPECT_EQ(got, c.expect) << c.input;
    }
}

TEST(RemotePrompts, HostKeyDecision) {
    // Answers are trimmed and taken in any case. What is not a trust or remember word cancels, and
    // that includes yes, a blank line and end of input.
    const std::pair<std::string, ssh::HostKeyAnswer> cases[] = {
        {"t\n", ssh::HostKeyAnswer::trust_once},     {"TRUST ONCE\n", ssh::HostKeyAnswer::trust_once},
        {" r \n", ssh::HostKeyAnswer::remember},     {"Remember\n", ssh::HostKeyAnswer::remember},
        {"yes\n", ssh::HostKeyAnswer::cancel},       {"\n", ssh::HostKeyAnswer::cancel},
        {"", ssh::HostKeyAnswer::cancel},
    };
    const ssh::HostKeyQuestion q{"srv", "ssh-ed25519", "SHA256:abc", 2222, false};
    for (const auto& [input, want] : cases) {
        Session s(input);
        EXPECT_EQ(decide_host_key_trust(s.console, q).value(), want) << input;
        EXPECT_EQ(s.out.text,
                  "\nSSH server identity: srv:2222\nKey algorithm: ssh-ed25519\nSHA-256 fingerprint: SHA256:abc\n"
                  "Verify this fingerprint with the server administrator before trusting it.\n"
                  "Trust once, remember, or cancel [t/r/c]: ");
    }
    // A changed key is refused without reading: the "t" stays for the next reader.
    Session s("t\n");
    auto changed = q;
    changed.changed = true;
    EXPECT_EQ(decide_host_key_trust(s.console, changed).value(), ssh::HostKeyAnswer::cancel);
    EXPECT_NE(s.out.text.find("WARNING: the saved host key changed. The connection is blocked; verify the change "
                              "with the server owner.\n"),
              std::string::npos);
    EXPECT_EQ(show(read_remote_line(s.console, "")), "line:t");
}

TEST(RemotePrompts, SlowLinkAndConnectionTexts) {
    // Yes with a capital Y is refused, so this question follows the strict yes/no rule.
    Session s("Yes\n");
    SlowUsbQuestion q;
    q.side = UsbSide::local_destination;
    q.device = "\\\\.\\PhysicalDrive2";
    // Speeds are given in kbps and shown divided by 1000: 480000 becomes 480.0 Mbps.
    q.link_speed_kbps = 480000;
    q.active_transport = protocol::UsbTransport::uas;
    EXPECT_FALSE(confirm_slow_remote_usb(s.console, q).value());
    EXPECT_EQ(s.out.text,
              "\nLocal destination USB device on \\\\.\\PhysicalDrive2 reports 480.0 Mbps (UAS).\n"
              "USB 2.0 speed is at most 480 Mbps; cloning may be slow.\n"
              "Continue with this USB device? [y/N] (q to cancel): ");
    Session y("y\n");
    q.side = UsbSide::remote_source;
    q.active_transport.reset();
    q.link_speed_kbps = 12000;
    EXPECT_TRUE(confirm_slow_remote_usb(y.console, q).value());
    // The first 52 characters end inside the word "reports", enough to show that the side and the
    // device are right.
    EXPECT_EQ(y.out.text.substr(0, 52), "\nRemote source USB device on \\\\.\\PhysicalDrive2 repo");
    EXPECT_NE(y.out.text.find("reports 12.0 Mbps (unknown)."), std::string::npos);

    using protocol::ConnectionInfo;
    // No connection details at all reads differently from details whose fields are unknown.
    EXPECT_EQ(describe_disk_connection(std::nullopt), "Unknown interface");
    EXPECT_EQ(describe_disk_connection(ConnectionInfo{}), "speed unknown, transport unknown");
    ConnectionInfo usb{protocol::ConnectionBus::usb, 5000000, false, protocol::UsbTransport::bulk_only};
    EXPECT_EQ(describe_disk_connection(usb), "5000.0 Mbps, Bulk-Only");
    usb.active_transport = protocol::UsbTransport::unknown;
    EXPECT_EQ(describe_disk_connection(usb), "5000.0 Mbps, transport unknown");
}

TEST(RemotePrompts, PendingCountChangesNothing) {
    test_support::TempDir dir;
    EXPECT_EQ(pending_ssh_job_count_text(dir.path()), "0");
    // Counting must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(dir.path() / "work"));
    fs::create_directories(dir.path() / "work" / "transfers" / "0123456789abcdef0123456789abcdef");
    fs::create_directories(dir.path() / "work" / "transfers" / "stray");
    // Each entry counts, even stray, whose name is not a valid ID. A listing that fails, here
    // because a file stands where the folder should be, gives "unavailable" instead of 0.
    EXPECT_EQ(pending_ssh_job_count_text(dir.path()), "2");
    fs::remove_all(dir.path() / "work" / "transfers");
    std::ofstream(dir.path() / "work" / "transfers") << "not a directory";
    EXPECT_EQ(pending_ssh_job_count_text(dir.path()), "unavailable");
    // A bare program name has no directory part to go by, so there is no result.
    EXPECT_FALSE(executable_directory("korvu-clone"));
}

// Turns each parse result into one string for the table. A new command type needs a branch before
// the last line, because std::get throws when the variant holds something else.
std::string show(const SshParse& p) {
    if (std::holds_alternative<NotSshCommand>(p)) return "not";
    if (const auto* e = std::get_if<SshCommandError>(&p)) return "error: " + e->message;
    const auto& c = std::get<SshCommand>(p);
    if (const auto* t = std::get_if<ssh_command::Transfer>(&c)) {
        const char* kinds[] = {"disk", "image", "ask"};
        return fmt::format("transfer {} {} {}", kinds[static_cast<int>(t->choice.kind)],
                           protocol::usb_transport_mode_name(t->choice.source_usb),
                           protocol::usb_transport_mode_name(t->choice.destination_usb));
    }
    if (std::holds_alternative<ssh_command::ListRemote>(c)) return "list";
    if (std::holds_alternative<ssh_command::PendingTransfers>(c)) return "pending";
    if (const auto* r = std::get_if<ssh_command::ResumeTransfer>(&c)) return "resume " + r->id;
    return "discard " + std::get<ssh_command::DiscardTransfer>(c).id;
}

TEST(SshCommandLine, Parsing) {
    // 32 hex digits in mixed case; the parser must accept both cases and hand the ID back
    // unchanged.
    const std::string id = "0123456789ABCDEFabcdef0123456789";
    const std::string no_args = "error: this SSH command takes no arguments";
    const std::string options = "error: SSH transfer options are --source-usb-transport auto|bulk and "
                                "--destination-usb-transport auto|bulk";
    const std::string usb = "error: USB transport must be auto or bulk";
    const std::string one_id = "error: provide one valid 32-character transfer ID";
    // Words that are not SSH commands give "not", so another parser can have them. The short and
    // long spelling of the destination option are the same option, so giving both counts as a
    // repeat. A missing value is reported like a wrong one, and values must be in lower case. A
    // single unknown argument gets the "no arguments" error, but after a valid option an unknown
    // one gets the options error. The bad IDs are 31 and 33 characters long, or 32 with a g.
    const std::pair<Args, std::string> cases[] = {
        {{}, "not"},
        {{"list"}, "not"},
        {{"--help"}, "not"},
        {{"\xFF"}, "not"},
        {{"ssh-transfer"}, "transfer ask auto auto"},
        {{"remote-to-disk"}, "transfer disk auto auto"},
        {{"remote-to-image"}, "transfer image auto auto"},
        {{"remote-to-disk", "--source-usb-transport", "bulk"}, "transfer disk force_bulk auto"},
        {{"remote-to-image", "--dest-usb-transport", "bulk", "--source-usb-transport", "auto"},
         "transfer image auto force_bulk"},
        {{"ssh-transfer", "--destination-usb-transport", "bulk"}, "transfer ask auto force_bulk"},
        {{"remote-to-image", "--dest-usb-transport", "bulk", "--destination-usb-transport", "auto"}, options},
        {{"remote-to-disk", "--source-usb-transport", "auto", "--verbose", "x"}, options},
        {{"remote-to-disk", "--verbose"}, no_args},
        {{"remote-to-disk", "host"}, no_args},
        {{"remote-to-disk", "--source-usb-transport"}, usb},
        {{"remote-to-disk", "--source-usb-transport", "BULK"}, usb},
        {{"remote-to-disk", "--source-usb-transport", "auto", "--dest-usb-transport"}, usb},
        {{"list-remote"}, "list"},
        {{"list-remote", "x"}, no_args},
        {{"pending-transfers"}, "pending"},
        {{"pending-transfers", "--all"}, no_args},
        {{"resume-transfer", id}, "resume " + id},
        {{"discard-transfer", id}, "discard " + id},
        {{"resume-transfer"}, one_id},
        {{"resume-transfer", id.substr(1)}, one_id},
        {{"resume-transfer", id + "0"}, one_id},
        {{"resume-transfer", id.substr(1) + "g"}, one_id},
        {{"discard-transfer", id, id}, one_id},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(show(parse_ssh_command(args)), want) << ::testing::PrintToString(args);
}

}  // namespace
}  // namespace korvu::console
