#include "core/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/escape.hpp"
#include "core/hex.hpp"
#include "core/utf.hpp"

namespace korvu::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number token that from_chars reports out of range: tells overflow (true) from underflow (false)
// by the decimal exponent of its first significant digit.
bool overflows(std::string_view token) {
    std::size_t i = token[0] == '-' ? 1 : 0;
    long long int_digits = 0;
    long long first_significant = -1;  // index among all mantissa digits
    long long digit_index = 0;
    bool in_fraction = false;
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
        if (token[i] == '.') {
            in_fraction = true;
            continue;
        }
        if (!in_fraction) ++int_digits;
        if (first_significant < 0 && token[i] != '0') first_significant = digit_index;
        ++digit_index;
    }
    long long exponent = 0;
    if (i < token.size()) {
        ++i;
        bool negative = false;
        if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
        for (; i < token.size(); ++i) exponent = std::min<long long>(exponent * 10 + (token[i] - '0'), 1'000'000'000);
        if (negative) exponent = -exponent;
    }
    if (first_significant < 0) return false;
    return int_digits - 1 - first_significant + exponent > 0;
}

}  // namespace

Position position_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    Position p;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = static_cast<std::uint32_t>(offset - line_start);
    return p;
}

Error error_at(ErrorKind kind, std::string_view message, Position at) {
    return Error(kind, fmt::format("{} at line {} column {}", message, at.line, at.column));
}

std::optional<char> Reader::peek_ws() {
    while (index_ < text_.size()) {
        char c = text_[index_];
        if (c == '\n') {
            ++line_;
            line_start_ = index_ + 1;
        } else if (c != ' ' && c != '\t' && c != '\r') {
            return c;
        }
        ++index_;
    }
    return std::nullopt;
}

Position Reader::here() const {
    return Position{line_, static_cast<std::uint32_t>(index_ - line_start_ + 1)};
}

Position Reader::after() const { return Position{line_, static_cast<std::uint32_t>(index_ - line_start_)}; }

bool Reader::fail(std::string message) {
    if (failed_) return false;
    failed_ = true;
    positioned_ = true;
    error_offset_ = index_;
    message_ = std::move(message);
    return false;
}

bool Reader::fail_peek(std::string message) {
    if (failed_) return false;
    failed_ = true;
    positioned_ = true;
    error_offset_ = std::min(index_ + 1, text_.size());
    message_ = std::move(message);
    return false;
}

bool Reader::fail_later(std::string message) {
    if (failed_) return false;
    failed_ = true;
    positioned_ = false;
    message_ = std::move(message);
    return false;
}

void Reader::settle() {
    if (failed_ && !positioned_) {
        positioned_ = true;
        error_offset_ = index_;
    }
}

Position Reader::error_position() const { return position_of(text_, positioned_ ? error_offset_ : index_); }

Error Reader::error(ErrorKind kind) const { return error_at(kind, message_, error_position()); }

bool Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) return fail("EOF while parsing a value");
        char c = text_[index_++];
        if (c != expected) return fail("expected ident");
    }
    return true;
}

bool Reader::parse_hex4(std::uint32_t& out) {
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return fail("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
        int v = hex_digit_value(text_[index_++]);
        if (v < 0) return fail("invalid escape");
        out = out << 4 | static_cast<std::uint32_t>(v);
    }
    return true;
}

bool Reader::parse_escape(std::string& out) {
    if (index_ >= text_.size()) return fail("EOF while parsing a string");
    char c = text_[index_++];
    switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: return fail("invalid escape");
    }
    std::uint32_t first = 0;
    if (!parse_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(out, first);
        return true;
    }
    for (char expected : {'\\', 'u'}) {
        if (index_ >= text_.size()) return fail("EOF while parsing a string");
        if (text_[index_] != expected) return fail("unexpected end of hex escape");
        ++index_;
    }
    std::uint32_t second = 0;
    if (!parse_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail("lone leading surrogate in hex escape");
    append_utf8(out, ((first - 0xD800) << 10 | (second - 0xDC00)) + 0x10000);
    return true;
}

