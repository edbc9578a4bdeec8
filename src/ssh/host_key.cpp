#include "ssh/host_key.hpp"

#include "ssh/known_hosts.hpp"

namespace korvu::ssh {

bool check_server_key(const HostKeyHandler& handler, const HostKeyRecord& presented) {
    auto accept = [&] {
        if (handler.accepted) {
            std::lock_guard lock(handler.accepted->mutex);
            handler.accepted->key = presented;
        }
        return true;
    };
    if (handler.pinned) {
        // A pin taken from a journal records only the fingerprint (the digest covers the key's type too).
        const bool same_algorithm = handler.pinned->algorithm.empty() || handler.pinned->algorithm == presented.algorithm;
        return same_algorithm && handler.pinned->fingerprint == presented.fingerprint ? accept() : false;
    }
    if (handler.bypass) return accept();
    auto match = find_known_host(handler.known_hosts_path, handler.host, handler.port, presented.algorithm,
                                 presented.fingerprint);
    if (!match) return false;
    if (*match == KnownHostMatch::known) return accept();
    if (!handler.question || !*handler.question) return false;
    HostKeyQuestion q{handler.host, presented.algorithm, presented.fingerprint, handler.port,
                      *match == KnownHostMatch::changed};
    HostKeyAnswer answer = (*handler.question)(q);
    // A changed key is asked about so that the console can warn, and refused whatever the answer.
    if (q.changed) return false;
    switch (answer) {
        case HostKeyAnswer::trust_once: return accept();
        case HostKeyAnswer::remember:
            if (!store_known_host(handler.known_hosts_path, handler.host, handler.port, presented.algorithm,
                                  presented.fingerprint)) {
                return false;
            }
            return accept();
        case HostKeyAnswer::cancel: return false;
    }
    return false;
}

}  // namespace korvu::ssh
