#pragma once

// Records as JSON: each record type declares its members once, and reading, writing and equality all
// come from that declaration.
//
// Declaring a record (a static member function, or a free function `json_record(json::Tag<T>)` found
// by argument-dependent lookup when the type is defined elsewhere):
//
//   struct LocalDiskSelection {
//       std::string path;
//       std::uint64_t size_bytes = 0;
//       std::optional<std::string> model;
//       std::optional<ConnectionBus> connection_bus;
//       std::uint32_t buffer_mib = 256;
//       static auto json_record() {
//           using namespace korvu::json;
//           return record<LocalDiskSelection>("LocalDiskSelection", Unknown::refuse,
//               field("path", &LocalDiskSelection::path),                  // required
//               field("size_bytes", &LocalDiskSelection::size_bytes),
//               field("model", &LocalDiskSelection::model),                // optional: null when absent
//               field("connection_bus", &LocalDiskSelection::connection_bus, omit_when_absent),
//               field("buffer_mib", &LocalDiskSelection::buffer_mib, default_value(256u)));  // left out at 256
//   (default_when_missing(v) instead: always written, and a missing member reads as v)
//       }
//   };
//
// Member types: bool, std::uint8_t/16/32/64, std::int32_t (any integer type works, named u8..i64),
// std::string (text), std::filesystem::path (path), enumerations that name their values, std::optional,
// std::vector (list), declared records (nested), and std::variant of declared variant records (an
// enumeration whose values may have members).
//
// Enumerations name their values, in the order of the values, by a function in the enumeration's
// namespace (found by argument-dependent lookup):
//   inline std::span<const std::string_view> json_enum_names(ConnectionBus) {
//       static constexpr std::string_view names[] = {"usb", "nvme", "sata", "scsi", "other", "unknown"};
//       return names;
//   }
//
// An enumeration with members is a std::variant whose alternatives are declared with variant_record;
// an alternative without members is a plain name:
//   struct Password { static auto json_record() {
//       return json::variant_record<Password>("password", "AuthReference::Password", json::Unknown::skip); } };
//   struct PrivateKey { std::filesystem::path key_path;
//       static auto json_record() { return json::variant_record<PrivateKey>("private_key",
//           "AuthReference::PrivateKey", json::Unknown::skip, json::field("key_path", &PrivateKey::key_path)); } };
//   using AuthReference = std::variant<Password, PrivateKey>;   // "password" or {"private_key":{"key_path":…}}
//
// An internally tagged record (one object whose member "kind" names the alternative, beside that
// alternative's members) is a std::variant of variant records that also declares its tag:
//   inline json::TaggedDecl json_tagged(json::Tag<Destination>) {
//       return {"kind", "internally tagged enum Destination"};
//   }
// It is buffered whole before its members are read, so the tag may stand anywhere (see Codec below).
//
// Use:
//   Result<LocalDiskSelection> s = json::read_record<LocalDiskSelection>(text, {.error_kind = ErrorKind::invalid_input});
//   Result<std::string> text = json::record_text(selection);      // compact, members in declared order
//   bool same = json::equal(a, b);   // member by member, as declared; a nested record's own == wins
//
// Reading follows the record rules: duplicate members always refused, unknown ones refused or skipped as
// the record says, a record also accepted as an array of its members' values in declared order (trailing
// members that may be left out when writing may be left off), enumerations as a name or as an object
// with the name as its single member; the first error ends reading with its message and position.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"

