/*
 * Turns a block size given in MiB into bytes, admitting a fixed set of sizes, and forwards the
 * engine's hex and SHA-256 text calls to core.
 */
#include "engine/engine_errors.hpp"

#include "core/hex.hpp"
#include "core/sha256.hpp"

namespace korvu::engine {

Result<std::uint64_t> validate_block_size_mib(std::uint32_t mib) {
    switch (mib) {
        case 1:
        case 2:
        case 4:
        case 8:
        // Widened to 64 bits before multiplying: 16 gives 16777216.
        case 16: return std::uint64_t{mib} * kMiB;
        // Zero and in-between sizes such as 3 end here too.
        default: return fail(ErrorKind::invalid_input, "block size must be 1, 2, 4, 8, or 16 MiB");
    }
}

std::string encode_hex_lower(std::span<const std::uint8_t> bytes) { return hex_lower(bytes); }

std::string sha256_text(std::span<const std::uint8_t> bytes) { return sha256_hex(bytes); }

}  // namespace korvu::engine
