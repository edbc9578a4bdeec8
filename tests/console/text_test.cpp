/*
 * Pins down two ways of showing untrusted text on a console. The plain form puts U+FFFD in place
 * of control characters, a direction override and invalid UTF-8; the quoted form escapes them and
 * adds quotes, except that invalid bytes still become U+FFFD.
 */
#include <gtest/gtest.h>

#include "console/text.hpp"

namespace korvu::console {
namespace {

struct TextCase {
    std::string input;
    std::string plain;
    std::string quoted;
};

TEST(ConsoleText, PlainAndQuotedForms) {
    // U+FFFD in UTF-8. One stands for a whole character, so the two bytes C2 9B give a single
    // replacement.
    const std::string r = "\xEF\xBF\xBD";
    const TextCase cases[] = {
        {"", "", "\"\""},
        {"disk.img", "disk.img", "\"disk.img\""},
        {"\\\\.\\PhysicalDrive1", "\\\\.\\PhysicalDrive1", "\"\\\\\\\\.\\\\PhysicalDrive1\""},
        {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\tb\rc\nd", "a" + r + "b" + r + "c" + r + "d", "\"a\\tb\\rc\\nd\""},
        {std::string("nul\0x", 5), "nul" + r + "x", "\"nul\\0x\""},
        // A terminal escape sequence from a crafted partition name never reaches the terminal.
        {"\x1b[2J\x1b]0;t\x07", r + "[2J" + r + "]0;t" + r, "\"\\u{1b}[2J\\u{1b}]0;t\\u{7}\""},
        {"del\x7f", "del" + r, "\"del\\u{7f}\""},
        {"c1\xC2\x9B", "c1" + r, "\"c1\\u{9b}\""},
        {"rtl\xE2\x80\xAEgpj.exe", "rtl" + r + "gpj.exe", "\"rtl\\u{202e}gpj.exe\""},
        {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
        {"bad\xFF", "bad" + r, "\"bad" + r + "\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain_text(c.input), c.plain) << c.input;
        EXPECT_EQ(quoted_text(c.input), c.quoted) << c.input;
    }
}

TEST(ConsoleText, DebugOptional) {
    // An absent value and an empty string stay distinguishable: None against Some("").
    EXPECT_EQ(debug_optional(std::nullopt), "None");
    EXPECT_EQ(debug_optional(std::string("Model \"X\"")), "Some(\"Model \\\"X\\\"\")");
    EXPECT_EQ(debug_optional(std::string("")), "Some(\"\")");
}

}  // namespace
}  // namespace korvu::console
