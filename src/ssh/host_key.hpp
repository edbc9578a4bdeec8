#pragma once

// The host-key decision of one connection attempt: a pinned key, the bypass, the known-hosts file and,
// for an unknown key, the console's answer. An accepted key is recorded in the accepted-key slot.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ssh/connection.hpp"

namespace korvu::ssh {

enum class HostKeyAnswer { trust_once = 0, remember = 1, cancel = 2 };

struct HostKeyQuestion {
    std::string host;
    std::string algorithm;
    std::string fingerprint;
    std::uint16_t port = 0;
    bool changed = false;
};

using HostKeyQuestionFn = std::function<HostKeyAnswer(const HostKeyQuestion&)>;

struct AcceptedKeySlot {
    std::mutex mutex;
    std::optional<HostKeyRecord> key;
};

struct HostKeyHandler {
    std::string host;
    std::uint16_t port = 0;
    std::filesystem::path known_hosts_path;
    std::optional<HostKeyRecord> pinned;
    bool bypass = false;
    std::shared_ptr<HostKeyQuestionFn> question;
    std::shared_ptr<AcceptedKeySlot> accepted;
};

// True to accept; every failure inside is a reject.
bool check_server_key(const HostKeyHandler& handler, const HostKeyRecord& presented);

}  // namespace korvu::ssh
