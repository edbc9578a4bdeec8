#pragma once

// The strict JSON tokeniser under the value tree (core/json.hpp) and the record layer
// (core/json_record.hpp). It reads one complete text held in memory and keeps the first error with the
// position where reading stood, so every reader of the program reports the same texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace korvu::json {

// Arrays and objects may nest this deep; the outermost value is the first level.
inline constexpr std::size_t kMaxDepth = 127;
// Bound for texts whose caller sets none; records that have their own bound pass it.
inline constexpr std::size_t kDefaultMaxInputBytes = 4 * 1024 * 1024;

struct Position {
    std::uint32_t line = 1;    // 1-based
    std::uint32_t column = 0;  // bytes of the line up to and including the byte in question
    friend bool operator==(const Position&, const Position&) = default;
};

// Position of the byte boundary `offset`: its line, and the count of bytes of that line before it.
Position position_of(std::string_view text, std::size_t offset);

// "message at line {} column {}"
Error error_at(ErrorKind kind, std::string_view message, Position at);

struct Number {
    enum class Kind { unsigned_integer, negative_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double floating_value = 0;
    // Written without fraction or exponent but beyond the 64-bit range: read as a floating-point number.
    bool integer_out_of_range = false;
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t index() const { return index_; }
    std::optional<char> peek() const {
        if (index_ >= text_.size()) return std::nullopt;
        return text_[index_];
    }
    // Skips white space (space, tab, line feed, carriage return) and peeks at the next byte.
    std::optional<char> peek_ws();
    void eat() { ++index_; }
    // Line and 1-based column of the next byte.
    Position here() const;
    // Position reached after the last byte consumed.
    Position after() const;

    // Each fail* records the first error and returns false.
    bool fail(std::string message);       // where the last consumed byte ends
    bool fail_peek(std::string message);  // at the next byte (the last byte at the end)
    // An error that the enclosing record positions once it has stopped reading (settle).
    bool fail_later(std::string message);
    void settle();
    bool failed() const { return failed_; }
    bool settled() const { return failed_ && positioned_; }
    const std::string& error_message() const { return message_; }
    Position error_position() const;
    Error error(ErrorKind kind) const;

    // Token readers. parse_ident: the first letter already consumed. parse_string: the opening quote
    // already consumed; the decoded text is appended to out. parse_number: at '-' or a digit.
    bool parse_ident(std::string_view rest);
    bool parse_string(std::string& out);
    bool parse_number(Number& out);
    // Reads any well-formed value and drops it; duplicate member names inside are not checked.
    bool skip_value();

    // Nesting: call before consuming '[' or '{', and leave() once the container is closed.
    bool enter();
    void leave() { --depth_; }

    // Container steps. next_element/next_key: 1 = another element/member (the key read into `key`),
    // 0 = the closing bracket is next, -1 = error.
    int next_element(bool& first);
    int next_key(bool& first, std::string& key);
    bool expect_colon();
    bool end_array();
    bool end_object();
    // After an unsettled error inside a container: steps over white space and the closing byte, as the
    // normal end would, so the error is positioned where reading then stands.
    void close_after_error(char closing);

    // "invalid type: {found}, expected {expected}"; reads the value found (at the next byte) to name it.
    bool fail_invalid_type(std::string_view expected);
    // After the value: anything but white space is "trailing characters".
    bool finish();

private:
    bool parse_escape(std::string& out);
    bool parse_hex4(std::uint32_t& out);
    bool scan_number(bool& integral);
    bool skip_string();

    std::string_view text_;
    std::size_t index_ = 0;
    std::uint32_t line_ = 1;  // tracked while skipping white space, the only place a line feed may stand
    std::size_t line_start_ = 0;
    std::size_t depth_ = 0;
    bool failed_ = false;
    bool positioned_ = false;
    std::size_t error_offset_ = 0;
    std::string message_;
    std::string scratch_;
};

// How reading errors name what was found.
std::string describe_number(const Number& n);    // integer `5`, floating point `1.0`
std::string describe_string(std::string_view s); // string "abc"
// Shortest text that reads back as the same double: 1.0, 0.001, 1e300, 1.5e-7, -0.0.
std::string format_float(double value);
// `a`; `a` or `b`; one of `a`, `b`, `c`; `none_text` when empty.
std::string name_list(std::span<const std::string_view> names, std::string_view none_text);

}  // namespace korvu::json
