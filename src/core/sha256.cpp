/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either in one call or piece by piece
 * in a context that the object's State owns. The constructor starts the context and finish starts
 * it again, so bytes can be fed straight after either. A moved-from object has no State and must
 * be assigned to before it is fed or finished.
 */
#include "core/sha256.hpp"

#include <cstdlib>

#include <openssl/evp.h>

#include "core/hex.hpp"

namespace korvu {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {
void check(int ok) {
    // EVP digest calls fail only when memory runs out; like an allocation failure, that ends the process.
    if (ok != 1) std::abort();
}
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx) std::abort();
    check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
}

// Defaulted here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) check(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()));
}

void Sha256::update(std::string_view text) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(state_->ctx, out.data(), &len));
    // A finalised context takes no further updates until it is initialised again.
    check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
    return out;
}

Sha256Digest Sha256::peek() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (!copy) std::abort();
    // Finalising ends a context, so the digest is taken from a copy and the running one can still
    // be fed.
    check(EVP_MD_CTX_copy_ex(copy, state_->ctx));
    Sha256Digest out{};
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(copy, out.data(), &len));
    EVP_MD_CTX_free(copy);
    return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest out{};
    unsigned int len = 0;
    check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr));
    return out;
}

Sha256Digest sha256(std::string_view text) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return digest_hex(sha256(bytes)); }
std::string digest_hex(const Sha256Digest& digest) { return hex_lower(digest); }

}  // namespace korvu
