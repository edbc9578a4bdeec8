/*
 * Checks the menu's prompt helpers one by one, from the bounded line reader up to the listing of
 * an image folder. Session feeds fixed bytes through a pipe and captures the output, so a test can
 * check both the returned value and how often the question was asked. The prompts keep three
 * outcomes apart: a value, a cancellation and an error. End of input counts as cancellation, not
 * as an error. The folder tests work in a fresh temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "console/ctrl_c.hpp"
#include "console/menu_prompts.hpp"
#include "support/console_pipe_input.hpp"

namespace korvu::console {
namespace {

using test_support::PipeInput;

// Members are initialized in the order they are declared, so pipe and out must stay above console,
// which is built from them.
struct Session {
    explicit Session(const std::string& input) : pipe(input), console{*pipe.reader, out} {}
    PipeInput pipe;
    StringOutput out;
    MenuConsole console;
};

// The "line:" prefix keeps an empty line apart from end of input, which gives "eof".
std::string show(const Result<std::optional<std::string>>& r) {
    if (!r) return "error: " + r.error().message();
    return *r ? "line:" + **r : "eof";
}

// The limit counts the line feed: 4095 characters plus the feed fit, 4096 plus the feed do not. An
// overlong line is consumed whole, so the next read returns "1" and not its remainder. Spaces
// survive at this level while CR LF is removed.
TEST(ReadMenuLine, BoundsEndsAndEncoding) {
    const std::string a4095(4095, 'a'), a4096(4096, 'a');
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {a4095 + "\n", {"line:" + a4095, "eof"}},
        {a4096 + "\n" + "1\n", {"error: input line exceeds 4096 bytes", "line:1"}},
        {" 1 \r\n", {"line: 1 ", "eof"}},
        {"5", {"line:5", "eof"}},
        {"\xC3\xA9\n\xFF\n", {"line:\xC3\xA9", "error: menu input must be UTF-8"}},
        {"", {"eof", "eof"}},
    };
    for (const auto& [input, want] : cases) {
        Session s(input);
        std::vector<std::string> got;
        // Reads as often as results are expected, which also covers the state of the reader after
        // an error and repeated reads at the end of input.
        for (std::size_t i = 0; i < want.size(); ++i) got.push_back(show(read_menu_line(s.console, "> ")));
        EXPECT_EQ(got, want) << input.substr(0, 20);
        EXPECT_EQ(s.out.text.substr(0, 2), "> ");
    }
    Session s("\xFF\n");
    auto r = read_menu_line(s.console, "> ");
    ASSERT_FALSE(r);
    // The kind is checked apart from the table because show() keeps only the message.
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
}

TEST(MenuPrompts, DefaultsAndCancellation) {
    // Only a lone q or Q cancels; "qq" is an ordinary value. Spaces around a typed path are
    // trimmed, and an empty line gives the default.
    const std::pair<std::string, std::string> cases[] = {
        {"\n", "line:./images"}, {"  /data  \n", "line:/data"}, {"q\n", "eof"},
        {"Q\n", "eof"},          {"", "eof"},                    {"qq\n", "line:qq"},
    };
    for (const auto& [input, want] : cases) {
        Session s(input);
        EXPECT_EQ(show(prompt_menu_line_with_default(s.console, "Folder: ", "./images")), want) << input;
    }
}

TEST(MenuPrompts, ListChoice) {
    struct Case {
        std::string input;
        std::string want;
        std::string out;
    };
    const std::string again = "Enter a number from 1 to 3, or q.\n";
    // The "out" column counts the questions. In the longest case 4, -1, x and an empty line are
    // each rejected, so the hint appears four times and the prompt five times before 1 is
    // accepted. Zero cancels without a hint.
    const Case cases[] = {
        {"2\n", "2", "? "},
        {" +3 \n", "3", "? "},
        {"0\n", "cancelled", "? "},
        {"q\n", "cancelled", "? "},
        {"", "cancelled", "? "},
        {"4\n-1\nx\n\n1\n", "1", "? " + again + "? " + again + "? " + again + "? " + again + "? "},
        {"4\n", "cancelled", "? " + again + "? "},
    };
    for (const auto& c : cases) {
        Session s(c.input);
        auto r = prompt_list_choice(s.console, "? ", 3);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r ? std::to_string(**r) : "cancelled", c.want) << c.input;
        EXPECT_EQ(s.out.text, c.out) << c.input;
    }
}

TEST(MenuPrompts, BlockSize) {
    const std::string refused = "Block size must be one of 1, 2, 4, 8, or 16 MiB.\n";
    // Accepted answers come back in bytes: 16 gives 16 * 1048576 = 16777216. The answer 4294967300
    // is 2^32 + 4 and would pass as 4 if it were cut to 32 bits. Unlike the list prompt, a refused
    // size is not asked for again but abandons the operation, still as a successful result.
    const std::pair<std::string, std::string> cases[] = {
        {"\n", "4194304"}, {"16\n", "16777216"}, {"+1\n", "1048576"}, {"q\n", "abandoned"},
        {"32\n", "abandoned" + refused}, {"4294967300\n", "abandoned" + refused}, {"two\n", "abandoned" + refused},
    };
    for (const auto& [input, want] : cases) {
        Session s(input);
        auto r = prompt_menu_block_size(s.console);
        ASSERT_TRUE(r);
        std::string prompt = "Block size MiB [4] (q to cancel): ";
        // Cuts the prompt off by its length, so a refusal message, if there is one, directly
        // follows the value.
        std::string got = (*r ? std::to_string(**r) : "abandoned") + s.out.text.substr(prompt.size());
        EXPECT_EQ(got, want) << input;
    }
}

TEST(MenuPrompts, YesNoAsksAgainOnAnUnreadableAnswer) {
    const std::pair<std::string, YesNo> cases[] = {
        {"\n", YesNo::yes},  {"YES\n", YesNo::yes},      {"n\n", YesNo::no},           {"No\n", YesNo::no},
        {"q\n", YesNo::cancelled}, {"", YesNo::cancelled}, {"maybe\nn\n", YesNo::no}, {"maybe\n", YesNo::cancelled},
    };
    for (const auto& [input, want] : cases) {
        Session s(input);
        auto r = prompt_yes_no_default_yes(s.console, "Repair? ");
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, want) << input;
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        bool asked_again = input.rfind("maybe", 0) == 0;
        EXPECT_EQ(s.out.text, asked_again ? "Repair? Enter y, n, or q.\nRepair? " : "Repair? ") << input;
    }
}

// Accepting clears a Ctrl+C that was already pending, so that it cannot cancel the operation about
// to start. Declining leaves the flag as it was. The spelling matters: "y" and "YES" are accepted,
// "Yes" is not.
TEST(MenuPrompts, ConfirmOperationDefaultsToNoAndDropsAPendingCtrlC) {
    auto flag = *install_ctrl_c_handler();
    const std::pair<std::string, bool> cases[] = {
        {"y\n", true}, {"YES\n", true}, {"\n", false}, {"Yes\n", false}, {"q\n", false}, {"", false},
    };
    for (const auto& [input, want] : cases) {
        Session s(input);
        flag.set();  // a press at an earlier, unmarked prompt
        auto r = confirm_menu_operation(s.console, "Confirm disk clone", "Source: x");
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, want) << input;
        EXPECT_EQ(flag.is_set(), !want) << input;
        EXPECT_EQ(s.out.text, "\nConfirm disk clone\nSource: x\nProceed? [y/N] (q to cancel): ");
    }
    // Declined cases leave the flag set, and the handler's state is shared by the whole process,
    // so later tests would see it.
    flag.clear();
}

// Only "." and ".." are refused for their dots; "..." is a normal name. Backslash and colon are
// refused on every platform because Windows reads them as path syntax.
TEST(MenuPrompts, PlainFileNames) {
    for (const char* ok : {"disk", "disk.img", "my disk", "..."}) EXPECT_TRUE(is_plain_file_name(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x", "/"}) EXPECT_FALSE(is_plain_file_name(bad)) << bad;
}

class ImageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/korvu-console-folder-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void touch(const std::string& name) { std::ofstream(dir / name) << "x"; }
    std::filesystem::path dir;
};

TEST_F(ImageFolder, ListsRegularImagesInByteOrder) {
    // Extensions match in any letter case, while .txt and .xz names are left out. Sorting goes by
    // byte value: "Z" (5A) comes before "a" (61), and "é", which starts with C3, comes last.
    for (const char* n : {"y.img", "x.DD.ZSTD", "notes.txt", "b.img.gz", "a.dd.lz4", "c.IMG.ZST", "d.dd.xz", "e.dd.gz",
                          "\xC3\xA9.img", "Z.dd"})
        touch(n);
    // The directory and the symbolic link both have matching names but are left out, even though
    // the link points to a regular image.
    std::filesystem::create_directory(dir / "z.dd");
    std::filesystem::create_symlink(dir / "y.img", dir / "link.img");
    auto r = list_image_folder(dir);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> names;
    for (const auto& p : *r) names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"Z.dd", "a.dd.lz4", "b.img.gz", "c.IMG.ZST", "e.dd.gz", "x.DD.ZSTD",
                                               "y.img", "\xC3\xA9.img"}));
}

TEST_F(ImageFolder, Limits) {
    // Exactly 200 images are allowed, i000 to i199; the next one makes the listing fail as a whole
    // rather than shorten it.
    for (int i = 0; i < 200; ++i) touch(fmt::format("i{:03}.img", i));
    ASSERT_TRUE(list_image_folder(dir));
    touch("i200.img");
    auto r = list_image_folder(dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "source image folder contains more than 200 supported images; narrow the folder");
    // Now 201 + 9800 = 10001 entries exist. Both limits are exceeded, and the one on entries is
    // the one reported.
    for (int i = 0; i < 9800; ++i) touch(fmt::format("n{:04}.txt", i));
    r = list_image_folder(dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "source image folder contains more than 10000 entries; narrow the folder");
    auto missing = list_image_folder(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace korvu::console