namespace korvu::json {

// Declarations

enum class Unknown { refuse, skip };

enum class Presence {
    required,
    optional_null,  // std::optional member written as null when absent
    optional_omit,  // std::optional member left out when absent
    defaulted,      // left out when equal to its default; a missing member takes the default
    read_default,   // always written; a missing member takes the default
};

struct OmitWhenAbsent {};
inline constexpr OmitWhenAbsent omit_when_absent{};

template <class T>
struct DefaultValue {
    T value;
};
template <class T>
DefaultValue<T> default_value(T value) {
    return DefaultValue<T>{std::move(value)};
}

template <class T>
struct DefaultWhenMissing {
    T value;
};
template <class T>
DefaultWhenMissing<T> default_when_missing(T value) {
    return DefaultWhenMissing<T>{std::move(value)};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class Owner, class T>
struct Field {
    using owner_type = Owner;
    using value_type = T;
    std::string_view name;
    T Owner::*member;
    Presence presence;
    std::optional<T> default_;

    // May the member be missing on reading (and left off the end of the array form)?
    bool has_default() const {
        return presence == Presence::optional_omit || presence == Presence::defaulted ||
               presence == Presence::read_default;
    }
};

template <class Owner, class T>
Field<Owner, T> field(std::string_view name, T Owner::*member) {
    return Field<Owner, T>{name, member, IsOptional<T>::value ? Presence::optional_null : Presence::required,
                           std::nullopt};
}

template <class Owner, class T>
Field<Owner, std::optional<T>> field(std::string_view name, std::optional<T> Owner::*member, OmitWhenAbsent) {
    return Field<Owner, std::optional<T>>{name, member, Presence::optional_omit, std::nullopt};
}

template <class Owner, class T, class D>
Field<Owner, T> field(std::string_view name, T Owner::*member, DefaultValue<D> def) {
    return Field<Owner, T>{name, member, Presence::defaulted, T(std::move(def.value))};
}

template <class Owner, class T, class D>
Field<Owner, T> field(std::string_view name, T Owner::*member, DefaultWhenMissing<D> def) {
    return Field<Owner, T>{name, member, Presence::read_default, T(std::move(def.value))};
}

template <class T, class... Fields>
struct RecordDecl {
    std::string_view type_name;     // "LocalDiskSelection", "AuthReference::PrivateKey"
    std::string_view variant_name;  // the JSON name of a variant alternative; empty for a plain record
    Unknown unknown;
    std::tuple<Fields...> fields;
    std::array<std::string_view, sizeof...(Fields)> names;

    static constexpr std::size_t size = sizeof...(Fields);
    bool is_variant() const { return !variant_name.empty(); }
};

template <class T, class... Fields>
RecordDecl<T, Fields...> record(std::string_view type_name, Unknown unknown, Fields... fields) {
    static_assert((std::is_same_v<typename Fields::owner_type, T> && ...), "fields of another record");
    return RecordDecl<T, Fields...>{type_name, {}, unknown, std::tuple<Fields...>(fields...), {fields.name...}};
}

template <class T, class... Fields>
RecordDecl<T, Fields...> variant_record(std::string_view json_name, std::string_view type_name, Unknown unknown,
                                        Fields... fields) {
    static_assert((std::is_same_v<typename Fields::owner_type, T> && ...), "fields of another record");
    return RecordDecl<T, Fields...>{type_name, json_name, unknown, std::tuple<Fields...>(fields...), {fields.name...}};
}

template <class T>
struct Tag {};

template <class T>
concept DeclaresItself = requires { T::json_record(); };
template <class T>
concept DeclaredElsewhere = requires { json_record(Tag<T>{}); };
template <class T>
concept Record = DeclaresItself<T> || DeclaredElsewhere<T>;

template <Record T>
const auto& declaration() {
    static const auto decl = [] {
        if constexpr (DeclaresItself<T>) {
            return T::json_record();
        } else {
            return json_record(Tag<T>{});
        }
    }();
    return decl;
}

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
    { json_enum_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <class E>
std::span<const std::string_view> enum_names() {
    return json_enum_names(E{});
}

// "struct X" or "struct variant X"; the length form adds " with N elements" (" with 1 element").
std::string record_description(std::string_view type_name, bool is_variant);
std::string record_length_description(std::string_view type_name, bool is_variant, std::size_t members);

// The writer of the record rules: a record is an object writer over one growable buffer.

class ObjectWriter {
public:
    explicit ObjectWriter(std::string& buffer) : buffer_(buffer) { buffer_.push_back('{'); }
    // The comma when needed, the key and the colon; the caller appends the value.
    void key(std::string_view name);
    void finish() { buffer_.push_back('}'); }
    std::string& buffer() { return buffer_; }

private:
    std::string& buffer_;
    bool first_ = true;
};

inline constexpr std::string_view kInvalidPathMessage = "path contains invalid UTF-8 characters";

Result<void> json_write_field_str(ObjectWriter& w, std::string_view key, std::string_view value);
Result<void> json_write_field_path(ObjectWriter& w, std::string_view key, const std::filesystem::path& value);
Result<void> json_write_field_bool(ObjectWriter& w, std::string_view key, bool value);
Result<void> json_write_field_u8(ObjectWriter& w, std::string_view key, std::uint8_t value);
Result<void> json_write_field_u16(ObjectWriter& w, std::string_view key, std::uint16_t value);
Result<void> json_write_field_u32(ObjectWriter& w, std::string_view key, std::uint32_t value);
Result<void> json_write_field_u64(ObjectWriter& w, std::string_view key, std::uint64_t value);
Result<void> json_write_field_i32(ObjectWriter& w, std::string_view key, std::int32_t value);
Result<void> json_write_field_opt_str(ObjectWriter& w, std::string_view key, const std::optional<std::string>& value);
Result<void> json_write_field_opt_u32(ObjectWriter& w, std::string_view key, std::optional<std::uint32_t> value);
// The fixed tag of an internally tagged record, e.g. "kind":"disk".
Result<void> json_write_field_tag(ObjectWriter& w, std::string_view key, std::string_view tag);

// Value forms. Codec<T>::read reads one value at the reader's position, from_value reads it from a
// buffered tree (errors then positioned by the enclosing record), write appends it.

template <class T, class = void>
struct Codec;

template <class T>
bool read_value(Reader& r, T& out) {
    return Codec<T>::read(r, out);
}
template <class T>
Result<void> write_value(const T& value, std::string& out) {
    return Codec<T>::write(value, out);
}

// Any declared value form as one member.
template <class T>
Result<void> json_write_field(ObjectWriter& w, std::string_view key, const T& value) {
    w.key(key);
    return Codec<T>::write(value, w.buffer());
}

template <>
struct Codec<bool> {
    static bool read(Reader& r, bool& out);
    static bool from_value(const Value& v, bool& out, Reader& r);
    static Result<void> write(bool value, std::string& out);
};

template <>
struct Codec<std::string> {
    static bool read(Reader& r, std::string& out);
    static bool from_value(const Value& v, std::string& out, Reader& r);
    static Result<void> write(const std::string& value, std::string& out);
};

template <>
struct Codec<std::filesystem::path> {
    static bool read(Reader& r, std::filesystem::path& out);
    static bool from_value(const Value& v, std::filesystem::path& out, Reader& r);
    static Result<void> write(const std::filesystem::path& value, std::string& out);
};

namespace detail {
// Reads a JSON integer into [min, max]; `type` names the type in messages (u32, i32, ...).
bool read_integer(Reader& r, std::int64_t min, std::uint64_t max, std::string_view type, Number& out);
bool integer_from_value(const Value& v, std::int64_t min, std::uint64_t max, std::string_view type, Reader& r,
                        Number& out);

template <class T>
T integer_of(const Number& n) {
    return n.kind == Number::Kind::negative_integer ? static_cast<T>(n.negative_value) : static_cast<T>(n.unsigned_value);
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string type_name() {
        return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8);
    }
    static bool read(Reader& r, T& out) {
        Number n;
        if (!detail::read_integer(r, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                  static_cast<std::uint64_t>(std::numeric_limits<T>::max()), type_name(), n)) {
            return false;
        }
        out = detail::integer_of<T>(n);
        return true;
    }
    static bool from_value(const Value& v, T& out, Reader& r) {
        Number n;
        if (!detail::integer_from_value(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                        static_cast<std::uint64_t>(std::numeric_limits<T>::max()), type_name(), r, n)) {
            return false;
        }
        out = detail::integer_of<T>(n);
        return true;
    }
    static Result<void> write(T value, std::string& out) {
        out += fmt::format("{}", value);
        return {};
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static bool read(Reader& r, std::optional<T>& out) {
        if (r.peek_ws() == 'n') {
            r.eat();
            if (!r.parse_ident("ull")) return false;
            out.reset();
            return true;
        }
        return Codec<T>::read(r, out.emplace());
    }
    static bool from_value(const Value& v, std::optional<T>& out, Reader& r) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return Codec<T>::from_value(v, out.emplace(), r);
    }
    static Result<void> write(const std::optional<T>& value, std::string& out) {
        if (!value) {
            out += "null";
            return {};
        }
        return Codec<T>::write(*value, out);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static bool read(Reader& r, std::vector<T>& out) {
        auto c = r.peek_ws();
        if (!c) return r.fail_peek("EOF while parsing a value");
        if (*c != '[') return r.fail_invalid_type("a sequence");
        if (!r.enter()) return false;
        r.eat();
        out.clear();
        bool first = true;
        int more = 0;
        while ((more = r.next_element(first)) == 1) {
            if (!Codec<T>::read(r, out.emplace_back())) {
                r.close_after_error(']');
                return false;
            }
        }
        if (more < 0 || !r.end_array()) return false;
        r.leave();
        return true;
    }
    static bool from_value(const Value& v, std::vector<T>& out, Reader& r) {
        if (!v.is_array()) return r.fail_later(fmt::format("invalid type: {}, expected a sequence", describe_value(v)));
        out.clear();
        for (const Value& item : v.as_array()) {
            if (!Codec<T>::from_value(item, out.emplace_back(), r)) return false;
        }
        return true;
    }
    static Result<void> write(const std::vector<T>& value, std::string& out) {
        out.push_back('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0) out.push_back(',');
            TRY_V(Codec<T>::write(value[i], out));
        }
        out.push_back(']');
        return {};
    }
};

namespace detail {

template <class T>
bool value_equal(const T& a, const T& b);

// Where a name was read from: an error in a streamed name is positioned at once, one in a buffered value
// by the enclosing record once it has stopped reading.
enum class NameSource { streamed, buffered };

inline bool find_name(Reader& r, std::span<const std::string_view> names, const std::string& name, std::size_t& index,
                      NameSource source) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            index = i;
            return true;
        }
    }
    std::string message =
        fmt::format("unknown variant `{}`, expected {}", name, name_list(names, "there are no variants"));
    return source == NameSource::streamed ? r.fail(std::move(message)) : r.fail_later(std::move(message));
}

// The two ways an enumeration value is written.
enum class EnumerationForm { name, object };

// Reads an enumeration: a name string, or an object whose single member is named after the value.
// read_content(index, form) reads what the value holds: in the object form the member's value (null for a
// value without members), in the name form nothing (it refuses a value that needs members).
template <class ReadContent>
bool read_enumeration(Reader& r, std::span<const std::string_view> names, std::size_t& index,
                      ReadContent&& read_content) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    std::string name;
    if (*c == '"') {
        r.eat();
        return r.parse_string(name) && find_name(r, names, name, index, NameSource::streamed) &&
               read_content(index, EnumerationForm::name);
    }
    if (*c != '{') return r.fail_peek("expected value");
    if (!r.enter()) return false;
    r.eat();
    c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    if (*c != '"') return r.fail_invalid_type("variant identifier");
    r.eat();
    if (!r.parse_string(name) || !find_name(r, names, name, index, NameSource::streamed) || !r.expect_colon() ||
        !read_content(index, EnumerationForm::object)) {
        return false;
    }
    r.leave();
    c = r.peek_ws();
    if (!c) return r.fail("EOF while parsing an object");
    if (*c != '}') return r.fail("expected value");
    r.eat();
    return true;
}

// The same from a buffered value, where the single member's value of a value without members may be
// null or an empty object. content(index, member_value): member_value is null for the string form.
template <class Content>
bool enumeration_from_value(const Value& v, Reader& r, std::span<const std::string_view> names, std::size_t& index,
                            Content&& content) {
    if (v.is_string()) return find_name(r, names, v.as_string(), index, NameSource::buffered) && content(index, nullptr);
    if (!v.is_object()) {
        return r.fail_later(fmt::format("invalid type: {}, expected string or map", describe_value(v)));
    }
    if (v.as_object().size() != 1) return r.fail_later("invalid value: map, expected map with a single key");
    const Member& m = v.as_object().front();
    return find_name(r, names, m.key, index, NameSource::buffered) && content(index, &m.value);
}

// The member value of a value without members in the object form: null.
bool read_unit(Reader& r);
bool unit_from_value(const Value& v, Reader& r);

template <class F>
bool read_field(const F& f, Reader& r, typename F::owner_type& out) {
    return Codec<typename F::value_type>::read(r, out.*(f.member));
}

template <class F>
bool field_from_value(const F& f, const Value& v, Reader& r, typename F::owner_type& out) {
    return Codec<typename F::value_type>::from_value(v, out.*(f.member), r);
}

template <class F>
bool take_missing(const F& f, Reader& r, typename F::owner_type& out) {
    switch (f.presence) {
        case Presence::optional_null:
        case Presence::optional_omit:
            if constexpr (IsOptional<typename F::value_type>::value) (out.*(f.member)).reset();
            return true;
        case Presence::defaulted:
        case Presence::read_default: out.*(f.member) = *f.default_; return true;
        case Presence::required: break;
    }
    return r.fail_later(fmt::format("missing field `{}`", f.name));
}

// Calls fn(field) for the field at `index`.
template <class Decl, class Fn>
bool with_field(const Decl& d, std::size_t index, Fn&& fn) {
    return std::apply(
        [&](const auto&... f) {
            std::size_t i = 0;
            bool ok = true;
            ((i++ == index ? (ok = fn(f)) : false), ...);
            return ok;
        },
        d.fields);
}

template <class Decl>
std::size_t field_index(const Decl& d, std::string_view key) {
    for (std::size_t i = 0; i < Decl::size; ++i) {
        if (d.names[i] == key) return i;
    }
    return Decl::size;
}

template <class Decl, class T, std::size_t N>
bool take_all_missing(const Decl& d, const std::array<bool, N>& seen, Reader& r, T& out) {
    return std::apply(
        [&](const auto&... f) {
            std::size_t i = 0;
            bool ok = true;
            ((ok = ok && (seen[i++] || take_missing(f, r, out))), ...);
            return ok;
        },
        d.fields);
}

template <class Decl>
bool unknown_field(const Decl& d, Reader& r, std::string_view key) {
    return r.fail_later(
        fmt::format("unknown field `{}`, expected {}", key, name_list(d.names, "there are no fields")));
}

template <class Decl>
bool length_error(const Decl& d, Reader& r, std::size_t count) {
    return r.fail_later(fmt::format("invalid length {}, expected {}", count,
                                    record_length_description(d.type_name, d.is_variant(), Decl::size)));
}

template <class Decl, class T>
bool read_object_members(const Decl& d, Reader& r, T& out) {
    std::array<bool, Decl::size> seen{};
    bool first = true;
    int more = 0;
    std::string key;
    while ((more = r.next_key(first, key)) == 1) {
        std::size_t index = field_index(d, key);
        if (index == Decl::size) {
            if (d.unknown == Unknown::refuse) return unknown_field(d, r, key);
            if (!r.expect_colon() || !r.skip_value()) return false;
            continue;
        }
        if (seen[index]) return r.fail_later(fmt::format("duplicate field `{}`", key));
        seen[index] = true;
        if (!r.expect_colon() || !with_field(d, index, [&](const auto& f) { return read_field(f, r, out); })) {
            return false;
        }
    }
    return more == 0 && take_all_missing(d, seen, r, out);
}

template <class Decl, class T>
bool read_array_members(const Decl& d, Reader& r, T& out) {
    bool first = true;
    std::size_t count = 0;
    bool ok = std::apply(
        [&](const auto&... f) {
            bool good = true;
            auto one = [&](const auto& fd) {
                int more = r.next_element(first);
                if (more < 0) return false;
                if (more == 1) {
                    ++count;
                    return read_field(fd, r, out);
                }
                if (fd.has_default()) return take_missing(fd, r, out);
                return length_error(d, r, count);
            };
            ((good = good && one(f)), ...);
            return good;
        },
        d.fields);
    if (!ok) return false;
    int more = r.next_element(first);
    if (more == 0) return true;
    // More values than members: count them all for the message.
    while (more == 1) {
        if (!r.skip_value()) return false;
        ++count;
        more = r.next_element(first);
    }
    return more == 0 && length_error(d, r, count);
}

// A record's members as an object or as an array of their values.
template <class Decl, class T>
bool read_record_body(const Decl& d, Reader& r, T& out) {
    auto c = r.peek_ws();
    if (!c) return r.fail_peek("EOF while parsing a value");
    if (*c != '{' && *c != '[') return r.fail_invalid_type(record_description(d.type_name, d.is_variant()));
    const bool object = *c == '{';
    if (!r.enter()) return false;
    r.eat();
    bool ok = object ? read_object_members(d, r, out) : read_array_members(d, r, out);
    if (!ok) {
        r.close_after_error(object ? '}' : ']');
        return false;
    }
    if (!(object ? r.end_object() : r.end_array())) return false;
    r.leave();
    return true;
}

// The same from buffered members (`members`) or values (`items`); errors are positioned by the reader's
// enclosing value once it stops.
template <class Decl, class T>
bool record_from_members(const Decl& d, std::span<const Member> members, Reader& r, T& out) {
    std::array<bool, Decl::size> seen{};
    for (const Member& m : members) {
        std::size_t index = field_index(d, m.key);
        if (index == Decl::size) {
            if (d.unknown == Unknown::refuse) return unknown_field(d, r, m.key);
            continue;
        }
        if (seen[index]) return r.fail_later(fmt::format("duplicate field `{}`", m.key));
        seen[index] = true;
        if (!with_field(d, index, [&](const auto& f) { return field_from_value(f, m.value, r, out); })) return false;
    }
    return take_all_missing(d, seen, r, out);
}

template <class Decl, class T>
bool record_from_items(const Decl& d, std::span<const Value> items, Reader& r, T& out) {
    std::size_t i = 0;
    bool ok = std::apply(
        [&](const auto&... f) {
            bool good = true;
            auto one = [&](const auto& fd) {
                if (i < items.size()) return field_from_value(fd, items[i++], r, out);
                if (fd.has_default()) return take_missing(fd, r, out);
                return length_error(d, r, i);
            };
            ((good = good && one(f)), ...);
            return good;
        },
        d.fields);
    if (!ok) return false;
    return items.size() <= Decl::size || length_error(d, r, items.size());
}

template <class Decl, class T>
bool record_from_value(const Decl& d, const Value& v, Reader& r, T& out) {
    if (v.is_object()) return record_from_members(d, v.as_object(), r, out);
    if (v.is_array()) return record_from_items(d, v.as_array(), r, out);
    return r.fail_later(fmt::format("invalid type: {}, expected {}", describe_value(v),
                                    record_description(d.type_name, d.is_variant())));
}

template <class F>
Result<void> write_field(const F& f, const typename F::owner_type& value, ObjectWriter& w) {
    const auto& v = value.*(f.member);
    if constexpr (IsOptional<typename F::value_type>::value) {
        if (f.presence == Presence::optional_omit && !v) return {};
    }
    if (f.presence == Presence::defaulted && value_equal(v, *f.default_)) return {};
    return json_write_field(w, f.name, v);
}

template <class Decl, class T>
Result<void> write_record_members(const Decl& d, const T& value, ObjectWriter& w) {
    Result<void> result;
    std::apply([&](const auto&... f) { ((result = result ? write_field(f, value, w) : result), ...); }, d.fields);
    return result;
}

template <class Decl, class T>
Result<void> write_record_object(const Decl& d, const T& value, std::string& out) {
    ObjectWriter w(out);
    TRY_V(write_record_members(d, value, w));
    w.finish();
    return {};
}

}  // namespace detail

