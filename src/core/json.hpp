#pragma once

// The program's one JSON facility, value-tree layer: a strict reader into `json::Value` and a compact
// writer. Records with a fixed member list use core/json_record.hpp instead, which reads the text
// directly with the same tokeniser and messages.
//
//   auto doc = json::parse(text);            // Result<json::Value>; errors end with " at line L column C"
//   if (const json::Value* disks = doc->find("disks"); disks && disks->is_array()) ...
//   std::string out = json::to_text(value);  // compact, members in their order
//
// Reading rules: UTF-8 input, at most 127 nested arrays/objects, no trailing text, duplicate member
// names refused ("duplicate field `name`"). Integers stay exact: a non-negative one is unsigned 64-bit,
// a negative one signed 64-bit, and an integer outside both ranges is refused ("number out of range");
// a number with a fraction or exponent (and -0) is floating-point. Each value keeps the position of its
// first byte and of its end, so a caller can report its own message at the value (error_at).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json_reader.hpp"

namespace korvu::json {

enum class Type { null, boolean, integer, floating, string, array, object };

// "null", "a boolean", "an integer", "a floating-point number", "a string", "an array", "an object"
std::string_view type_name(Type type);

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
public:
    Value() = default;  // null
    static Value null();
    static Value boolean(bool b);
    static Value unsigned_integer(std::uint64_t u);
    static Value signed_integer(std::int64_t i);  // a non-negative value is kept as unsigned
    static Value floating(double d);
    static Value string(std::string s);
    static Value array(Array items);
    static Value object(Object members);

    Type type() const;
    bool is_null() const { return type() == Type::null; }
    bool is_bool() const { return type() == Type::boolean; }
    bool is_integer() const { return type() == Type::integer; }
    bool is_floating() const { return type() == Type::floating; }
    bool is_string() const { return type() == Type::string; }
    bool is_array() const { return type() == Type::array; }
    bool is_object() const { return type() == Type::object; }
    bool is_negative_integer() const;

    // Accessors; each requires the matching type.
    bool as_bool() const;
    std::uint64_t as_unsigned() const;
    std::int64_t as_negative() const;
    double as_floating() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // An integer that fits: unsigned for u64 (negative refused), signed for i64 (above the range refused).
    std::optional<std::uint64_t> get_u64() const;
    std::optional<std::int64_t> get_i64() const;

    // The first member of that name, or null when this is not an object or has no such member.
    const Value* find(std::string_view key) const;

    // Where the value starts (its first byte, 1-based column) and where reading stood after it.
    Position begin() const { return begin_; }
    Position end() const { return end_; }
    void set_positions(Position begin, Position end) {
        begin_ = begin;
        end_ = end;
    }

    // Equal types and values, members in the same order; positions are not compared.
    friend bool operator==(const Value& a, const Value& b);

private:
    // Invariant: the int64_t alternative holds only negative values.
    using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                                 std::vector<Value>, std::vector<Member>>;
    explicit Value(Storage data);

    Storage data_;
    Position begin_;
    Position end_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

struct ParseOptions {
    ErrorKind error_kind = ErrorKind::invalid_data;
    std::size_t max_bytes = kDefaultMaxInputBytes;
    // Keep repeated member names (in order) instead of refusing them, for text read before the record
    // that interprets it knows which names it takes.
    bool allow_duplicate_keys = false;
    // Keep an integer beyond the 64-bit ranges as a floating-point number instead of refusing it, as a
    // record reader does for what it buffers.
    bool wide_integers_as_floating = false;
};

// Exactly one value, with white space around it.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Reads one value at the reader's position (white space first); the building block of parse().
bool parse_value(Reader& reader, Value& out, const ParseOptions& options = {});

// How reading errors name a value found: null, boolean `true`, integer `5`, floating point `1.0`,
// string "x", sequence, map.
std::string describe_value(const Value& value);

// Appends the quoted string: quotation mark, backslash and bytes below 32 escaped (b, t, n, f, r or
// \u00xx in lower case), every other byte unchanged, so UTF-8 stays UTF-8 and the solidus is not escaped.
void append_string(std::string_view text, std::string& out);

// Compact text: no white space anywhere; floating-point numbers as format_float (non-finite ones as null).
void write(const Value& value, std::string& out);
std::string to_text(const Value& value);

}  // namespace korvu::json
