// Feeds arbitrary bytes to the JSON readers (the value tree and a record holding every value form);
// whatever they accept must be written back and read again to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace {

using namespace korvu::json;

enum class Bus { usb, nvme, sata };
// The unnamed parameter only selects the overload for Bus. Names stand in enumerator order, so
// nvme, value 1, pairs with names[1]; keep the two lists in step. The array is static because the
// returned span outlives the call.
std::span<const std::string_view> json_enum_names(Bus) {
    static constexpr std::string_view names[] = {"usb", "nvme", "sata"};
    return names;
}

// Has no fields, so a variant holding it covers an alternative that consists of its name alone.
struct Plain {
    static auto json_record() { return variant_record<Plain>("plain", "Key::Plain", Unknown::skip); }
};
struct Keyed {
    std::filesystem::path key_path;
    std::uint8_t slot = 0;
    static auto json_record() {
        return variant_record<Keyed>("keyed", "Key::Keyed", Unknown::skip, field("key_path", &Keyed::key_path),
                                     field("slot", &Keyed::slot, default_value(std::uint8_t{0})));
    }
};

// Combines two optionals, which carry no absence option here, with a flag that has a declared
// default.
struct Inner {
    std::optional<Bus> bus;
    bool flag = false;
    std::optional<std::uint16_t> id;
    static auto json_record() {
        return record<Inner>("Inner", Unknown::skip, field("bus", &Inner::bus),
                             field("flag", &Inner::flag, default_value(false)), field("id", &Inner::id));
    }
};

// Refuses unknown keys while the Inner nested in it skips them, so both policies meet in one
// value.
struct ToDisk {
    Inner selection;
    static auto json_record() {
        return variant_record<ToDisk>("disk", "Target::Disk", Unknown::refuse, field("selection", &ToDisk::selection));
    }
};
// The keys field nests three forms: an optional, holding a list, holding variants.
struct ToImage {
    std::string output_path;
    Bus format = Bus::usb;
    std::optional<std::vector<std::variant<Plain, Keyed>>> keys;
    static auto json_record() {
        return variant_record<ToImage>("image", "Target::Image", Unknown::refuse,
                                       field("output_path", &ToImage::output_path), field("format", &ToImage::format),
                                       field("keys", &ToImage::keys, omit_when_absent));
    }
};
using Target = std::variant<ToDisk, ToImage>;
// Only Target gets this overload, which names "kind" as the key that tells "disk" from "image".
// The variant of Plain and Keyed has none, so both ways of writing a variant are exercised.
TaggedDecl json_tagged(Tag<Target>) { return {"kind", "internally tagged enum Target"}; }

// The note and extra fields are both optional, but only extra has omit_when_absent, so an empty
// optional is tried with and without that option.
struct Outer {
    std::string text;
    std::int32_t delta = 0;
    std::uint32_t count = 0;
    std::uint64_t size = 0;
    Bus bus = Bus::usb;
    std::variant<Plain, Keyed> key;
    std::vector<Inner> inners;
    std::optional<std::string> note;
    std::optional<Inner> extra;
    std::optional<Target> target;
    static auto json_record() {
        return record<Outer>("Outer", Unknown::refuse, field("text", &Outer::text), field("delta", &Outer::delta),
                             field("count", &Outer::count), field("size", &Outer::size), field("bus", &Outer::bus),
                             field("key", &Outer::key), field("inners", &Outer::inners), field("note", &Outer::note),
                             field("extra", &Outer::extra, omit_when_absent),
                             field("target", &Outer::target, omit_when_absent));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // A refusal under one setting does not stop the other from being tried, nor the record reader
    // below, which starts again from the raw text.
    for (bool keep_duplicates : {false, true}) {
        ParseOptions options;
        options.allow_duplicate_keys = keep_duplicates;
        auto value = parse(text, options);
        if (!value) continue;
        std::string written = to_text(*value);
        // Reading back needs the same options: a tree that kept duplicate keys may write them out
        // again, and the strict setting could then refuse its own output.
        auto again = parse(written, options);
        // Comparing the texts as well catches two trees that count as equal but are written
        // differently.
        if (!again || !(*again == *value) || to_text(*again) != written) std::abort();
    }
    auto outer = read_record<Outer>(text);
    if (outer) {
        auto written = record_text(*outer);
        if (!written) std::abort();  // every text read is valid UTF-8, so its paths are writable
        auto again = read_record<Outer>(*written);
        // Uses equal() because these structs define no operator==. The last record_text is
        // dereferenced unchecked, which relies on the equality just tested and on the first write
        // having succeeded.
        if (!again || !equal(*again, *outer) || *record_text(*again) != *written) std::abort();
    } else if (outer.error().message().find(" at line ") == std::string::npos) {
        // Only the record reader is held to reporting a position; the loop above ignores the
        // messages of refused trees.
        std::abort();
    }
    return 0;
}
