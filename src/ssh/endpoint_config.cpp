#include "ssh/endpoint_config.hpp"

namespace korvu::ssh {

std::string_view ssh_cipher_choice_name(SshCipherChoice cipher) {
    return json_enum_names(cipher)[static_cast<std::size_t>(cipher)];
}

Result<std::string> endpoint_config_json_text(const SshEndpointConfig& endpoint) { return json::record_text(endpoint); }

Result<SshEndpointConfig> parse_endpoint_config(std::string_view text) {
    return json::read_record<SshEndpointConfig>(text, {.error_kind = ErrorKind::invalid_input});
}

}  // namespace korvu::ssh