template <NamedEnum E>
struct Codec<E> {
    static bool read(Reader& r, E& out) {
        std::size_t index = 0;
        if (!detail::read_enumeration(r, enum_names<E>(), index, [&](std::size_t, detail::EnumerationForm form) {
                return form == detail::EnumerationForm::name || detail::read_unit(r);
            })) {
            return false;
        }
        out = static_cast<E>(index);
        return true;
    }
    static bool from_value(const Value& v, E& out, Reader& r) {
        std::size_t index = 0;
        if (!detail::enumeration_from_value(v, r, enum_names<E>(), index, [&](std::size_t, const Value* content) {
                return !content || detail::unit_from_value(*content, r);
            })) {
            return false;
        }
        out = static_cast<E>(index);
        return true;
    }
    static Result<void> write(E value, std::string& out) {
        append_string(enum_names<E>()[static_cast<std::size_t>(value)], out);
        return {};
    }
};

template <Record T>
struct Codec<T> {
    static bool read(Reader& r, T& out) { return detail::read_record_body(declaration<T>(), r, out); }
    static bool from_value(const Value& v, T& out, Reader& r) {
        return detail::record_from_value(declaration<T>(), v, r, out);
    }
    static Result<void> write(const T& value, std::string& out) {
        return detail::write_record_object(declaration<T>(), value, out);
    }
};

