/*
 * Exposes a byte range delimited by two externally defined symbols, and a digest whose string
 * literal is included at compile time.
 */
#include "embedded/embedded_helper.hpp"

extern "C" const std::byte korvu_embedded_helper_begin[];
extern "C" const std::byte korvu_embedded_helper_end[];

namespace korvu::embedded {

std::span<const std::byte> helper_bytes() {
    // The end symbol lies one past the last byte.
    return {korvu_embedded_helper_begin, static_cast<std::size_t>(korvu_embedded_helper_end - korvu_embedded_helper_begin)};
}

std::string_view helper_sha256_hex() {
    static constexpr std::string_view digest =
#include "embedded_helper_sha256.inc"
        ;
    return digest;
}

}  // namespace korvu::embedded
