/*
 * Checks the questions and texts around a remote transfer: where the image goes, block size,
 * compression, the review before the start, the status of a saved job and the typed confirmation.
 * Each case feeds its answers through a fresh piped session and compares the returned value, the
 * printed text or both. Three endings have to be told apart: a value, an empty optional for a
 * cancel or a refusal, and an error. Expected texts are compared to the character, so a change of
 * wording in the console code has to be made here too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "console/remote_flows.hpp"
#include "support/console_pipe_input.hpp"
#include "support/temp_dir.hpp"

namespace korvu::console {
namespace {

namespace fs = std::filesystem;
using test_support::PipeInput;
using transfer::SshImageFormat;

struct Session {
    explicit Session(const std::string& input) : pipe(input), console{*pipe.reader, out} {}
    PipeInput pipe;
    StringOutput out;
    MenuConsole console;
};

// The prompts resolve a relative folder against the current directory, so each test runs inside
// its own temporary one. That setting is shared by the whole process; TearDown puts it back before
// dir_ is destroyed.
class ImageDestinationPrompt : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        fs::create_directories("images");
    }
    void TearDown() override { fs::current_path(previous_); }
    test_support::TempDir dir_;
    fs::path previous_;
};

TEST_F(ImageDestinationPrompt, NamesFormatsAndRefusals) {
    const std::string images = (dir_.path() / "images").string();
    // The files cover one reason each to refuse a name: a seek index alone, metadata alone, and
    // the image itself.
    std::ofstream(dir_.path() / "images" / "taken.dd.lz4.seek") << "x";
    std::ofstream(dir_.path() / "images" / "meta.dd.meta.ini") << "x";
    std::ofstream(dir_.path() / "images" / "whole.dd.gz") << "x";
    struct Case {
        std::string input;
        std::string path;  // empty: cancelled
        std::string message;
        SshImageFormat format = SshImageFormat::lz4;
    };
    // Answers come in the order folder, name, format; blank means images and lz4 for the first and
    // last. A known image suffix is replaced, not kept: backup.dd.gz with zstd becomes
    // backup.dd.zstd. Just one suffix is taken off, so x.dd.zstd.dd with gzip becomes
    // x.dd.zstd.dd.gz. Bad names are refused before the format is asked, which is why those inputs
    // have two lines. Format words must be in lower case.
    const Case cases[] = {
        {"\ndisk\n\n", images + "/disk.dd.lz4", ""},
        {"images\nbackup.dd.gz\nzstd\n", images + "/backup.dd.zstd", "", SshImageFormat::zstandard},
        {"./images\nplain.dd\nraw\n", images + "/plain.dd", "", SshImageFormat::raw},
        {"\nx.dd.zstd.dd\ngzip\n", images + "/x.dd.zstd.dd.gz", "", SshImageFormat::gzip},
        {"\na/b\n", "", "Use a filename without a path separator.\n"},
        {"\na\\b\n", "", "Use a filename without a path separator.\n"},
        {"\n..\n", "", "Use a filename without a path separator.\n"},
        {"\n \n", "", "Use a filename without a path separator.\n"},
        {"\nQ\n", "", ""},
        {"\nd\nLZ4\n", "", "Choose raw, gzip, zstd, or lz4.\n"},
        {"missing\nd\n\n", "", "Image folder does not exist: " + (dir_.path() / "missing").string() + "\n"},
        // Any of the image, its metadata or its seek index refuses the name.
        {"\ntaken\n\n", "", "Image or image metadata already exists: " + images + "/taken.dd.lz4\n"},
        {"\nmeta\nraw\n", "", "Image or image metadata already exists: " + images + "/meta.dd\n"},
        {"\nwhole.dd\ngzip\n", "", "Image or image metadata already exists: " + images + "/whole.dd.gz\n"},
        {"q\n", "", ""},
    };
    for (const auto& c : cases) {
        Session s(c.input);
        auto r = prompt_image_destination(s.console);
        // A refusal is not an error: it is printed and comes back as an empty optional, just like
        // a cancel.
        ASSERT_TRUE(r) << r.error().message();
        if (c.path.empty()) {
            EXPECT_FALSE(*r) << c.input;
        } else {
            ASSERT_TRUE(*r) << c.input << s.out.text;
            EXPECT_EQ((*r)->output_path, c.path);
            EXPECT_EQ((*r)->format, c.format);
        }
        if (!c.message.empty()) {
            EXPECT_TRUE(s.out.text.ends_with(c.message)) << s.out.text;
        }
    }
}

TEST(RemoteChoices, BlockSize) {
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"\n", 4}, {"16\n", 16}, {"+1\n", 1}, {"32\n", std::nullopt}, {"0\n", std::nullopt}, {"x\n", std::nullopt},
        {"q\n", std::nullopt}};
    for (const auto& [input, want] : cases) {
        Session s(input);
        EXPECT_EQ(prompt_block_size(s.console).value(), want) << input;
        // Cancel and refusal both return nullopt, so the printed message is what tells them apart.
        // Only q may leave it out.
        const bool refused = !want && input != "q\n";
        EXPECT_EQ(s.out.text.ends_with("Block size must be 1, 2, 4, 8, or 16 MiB.\n"), refused) << input;
    }
}

TEST(RemoteChoices, TransferCompression) {
    using transfer::TransferCompression;
    struct Case {
        std::string input;
        std::string want;  // "codec level chunk", "cancel" or "error: ..."
    };
    // After y come codec, level and chunk size in MiB, but raw and lz4 ask for no level. Codec
    // words are trimmed and taken in any case, and raw is shown as none. 2147483648 is one more
    // than a 32-bit int holds, so it fails as a number and not as a level out of range.
    // 17592186044416 is 2^44; times 2^20 bytes per MiB it reaches 2^64 and overflows 64 bits.
    const Case cases[] = {
        {"\n", "lz4 0 4194304"},
        {"n\n", "lz4 0 4194304"},
        {"y\n\n\n", "lz4 0 4194304"},
        {"y\nZstandard\n3\n8\n", "zstd 3 8388608"},
        {"y\nZSTD \n-7\n16\n", "zstd -7 16777216"},
        {"y\nraw\n1\n", "none 0 1048576"},
        {"y\nauto\n\n2\n", "auto 1 2097152"},
        {"y\ngzip\n9\n4\n", "gzip 9 4194304"},
        {"y\ngzip\n10\n4\n", "error: compression level is out of range for selected codec"},
        {"y\nzstd\n23\n4\n", "error: compression level is out of range for selected codec"},
        {"y\nbrotli\n", "error: unknown transfer compression"},
        {"y\nzstd\nhigh\n", "error: invalid compression level"},
        {"y\nzstd\n2147483648\n", "error: invalid compression level"},
        {"y\nlz4\nfour\n", "error: invalid transfer chunk size"},
        {"y\nlz4\n17592186044416\n", "error: transfer chunk size overflow"},
        {"y\nlz4\n3\n", "error: chunk size must be 1, 2, 4, 8, or 16 MiB"},
        {"q\n", "cancel"},
        {"y\nq\n", "cancel"},
    };
    // Indexed by the numeric value of the codec enum, so the order here must follow the order of
    // its enumerators.
    const char* names[] = {"auto", "none", "gzip", "zstd", "lz4"};
    for (const auto& c : cases) {
        Session s(c.input);
        auto r = prompt_transfer_compression(s.console);
        std::string got;
        if (!r)
            got = "error: " + r.error().message();
        else if (!*r)
            got = "cancel";
        else
            got = fmt::format("{} {} {}", names[static_cast<int>((*r)->compression)], (*r)->compression_level,
                              (*r)->chunk_size);
        EXPECT_EQ(got, c.want) << c.input;
    }
}

transfer::SshJobConfig sample_job() {
    transfer::SshJobConfig c;
    c.endpoint.host = "srv";
    c.endpoint.port = 2222;
    c.source.path = "/dev/sdb";
    c.source.size_bytes = 8388608;
    c.source.serial = "REMOTE-1";
    c.block_mib = 8;
    c.destination = transfer::ImageDestination{"/data/disk.dd.zstd", SshImageFormat::zstandard, std::nullopt};
    c.hash_batches = false;
    return c;
}

TEST(RemoteChoices, ReviewAndStatus) {
    Session s("");
    auto job = sample_job();
    ASSERT_TRUE(print_transfer_review(s.console, job));
    EXPECT_EQ(s.out.text,
              "\nReview remote transfer\nRemote source: srv:2222 /dev/sdb | 8388608 B | model unknown | serial "
              "REMOTE-1\nImage destination: /data/disk.dd.zstd (Zstandard)\nFast byte streaming \u00b7 8 MiB blocks "
              "\u00b7 batch checksums off \u00b7 GPT repair off. The source must stay offline for the whole job and "
              "any later resume.\n");

    Session t("");
    // The model holds an escape sequence that would clear the screen if printed as it is; the
    // review at the end of this test must not contain its escape byte.
    job.source.model = "Disk\x1b[2J";
    job.destination = transfer::DiskDestination{{"\\\\.\\PhysicalDrive1", 16777216, 512, std::nullopt, "USB-0001",
                                                 protocol::ConnectionBus::usb}};
    transfer::PendingSshJob pending;
    pending.id = "0123456789abcdef0123456789abcdef";
    pending.config = job;
    pending.journal = transfer::TransferJournal{};
    pending.journal->total_source_bytes = 8388608;
    pending.journal->committed_source_bytes = 2097152;
    // 3723999 ms is 3723 whole seconds, 01:02:03; the remaining 999 ms are dropped, not rounded
    // up.
    pending.journal->active_elapsed_millis = 3723999;
    pending.journal->phase = transfer::TransferPhase::copying;
    ASSERT_TRUE(print_transfer_status(t.console, pending));
    EXPECT_EQ(t.out.text,
              "\nTransfer 0123456789abcdef0123456789abcdef\nSource: srv:2222 /dev/sdb (8388608 B)\nDestination disk: "
              "\\\\.\\PhysicalDrive1 | 16777216 B | model unknown | serial USB-0001\nProgress: 2097152 / 8388608 B "
              "(25.0%) \u00b7 copying \u00b7 active 01:02:03 \u00b7 last activity unknown\n");

    Session u("");
    transfer::PendingSshJob broken;
    // A job that could not be loaded has no source or progress to show, so its status stops after
    // the ID and the error.
    broken.id = "stray";
    broken.error = "transfer directory name is invalid";
    ASSERT_TRUE(print_transfer_status(u.console, broken));
    EXPECT_EQ(u.out.text, "\nTransfer stray\nState issue: transfer directory name is invalid\n");

    Session v("");
    ASSERT_TRUE(print_transfer_review(v.console, job));
    // Texts from the remote machine never reach the terminal raw.
    EXPECT_EQ(v.out.text.find('\x1b'), std::string::npos);
}

TEST(RemoteChoices, RemoteDiskTextsAreSanitised) {
    protocol::RemoteDisk d;
    d.path = "/dev/sdb";
    d.size_bytes = 4096;
    d.logical_sector_bytes = 512;
    // Control characters and the lone byte 9B, which is not valid UTF-8, each become U+FFFD, while
    // the printable rest stays. The literals are split because a hex escape takes as many hex
    // digits as follow: the D of Disk would otherwise join \x07.
    d.model = "Evil\x1b]0;owned\x07" "Disk";
    d.serial = "S\x9b" "1";
    EXPECT_EQ(remote_disk_line(d), "/dev/sdb | Evil\xEF\xBF\xBD]0;owned\xEF\xBF\xBD" "Disk | 4096 B | sector 512 B | serial "
                                   "S\xEF\xBF\xBD" "1 | Unknown interface");
    d.model.reset();
    EXPECT_NE(remote_disk_line(d).find(" | unknown model | "), std::string::npos);
}

TEST(RemoteChoices, TypedConfirmationAndSuffixes) {
    // Outer spaces are ignored but case counts. Blank input and end of input both mean no.
    const std::pair<std::string, bool> cases[] = {
        {" /data/x.dd \n", true}, {"/data/X.dd\n", false}, {"\n", false}, {"", false}};
    for (const auto& [input, want] : cases) {
        Session s(input);
        EXPECT_EQ(confirm_typed_destination(s.console, "/data/x.dd").value(), want) << input;
        EXPECT_EQ(s.out.text, "Type the exact destination path/ID to confirm: /data/x.dd\n> ");
    }
    EXPECT_EQ(strip_image_suffix("a.dd.gz"), "a");
    EXPECT_EQ(strip_image_suffix("a.dd.zstd"), "a");
    EXPECT_EQ(strip_image_suffix("a.dd.dd"), "a.dd");
    EXPECT_EQ(strip_image_suffix("a.img"), "a.img");
    EXPECT_EQ(hms_text(0), "00:00:00");
    // Hours are not folded into days and may grow past two digits: 360000 s is 100 hours.
    EXPECT_EQ(hms_text(360000), "100:00:00");
}

}  // namespace
}  // namespace korvu::console
