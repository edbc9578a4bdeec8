#include "core/json.hpp"

#include <unordered_set>

namespace korvu::json {

std::string_view type_name(Type type) {
    switch (type) {
        case Type::null: return "null";
        case Type::boolean: return "a boolean";
        case Type::integer: return "an integer";
        case Type::floating: return "a floating-point number";
        case Type::string: return "a string";
        case Type::array: return "an array";
        case Type::object: return "an object";
    }
    return "a value";
}

Value::Value(Storage data) : data_(std::move(data)) {}
Value Value::null() { return Value(); }
Value Value::boolean(bool b) { return Value(Storage(b)); }
Value Value::unsigned_integer(std::uint64_t u) { return Value(Storage(u)); }
Value Value::floating(double d) { return Value(Storage(d)); }
Value Value::string(std::string s) { return Value(Storage(std::move(s))); }

bool Value::is_negative_integer() const { return std::holds_alternative<std::int64_t>(data_); }
bool Value::as_bool() const { return std::get<bool>(data_); }
std::uint64_t Value::as_unsigned() const { return std::get<std::uint64_t>(data_); }
std::int64_t Value::as_negative() const { return std::get<std::int64_t>(data_); }
double Value::as_floating() const { return std::get<double>(data_); }
const std::string& Value::as_string() const { return std::get<std::string>(data_); }

Value Value::signed_integer(std::int64_t i) {
    if (i >= 0) return Value(Storage(static_cast<std::uint64_t>(i)));
    return Value(Storage(i));
}

Value Value::array(Array items) { return Value(Storage(std::move(items))); }
Value Value::object(Object members) { return Value(Storage(std::move(members))); }

Type Value::type() const {
    switch (data_.index()) {
        case 0: return Type::null;
        case 1: return Type::boolean;
        case 2:
        case 3: return Type::integer;
        case 4: return Type::floating;
        case 5: return Type::string;
        case 6: return Type::array;
        default: return Type::object;
    }
}

const Array& Value::as_array() const { return std::get<Array>(data_); }
Array& Value::as_array() { return std::get<Array>(data_); }
const Object& Value::as_object() const { return std::get<Object>(data_); }
Object& Value::as_object() { return std::get<Object>(data_); }

std::optional<std::uint64_t> Value::get_u64() const {
    if (auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
    return std::nullopt;
}

std::optional<std::int64_t> Value::get_i64() const {
    if (auto* i = std::get_if<std::int64_t>(&data_)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&data_); u && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    auto* members = std::get_if<Object>(&data_);
    if (!members) return nullptr;
    for (const auto& m : *members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

namespace {

// Beyond this many members a set finds repeated names, so a huge object costs no quadratic scan.
constexpr std::size_t kLinearDuplicateScan = 16;

bool parse_array(Reader& r, Value& out, const ParseOptions& options) {
    if (!r.enter()) return false;
    r.eat();
    Array items;
    bool first = true;
    int more = 0;
    while ((more = r.next_element(first)) == 1) {
        items.emplace_back();
        if (!parse_value(r, items.back(), options)) return false;
    }
    if (more < 0 || !r.end_array()) return false;
    r.leave();
    out = Value::array(std::move(items));
    return true;
}

bool parse_object(Reader& r, Value& out, const ParseOptions& options) {
    if (!r.enter()) return false;
    r.eat();
    Object members;
    std::unordered_set<std::string> names;
    bool first = true;
    int more = 0;
    std::string key;
    while ((more = r.next_key(first, key)) == 1) {
        if (!options.allow_duplicate_keys) {
            bool repeated = false;
            if (members.size() < kLinearDuplicateScan) {
                for (const auto& m : members) repeated = repeated || m.key == key;
            } else {
                if (names.empty()) {
                    for (const auto& m : members) names.insert(m.key);
                }
                repeated = !names.insert(key).second;
            }
            if (repeated) return r.fail(fmt::format("duplicate field `{}`", key));
        }
        if (!r.expect_colon()) return false;
        members.push_back(Member{key, Value()});
        if (!parse_value(r, members.back().value, options)) return false;
    }
    if (more < 0 || !r.end_object()) return false;
    r.leave();
    out = Value::object(std::move(members));
    return true;
}

}  // namespace

bool parse_value(Reader& r, Value& out, const ParseOptions& options) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    Position begin = r.here();
    switch (*c) {
        case 'n':
            r.eat();
            if (!r.parse_ident("ull")) return false;
            out = Value::null();
            break;
        case 't':
            r.eat();
            if (!r.parse_ident("rue")) return false;
            out = Value::boolean(true);
            break;
        case 'f':
            r.eat();
            if (!r.parse_ident("alse")) return false;
            out = Value::boolean(false);
            break;
        case '"': {
            r.eat();
            std::string s;
            if (!r.parse_string(s)) return false;
            out = Value::string(std::move(s));
            break;
        }
        case '[':
            if (!parse_array(r, out, options)) return false;
            break;
        case '{':
            if (!parse_object(r, out, options)) return false;
            break;
        default: {
            if (*c != '-' && (*c < '0' || *c > '9')) return r.fail_peek("expected value");
            Number n;
            if (!r.parse_number(n)) return false;
            // The tree keeps integers exact; one beyond 64 bits would lose digits.
            if (n.integer_out_of_range && !options.wide_integers_as_floating) return r.fail("number out of range");
            switch (n.kind) {
                case Number::Kind::unsigned_integer: out = Value::unsigned_integer(n.unsigned_value); break;
                case Number::Kind::negative_integer: out = Value::signed_integer(n.negative_value); break;
                case Number::Kind::floating: out = Value::floating(n.floating_value); break;
            }
        }
    }
    out.set_positions(begin, r.after());
    return true;
}

Result<Value> parse(std::string_view text, const ParseOptions& options) {
    if (text.size() > options.max_bytes) {
        return failf(options.error_kind, "JSON text of {} bytes exceeds the limit of {} bytes", text.size(),
                     options.max_bytes);
    }
    Reader r(text);
    Value out;
    if (!parse_value(r, out, options) || !r.finish()) return fail(r.error(options.error_kind));
    return out;
}

std::string describe_value(const Value& value) {
    switch (value.type()) {
        case Type::null: return "null";
        case Type::boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
        case Type::integer:
            if (value.is_negative_integer()) return fmt::format("integer `{}`", value.as_negative());
            return fmt::format("integer `{}`", value.as_unsigned());
        case Type::floating: return fmt::format("floating point `{}`", format_float(value.as_floating()));
        case Type::string: return describe_string(value.as_string());
        case Type::array: return "sequence";
        case Type::object: return "map";
    }
    return "value";
}

void append_string(std::string_view text, std::string& out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\t': out.push_back('t'); break;
            case '\n': out.push_back('n'); break;
            case '\f': out.push_back('f'); break;
            case '\r': out.push_back('r'); break;
            default:
                out += "u00";
                out.push_back(kDigits[c >> 4]);
                out.push_back(kDigits[c & 0x0F]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

void write(const Value& value, std::string& out) {
    switch (value.type()) {
        case Type::null: out += "null"; return;
        case Type::boolean: out += value.as_bool() ? "true" : "false"; return;
        case Type::integer:
            if (value.is_negative_integer()) {
                out += fmt::format("{}", value.as_negative());
            } else {
                out += fmt::format("{}", value.as_unsigned());
            }
            return;
        case Type::floating: out += format_float(value.as_floating()); return;
        case Type::string: append_string(value.as_string(), out); return;
        case Type::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write(item, out);
            }
            out.push_back(']');
            return;
        }
        case Type::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& m : value.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                append_string(m.key, out);
                out.push_back(':');
                write(m.value, out);
            }
            out.push_back('}');
            return;
        }
    }
}

std::string to_text(const Value& value) {
    std::string out;
    write(value, out);
    return out;
}

}  // namespace korvu::json