// An internally tagged record: one object whose member `tag` names the alternative, beside that
// alternative's own members. A variant declares it by a function found by lookup, for example
//   inline json::TaggedDecl json_tagged(json::Tag<Destination>) {
//       return {"kind", "internally tagged enum Destination"};
//   }
// with alternatives declared by variant_record ("disk", "Destination::Disk", ...). The whole value is
// buffered before its members are interpreted, so the tag may stand anywhere; errors in the buffered
// members are positioned where the enclosing record stops reading.
struct TaggedDecl {
    std::string_view tag;
    std::string_view description;
};

template <class V>
concept Tagged = requires { { json_tagged(Tag<V>{}) } -> std::convertible_to<TaggedDecl>; };

// An enumeration whose values may have members, written "name" for one without members and
// {"name":{members}} for one with members; or, when the variant declares a tag, an internally tagged record.
template <Record... Alts>
struct Codec<std::variant<Alts...>> {
    using V = std::variant<Alts...>;
    static constexpr bool tagged = Tagged<V>;

    static std::span<const std::string_view> names() {
        static const std::array<std::string_view, sizeof...(Alts)> n = {declaration<Alts>().variant_name...};
        return n;
    }

    template <class Fn>
    static bool with_alternative(std::size_t index, Fn&& fn) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool ok = false;
            ((I == index ? (ok = fn(std::integral_constant<std::size_t, I>{})) : false), ...);
            return ok;
        }(std::index_sequence_for<Alts...>{});
    }

    // Streaming, untagged: the alternative's content once its name is known.
    static bool read_content(Reader& r, V& out, std::size_t index, detail::EnumerationForm form) {
        return with_alternative(index, [&](auto I) {
            auto& alt = out.template emplace<I.value>();
            const auto& d = declaration<std::variant_alternative_t<I.value, V>>();
            if constexpr (std::remove_cvref_t<decltype(d)>::size == 0) {
                (void)alt;
                return form == detail::EnumerationForm::name || detail::read_unit(r);
            } else {
                if (form == detail::EnumerationForm::name) return r.fail_later("invalid type: unit variant, expected struct variant");
                return detail::read_record_body(d, r, alt);
            }
        });
    }

    static bool content_from_value(Reader& r, V& out, std::size_t index, const Value* content) {
        return with_alternative(index, [&](auto I) {
            auto& alt = out.template emplace<I.value>();
            const auto& d = declaration<std::variant_alternative_t<I.value, V>>();
            if constexpr (std::remove_cvref_t<decltype(d)>::size == 0) {
                (void)alt;
                return !content || detail::unit_from_value(*content, r);
            } else {
                if (!content) return r.fail_later("invalid type: unit variant, expected struct variant");
                return detail::record_from_value(d, *content, r, alt);
            }
        });
    }

    // Tagged: the alternative's members from what was buffered, an object's members or an array's items.
    static bool tagged_members(Reader& r, V& out, std::size_t index, std::span<const Member> members) {
        return with_alternative(index, [&](auto I) {
            return detail::record_from_members(declaration<std::variant_alternative_t<I.value, V>>(), members, r,
                                               out.template emplace<I.value>());
        });
    }
    static bool tagged_items(Reader& r, V& out, std::size_t index, std::span<const Value> items) {
        return with_alternative(index, [&](auto I) {
            return detail::record_from_items(declaration<std::variant_alternative_t<I.value, V>>(), items, r,
                                             out.template emplace<I.value>());
        });
    }

    static bool read_tag(Reader& r, std::size_t& index) {
        auto c = r.peek_ws();
        if (!c) return r.fail_peek("EOF while parsing a value");
        if (*c != '"') return r.fail_invalid_type("variant identifier");
        r.eat();
        std::string name;
        return r.parse_string(name) && detail::find_name(r, names(), name, index, detail::NameSource::streamed);
    }

    static bool read_tagged(Reader& r, V& out) {
        const TaggedDecl t = json_tagged(Tag<V>{});
        auto c = r.peek_ws();
        if (!c) return r.fail_peek("EOF while parsing a value");
        if (*c != '{' && *c != '[') return r.fail_invalid_type(t.description);
        const bool object = *c == '{';
        if (!r.enter()) return false;
        r.eat();
        ParseOptions buffered;
        buffered.allow_duplicate_keys = true;
        buffered.wide_integers_as_floating = true;
        std::optional<std::size_t> index;
        Object members;
        Array items;
        bool first = true;
        int more = 0;
        auto stop = [&] {
            r.close_after_error(object ? '}' : ']');
            return false;
        };
        if (object) {
            std::string key;
            while ((more = r.next_key(first, key)) == 1) {
                if (key == t.tag && index) return r.fail_later(fmt::format("duplicate field `{}`", t.tag)), stop();
                if (!r.expect_colon()) return false;
                if (key == t.tag) {
                    index.emplace();
                    if (!read_tag(r, *index)) return false;
                } else {
                    members.push_back(Member{key, Value()});
                    if (!parse_value(r, members.back().value, buffered)) return false;
                }
            }
        } else {
            more = r.next_element(first);
            if (more == 1) {
                index.emplace();
                if (!read_tag(r, *index)) return false;
                while ((more = r.next_element(first)) == 1) {
                    if (!parse_value(r, items.emplace_back(), buffered)) return false;
                }
            }
        }
        if (more < 0) return false;
        if (!index) return r.fail_later(fmt::format("missing field `{}`", t.tag)), stop();
        if (!(object ? r.end_object() : r.end_array())) return false;
        r.leave();
        return object ? tagged_members(r, out, *index, members) : tagged_items(r, out, *index, items);
    }

    static bool read(Reader& r, V& out) {
        if constexpr (tagged) {
            return read_tagged(r, out);
        } else {
            std::size_t index = 0;
            return detail::read_enumeration(
                r, names(), index, [&](std::size_t i, detail::EnumerationForm form) { return read_content(r, out, i, form); });
        }
    }

    static bool from_value(const Value& v, V& out, Reader& r) {
        if constexpr (tagged) {
            const TaggedDecl t = json_tagged(Tag<V>{});
            std::size_t index = 0;
            auto tag_from = [&](const Value& tag) {
                if (!tag.is_string()) {
                    return r.fail_later(fmt::format("invalid type: {}, expected variant identifier", describe_value(tag)));
                }
                return detail::find_name(r, names(), tag.as_string(), index, detail::NameSource::buffered);
            };
            if (v.is_object()) {
                Object rest;
                const Value* tag = nullptr;
                for (const Member& m : v.as_object()) {
                    if (m.key != t.tag) {
                        rest.push_back(m);
                    } else if (tag) {
                        return r.fail_later(fmt::format("duplicate field `{}`", t.tag));
                    } else {
                        tag = &m.value;
                    }
                }
                if (!tag) return r.fail_later(fmt::format("missing field `{}`", t.tag));
                return tag_from(*tag) && tagged_members(r, out, index, rest);
            }
            if (v.is_array()) {
                const Array& all = v.as_array();
                if (all.empty()) return r.fail_later(fmt::format("missing field `{}`", t.tag));
                return tag_from(all.front()) && tagged_items(r, out, index, std::span<const Value>(all).subspan(1));
            }
            return r.fail_later(fmt::format("invalid type: {}, expected {}", describe_value(v), t.description));
        } else {
            std::size_t index = 0;
            return detail::enumeration_from_value(v, r, names(), index, [&](std::size_t i, const Value* content) {
                return content_from_value(r, out, i, content);
            });
        }
    }

    static Result<void> write(const V& value, std::string& out) {
        return std::visit(
            [&](const auto& alt) -> Result<void> {
                const auto& d = declaration<std::remove_cvref_t<decltype(alt)>>();
                if constexpr (tagged) {
                    ObjectWriter w(out);
                    TRY_V(json_write_field_tag(w, json_tagged(Tag<V>{}).tag, d.variant_name));
                    TRY_V(detail::write_record_members(d, alt, w));
                    w.finish();
                    return {};
                } else if constexpr (std::remove_cvref_t<decltype(d)>::size == 0) {
                    append_string(d.variant_name, out);
                    return {};
                } else {
                    out.push_back('{');
                    append_string(d.variant_name, out);
                    out.push_back(':');
                    TRY_V(detail::write_record_object(d, alt, out));
                    out.push_back('}');
                    return {};
                }
            },
            value);
    }
};

