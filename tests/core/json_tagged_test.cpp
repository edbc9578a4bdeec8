#include "core/json_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

namespace korvu::json {
namespace {

namespace fs = std::filesystem;

enum class Bus { usb, nvme };
std::span<const std::string_view> json_enum_names(Bus) {
    static constexpr std::string_view names[] = {"usb", "nvme"};
    return names;
}
enum class Format { raw, gzip, zstandard, lz4 };
std::span<const std::string_view> json_enum_names(Format) {
    static constexpr std::string_view names[] = {"raw", "gzip", "zstandard", "lz4"};
    return names;
}

struct Selection {
    std::string path;
    std::uint64_t size_bytes = 0;
    std::optional<std::string> model;
    std::optional<Bus> bus;
    static auto json_record() {
        return record<Selection>("Selection", Unknown::refuse, field("path", &Selection::path),
                                 field("size_bytes", &Selection::size_bytes), field("model", &Selection::model),
                                 field("bus", &Selection::bus, omit_when_absent));
    }
};

struct Plan {
    fs::path stage_dir;
    std::vector<std::string> entries;
    static auto json_record() {
        return record<Plan>("Plan", Unknown::skip, field("stage_dir", &Plan::stage_dir), field("entries", &Plan::entries));
    }
    // Paths compare by their components.
    friend bool operator==(const Plan& a, const Plan& b) {
        return a.stage_dir.lexically_normal() == b.stage_dir.lexically_normal() && a.entries == b.entries;
    }
};

struct ToDisk {
    Selection selection;
    static auto json_record() {
        return variant_record<ToDisk>("disk", "Target::Disk", Unknown::refuse, field("selection", &ToDisk::selection));
    }
};

struct ToImage {
    std::string output_path;
    Format format = Format::raw;
    std::optional<Plan> plan;
    static auto json_record() {
        return variant_record<ToImage>("image", "Target::Image", Unknown::refuse,
                                       field("output_path", &ToImage::output_path), field("format", &ToImage::format),
                                       field("plan", &ToImage::plan, omit_when_absent));
    }
};

using Target = std::variant<ToDisk, ToImage>;
TaggedDecl json_tagged(Tag<Target>) { return {"kind", "internally tagged enum Target"}; }

struct Job {
    std::string id;
    Target target;
    static auto json_record() {
        return record<Job>("Job", Unknown::refuse, field("id", &Job::id), field("target", &Job::target));
    }
};

// The target on a line of its own after the id, so columns count from the start of "target".
std::string job_text(const std::string& target) { return "{\"id\":\"j\",\n\"target\":" + target + "}"; }

TEST(JsonTagged, WritesTheTagFirst) {
    Job disk{"j", ToDisk{Selection{"\\\\.\\PhysicalDrive1", 1000, std::nullopt, std::nullopt}}};
    EXPECT_EQ(*record_text(disk),
              R"({"id":"j","target":{"kind":"disk","selection":{"path":"\\\\.\\PhysicalDrive1","size_bytes":1000,)"
              R"("model":null}}})");
    Job image{"j", ToImage{"D:\\x.img", Format::zstandard, std::nullopt}};
    EXPECT_EQ(*record_text(image), R"({"id":"j","target":{"kind":"image","output_path":"D:\\x.img","format":"zstandard"}})");
    image.target = ToImage{"o", Format::lz4, Plan{"s", {"a"}}};
    EXPECT_EQ(*record_text(image),
              R"({"id":"j","target":{"kind":"image","output_path":"o","format":"lz4","plan":{"stage_dir":"s","entries":["a"]}}})");
}

TEST(JsonTagged, ReadsTheBufferedMembers) {
    struct Case {
        std::string target;
        Target want;
    };
    const Selection sel{"p", 7, "m", Bus::nvme};
    const Case cases[] = {
        {R"({"kind":"disk","selection":{"path":"p","size_bytes":7,"model":"m","bus":"nvme"}})", ToDisk{sel}},
        {R"({"selection":{"bus":{"nvme":{}},"path":"p","model":"m","size_bytes":7},"kind":"disk"})", ToDisk{sel}},
        {R"({"selection":["p",7,"m",{"nvme":null}],"kind":"disk"})", ToDisk{sel}},
        {R"({"selection":["p",7,null],"kind":"disk"})", ToDisk{Selection{"p", 7, std::nullopt, std::nullopt}}},
        {R"({"output_path":"o","format":"raw","kind":"image"})", ToImage{"o", Format::raw, std::nullopt}},
        {R"({"output_path":"o","format":{"gzip":null},"kind":"image","plan":null})", ToImage{"o", Format::gzip, std::nullopt}},
        {R"({"kind":"image","output_path":"o","format":"lz4","plan":{"x":[1],"entries":["e"],"stage_dir":"s","x":2}})",
         ToImage{"o", Format::lz4, Plan{"s", {"e"}}}},
        {R"(["image","o","raw"])", ToImage{"o", Format::raw, std::nullopt}},
        {R"( [ "image" , "o" , "raw" , ["s",[]] ] )", ToImage{"o", Format::raw, Plan{"s", {}}}},
    };
    for (const auto& c : cases) {
        auto got = read_record<Job>(job_text(c.target));
        ASSERT_TRUE(got) << c.target << "\n" << got.error().message();
        EXPECT_TRUE(equal(got->target, c.want)) << c.target << "\n" << *record_text(*got);
        auto again = read_record<Job>(*record_text(*got));
        ASSERT_TRUE(again) << c.target;
        EXPECT_TRUE(equal(again->target, c.want)) << c.target;
    }
}

TEST(JsonTagged, RefusesWithTheRuleMessages) {
    constexpr int kAtEnd = -1;  // positioned where the job record stops: after its closing brace
    struct Case {
        std::string target;
        std::string message;
        int column;
    };
    const Case cases[] = {
        {R"({"output_path":"o","format":"raw"})", "missing field `kind`", 43},
        {R"([])", "missing field `kind`", 11},
        {R"({"kind":"image","kind":"image"})", "duplicate field `kind`", 31},
        {R"({"kind":"Disk"})", "unknown variant `Disk`, expected `disk` or `image`", 23},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier", 18},
        {R"("disk")", "invalid type: string \"disk\", expected internally tagged enum Target", 15},
        {R"({"kind":"disk"})", "missing field `selection`", kAtEnd},
        {R"({"kind":"image","format":"raw"})", "missing field `output_path`", kAtEnd},
        {R"({"kind":"image"})", "missing field `output_path`", kAtEnd},
        {R"({"kind":"disk","selection":["p",1,null],"note":1})", "unknown field `note`, expected `selection`", kAtEnd},
        {R"({"kind":"image","output_path":"a","output_path":"b","format":"raw"})", "duplicate field `output_path`",
         kAtEnd},
        {R"({"kind":"image","output_path":"a","format":"RAW"})",
         "unknown variant `RAW`, expected one of `raw`, `gzip`, `zstandard`, `lz4`", kAtEnd},
        {R"({"kind":"image","output_path":"a","format":{"raw":null,"lz4":null}})",
         "invalid value: map, expected map with a single key", kAtEnd},
        {R"({"kind":"image","output_path":"a","format":3})", "invalid type: integer `3`, expected string or map",
         kAtEnd},
        {R"({"kind":"image","output_path":"a","format":{"raw":1}})", "invalid type: integer `1`, expected unit",
         kAtEnd},
        {R"({"kind":"image","output_path":7,"format":"raw"})", "invalid type: integer `7`, expected a string", kAtEnd},
        {R"({"kind":"image","output_path":"a","format":"raw","plan":{"stage_dir":1,"entries":[]}})",
         "invalid type: integer `1`, expected path string", kAtEnd},
        {R"({"kind":"image","output_path":"a","format":"raw","plan":{"stage_dir":"s","entries":{}}})",
         "invalid type: map, expected a sequence", kAtEnd},
        {R"({"kind":"image","output_path":"a","format":"raw","plan":["s"]})",
         "invalid length 1, expected struct Plan with 2 elements", kAtEnd},
        {R"({"kind":"disk","selection":{"path":"p","size_bytes":-1,"model":null}})",
         "invalid value: integer `-1`, expected u64", kAtEnd},
        {R"({"kind":"disk","selection":{"path":"p","size_bytes":1.5,"model":null}})",
         "invalid type: floating point `1.5`, expected u64", kAtEnd},
        {R"({"kind":"disk","selection":{"path":"p","size_bytes":18446744073709551616,"model":null}})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64", kAtEnd},
        {R"({"kind":"disk","selection":{"path":"p","size_bytes":1,"model":5}})",
         "invalid type: integer `5`, expected a string", kAtEnd},
        {R"({"kind":"disk","selection":{"path":"p","size_bytes":1,"model":null,"bus":true}})",
         "invalid type: boolean `true`, expected string or map", kAtEnd},
        {R"({"kind":"disk","selection":"p"})", "invalid type: string \"p\", expected struct Selection", kAtEnd},
        {R"(["disk"])", "invalid length 0, expected struct variant Target::Disk with 1 element", kAtEnd},
        {R"(["image","o","raw",null,1])", "invalid length 4, expected struct variant Target::Image with 3 elements",
         kAtEnd},
        // Syntax inside the buffered value is reported where it stands.
        {R"({"kind":"disk","selection":{"path":"p",}})", "trailing comma at line 2 column 49", 0},
        {R"({"kind":"disk","selection":{"path":"p")", "EOF while parsing an object at line 2 column 48", 0},
    };
    for (const auto& c : cases) {
        const std::string text = job_text(c.target);
        auto got = read_record<Job>(text);
        ASSERT_FALSE(got) << c.target;
        std::string want = c.message;
        if (c.column != 0) {
            int column = c.column == kAtEnd ? static_cast<int>(9 + c.target.size() + 1) : c.column;
            want += fmt::format(" at line 2 column {}", column);
        }
        EXPECT_EQ(got.error().message(), want) << c.target;
    }
}

TEST(JsonTagged, BufferedMembersCountAgainstTheNestingLimit) {
    // The job and the target are two levels.
    auto deep = [](std::size_t n) { return job_text("{\"x\":" + std::string(n, '[') + std::string(n, ']') + "}"); };
    EXPECT_EQ(read_record<Job>(deep(kMaxDepth - 2)).error().message(),
              fmt::format("missing field `kind` at line 2 column {}", 9 + 5 + 2 * (kMaxDepth - 2) + 1));
    EXPECT_EQ(read_record<Job>(deep(kMaxDepth - 1)).error().message(), "recursion limit exceeded at line 2 column 140");
}

TEST(JsonTagged, RecordsComeFromAParsedTreeToo) {
    auto tree = parse("{\"jobs\": [\n  {\"id\":\"a\",\"target\":[\"image\",\"o\",\"gzip\"]},\n  {\"id\":\"b\"}]}");
    ASSERT_TRUE(tree);
    const Array& jobs = tree->find("jobs")->as_array();
    auto first = read_record_from_value<Job>(jobs[0]);
    ASSERT_TRUE(first);
    EXPECT_TRUE(equal(first->target, Target{ToImage{"o", Format::gzip, std::nullopt}}));
    auto second = read_record_from_value<Job>(jobs[1], ErrorKind::invalid_input);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "missing field `target` at line 3 column 12");
    EXPECT_EQ(second.error().kind(), ErrorKind::invalid_input);
}

TEST(JsonTagged, EqualityComparesTheAlternatives) {
    const Target a = ToImage{"o", Format::raw, Plan{"s", {"e"}}};
    EXPECT_TRUE(equal(a, Target{ToImage{"o", Format::raw, Plan{"s", {"e"}}}}));
    EXPECT_FALSE(equal(a, Target{ToImage{"o", Format::raw, std::nullopt}}));
    EXPECT_FALSE(equal(a, Target{ToImage{"o", Format::raw, Plan{"s", {"f"}}}}));
    EXPECT_FALSE(equal(a, Target{ToDisk{}}));
    // A nested record's own equality is used: its paths compare by components.
    EXPECT_TRUE(equal(a, Target{ToImage{"o", Format::raw, Plan{"./s", {"e"}}}}));
    EXPECT_FALSE(equal(Target{ToImage{"o", Format::raw, std::nullopt}}, Target{ToImage{"./o", Format::raw, std::nullopt}}));
}

}  // namespace
}  // namespace korvu::json
