/*
 * Sends raw bytes through a pipe to read_confirmation_line and checks the returned answer, the
 * written question and the reported errors. The reader stays alive across calls, so these tests
 * also pin how much input one question consumes. The last test checks trim_text by itself on
 * Unicode white space.
 */
#include <gtest/gtest.h>

#include "console/confirm.hpp"
#include "support/console_pipe_input.hpp"

namespace korvu::console {
namespace {

using test_support::PipeInput;

struct AnswerCase {
    std::string input;
    bool yes;
};

TEST(ReadConfirmationLine, AnswersThatMeanYes) {
    // Four spellings count as yes after trimming: y, Y, yes and YES. Mixed case such as "Yes" is a
    // no, and so are end of input, an empty line and invalid UTF-8, none of which is an error.
    const AnswerCase cases[] = {
        {"y\n", true},         {"Y\r\n", true},      {"yes\n", true},        {"  YES \t\n", true},
        {"y", true},           {"\xC2\xA0y\xE3\x80\x80\n", true},
        {"Yes\n", false},      {"yep\n", false},     {"n\n", false},         {"\n", false},
        {"", false},           {"y\xFF\n", false},   {"yes please\n", false}, {"\xFF\n", false},
    };
    for (const auto& c : cases) {
        PipeInput in(c.input);
        StringOutput out;
        auto r = read_confirmation_line(*in.reader, out, "Continue?");
        ASSERT_TRUE(r) << c.input;
        EXPECT_EQ(*r, c.yes) << c.input;
        EXPECT_EQ(out.text, "Continue? [y/N]: ");
    }
}

TEST(ReadConfirmationLine, LineBoundAndTypedAhead) {
    {
        // The newline counts towards the limit: 4095 spaces plus "\n" make exactly 4096 bytes,
        // which is accepted and trims to an empty answer, hence no.
        PipeInput in(std::string(4095, ' ') + "\n" + "y\nn\n");
        StringOutput out;
        auto first = read_confirmation_line(*in.reader, out, "Q");
        ASSERT_TRUE(first);
        EXPECT_FALSE(*first);
        auto second = read_confirmation_line(*in.reader, out, "Q");
        ASSERT_TRUE(second);
        EXPECT_TRUE(*second) << "typed-ahead answers are consumed one per call";
        auto third = read_confirmation_line(*in.reader, out, "Q");
        ASSERT_TRUE(third);
        EXPECT_FALSE(*third);
    }
    {
        // The tail of an over-long answer must not become the answer to the next question.
        PipeInput in(std::string(4096, 'y') + "\ny\n");
        StringOutput out;
        auto r = read_confirmation_line(*in.reader, out, "Q");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(r.error().message(), "confirmation line exceeds 4096 bytes");
        // The rejected line was 4097 bytes long and was consumed through its newline, so this call
        // starts at the separate "y".
        auto next = read_confirmation_line(*in.reader, out, "Q");
        ASSERT_TRUE(next);
        EXPECT_TRUE(*next);
    }
}

TEST(ReadConfirmationLine, FailedQuestionWriteIsAnError) {
    PipeInput in("y\n");
    StringOutput out;
    // The "y" already waiting must not count as consent to a question that could not be shown.
    out.fail_with = Error(ErrorKind::other, "No space left on device");
    auto r = read_confirmation_line(*in.reader, out, "Q");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No space left on device");
}

TEST(TrimText, UnicodeWhiteSpace) {
    EXPECT_EQ(trim_text("  a b \t"), "a b");
    EXPECT_EQ(trim_text("\xE2\x80\x83x\xE2\x80\xA8"), "x");
    EXPECT_EQ(trim_text("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(trim_text(" \n "), "");
}

}  // namespace
}  // namespace korvu::console
