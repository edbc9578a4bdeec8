/*
 * Tests the text and byte helpers: ASCII classification, hex, digests, UTF-8 and UTF-16
 * conversion, little-endian fields, escaping, file identities and errors. Most cases are tables of
 * input and expected output, chosen at the edges where a rule changes. The append-style helpers
 * start from a non-empty buffer in many cases, which shows that existing content survives.
 * Malformed text is either replaced by U+FFFD or refused, depending on the function, and the
 * tables fix which.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/crc32.hpp"
#include "core/error.hpp"
#include "core/escape.hpp"
#include "core/file_identity.hpp"
#include "core/hex.hpp"
#include "core/le_bytes.hpp"
#include "core/sha256.hpp"
#include "core/utf.hpp"

namespace korvu {
namespace {

// Gives the raw byte values; a char above 0x7F maps to the same byte even where char is signed.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The neighbours of each range ('@' '[' '`' '{' '/' ':') and bytes above 0x7F stay outside it.
TEST(Ascii, CaseDigitsAndLettersAreAsciiOnly) {
    struct Case {
        char c;
        char lower, upper;
        bool digit, letter;
    };
    const Case cases[] = {
        {'A', 'a', 'A', false, true},  {'Z', 'z', 'Z', false, true},  {'a', 'a', 'A', false, true},
        {'z', 'z', 'Z', false, true},  {'@', '@', '@', false, false}, {'[', '[', '[', false, false},
        {'`', '`', '`', false, false}, {'{', '{', '{', false, false}, {'0', '0', '0', true, false},
        {'9', '9', '9', true, false},  {'/', '/', '/', false, false}, {':', ':', ':', false, false},
        {'\xC4', '\xC4', '\xC4', false, false}, {'\0', '\0', '\0', false, false},
    };
    for (const auto& c : cases) {
        // Printed as a number because some of the characters, such as NUL, cannot be shown.
        SCOPED_TRACE(static_cast<int>(c.c));
        EXPECT_EQ(ascii_lower(c.c), c.lower);
        EXPECT_EQ(ascii_upper(c.c), c.upper);
        EXPECT_EQ(is_ascii_digit(c.c), c.digit);
        EXPECT_EQ(is_ascii_letter(c.c), c.letter);
    }
    // The two bytes of the accented letter pass through, so changing case cannot damage UTF-8.
    EXPECT_EQ(ascii_upper("usb\\vid_abcd&Pid_12ef\xC3\xA9"), "USB\\VID_ABCD&PID_12EF\xC3\xA9");
    EXPECT_EQ(ascii_lower("\\\\.\\PhysicalDrive1"), "\\\\.\\physicaldrive1");
}

TEST(Ascii, DigitRunsAndBlankTrimming) {
    // An empty run is not a number, and neither signs nor blanks are accepted, so true means at
    // least one digit and nothing else.
    const std::pair<std::string_view, bool> digit_runs[] = {
        {"0", true}, {"0123456789", true}, {"", false}, {"12a", false}, {" 1", false}, {"-1", false}, {"+1", false}};
    for (const auto& [text, want] : digit_runs) EXPECT_EQ(is_ascii_digits(text), want) << text;

    const std::pair<std::string_view, std::string_view> trims[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"x", "x"},
        {"\r\n sudo: a password is required \t", "sudo: a password is required"},
        {"a b", "a b"},
        {"\vx\f", "\vx\f"},                  // only space, tab, CR and LF
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not a blank here
    };
    for (const auto& [text, want] : trims) EXPECT_EQ(trim_ascii_blanks(text), want) << text;
}

TEST(Hex, AppendsLowerCaseAfterExistingText) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::string prefix;
        std::string want;
    };
    const Case cases[] = {
        {{}, "", ""},
        {{}, "ab", "ab"},
        {{0x00}, "", "00"},
        {{0x0f, 0xf0, 0xAB}, "x:", "x:0ff0ab"},
        {{0xff, 0x01}, "", "ff01"},
    };
    for (const auto& c : cases) {
        // The prefix must still be there afterwards: "x:" with 0F F0 AB gives "x:0ff0ab".
        std::string text = c.prefix;
        append_hex_lower(c.in, text);
        EXPECT_EQ(text, c.want);
    }
}

TEST(Hex, DigitValueTakesEitherCase) {
    // The characters just outside each digit range give -1, so a caller can test the sign instead
    // of checking the character first.
    const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                          {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
                                          {' ', -1}, {'\0', -1}, {'\xC3', -1}};
    for (const auto& [c, v] : cases) EXPECT_EQ(hex_digit_value(c), v) << static_cast<int>(c);
}

TEST(Hex, Sha256TextIsStrict) {
    // The shortest and longest refusals are measured from this: substr(1) leaves 63 characters and
    // the added "a" makes 65, while exactly 64 are required.
    const std::string good(64, 'a');
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {good, true},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},  // upper case refused
        {good.substr(1), false},
        {good + "a", false},
        {std::string(63, 'a') + "g", false},
        {std::string(63, 'a') + " ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_sha256_hex(c.text), c.ok) << c.text;
    auto parsed = parse_sha256_hex("00ff" + std::string(60, '0'));
    ASSERT_TRUE(parsed);
    // Each pair of digits is one byte, high digit first, so "00ff" fills bytes 0 and 1.
    EXPECT_EQ((*parsed)[0], 0x00);
    EXPECT_EQ((*parsed)[1], 0xff);
}

TEST(Digests, KnownVectors) {
    EXPECT_EQ(digest_hex(sha256(std::string_view(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_hex(sha256(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 running;
    running.update(std::string_view("a"));
    // peek must work without closing the running hash. If it changed the state, the later "bc"
    // could not complete the digest of "abc".
    EXPECT_EQ(digest_hex(running.peek()), digest_hex(sha256(std::string_view("a"))));
    running.update(std::string_view("bc"));
    EXPECT_EQ(digest_hex(running.finish()), digest_hex(sha256(std::string_view("abc"))));
    EXPECT_EQ(digest_hex(running.finish()), digest_hex(sha256(std::string_view(""))));  // reset after finish

    auto check = bytes("123456789");
    EXPECT_EQ(crc32(check), 0xCBF43926u);
    // The second argument carries the CRC of the preceding bytes, so "1234" followed by "56789"
    // must equal one pass over all nine digits.
    EXPECT_EQ(crc32(std::span(check).subspan(4), crc32(std::span(check).first(4))), 0xCBF43926u);
}

TEST(Utf, ValidationAndConversion) {
    struct Case {
        std::string in;
        bool valid;
        std::u16string utf16;
    };
    // The number of U+FFFD follows the longest valid start of a sequence. E2 82 could begin a
    // character and is replaced once, while in ED A0 80 no prefix beyond the first byte is
    // possible, so each of the three bytes gets its own.
    const Case cases[] = {
        {"", true, u""},
        {"abc", true, u"abc"},
        {"\xC3\xA9", true, u"\u00e9"},
        {"\xE2\x82\xAC", true, u"\u20ac"},
        {"\xF0\x9F\x98\x80", true, u"\U0001F600"},
        {"\xC3", false, u"\uFFFD"},                      // truncated
        {"\xC0\xAF", false, u"\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", false, u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"a\xFFz", false, u"a\uFFFDz"},
        {"\xF4\x90\x80\x80", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", false, u"\uFFFD"},                            // maximal subpart replaced once
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(utf8_to_utf16(c.in), c.utf16) << c.in;
    }
    EXPECT_EQ(utf16_to_utf8(u"x\U0001F600y"), "x\xF0\x9F\x98\x80y");
    // The literal is split before "b" because a hex escape takes every hex digit that follows, and
    // b is one.
    EXPECT_EQ(utf16_to_utf8(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
    EXPECT_EQ(sanitize_utf8("ok\xFF"), "ok\xEF\xBF\xBD");
}

TEST(Utf, StrictUtf16RefusesUnpairedSurrogates) {
    struct Case {
        std::u16string in;
        // Empty input gives an empty string, not nullopt; nullopt is kept for text that has no
        // exact UTF-8 form.
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {u"", ""},
        {u"a\u00e9\u20ac", "a\xC3\xA9\xE2\x82\xAC"},
        {u"x\U0001F600y", "x\xF0\x9F\x98\x80y"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {std::u16string(u"a") + char16_t(0xD800) + u"b", std::nullopt},  // high surrogate, no low one
        {std::u16string(1, char16_t(0xD800)), std::nullopt},             // high surrogate at the end
        {std::u16string(u"a") + char16_t(0xDC00), std::nullopt},          // lone low surrogate
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, std::nullopt},  // pair in the wrong order
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8_strict(c.in), c.out);

    std::string out = "k";
    // These are the edges of the encoded lengths: 7F takes one byte, 80 and 7FF two, 800 and FFFF
    // three, and 10000 four.
    for (char32_t cp : {U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000'}) append_utf8(out, cp);
    EXPECT_EQ(out, "k\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80");
}

TEST(LeBytes, FieldsAreLittleEndianAtAnyOffset) {
    const std::vector<std::uint8_t> bytes = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(le16(bytes, 1), 0x0201u);
    EXPECT_EQ(le32(bytes, 1), 0x04030201u);
    // Reads indexes 1 to 8, ending exactly at the end of the buffer. The top byte 0x88 has its
    // high bit set, so a sign extension while combining bytes would show.
    EXPECT_EQ(le64(bytes, 1), 0x8807060504030201u);
    EXPECT_EQ(get_le(bytes, 6, 3), 0x880706u);
    // A width of zero reads nothing and yields 0.
    EXPECT_EQ(get_le(bytes, 0, 0), 0u);

    std::vector<std::uint8_t> out(13, 0xEE);
    // The two writes meet without a gap, at indexes 1 to 4 and 5 to 12, and index 0 must keep its
    // 0xEE.
    put_le32(out, 1, 0x04030201u);
    put_le64(out, 5, 0x0C0B0A0908070605u);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

    std::vector<std::uint8_t> appended = {0xEE};
    append_le(appended, 0x0102030405060708u, 8);
    // Only the low byte is kept when the width is smaller than the value: 0xFFFFFF0A at width 1
    // appends 0A.
    append_le(appended, 0xFFFFFF0Au, 1);
    EXPECT_EQ(appended, (std::vector<std::uint8_t>{0xEE, 8, 7, 6, 5, 4, 3, 2, 1, 0x0A}));
}

TEST(Escape, QuotedLiteralSpellsOutControlBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text / 1", "plain text / 1"},
        {"say \"hi\"\\", "say \\\"hi\\\"\\\\"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("x\0y", 3), "x\\0y"},
        {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
        {"\xC3\xA9\xFF", "\xC3\xA9\xFF"},  // bytes from 0x80 up pass unchanged
    };
    for (const auto& c : cases) {
        std::string out = "<";
        append_escaped_literal(out, c.in);
        EXPECT_EQ(out, "<" + c.out) << c.in;
    }
}

TEST(Escape, NulMayBeSpelledAsCodePoint) {
    std::string out;
    // The explicit length 5 keeps the embedded NUL. Only NUL changes its spelling with this
    // option; the line feed and quote keep their short escapes.
    append_escaped_literal(out, std::string("a\0\n\x01\"", 5), NulSpelling::code_point);
    EXPECT_EQ(out, "a\\u{0}\\n\\u{1}\\\"");
}

TEST(Utf, DecodesOneCodePointAndAdvances) {
    struct Case {
        std::string text;
        std::size_t at;
        char32_t want;
        // The index after the call. It moves forward on malformed input as well, so a loop over
        // damaged text still ends; in "\xE2\x82!" it stops at 2, leaving the "!" to be decoded
        // next.
        std::size_t next;
    };
    const Case cases[] = {
        {"a", 0, U'a', 1},
        {"x\xC3\xA9", 1, 0xE9, 3},
        {"\xE2\x82\xAC!", 0, 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
        {"\xFF", 0, 0xFFFD, 1},          // never a lead byte
        {"\xE2\x82!", 0, 0xFFFD, 2},    // truncated: the maximal invalid prefix goes
        {"\xED\xA0\x80", 0, 0xFFFD, 1},  // a surrogate is not a scalar value
    };
    for (const auto& c : cases) {
        std::size_t i = c.at;
        EXPECT_EQ(decode_utf8_at(c.text, i), c.want) << c.text;
        EXPECT_EQ(i, c.next) << c.text;
    }
}

TEST(FileIdentity, Text) {
    struct Case {
        std::uint32_t volume;
        std::uint64_t index;
        std::string want;
    };
    // The volume is padded to 8 hex digits and the index to 16, so the text has a fixed length of
    // 25 characters.
    const Case cases[] = {
        {0x0a1b2c3d, 0x00020000000004f1, "0a1b2c3d:00020000000004f1"},
        {0, 1, "00000000:0000000000000001"},
        {0xffffffff, 0xffffffffffffffff, "ffffffff:ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        auto text = file_identity_text(c.volume, c.index);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.want);
    }
    // An index of 0 means no usable identity and is refused, though a volume of 0 is accepted
    // above.
    auto zero = file_identity_text(0x1234, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), ErrorKind::invalid_data);
    EXPECT_EQ(zero.error().message(), "filesystem did not provide a usable image file identity");
}

Result<int> half(int v) {
    // An odd negative number leaves -1, which also counts as true here.
    if (v % 2) return failf(ErrorKind::invalid_input, "{} is odd", v);
    return v / 2;
}

Result<int> quarter(int v) {
    // TRY yields the value on success and otherwise returns the error from quarter, so the second
    // half is not reached.
    int h = TRY(half(v));
    return TRY(half(h));
}

Result<void> check_even(int v) {
    // TRY_V is the form for a result whose value is not needed, only its error.
    TRY_V(half(v));
    return {};
}

TEST(Errors, RenderingKindsAndMarkers) {
    struct Case {
        Error error;
        ErrorKind kind;
        std::string text;
    };
    // The texts follow the POSIX error numbers. With a context given, from_os puts ": " between it
    // and the system message.
    const Case cases[] = {
        {Error(ErrorKind::invalid_input, "block size must be 1, 2, 4, 8, or 16 MiB"), ErrorKind::invalid_input,
         "block size must be 1, 2, 4, 8, or 16 MiB"},
        {Error::cancelled(), ErrorKind::interrupted, "image operation cancelled"},
        {Error::verification_cancelled(), ErrorKind::interrupted, "SHA-256 verification cancelled"},
        {Error::from_os(2), ErrorKind::not_found, "No such file or directory (os error 2)"},
        {Error::from_os(13, "cannot open x"), ErrorKind::permission_denied,
         "cannot open x: Permission denied (os error 13)"},
        {Error::from_os(17), ErrorKind::already_exists, "File exists (os error 17)"},
        {Error::from_os(16), ErrorKind::resource_busy, "Device or resource busy (os error 16)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(fmt::format("Error: {}", c.error), "Error: " + c.text);
    }
    EXPECT_EQ(Error::from_os(2).os_code(), 2);
    // Both cancellations share the kind interrupted, so only the marker tells them apart.
    EXPECT_EQ(Error::cancelled().marker(), ErrorMarker::operation_cancelled);
    EXPECT_EQ(Error::verification_cancelled().marker(), ErrorMarker::verification_cancelled);
    EXPECT_TRUE(Error::cancelled().is_cancelled());
    EXPECT_FALSE(Error(ErrorKind::interrupted, "image operation cancelled").is_cancelled());  // marker, not text

    // wrap joins the prefix as it stands, which is why this one ends in ": ". The kind survives
    // the wrapping.
    auto wrapped = Error::from_os(5).wrap("destination is incomplete; 7 bytes were written before failure: ");
    EXPECT_EQ(wrapped.kind(), ErrorKind::other);
    EXPECT_EQ(wrapped.cause_kind(), ErrorKind::other);
    EXPECT_EQ(wrapped.message(),
              "destination is incomplete; 7 bytes were written before failure: Input/output error (os error 5)");
}

TEST(Errors, TryPropagatesTheFirstError) {
    EXPECT_EQ(quarter(8).value(), 2);
    // half(6) succeeds with 3 and the second step fails on it, whereas 5 already fails in the
    // first step; the messages show which step stopped.
    EXPECT_EQ(quarter(6).error().message(), "3 is odd");
    EXPECT_EQ(quarter(5).error().message(), "5 is odd");
    EXPECT_TRUE(check_even(4));
    EXPECT_FALSE(check_even(3));
}

}  // namespace
}  // namespace korvu
