#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace korvu {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 through OpenSSL EVP (which uses the CPU's SHA instructions).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    // Returns the digest and resets the state for reuse.
    Sha256Digest finish();
    // The digest of what was fed so far, leaving the state as it was.
    Sha256Digest peek() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string digest_hex(const Sha256Digest& digest);

}  // namespace korvu
