#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvu::json {
namespace {

TEST(JsonValue, ReadsAndWritesBackCompactly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"null", "null"},
        {" true ", "true"},
        {"\tfalse\r\n", "false"},
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-1", "-1"},
        {"1.0", "1.0"},
        {"-0", "-0.0"},
        {"1e300", "1e300"},
        {"1.5E-7", "1.5e-7"},
        {"0.001", "0.001"},
        {"123456789012345678", "123456789012345678"},
        {"1e-400", "0.0"},
        {"\"a\\/b\\u00e9\\ud83d\\ude00\"", "\"a/bé😀\""},
        {"\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\"", "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
        {"[ ]", "[]"},
        {"[1, [2, {}], \"x\"]", "[1,[2,{}],\"x\"]"},
        {"{ \"b\" : 1 , \"a\" : [null] }", "{\"b\":1,\"a\":[null]}"},
        {"{\"\":{\"k\":-2.5}}", "{\"\":{\"k\":-2.5}}"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.in);
        ASSERT_TRUE(v) << c.in << ": " << v.error().message();
        EXPECT_EQ(to_text(*v), c.out) << c.in;
        auto again = parse(to_text(*v));
        ASSERT_TRUE(again) << c.in;
        EXPECT_EQ(*again, *v) << c.in;
    }
}

TEST(JsonValue, RefusesMalformedTextWithPosition) {
    struct Case {
        std::string in;
        std::string message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"18446744073709551616", "number out of range at line 1 column 20"},
        {"-9223372036854775809", "number out of range at line 1 column 20"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n{}", "trailing characters at line 2 column 1"},
        {"[\n1,\n x]", "expected value at line 3 column 2"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.in);
        ASSERT_FALSE(v) << c.in;
        EXPECT_EQ(v.error().message(), c.message) << c.in;
        EXPECT_EQ(v.error().kind(), ErrorKind::invalid_data);
    }
}

TEST(JsonValue, NestingStopsAtTheLimit) {
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    auto deep = parse(nested(kMaxDepth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
    // Objects count the same way, and a huge depth is refused without recursing into it.
    std::string objects;
    for (std::size_t i = 0; i < 100000; ++i) objects += "{\"a\":";
    auto many = parse(objects);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message(), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonValue, BoundsTheInputAndKeepsTheCallersErrorKind) {
    ParseOptions small;
    small.max_bytes = 4;
    small.error_kind = ErrorKind::invalid_input;
    EXPECT_TRUE(parse("[1] ", small));
    auto big = parse("[1]  ", small);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "JSON text of 5 bytes exceeds the limit of 4 bytes");
    EXPECT_EQ(big.error().kind(), ErrorKind::invalid_input);
    auto bad = parse("[", small);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::invalid_input);
}

TEST(JsonValue, DuplicateKeysAreRefusedUnlessKept) {
    std::string many = "{";
    for (int i = 0; i < 40; ++i) many += fmt::format("\"k{}\":{},", i, i);
    many += "\"k7\":0}";
    auto refused = parse(many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().substr(0, 19), "duplicate field `k7");

    ParseOptions keep;
    keep.allow_duplicate_keys = true;
    auto kept = parse("{\"a\":1,\"a\":2}", keep);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->as_object().size(), 2u);
    EXPECT_EQ(kept->find("a")->as_unsigned(), 1u);
}

TEST(JsonValue, IntegersStayExact) {
    struct Case {
        std::string in;
        std::optional<std::uint64_t> u64;
        std::optional<std::int64_t> i64;
    };
    const Case cases[] = {
        {"9007199254740993", 9007199254740993u, 9007199254740993},
        {"18446744073709551615", UINT64_MAX, std::nullopt},
        {"9223372036854775807", 9223372036854775807u, INT64_MAX},
        {"-9223372036854775808", std::nullopt, INT64_MIN},
        {"-1", std::nullopt, -1},
        {"1.0", std::nullopt, std::nullopt},
        {"1e2", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = parse(c.in);
        ASSERT_TRUE(v) << c.in;
        EXPECT_EQ(v->get_u64(), c.u64) << c.in;
        EXPECT_EQ(v->get_i64(), c.i64) << c.in;
        EXPECT_EQ(v->is_floating(), !c.u64 && !c.i64) << c.in;
    }
    EXPECT_EQ(Value::signed_integer(5), Value::unsigned_integer(5));
    EXPECT_NE(Value::floating(1.0), Value::unsigned_integer(1));
}

TEST(JsonValue, ValuesKnowWhereTheyStand) {
    auto v = parse("{\n  \"disk\": [10,\n    \"x\"]\n}");
    ASSERT_TRUE(v);
    const Value* disk = v->find("disk");
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->begin(), (Position{2, 11}));
    EXPECT_EQ(disk->end(), (Position{3, 8}));
    EXPECT_EQ(disk->as_array()[1].begin(), (Position{3, 5}));
    EXPECT_EQ(v->find("none"), nullptr);
    EXPECT_EQ(error_at(ErrorKind::invalid_data, "bad disk", disk->begin()).message(), "bad disk at line 2 column 11");
}

TEST(JsonWriter, EscapesOnlyWhatMustBe) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain/path", "\"plain/path\""},
        {"q\"b\\t\tx\x01é", "\"q\\\"b\\\\t\\tx\\u0001é\""},
        {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
        {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_string(c.in, out);
        EXPECT_EQ(out, c.out);
    }
    Object members;
    members.push_back({"z", Value::array({Value::signed_integer(-3), Value::floating(0.5), Value::null()})});
    members.push_back({"a", Value::string("x")});
    EXPECT_EQ(to_text(Value::object(std::move(members))), "{\"z\":[-3,0.5,null],\"a\":\"x\"}");
}

TEST(JsonWriter, FloatsUseTheShortestText) {
    struct Case {
        double in;
        std::string out;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123.456, "123.456"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.in), c.out);
}

}  // namespace
}  // namespace korvu::json
