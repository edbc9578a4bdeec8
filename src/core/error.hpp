#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvu {

enum class ErrorKind {
    not_found,
    permission_denied,
    invalid_input,
    invalid_data,
    unsupported,
    interrupted,
    timed_out,
    connection_refused,
    connection_reset,
    connection_aborted,
    pipe_broken,  // a pipe's or connection's reading end went away (EPIPE, ERROR_BROKEN_PIPE)
    unexpected_eof,
    would_block,
    resource_busy,
    write_zero,
    already_exists,
    not_connected,
    not_a_directory,
    other,
};

// Typed markers let callers recognise an error without comparing message texts.
enum class ErrorMarker {
    none,
    operation_cancelled,
    verification_cancelled,
};

std::string_view error_kind_name(ErrorKind kind);

class Error {
public:
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    // An error that came from the operating system; its kind is derived from the code.
    static Error from_os(int code, std::string_view context = {});
    static Error cancelled();               // "image operation cancelled"
    static Error verification_cancelled();  // "SHA-256 verification cancelled"

    ErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    std::optional<int> os_code() const { return os_code_; }
    std::optional<ErrorKind> cause_kind() const { return cause_kind_; }
    ErrorMarker marker() const { return marker_; }
    bool is_cancelled() const {
        return marker_ == ErrorMarker::operation_cancelled || marker_ == ErrorMarker::verification_cancelled;
    }

    Error& with_marker(ErrorMarker m) & { marker_ = m; return *this; }
    Error&& with_marker(ErrorMarker m) && { marker_ = m; return std::move(*this); }
    Error& with_os_code(int code) & { os_code_ = code; return *this; }
    Error&& with_os_code(int code) && { os_code_ = code; return std::move(*this); }
    Error& with_cause_kind(ErrorKind k) & { cause_kind_ = k; return *this; }
    Error&& with_cause_kind(ErrorKind k) && { cause_kind_ = k; return std::move(*this); }

    // A new error of the same kind whose message is prefix + this message; it records this error's kind as its cause.
    Error wrap(std::string_view prefix) const;

    // The user-facing text: the message.
    const std::string& to_string() const { return message_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    ErrorKind kind_;
    std::string message_;
    std::optional<int> os_code_;
    std::optional<ErrorKind> cause_kind_;
    ErrorMarker marker_ = ErrorMarker::none;
};

template <typename T>
using Result = std::expected<T, Error>;

using Unexpected = std::unexpected<Error>;

inline Unexpected fail(ErrorKind kind, std::string message) { return Unexpected(Error(kind, std::move(message))); }
inline Unexpected fail(Error error) { return Unexpected(std::move(error)); }

template <typename... Args>
Unexpected failf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
    return Unexpected(Error(kind, fmt::format(format, std::forward<Args>(args)...)));
}

inline Unexpected fail_os(int code, std::string_view context = {}) { return Unexpected(Error::from_os(code, context)); }

ErrorKind error_kind_from_errno(int code);

}  // namespace korvu

// Keeps call sites flat: `auto x = TRY(f());` returns the error of f() from the enclosing function, and
// `TRY_V(g());` does the same for a Result<void>. TRY is a statement expression, which GCC and Clang (on
// Linux and MinGW-w64 alike) support; each use gets its own variable so that nested uses do not shadow one
// another. It stays a bare `({ })`: wrapped in parentheses or `__extension__`, Clang reports a statement use
// (the value dropped) as an ignored nodiscard result.
#define KORVU_TRY_CAT_(a, b) a##b
#define KORVU_TRY_NAME_(n) KORVU_TRY_CAT_(korvu_try_result_, n)
#define KORVU_TRY_(expr, name)                                                              \
    ({                                                                                      \
        auto&& name = (expr);                                                               \
        if (!name) return ::korvu::Unexpected(std::move(name).error());                     \
        std::move(*name);                                                                   \
    })
#define TRY(expr) KORVU_TRY_(expr, KORVU_TRY_NAME_(__COUNTER__))

#define KORVU_TRY_V_(expr, name)                                                            \
    do {                                                                                    \
        auto&& name = (expr);                                                               \
        if (!name) return ::korvu::Unexpected(std::move(name).error());                     \
    } while (0)
#define TRY_V(expr) KORVU_TRY_V_(expr, KORVU_TRY_NAME_(__COUNTER__))

template <>
struct fmt::formatter<korvu::Error> : fmt::formatter<std::string_view> {
    auto format(const korvu::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
