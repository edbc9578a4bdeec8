#include "core/json_record.hpp"

#include "core/utf.hpp"

namespace korvu::json {

std::string record_description(std::string_view type_name, bool is_variant) {
    return fmt::format("{}{}", is_variant ? "struct variant " : "struct ", type_name);
}

std::string record_length_description(std::string_view type_name, bool is_variant, std::size_t members) {
    return fmt::format("{} with {} element{}", record_description(type_name, is_variant), members,
                       members == 1 ? "" : "s");
}

void ObjectWriter::key(std::string_view name) {
    if (!first_) buffer_.push_back(',');
    first_ = false;
    append_string(name, buffer_);
    buffer_.push_back(':');
}

Result<void> json_write_field_str(ObjectWriter& w, std::string_view key, std::string_view value) {
    w.key(key);
    append_string(value, w.buffer());
    return {};
}

Result<void> json_write_field_path(ObjectWriter& w, std::string_view key, const std::filesystem::path& value) {
    return json_write_field(w, key, value);
}

Result<void> json_write_field_bool(ObjectWriter& w, std::string_view key, bool value) {
    return json_write_field(w, key, value);
}

Result<void> json_write_field_u8(ObjectWriter& w, std::string_view key, std::uint8_t value) {
    return json_write_field(w, key, value);
}

Result<void> json_write_field_u16(ObjectWriter& w, std::string_view key, std::uint16_t value) {
    return json_write_field(w, key, value);
}

Result<void> json_write_field_u32(ObjectWriter& w, std::string_view key, std::uint32_t value) {
    return json_write_field(w, key, value);
}

Result<void> json_write_field_u64(ObjectWriter& w, std::string_view key, std::uint64_t value) {
    return json_write_field(w, key, value);
}

Result<void> json_write_field_i32(ObjectWriter& w, std::string_view key, std::int32_t value) {
    return json_write_field(w, key, value);
}

Result<void> json_write_field_opt_str(ObjectWriter& w, std::string_view key, const std::optional<std::string>& value) {
    return json_write_field(w, key, value);
}

Result<void> json_write_field_opt_u32(ObjectWriter& w, std::string_view key, std::optional<std::uint32_t> value) {
    return json_write_field(w, key, value);
}

Result<void> json_write_field_tag(ObjectWriter& w, std::string_view key, std::string_view tag) {
    return json_write_field_str(w, key, tag);
}

bool Codec<bool>::read(Reader& r, bool& out) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    if (*c == 't' || *c == 'f') {
        r.eat();
        out = *c == 't';
        return r.parse_ident(out ? "rue" : "alse");
    }
    return r.fail_invalid_type("a boolean");
}

bool Codec<bool>::from_value(const Value& v, bool& out, Reader& r) {
    if (!v.is_bool()) return r.fail_later(fmt::format("invalid type: {}, expected a boolean", describe_value(v)));
    out = v.as_bool();
    return true;
}

Result<void> Codec<bool>::write(bool value, std::string& out) {
    out += value ? "true" : "false";
    return {};
}

bool Codec<std::string>::read(Reader& r, std::string& out) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    if (*c != '"') return r.fail_invalid_type("a string");
    r.eat();
    out.clear();
    return r.parse_string(out);
}

bool Codec<std::string>::from_value(const Value& v, std::string& out, Reader& r) {
    if (!v.is_string()) return r.fail_later(fmt::format("invalid type: {}, expected a string", describe_value(v)));
    out = v.as_string();
    return true;
}

Result<void> Codec<std::string>::write(const std::string& value, std::string& out) {
    append_string(value, out);
    return {};
}

bool Codec<std::filesystem::path>::read(Reader& r, std::filesystem::path& out) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    if (*c != '"') return r.fail_invalid_type("path string");
    r.eat();
    std::string text;
    if (!r.parse_string(text)) return false;
    out = path_from_utf8(text);
    return true;
}

bool Codec<std::filesystem::path>::from_value(const Value& v, std::filesystem::path& out, Reader& r) {
    if (!v.is_string()) return r.fail_later(fmt::format("invalid type: {}, expected path string", describe_value(v)));
    out = path_from_utf8(v.as_string());
    return true;
}

Result<void> Codec<std::filesystem::path>::write(const std::filesystem::path& value, std::string& out) {
    const auto text = path_to_utf8_strict(value);
    if (!text) return fail(ErrorKind::invalid_input, std::string(kInvalidPathMessage));
    append_string(*text, out);
    return {};
}

namespace detail {

bool read_integer(Reader& r, std::int64_t min, std::uint64_t max, std::string_view type, Number& n) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    if (*c != '-' && (*c < '0' || *c > '9')) return r.fail_invalid_type(type);
    if (!r.parse_number(n)) return false;
    switch (n.kind) {
        case Number::Kind::unsigned_integer:
            if (n.unsigned_value <= max) return true;
            break;
        case Number::Kind::negative_integer:
            if (n.negative_value >= min) return true;
            break;
        case Number::Kind::floating:
            return r.fail(fmt::format("invalid type: {}, expected {}", describe_number(n), type));
    }
    return r.fail(fmt::format("invalid value: {}, expected {}", describe_number(n), type));
}

bool integer_from_value(const Value& v, std::int64_t min, std::uint64_t max, std::string_view type, Reader& r,
                        Number& n) {
    n = Number{};
    switch (v.type()) {
        case Type::integer:
            if (v.is_negative_integer()) {
                n.kind = Number::Kind::negative_integer;
                n.negative_value = v.as_negative();
                if (n.negative_value >= min) return true;
            } else {
                n.unsigned_value = v.as_unsigned();
                if (n.unsigned_value <= max) return true;
            }
            return r.fail_later(fmt::format("invalid value: {}, expected {}", describe_value(v), type));
        default: return r.fail_later(fmt::format("invalid type: {}, expected {}", describe_value(v), type));
    }
}

bool unit_from_value(const Value& v, Reader& r) {
    if (v.is_null() || (v.is_object() && v.as_object().empty())) return true;
    return r.fail_later(fmt::format("invalid type: {}, expected unit", describe_value(v)));
}

bool read_unit(Reader& r) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    if (*c != 'n') return r.fail_invalid_type("unit");
    r.eat();
    return r.parse_ident("ull");
}

}  // namespace detail
}  // namespace korvu::json
