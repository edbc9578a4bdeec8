#include "transfer/job_config.hpp"

namespace korvu::transfer {

Result<std::string> SshJobConfig::serialize() const { return json::record_text(*this, 128); }

Result<SshJobConfig> SshJobConfig::deserialize(std::string_view text) {
    return json::read_record<SshJobConfig>(text, {.error_kind = ErrorKind::invalid_input});
}

std::string job_source_description(const SshJobConfig& config) {
    return fmt::format("{}:{} {}", config.endpoint.host, config.endpoint.port, config.source.path);
}

std::string job_source_identity(const SshJobConfig& config) {
    return fmt::format("{}|{}", config.source.source_id, config.source.prefix_fingerprint);
}

}  // namespace korvu::transfer
