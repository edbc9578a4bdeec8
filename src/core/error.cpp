#include "core/error.hpp"

#include <cerrno>
#include <cstring>

namespace korvu {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::not_found: return "not found";
        case ErrorKind::permission_denied: return "permission denied";
        case ErrorKind::invalid_input: return "invalid input";
        case ErrorKind::invalid_data: return "invalid data";
        case ErrorKind::unsupported: return "unsupported";
        case ErrorKind::interrupted: return "interrupted";
        case ErrorKind::timed_out: return "timed out";
        case ErrorKind::connection_refused: return "connection refused";
        case ErrorKind::connection_reset: return "connection reset";
        case ErrorKind::connection_aborted: return "connection aborted";
        case ErrorKind::pipe_broken: return "broken pipe";
        case ErrorKind::unexpected_eof: return "unexpected end of data";
        case ErrorKind::would_block: return "would block";
        case ErrorKind::resource_busy: return "resource busy";
        case ErrorKind::write_zero: return "write zero";
        case ErrorKind::already_exists: return "already exists";
        case ErrorKind::not_connected: return "not connected";
        case ErrorKind::not_a_directory: return "not a directory";
        case ErrorKind::other: return "other";
    }
    return "other";
}

ErrorKind error_kind_from_errno(int code) {
    switch (code) {
        case ENOENT: return ErrorKind::not_found;
        case EACCES:
        case EPERM: return ErrorKind::permission_denied;
        case EINVAL: return ErrorKind::invalid_input;
        case ENOTSUP: return ErrorKind::unsupported;
        case ENOSYS: return ErrorKind::unsupported;
        case EINTR: return ErrorKind::interrupted;
        case ETIMEDOUT: return ErrorKind::timed_out;
        case ECONNREFUSED: return ErrorKind::connection_refused;
        case ECONNRESET: return ErrorKind::connection_reset;
        case ECONNABORTED: return ErrorKind::connection_aborted;
        case EPIPE: return ErrorKind::pipe_broken;
        case EAGAIN: return ErrorKind::would_block;
        case EBUSY: return ErrorKind::resource_busy;
        case EEXIST: return ErrorKind::already_exists;
        case ENOTCONN: return ErrorKind::not_connected;
        default: return ErrorKind::other;
    }
}

Error Error::from_os(int code, std::string_view context) {
    std::string text = fmt::format("{} (os error {})", std::strerror(code), code);
    if (!context.empty()) text = fmt::format("{}: {}", context, text);
    Error e(error_kind_from_errno(code), std::move(text));
    e.os_code_ = code;
    return e;
}

Error Error::cancelled() {
    return Error(ErrorKind::interrupted, "image operation cancelled").with_marker(ErrorMarker::operation_cancelled);
}

Error Error::verification_cancelled() {
    return Error(ErrorKind::interrupted, "SHA-256 verification cancelled")
        .with_marker(ErrorMarker::verification_cancelled);
}

Error Error::wrap(std::string_view prefix) const {
    Error e(kind_, fmt::format("{}{}", prefix, message_));
    e.cause_kind_ = kind_;
    e.marker_ = marker_;
    e.os_code_ = os_code_;
    return e;
}

}  // namespace korvu
