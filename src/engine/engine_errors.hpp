#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"

namespace korvu::engine {

inline constexpr std::uint64_t kMiB = 1048576;

inline Error operation_cancelled() { return Error::cancelled(); }
inline Error verification_cancelled() { return Error::verification_cancelled(); }
inline bool is_operation_cancelled(const Error& e) { return e.marker() == ErrorMarker::operation_cancelled; }
inline bool is_verification_cancelled(const Error& e) { return e.marker() == ErrorMarker::verification_cancelled; }

// Copy loops retry an interrupted read, unless the interruption is a cancellation raised below the reader.
inline bool is_retryable_interruption(const Error& e) {
    return e.kind() == ErrorKind::interrupted && !e.is_cancelled();
}

Result<std::uint64_t> validate_block_size_mib(std::uint32_t mib);

std::string encode_hex_lower(std::span<const std::uint8_t> bytes);
std::string sha256_text(std::span<const std::uint8_t> bytes);

}  // namespace korvu::engine
