#pragma once

#include <cstdint>
#include <expected>

#include "core/error.hpp"

namespace korvu::helper {

// A failure attributed to one request: its kind-255 frame carries `id`.
struct RequestError {
    std::uint32_t id = 0;
    Error error;
};

template <class T>
using RequestResult = std::expected<T, RequestError>;

inline std::unexpected<RequestError> request_failure(std::uint32_t id, Error error) {
    return std::unexpected(RequestError{id, std::move(error)});
}

}  // namespace korvu::helper
