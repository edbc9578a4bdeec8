#pragma once

// The file of host keys the user chose to remember: one compact JSON array of entries. Every call reads
// the file afresh; a store replaces it whole through a flushed temporary file, under an exclusive lock
// on a companion lock file so that two stores never lose each other's entry.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_record.hpp"

namespace korvu::ssh {

inline constexpr std::size_t kKnownHostsMaxBytes = 1'048'576;

struct KnownHostEntry {
    std::string host;
    std::uint16_t port = 0;
    std::string algorithm;
    std::string fingerprint;

    friend bool operator==(const KnownHostEntry&, const KnownHostEntry&) = default;

    static auto json_record() {
        using namespace korvu::json;
        return record<KnownHostEntry>("Entry", Unknown::skip, field("host", &KnownHostEntry::host),
                                      field("port", &KnownHostEntry::port),
                                      field("algorithm", &KnownHostEntry::algorithm),
                                      field("fingerprint", &KnownHostEntry::fingerprint));
    }
};

enum class KnownHostMatch { unknown, known, changed };

Result<std::vector<KnownHostEntry>> load_known_hosts(const std::filesystem::path& path);
Result<KnownHostMatch> find_known_host(const std::filesystem::path& path, std::string_view host, std::uint16_t port,
                                       std::string_view algorithm, std::string_view fingerprint);
Result<void> store_known_host(const std::filesystem::path& path, std::string_view host, std::uint16_t port,
                              std::string_view algorithm, std::string_view fingerprint);
// Lowercase hexadecimal SHA-256 of the entries written compact (not of the file's own bytes).
Result<std::string> known_hosts_digest(const std::filesystem::path& path);
Result<void> write_known_host_list(std::string& out, const std::vector<KnownHostEntry>& entries);

// The companion file whose lock serialises stores: the known-hosts path with ".lock" appended.
std::filesystem::path known_hosts_lock_path(const std::filesystem::path& path);

}  // namespace korvu::ssh