// Whole texts

struct ReadOptions {
    ErrorKind error_kind = ErrorKind::invalid_data;
    std::size_t max_bytes = kDefaultMaxInputBytes;
};

// Exactly one value of type T (usually a record) in the whole text, white space around it allowed.
template <class T>
Result<T> read_record(std::string_view text, const ReadOptions& options = {}) {
    if (text.size() > options.max_bytes) {
        return failf(options.error_kind, "JSON text of {} bytes exceeds the limit of {} bytes", text.size(),
                     options.max_bytes);
    }
    Reader r(text);
    T out{};
    if (!Codec<T>::read(r, out) || !r.finish()) {
        r.settle();
        return fail(r.error(options.error_kind));
    }
    return out;
}

// Appends the compact text; on error (a path that is not valid Unicode) the caller discards the buffer.
template <class T>
Result<void> write_record(const T& value, std::string& out) {
    return Codec<T>::write(value, out);
}

// A declared value from an already parsed tree (see core/json.hpp); a message is positioned at the end
// of `value` in its text.
template <class T>
Result<T> read_record_from_value(const Value& value, ErrorKind error_kind = ErrorKind::invalid_data) {
    Reader r{std::string_view()};
    T out{};
    if (!Codec<T>::from_value(value, out, r)) return fail(error_at(error_kind, r.error_message(), value.end()));
    return out;
}