bool Reader::parse_string(std::string& out) {
    std::size_t start = out.size();
    std::size_t segment = index_;
    while (true) {
        if (index_ >= text_.size()) return fail("EOF while parsing a string");
        auto c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            out.append(text_.substr(segment, index_ - segment));
            ++index_;
            if (!is_valid_utf8(std::string_view(out).substr(start))) return fail("invalid unicode code point");
            return true;
        }
        if (c == '\\') {
            out.append(text_.substr(segment, index_ - segment));
            ++index_;
            if (!parse_escape(out)) return false;
            segment = index_;
        } else if (c < 0x20) {
            ++index_;
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        } else {
            ++index_;
        }
    }
}

bool Reader::skip_string() {
    scratch_.clear();
    return parse_string(scratch_);
}

bool Reader::scan_number(bool& integral) {
    integral = true;
    if (peek() == '-') eat();
    if (index_ >= text_.size()) return fail("EOF while parsing a value");
    char c = text_[index_];
    if (c == '0') {
        eat();
        if (auto n = peek(); n && is_digit(*n)) return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (auto n = peek()) {
            if (!is_digit(*n)) break;
            eat();
        }
    } else {
        eat();
        return fail("invalid number");
    }
    if (peek() == '.') {
        integral = false;
        eat();
        auto n = peek();
        if (!n) return fail_peek("EOF while parsing a value");
        if (!is_digit(*n)) return fail_peek("invalid number");
        while ((n = peek()) && is_digit(*n)) eat();
    }
    if (auto e = peek(); e == 'e' || e == 'E') {
        integral = false;
        eat();
        if (auto s = peek(); s == '+' || s == '-') eat();
        if (index_ >= text_.size()) return fail("EOF while parsing a value");
        if (!is_digit(text_[index_])) {
            eat();
            return fail("invalid number");
        }
        while (auto n = peek()) {
            if (!is_digit(*n)) break;
            eat();
        }
    }
    return true;
}

