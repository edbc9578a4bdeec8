#pragma once

// Where and how a remote transfer connects. The console fills these records, a saved job keeps them, and
// the transport bounds them again before it opens. Secrets (the password, a key's pass phrase) are asked
// when the transport connects and are never part of a record.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_record.hpp"

namespace korvu::ssh {

// `auto` is a keyword, so the automatic choice is `automatic` in code and "auto" in its stored form.
enum class SshCipherChoice { automatic, aes128_gcm, aes256_gcm, cha_cha20_poly1305 };

inline std::span<const std::string_view> json_enum_names(SshCipherChoice) {
    static constexpr std::string_view names[] = {"auto", "aes128_gcm", "aes256_gcm", "cha_cha20_poly1305"};
    return names;
}

std::string_view ssh_cipher_choice_name(SshCipherChoice cipher);

// The password is asked at connection time: stored as "password".
struct PasswordAuth {
    friend bool operator==(const PasswordAuth&, const PasswordAuth&) = default;
    static auto json_record() {
        return json::variant_record<PasswordAuth>("password", "AuthReference::Password", json::Unknown::skip);
    }
};

// A private-key file; its pass phrase is asked at connection time. Stored as {"private_key":{"key_path":…}}.
struct PrivateKeyAuth {
    std::string key_path;
    friend bool operator==(const PrivateKeyAuth&, const PrivateKeyAuth&) = default;
    static auto json_record() {
        using namespace json;
        return variant_record<PrivateKeyAuth>("private_key", "AuthReference::PrivateKey", Unknown::skip,
                                              field("key_path", &PrivateKeyAuth::key_path));
    }
};

using AuthReference = std::variant<PasswordAuth, PrivateKeyAuth>;

struct SshEndpointConfig {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    AuthReference auth{};
    std::string known_hosts_path;
    SshCipherChoice cipher = SshCipherChoice::automatic;
    bool ignore_host_key_verification = false;

    // Texts compare byte for byte; a private key by its path text.
    friend bool operator==(const SshEndpointConfig&, const SshEndpointConfig&) = default;

    static auto json_record() {
        using namespace json;
        return record<SshEndpointConfig>(
            "SshEndpointConfig", Unknown::refuse, field("host", &SshEndpointConfig::host),
            field("port", &SshEndpointConfig::port), field("username", &SshEndpointConfig::username),
            field("auth", &SshEndpointConfig::auth), field("known_hosts_path", &SshEndpointConfig::known_hosts_path),
            field("cipher", &SshEndpointConfig::cipher),
            field("ignore_host_key_verification", &SshEndpointConfig::ignore_host_key_verification));
    }
};

inline bool is_private_key(const AuthReference& auth) { return std::holds_alternative<PrivateKeyAuth>(auth); }

// The compact JSON object of an endpoint, and its strict reading (errors are invalid input).
Result<std::string> endpoint_config_json_text(const SshEndpointConfig& endpoint);
Result<SshEndpointConfig> parse_endpoint_config(std::string_view text);

}  // namespace korvu::ssh