template <class T>
Result<std::string> record_text(const T& value, std::size_t initial_capacity = 0) {
    std::string out;
    out.reserve(initial_capacity);
    TRY_V(Codec<T>::write(value, out));
    return out;
}

// Equality from the declaration: declared members compared one by one (nested records the same way).

template <class T>
bool equal(const T& a, const T& b);

namespace detail {
template <class T>
bool value_equal(const T& a, const T& b) {
    if constexpr (Record<T>) {
        // A record's own equality (say, paths compared by components) wins over the declared one.
        if constexpr (requires { { a == b } -> std::convertible_to<bool>; }) {
            return a == b;
        } else {
            return equal(a, b);
        }
    } else if constexpr (IsOptional<T>::value) {
        return a.has_value() == b.has_value() && (!a || value_equal(*a, *b));
    } else if constexpr (IsVector<T>::value) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!value_equal(a[i], b[i])) return false;
        }
        return true;
    } else if constexpr (requires { std::variant_size<T>::value; }) {
        if (a.index() != b.index()) return false;
        return std::visit(
            [&](const auto& x) {
                using A = std::remove_cvref_t<decltype(x)>;
                return value_equal(x, std::get<A>(b));
            },
            a);
    } else {
        return a == b;
    }
}
}  // namespace detail

template <class T>
bool equal(const T& a, const T& b) {
    if constexpr (Record<T>) {
        return std::apply([&](const auto&... f) { return (detail::value_equal(a.*(f.member), b.*(f.member)) && ...); },
                          declaration<T>().fields);
    } else {
        return detail::value_equal(a, b);
    }
}

}  // namespace korvu::json