bool Reader::parse_number(Number& out) {
    std::size_t start = index_;
    bool integral = false;
    if (!scan_number(integral)) return false;
    std::string_view token = text_.substr(start, index_ - start);
    out = Number{};
    if (integral) {
        bool negative = token[0] == '-';
        std::string_view digits = negative ? token.substr(1) : token;
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (char d : digits) {
            auto digit = static_cast<std::uint64_t>(d - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                fits = false;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        if (fits && !negative) {
            out.kind = Number::Kind::unsigned_integer;
            out.unsigned_value = magnitude;
            return true;
        }
        // -0 and negatives below the signed range are floating-point numbers, as is anything beyond 64 bits.
        constexpr std::uint64_t kMaxNegativeMagnitude = std::uint64_t{1} << 63;
        if (fits && magnitude != 0 && magnitude <= kMaxNegativeMagnitude) {
            out.kind = Number::Kind::negative_integer;
            out.negative_value = magnitude == kMaxNegativeMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                                     : -static_cast<std::int64_t>(magnitude);
            return true;
        }
        out.integer_out_of_range = !fits || (negative && magnitude != 0);
    }
    out.kind = Number::Kind::floating;
    double value = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc::result_out_of_range) {
        if (overflows(token)) return fail("number out of range");
        value = token[0] == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != token.data() + token.size() || !std::isfinite(value)) {
        return fail("number out of range");
    }
    out.floating_value = value;
    return true;
}

bool Reader::enter() {
    if (depth_ >= kMaxDepth) return fail_peek("recursion limit exceeded");
    ++depth_;
    return true;
}

int Reader::next_element(bool& first) {
    auto c = peek_ws();
    if (!c) return fail_peek("EOF while parsing a list"), -1;
    if (*c == ']') return 0;
    if (first) {
        first = false;
        return 1;
    }
    if (*c != ',') return fail_peek("expected `,` or `]`"), -1;
    eat();
    c = peek_ws();
    if (!c) return fail_peek("EOF while parsing a value"), -1;
    if (*c == ']') return fail_peek("trailing comma"), -1;
    return 1;
}

int Reader::next_key(bool& first, std::string& key) {
    auto c = peek_ws();
    if (!c) return fail_peek("EOF while parsing an object"), -1;
    if (*c == '}') return 0;
    if (*c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (first) {
        first = false;
    } else {
        return fail_peek("expected `,` or `}`"), -1;
    }
    if (!c) return fail_peek("EOF while parsing a value"), -1;
    if (*c == '}') return fail_peek("trailing comma"), -1;
    if (*c != '"') return fail_peek("key must be a string"), -1;
    eat();
    key.clear();
    return parse_string(key) ? 1 : -1;
}

bool Reader::expect_colon() {
    auto c = peek_ws();
    if (!c) return fail_peek("EOF while parsing an object");
    if (*c != ':') return fail_peek("expected `:`");
    eat();
    return true;
}

bool Reader::end_array() {
    auto c = peek_ws();
    if (!c) return fail_peek("EOF while parsing a list");
    if (*c == ']') {
        eat();
        return true;
    }
    if (*c == ',') {
        eat();
        if (peek_ws() == ']') return fail_peek("trailing comma");
    }
    return fail_peek("trailing characters");
}

bool Reader::end_object() {
    auto c = peek_ws();
    if (!c) return fail_peek("EOF while parsing an object");
    if (*c == '}') {
        eat();
        return true;
    }
    if (*c == ',') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
}

void Reader::close_after_error(char closing) {
    if (settled()) return;
    if (peek_ws() == closing) eat();
    settle();
}

bool Reader::skip_value() {
    auto c = peek_ws();
    if (!c) return fail_peek("EOF while parsing a value");
    switch (*c) {
        case 'n': eat(); return parse_ident("ull");
        case 't': eat(); return parse_ident("rue");
        case 'f': eat(); return parse_ident("alse");
        case '"': eat(); return skip_string();
        case '[': {
            if (!enter()) return false;
            eat();
            bool first = true;
            int more = 0;
            while ((more = next_element(first)) == 1) {
                if (!skip_value()) return false;
            }
            if (more < 0 || !end_array()) return false;
            leave();
            return true;
        }
        case '{': {
            if (!enter()) return false;
            eat();
            bool first = true;
            int more = 0;
            std::string key;
            while ((more = next_key(first, key)) == 1) {
                if (!expect_colon() || !skip_value()) return false;
            }
            if (more < 0 || !end_object()) return false;
            leave();
            return true;
        }
        default:
            if (*c == '-' || is_digit(*c)) {
                bool integral = false;
                return scan_number(integral);
            }
            return fail_peek("expected value");
    }
}

bool Reader::fail_invalid_type(std::string_view expected) {
    auto c = peek_ws();
    std::string found;
    if (!c) return fail_peek("EOF while parsing a value");
    switch (*c) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            eat();
            std::string s;
            if (!parse_string(s)) return false;
            found = describe_string(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (*c == '-' || is_digit(*c)) {
                Number n;
                if (!parse_number(n)) return false;
                found = describe_number(n);
                break;
            }
            return fail_peek("expected value");
    }
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::finish() {
    if (peek_ws()) return fail_peek("trailing characters");
    return true;
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_integer: return fmt::format("integer `{}`", n.unsigned_value);
        case Number::Kind::negative_integer: return fmt::format("integer `{}`", n.negative_value);
        case Number::Kind::floating: break;
    }
    return fmt::format("floating point `{}`", format_float(n.floating_value));
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    append_escaped_literal(out, s);
    out.push_back('"');
    return out;
}

std::string format_float(double value) {
    if (!std::isfinite(value)) return "null";
    std::string out;
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0) return out + "0.0";
    // Shortest round-trip digits in scientific form, then laid out: plain decimals for exponents
    // from -5 to 15, scientific otherwise.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    const int k = point - length;
    if (k >= 0 && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out += fmt::format("e{}", point - 1);
    }
    return out;
}

std::string name_list(std::span<const std::string_view> names, std::string_view none_text) {
    switch (names.size()) {
        case 0: return std::string(none_text);
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

}  // namespace korvu::json
