#include <gtest/gtest.h>

#include <string>

#include "ssh/endpoint_config.hpp"

namespace korvu::ssh {
namespace {

constexpr std::string_view kKeyEndpoint =
    R"({"host":"nas.example","port":2222,"username":"backup","auth":{"private_key":{"key_path":"C:\\Users\\b\\.ssh\\id_ed25519"}},)"
    R"("known_hosts_path":"C:\\korvu\\work\\known_hosts.json","cipher":"aes256_gcm","ignore_host_key_verification":false})";

SshEndpointConfig key_endpoint() {
    SshEndpointConfig e;
    e.host = "nas.example";
    e.port = 2222;
    e.username = "backup";
    e.auth = PrivateKeyAuth{"C:\\Users\\b\\.ssh\\id_ed25519"};
    e.known_hosts_path = "C:\\korvu\\work\\known_hosts.json";
    e.cipher = SshCipherChoice::aes256_gcm;
    return e;
}

TEST(EndpointConfig, WritesTheGoldenTextAndReadsItBackEqual) {
    auto text = endpoint_config_json_text(key_endpoint());
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, kKeyEndpoint);
    auto back = parse_endpoint_config(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, key_endpoint());
    EXPECT_EQ(*endpoint_config_json_text(*back), *text);
}

TEST(EndpointConfig, PasswordIsTheBareNameAndNoSecretIsWritten) {
    SshEndpointConfig e = key_endpoint();
    e.auth = PasswordAuth{};
    e.cipher = SshCipherChoice::automatic;
    auto text = *endpoint_config_json_text(e);
    EXPECT_NE(text.find(R"("auth":"password")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("cipher":"auto")"), std::string::npos) << text;
}

TEST(EndpointConfig, CipherNamesInValueOrder) {
    const std::pair<SshCipherChoice, std::string_view> rows[] = {
        {SshCipherChoice::automatic, "auto"},
        {SshCipherChoice::aes128_gcm, "aes128_gcm"},
        {SshCipherChoice::aes256_gcm, "aes256_gcm"},
        {SshCipherChoice::cha_cha20_poly1305, "cha_cha20_poly1305"},
    };
    for (auto [cipher, name] : rows) EXPECT_EQ(ssh_cipher_choice_name(cipher), name);
}

std::string with_auth(std::string_view auth) {
    return fmt::format(R"({{"host":"h","port":22,"username":"u","auth":{},"known_hosts_path":"C:\\k","cipher":"auto",)"
                       R"("ignore_host_key_verification":true}})",
                       auth);
}

TEST(EndpointConfig, AcceptedAuthForms) {
    struct Row {
        std::string auth;
        AuthReference expected;
    } rows[] = {
        {R"("password")", PasswordAuth{}},
        {R"({"password":null})", PasswordAuth{}},
        {R"({ "password" : null })", PasswordAuth{}},
        {R"({"private_key":{"key_path":"C:\\id"}})", PrivateKeyAuth{"C:\\id"}},
        // Members of the key besides its path are dropped.
        {R"({"private_key":{"comment":"x","key_path":"C:\\id"}})", PrivateKeyAuth{"C:\\id"}},
    };
    for (const Row& row : rows) {
        auto e = parse_endpoint_config(with_auth(row.auth));
        ASSERT_TRUE(e) << row.auth << ": " << e.error().message();
        EXPECT_EQ(e->auth, row.expected) << row.auth;
    }
}

TEST(EndpointConfig, RefusedForms) {
    struct Row {
        std::string text;
        std::string message_start;
    } rows[] = {
        {with_auth(R"("private_key")"), "invalid type: unit variant, expected struct variant"},
        {with_auth(R"("pubkey")"), "unknown variant `pubkey`, expected `password` or `private_key`"},
        {with_auth(R"({"private_key":{}})"), "missing field `key_path`"},
        {with_auth(R"(3)"), "expected value"},
        {R"({"host":"h","port":22,"username":"u","auth":"password","known_hosts_path":"k","cipher":"AUTO",)"
         R"("ignore_host_key_verification":true})",
         "unknown variant `AUTO`, expected one of `auto`, `aes128_gcm`, `aes256_gcm`, `cha_cha20_poly1305`"},
        {R"({"host":"h","port":65536,"username":"u","auth":"password","known_hosts_path":"k","cipher":"auto",)"
         R"("ignore_host_key_verification":true})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"host":"h","port":22,"username":"u","auth":"password","known_hosts_path":"k","cipher":"auto",)"
         R"("ignore_host_key_verification":true,"note":1})",
         "unknown field `note`, expected one of `host`, `port`, `username`, `auth`, `known_hosts_path`, `cipher`, "
         "`ignore_host_key_verification`"},
        {R"({"host":"h","port":22,"username":"u","auth":"password","known_hosts_path":"k","cipher":"auto"})",
         "missing field `ignore_host_key_verification`"},
        {R"({"port":22,"username":"u","auth":"password","known_hosts_path":"k","cipher":"auto"})",
         "missing field `host`"},
        {R"({"host":"h","host":"h","port":22,"username":"u","auth":"password","known_hosts_path":"k","cipher":"auto",)"
         R"("ignore_host_key_verification":true})",
         "duplicate field `host`"},
    };
    for (const Row& row : rows) {
        auto e = parse_endpoint_config(row.text);
        ASSERT_FALSE(e) << row.text;
        EXPECT_EQ(e.error().kind(), ErrorKind::invalid_input);
        EXPECT_TRUE(e.error().message().starts_with(row.message_start + " at line 1 column "))
            << row.text << "\n  got: " << e.error().message();
    }
}

TEST(EndpointConfig, EqualityComparesEveryMemberAndTheKeyPathText) {
    const SshEndpointConfig base = key_endpoint();
    auto changed = [&](auto change) {
        SshEndpointConfig e = base;
        change(e);
        return e;
    };
    EXPECT_EQ(base, key_endpoint());
    EXPECT_NE(base, changed([](auto& e) { e.host = "NAS.example"; }));
    EXPECT_NE(base, changed([](auto& e) { e.port = 22; }));
    EXPECT_NE(base, changed([](auto& e) { e.username = "backup "; }));
    EXPECT_NE(base, changed([](auto& e) { e.auth = PasswordAuth{}; }));
    EXPECT_NE(base, changed([](auto& e) { e.auth = PrivateKeyAuth{"C:/Users/b/.ssh/id_ed25519"}; }));
    EXPECT_NE(base, changed([](auto& e) { e.known_hosts_path = "C:\\other"; }));
    EXPECT_NE(base, changed([](auto& e) { e.cipher = SshCipherChoice::aes128_gcm; }));
    EXPECT_NE(base, changed([](auto& e) { e.ignore_host_key_verification = true; }));
}

}  // namespace
}  // namespace korvu::ssh
