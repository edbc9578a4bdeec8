/*
 * Tests a JSON layer in which each type declares its members once and that declaration drives
 * writing, reading and comparison. A record with each kind of value is written in a fixed compact
 * form, and small edits to that text feed the reader, so a case states only what differs. Expected
 * errors include line and column, which makes the layout built by the helpers part of the tests.
 * Writing can fail too, when a path has no valid UTF-8 form.
 */
#include "core/json_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvu::json {
namespace {

namespace fs = std::filesystem;

enum class Bus { usb, nvme, sata, scsi, other, unknown };
// Names are matched to enumerators by position, so a new enumerator needs its name at the same
// index. The array is static because the returned span points into it.
std::span<const std::string_view> json_enum_names(Bus) {
    static constexpr std::string_view names[] = {"usb", "nvme", "sata", "scsi", "other", "unknown"};
    return names;
}

struct Link {
    std::optional<Bus> bus;
    std::optional<std::uint64_t> speed_kbps;
    // Left out of the text while it equals the default false. The optionals around it have no such
    // option and are written as null when absent.
    bool lower_bound = false;
    std::optional<std::uint16_t> vendor_id;
    static auto json_record() {
        // The order here is the order in the text and in the array form, so moving a field changes
        // both.
        return record<Link>("Link", Unknown::skip, field("bus", &Link::bus), field("speed_kbps", &Link::speed_kbps),
                            field("lower_bound", &Link::lower_bound, default_value(false)),
                            field("vendor_id", &Link::vendor_id));
    }
};

struct Password {
    // A variant without fields is written as the bare string "password". The first name is the one
    // in the JSON; the second serves error messages.
    static auto json_record() { return variant_record<Password>("password", "Auth::Password", Unknown::skip); }
};
struct PrivateKey {
    fs::path key_path;
    static auto json_record() {
        // With fields, the alternative becomes an object with a single key:
        // {"private_key":{"key_path":...}}.
        return variant_record<PrivateKey>("private_key", "Auth::PrivateKey", Unknown::skip,
                                          field("key_path", &PrivateKey::key_path));
    }
};
using Auth = std::variant<Password, PrivateKey>;

struct Entry {
    std::string suffix;
    std::string identity;
};
// The declaration can also be a free function found through Tag, which leaves the struct itself
// free of JSON code.
auto json_record(Tag<Entry>) {
    return record<Entry>("Entry", Unknown::skip, field("suffix", &Entry::suffix), field("identity", &Entry::identity));
}

// Every value form of the record rules.
struct Sample {
    std::string name;
    fs::path path;
    bool flag = false;
    std::uint8_t small = 0;
    std::uint16_t port = 0;
    std::uint32_t count = 0;
    std::uint64_t size = 0;
    std::int32_t offset = 0;
    Bus bus = Bus::usb;
    // A default Sample holds Password, the first alternative, and the short array case of the
    // reading test relies on that.
    Auth auth;
    std::optional<std::string> model;
    std::vector<Entry> entries;
    std::optional<Link> link;
    std::uint32_t buffer_mib = 256;
    static auto json_record() {
        // Unlike Link and Entry, this record refuses unknown members. Two fields can be missing
        // from written text: link when it is empty and buffer_mib when it is 256.
        return record<Sample>(
            "Sample", Unknown::refuse, field("name", &Sample::name), field("path", &Sample::path),
            field("flag", &Sample::flag), field("small", &Sample::small), field("port", &Sample::port),
            field("count", &Sample::count), field("size", &Sample::size), field("offset", &Sample::offset),
            field("bus", &Sample::bus), field("auth", &Sample::auth), field("model", &Sample::model),
            field("entries", &Sample::entries), field("link", &Sample::link, omit_when_absent),
            field("buffer_mib", &Sample::buffer_mib, default_value(256u)));
    }
};

// Sets integers to the limits of their types, so the plain round trip already covers the extremes.
// model stays empty and buffer_mib keeps its default, which gives one member written as null and
// one not written at all.
Sample base_sample() {
    Sample s;
    s.name = "disk one";
    s.path = "C:\\images\\a.img";
    s.flag = true;
    s.small = 255;
    s.port = 65535;
    s.count = 4294967295u;
    s.size = UINT64_MAX;
    s.offset = INT32_MIN;
    s.bus = Bus::nvme;
    s.auth = PrivateKey{"C:\\keys\\id"};
    s.entries = {{".seek", "abc"}};
    s.link = Link{Bus::usb, std::nullopt, false, 4660};
    return s;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// The expected text of base_sample, member by member in declared order. The two must be changed
// together. buffer_mib is absent since its default is not written, and lower_bound is missing
// inside link for the same reason.
const Members& base_members() {
    static const Members m = {
        {"name", R"("disk one")"},
        {"path", R"("C:\\images\\a.img")"},
        {"flag", "true"},
        {"small", "255"},
        {"port", "65535"},
        {"count", "4294967295"},
        {"size", "18446744073709551615"},
        {"offset", "-2147483648"},
        {"bus", R"("nvme")"},
        {"auth", R"({"private_key":{"key_path":"C:\\keys\\id"}})"},
        {"model", "null"},
        {"entries", R"([{"suffix":".seek","identity":"abc"}])"},
        {"link", R"({"bus":"usb","speed_kbps":null,"vendor_id":4660})"},
    };
    return m;
}

std::string member_text(const std::pair<std::string, std::string>& m) { return "\"" + m.first + "\":" + m.second; }

std::string base_text() {
    std::string out = "{";
    // A size above 1 means a member already follows the opening brace, so a comma is needed.
    for (const auto& m : base_members()) out += (out.size() > 1 ? "," : "") + member_text(m);
    return out + "}";
}

// The base members with `changes`: a changed member leaves the first line and is written, in the order
// of the changes, each on a line of its own (an empty text removes it); the closing brace stands alone
// on the last line. So an error in change i is on line i + 2 at a small column.
std::string text_with(const Members& changes) {
    // Any base member named in the changes is dropped from the first line, whether it is to be
    // replaced or removed.
    auto changed = [&](const std::string& name) {
        for (const auto& c : changes) {
            if (c.first == name) return true;
        }
        return false;
    };
    std::string out = "{";
    bool first = true;
    for (const auto& m : base_members()) {
        if (changed(m.first)) continue;
        out += (first ? "" : ",") + member_text(m);
        first = false;
    }
    // The list is not searched for repeats, so naming a member twice writes it twice; the
    // duplicate-field cases depend on this.
    for (const auto& c : changes) {
        if (c.second.empty()) continue;
        // The comma ends the previous line, leaving the member's opening quote in column 1 of its
        // own line.
        out += (first ? "\n" : ",\n") + member_text(c);
        first = false;
    }
    return out + "\n}";
}

// Gives failure messages something to print even when the record itself cannot be written.
std::string show(const Sample& s) {
    auto text = record_text(s);
    return text ? *text : text.error().message();
}

TEST(JsonRecord, WritesCompactlyInDeclaredOrder) {
    EXPECT_EQ(*record_text(base_sample()), base_text());

    Sample other = base_sample();
    other.name = "q\"b\\t\tx\x01é/";
    other.auth = Password{};
    other.model = "m";
    other.entries.clear();
    other.link.reset();
    // Differs from the default 256, so the member now appears at the end of the text.
    other.buffer_mib = 4096;
    other.bus = Bus::unknown;
    EXPECT_EQ(*record_text(other),
              R"({"name":"q\"b\\t\tx\u0001é/","path":"C:\\images\\a.img","flag":true,"small":255,"port":65535,)"
              R"("count":4294967295,"size":18446744073709551615,"offset":-2147483648,"bus":"unknown",)"
              R"("auth":"password","model":"m","entries":[],"buffer_mib":4096})");

    Link flagged{std::nullopt, 480000, true, std::nullopt};
    EXPECT_EQ(*record_text(flagged), R"({"bus":null,"speed_kbps":480000,"lower_bound":true,"vendor_id":null})");
    // Absent optionals still appear as null, while the false lower_bound disappears.
    EXPECT_EQ(*record_text(Link{}), R"({"bus":null,"speed_kbps":null,"vendor_id":null})");
}

TEST(JsonRecord, AnInvalidPathFailsTheWholeRecord) {
    Sample s = base_sample();
#if defined(_WIN32)
    s.path = fs::path(L"C:\\bad\xD800");  // Windows names are UTF-16: an unpaired surrogate is the broken one
#else
    // These three bytes encode a surrogate, which UTF-8 does not allow.
    s.path = "C:\\bad\xed\xa0\x80";
#endif
    auto text = record_text(s);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");

    Sample key = base_sample();
#if defined(_WIN32)
    key.auth = PrivateKey{fs::path(L"\xDFFF")};
#else
    key.auth = PrivateKey{"\xff"};
#endif
    // The bad path sits inside the variant, so the error has to travel up through the nested
    // record.
    EXPECT_FALSE(record_text(key));
}

TEST(JsonRecord, ReadsEveryValueForm) {
    struct Case {
        std::string text;
        std::function<void(Sample&)> change;  // applied to the base sample to give the expected value
    };
    // Beyond the written form, a record may come as an array in declared order, and a variant
    // without data as an object holding null. Members of Link and of the private key that are not
    // known are skipped even when repeated, and a skipped number such as 1e999 is not
    // range-checked.
    const Case cases[] = {
        {base_text(), [](Sample&) {}},
        {" \r\n\t" + base_text() + "\n", [](Sample&) {}},
        {text_with({}), [](Sample&) {}},
        {R"(["disk one","C:\\images\\a.img",true,255,65535,4294967295,18446744073709551615,-2147483648,"nvme",)"
         R"({"private_key":{"key_path":"C:\\keys\\id"}},null,[{"suffix":".seek","identity":"abc"}],)"
         R"({"bus":"usb","speed_kbps":null,"vendor_id":4660},256])",
         [](Sample&) {}},
        // Trailing members that may be left out when writing may be left off the array form.
        {R"(["n","p",false,0,0,0,0,0,"usb","password",null,[]])",
         [](Sample& s) {
             // The array holds 12 of the 14 members, so link and buffer_mib must come out at their
             // defaults and not at the base sample's values.
             s = Sample{};
             s.name = "n";
             s.path = "p";
         }},
        {text_with({{"name", R"("\"q\\\/\b\f\n\r\t\u0001\u00e9\ud83d\ude00")"}}),
         [](Sample& s) { s.name = "\"q\\/\b\f\n\r\t\x01é😀"; }},
        {text_with({{"flag", "false"}, {"small", "0"}, {"offset", "-1"}, {"size", "0"}}),
         [](Sample& s) {
             s.flag = false;
             s.small = 0;
             s.offset = -1;
             s.size = 0;
         }},
        {text_with({{"offset", "2147483647"}}), [](Sample& s) { s.offset = INT32_MAX; }},
        {text_with({{"bus", R"({"usb":null})"}}), [](Sample& s) { s.bus = Bus::usb; }},
        {text_with({{"bus", R"( { "scsi" : null } )"}}), [](Sample& s) { s.bus = Bus::scsi; }},
        {text_with({{"auth", R"("password")"}}), [](Sample& s) { s.auth = Password{}; }},
        {text_with({{"auth", R"({"password":null})"}}), [](Sample& s) { s.auth = Password{}; }},
        {text_with({{"auth", R"({"private_key":["k"]})"}}), [](Sample& s) { s.auth = PrivateKey{"k"}; }},
        {text_with({{"auth", R"({"private_key":{"note":[1,{"a":2,"a":3}],"key_path":"k","note":0}})"}}),
         [](Sample& s) { s.auth = PrivateKey{"k"}; }},
        {text_with({{"model", ""}}), [](Sample&) {}},
        {text_with({{"model", R"("m")"}}), [](Sample& s) { s.model = "m"; }},
        {text_with({{"link", ""}}), [](Sample& s) { s.link.reset(); }},
        {text_with({{"link", "null"}}), [](Sample& s) { s.link.reset(); }},
        {text_with({{"link", R"({})"}}), [](Sample& s) { s.link = Link{}; }},
        {text_with({{"link", R"({"x":1,"vendor_id":1,"x":"again","lower_bound":true,"y":1e999})"}}),
         [](Sample& s) { s.link = Link{std::nullopt, std::nullopt, true, 1}; }},
        {text_with({{"link", R"(["sata",1000000,true,null])"}}),
         [](Sample& s) { s.link = Link{Bus::sata, 1000000, true, std::nullopt}; }},
        {text_with({{"buffer_mib", "256"}}), [](Sample&) {}},
        {text_with({{"buffer_mib", "4096"}}), [](Sample& s) { s.buffer_mib = 4096; }},
        {text_with({{"entries", "[]"}}), [](Sample& s) { s.entries.clear(); }},
        {text_with({{"entries", R"([["a","b"],{"identity":"d","suffix":"c","z":null}])"}}),
         [](Sample& s) { s.entries = {{"a", "b"}, {"c", "d"}}; }},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh base sample, so its change function only states the
        // difference that its text should cause.
        Sample want = base_sample();
        c.change(want);
        auto got = read_record<Sample>(c.text);
        ASSERT_TRUE(got) << c.text << "\n" << got.error().message();
        // Compares whole records, so a text that disturbs some other member fails as well.
        EXPECT_TRUE(equal(*got, want)) << c.text << "\ngot  " << show(*got) << "\nwant " << show(want);
        // What is read writes back to text that reads to the same record.
        auto again = read_record<Sample>(*record_text(*got));
        ASSERT_TRUE(again) << c.text;
        EXPECT_TRUE(equal(*again, want)) << c.text;
    }
}

TEST(JsonRecord, RefusesWithTheRuleMessages) {
    // The message lists members in declared order, so adding a field to Sample changes this text
    // and the element count 14 further down.
    const std::string fields =
        "one of `name`, `path`, `flag`, `small`, `port`, `count`, `size`, `offset`, `bus`, `auth`, `model`, "
        "`entries`, `link`, `buffer_mib`";
    // Follows the order of json_enum_names, including the name "unknown", which is an ordinary
    // value here.
    const std::string buses = "one of `usb`, `nvme`, `sata`, `scsi`, `other`, `unknown`";
    struct Case {
        std::string text;
        // The position is where the reader stood when it gave up, which need not be the start of
        // the faulty value. A missing field is noticed only at the closing brace, and an array in
        // place of a path is reported at column 7, just before its bracket.
        std::string message;
    };
    // Some cases turn on reading order. With bus and path both removed, path is reported because
    // it is declared earlier. In the unclosed {"usb":null case, the brace meant for Sample closes
    // the bus object, so the text ends while Sample is still open. Integers beyond the 64-bit
    // limits, such as 18446744073709551616, are read as floating point and then refused by type,
    // not by range.
    const Case cases[] = {
        // Members
        {text_with({{"note", "1"}}), "unknown field `note`, expected " + fields + " at line 2 column 6"},
        {text_with({{"count", "1"}, {"count", "1"}}), "duplicate field `count` at line 3 column 7"},
        {text_with({{"model", "null"}, {"model", "null"}}), "duplicate field `model` at line 3 column 7"},
        {text_with({{"name", ""}}), "missing field `name` at line 2 column 1"},
        {text_with({{"bus", ""}, {"path", ""}}), "missing field `path` at line 2 column 1"},
        {text_with({{"entries", ""}}), "missing field `entries` at line 2 column 1"},
        {text_with({{"flag", "null"}}), "invalid type: null, expected a boolean at line 2 column 11"},
        {text_with({{"flag", "1"}}), "invalid type: integer `1`, expected a boolean at line 2 column 8"},
        {text_with({{"name", "5"}}), "invalid type: integer `5`, expected a string at line 2 column 8"},
        {text_with({{"path", "[]"}}), "invalid type: sequence, expected path string at line 2 column 7"},
        {text_with({{"path", "\"\xff\""}}), "invalid unicode code point at line 2 column 10"},
        // Integers
        {text_with({{"count", "4294967296"}}), "invalid value: integer `4294967296`, expected u32 at line 2 column 18"},
        {text_with({{"count", "1.0"}}), "invalid type: floating point `1.0`, expected u32 at line 2 column 11"},
        {text_with({{"count", "1e3"}}), "invalid type: floating point `1000.0`, expected u32 at line 2 column 11"},
        {text_with({{"count", "-1"}}), "invalid value: integer `-1`, expected u32 at line 2 column 10"},
        {text_with({{"count", "-0"}}), "invalid type: floating point `-0.0`, expected u32 at line 2 column 10"},
        {text_with({{"count", "01"}}), "invalid number at line 2 column 10"},
        {text_with({{"count", "\"5\""}}), "invalid type: string \"5\", expected u32 at line 2 column 11"},
        {text_with({{"small", "256"}}), "invalid value: integer `256`, expected u8 at line 2 column 11"},
        {text_with({{"port", "65536"}}), "invalid value: integer `65536`, expected u16 at line 2 column 12"},
        {text_with({{"offset", "2147483648"}}), "invalid value: integer `2147483648`, expected i32 at line 2 column 19"},
        {text_with({{"offset", "-2147483649"}}),
         "invalid value: integer `-2147483649`, expected i32 at line 2 column 20"},
        {text_with({{"size", "18446744073709551616"}}),
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 2 column 27"},
        {text_with({{"size", "-9223372036854775809"}}),
         "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 2 column 27"},
        {text_with({{"size", "1e400"}}), "number out of range at line 2 column 12"},
        // Enumerations
        {text_with({{"bus", R"("USB")"}}), "unknown variant `USB`, expected " + buses + " at line 2 column 11"},
        {text_with({{"bus", "3"}}), "expected value at line 2 column 7"},
        {text_with({{"bus", "null"}}), "expected value at line 2 column 7"},
        {text_with({{"bus", "[\"usb\"]"}}), "expected value at line 2 column 7"},
        {text_with({{"bus", R"({"usb":1})"}}), "invalid type: integer `1`, expected unit at line 2 column 14"},
        {text_with({{"bus", R"({"usb":null,"nvme":null})"}}), "expected value at line 2 column 17"},
        {text_with({{"bus", R"({"usb":null)"}}), "EOF while parsing an object at line 3 column 1"},
        {text_with({{"bus", R"({})"}}), "expected value at line 2 column 8"},
        {text_with({{"bus", R"({"Usb":null})"}}), "unknown variant `Usb`, expected " + buses + " at line 2 column 12"},
        {text_with({{"auth", R"("private_key")"}}),
         "invalid type: unit variant, expected struct variant at line 3 column 1"},
        {text_with({{"auth", R"({"password":{}})"}}), "invalid type: map, expected unit at line 2 column 19"},
        {text_with({{"auth", R"({"secret":null})"}}),
         "unknown variant `secret`, expected `password` or `private_key` at line 2 column 16"},
        {text_with({{"auth", R"({"private_key":{}})"}}), "missing field `key_path` at line 2 column 24"},
        {text_with({{"auth", R"({"private_key":[]})"}}),
         "invalid length 0, expected struct variant Auth::PrivateKey with 1 element at line 2 column 24"},
        {text_with({{"auth", R"({"private_key":["a","b"]})"}}),
         "invalid length 2, expected struct variant Auth::PrivateKey with 1 element at line 2 column 31"},
        {text_with({{"auth", R"({"private_key":"k"})"}}),
         "invalid type: string \"k\", expected struct variant Auth::PrivateKey at line 2 column 25"},
        // Nested records and lists
        {text_with({{"entries", "\"x\""}}), "invalid type: string \"x\", expected a sequence at line 2 column 13"},
        {text_with({{"entries", "[1]"}}), "invalid type: integer `1`, expected struct Entry at line 2 column 12"},
        {text_with({{"entries", R"([{"suffix":"a"}])"}}), "missing field `identity` at line 2 column 25"},
        {text_with({{"entries", R"([{"suffix":"a","suffix":"b"}])"}}), "duplicate field `suffix` at line 2 column 33"},
        {text_with({{"entries", R"([["a"]])"}}), "invalid length 1, expected struct Entry with 2 elements at line 2 column 16"},
        {text_with({{"link", R"(["usb"])"}}), "invalid length 1, expected struct Link with 4 elements at line 2 column 14"},
        // Only members that writing may leave out may be left off; a null-written one may not.
        {text_with({{"link", R"(["sata",null])"}}),
         "invalid length 2, expected struct Link with 4 elements at line 2 column 20"},
        {text_with({{"link", R"(["usb",1,true,2,5])"}}),
         "invalid length 5, expected struct Link with 4 elements at line 2 column 25"},
        {text_with({{"link", R"({"lower_bound":"yes"})"}}),
         "invalid type: string \"yes\", expected a boolean at line 2 column 27"},
        {text_with({{"link", R"({"vendor_id":65536})"}}),
         "invalid value: integer `65536`, expected u16 at line 2 column 25"},
        {text_with({{"link", R"({"x":[1,]})"}}), "trailing comma at line 2 column 16"},
        {text_with({{"link", R"({"x":[1,}])"}}), "expected value at line 2 column 16"},
        // The whole text
        {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
        {"[]", "invalid length 0, expected struct Sample with 14 elements at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"name\"", "EOF while parsing an object at line 1 column 7"},
        {"{\"name\" \"a\"}", "expected `:` at line 1 column 9"},
        {"{\"name\":\"a\",}", "trailing comma at line 1 column 13"},
        {"{\"name\":\"a\" \"path\":\"p\"}", "expected `,` or `}` at line 1 column 13"},
        {"[\"a\" \"p\"]", "expected `,` or `]` at line 1 column 6"},
        {text_with({}) + " {}", "trailing characters at line 2 column 3"},
        {text_with({}) + "\n" + text_with({}), "trailing characters at line 3 column 1"},
    };
    for (const auto& c : cases) {
        auto got = read_record<Sample>(c.text);
        ASSERT_FALSE(got) << c.text;
        // The full message is compared, so a change in wording or in position counting shows up
        // here.
        EXPECT_EQ(got.error().message(), c.message) << c.text;
    }
}

TEST(JsonRecord, NestingLimitCountsEveryLevel) {
    // Sample and link are two levels; the skipped member's arrays make up the rest.
    auto with_arrays = [](std::size_t n) {
        // Opens and closes n arrays inside the unknown member "x", which Link skips. Skipped
        // values therefore count toward the limit as well.
        return text_with({{"link", "{\"x\":" + std::string(n, '[') + std::string(n, ']') + "}"}});
    };
    // The two records plus kMaxDepth - 2 arrays reach exactly kMaxDepth levels, the deepest text
    // accepted; one more array is refused.
    EXPECT_TRUE(read_record<Sample>(with_arrays(kMaxDepth - 2)));
    auto deep = read_record<Sample>(with_arrays(kMaxDepth - 1));
    ASSERT_FALSE(deep);
    // Twelve characters, "link":{"x":, come before the first bracket, which puts column 138 at the
    // 126th bracket. The number is tied to kMaxDepth and has to follow it.
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 2 column 138");
}

TEST(JsonRecord, BoundsTheInputAndUsesTheCallersErrorKind) {
    ReadOptions options;
    // Smaller than the base text but large enough for "[", so the two reads below fail for
    // different reasons: the first on size, the second on syntax.
    options.max_bytes = 8;
    options.error_kind = ErrorKind::invalid_input;
    auto big = read_record<Sample>(base_text(), options);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(big.error().message(), fmt::format("JSON text of {} bytes exceeds the limit of 8 bytes", base_text().size()));
    auto bad = read_record<Sample>("[", options);
    ASSERT_FALSE(bad);
    // The caller's kind applies to syntax errors as well as to the size limit. Without options the
    // kind is invalid_data, as the next check shows.
    EXPECT_EQ(bad.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(read_record<Sample>("{").error().kind(), ErrorKind::invalid_data);
}

TEST(JsonRecord, ListsAndEnumerationsStandAlone) {
    // Both spellings of an enumerator may be mixed in one list; writing it back uses only the
    // plain string.
    auto buses = read_record<std::vector<Bus>>(R"(["usb",{"other":null}, "unknown"])");
    ASSERT_TRUE(buses);
    EXPECT_EQ(*buses, (std::vector<Bus>{Bus::usb, Bus::other, Bus::unknown}));
    EXPECT_EQ(*record_text(*buses), R"(["usb","other","unknown"])");
    auto entries = read_record<std::vector<Entry>>("[]");
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty());
    // The position is that of the closing bracket, where a value was due, and not of the comma in
    // column 7.
    EXPECT_EQ(read_record<std::vector<Bus>>("[\"usb\",]").error().message(), "trailing comma at line 1 column 8");
}

TEST(JsonRecord, EqualityFollowsTheDeclaredMembers) {
    const Sample a = base_sample();
    EXPECT_TRUE(equal(a, base_sample()));
    // Every entry changes one thing. Among them are an empty string against an absent model, and a
    // speed of 0 against no speed, so a missing value is not equal to a zero one. A repeated list
    // entry and a buffer_mib off its default count too.
    const std::function<void(Sample&)> changes[] = {
        [](Sample& s) { s.name = "Disk one"; },
        [](Sample& s) { s.path = "C:\\images\\b.img"; },
        [](Sample& s) { s.flag = false; },
        [](Sample& s) { s.offset = 0; },
        [](Sample& s) { s.bus = Bus::usb; },
        [](Sample& s) { s.auth = Password{}; },
        [](Sample& s) { s.auth = PrivateKey{"other"}; },
        [](Sample& s) { s.model = ""; },
        [](Sample& s) { s.entries.push_back({".seek", "abc"}); },
        [](Sample& s) { s.entries[0].identity = "abd"; },
        [](Sample& s) { s.link.reset(); },
        [](Sample& s) { s.link->lower_bound = true; },
        [](Sample& s) { s.link->speed_kbps = 0; },
        [](Sample& s) { s.buffer_mib = 255; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        // Rebuilt on each pass so that changes do not pile up and hide one that equality misses.
        Sample b = base_sample();
        changes[i](b);
        EXPECT_FALSE(equal(a, b)) << i;
    }
}

TEST(JsonRecord, MemberWritersBuildOneObject) {
    std::string out;
    // The writer appends to out and places the commas between members, so the calls below must run
    // in the order expected in the text.
    ObjectWriter w(out);
    ASSERT_TRUE(json_write_field_tag(w, "kind", "disk"));
    ASSERT_TRUE(json_write_field_str(w, "s", "a\"b"));
    ASSERT_TRUE(json_write_field_bool(w, "b", false));
    ASSERT_TRUE(json_write_field_u8(w, "u8", 255));
    ASSERT_TRUE(json_write_field_u16(w, "u16", 65535));
    ASSERT_TRUE(json_write_field_u32(w, "u32", 0));
    ASSERT_TRUE(json_write_field_u64(w, "u64", UINT64_MAX));
    ASSERT_TRUE(json_write_field_i32(w, "i32", -7));
    // An empty optional passed to a member writer gives null; leaving a member out is decided by
    // the record declaration, not here.
    ASSERT_TRUE(json_write_field_opt_str(w, "os", std::nullopt));
    ASSERT_TRUE(json_write_field_opt_u32(w, "ou", 9u));
    ASSERT_TRUE(json_write_field_path(w, "p", fs::path("C:\\x/y")));
    ASSERT_TRUE(json_write_field(w, "l", std::vector<Bus>{Bus::sata}));
    // Needed before out is compared, since this completes the object.
    w.finish();
    EXPECT_EQ(out, R"({"kind":"disk","s":"a\"b","b":false,"u8":255,"u16":65535,"u32":0,)"
                   R"("u64":18446744073709551615,"i32":-7,"os":null,"ou":9,"p":"C:\\x/y","l":["sata"]})");

    std::string bad;
    ObjectWriter wb(bad);
#if defined(_WIN32)
    auto failed = json_write_field_path(wb, "p", fs::path(L"\xDC00"));
#else
    // C3 starts a two-byte sequence that never continues, so the path is not valid UTF-8.
    auto failed = json_write_field_path(wb, "p", fs::path("\xc3"));
#endif
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace korvu::json

namespace korvu::json {
namespace {

struct Checkpoints {
    // The same 500 is repeated in the declaration below, and the tests expect both to agree.
    std::uint32_t every_mib = 500;
    bool verify = false;
    static auto json_record() {
        return record<Checkpoints>("Checkpoints", Unknown::refuse,
                                   field("every_mib", &Checkpoints::every_mib, default_when_missing(500u)),
                                   field("verify", &Checkpoints::verify, default_value(false)));
    }
};

TEST(JsonRecord, DefaultWhenMissingIsAlwaysWrittenAndReadBackAsTheDefault) {
    EXPECT_EQ(*record_text(Checkpoints{}), R"({"every_mib":500})");
    EXPECT_EQ(*record_text(Checkpoints{64, true}), R"({"every_mib":64,"verify":true})");
    auto missing = read_record<Checkpoints>("{}");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->every_mib, 500u);
    // An empty array is accepted because both members have a default to fall back on.
    auto short_array = read_record<Checkpoints>("[]");
    ASSERT_TRUE(short_array);
    EXPECT_EQ(short_array->every_mib, 500u);
    // A null is not the same as a missing member: it is read as a value of the wrong type, and the
    // default does not step in.
    auto null = read_record<Checkpoints>(R"({"every_mib":null})");
    ASSERT_FALSE(null);
    EXPECT_EQ(null.error().message(), "invalid type: null, expected u32 at line 1 column 17");
}

}  // namespace
}  // namespace korvu::json
